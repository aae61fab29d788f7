// SPDX-License-Identifier: Apache-2.0
// The border between Windows Runtime strings and the core's texts, and the two
// helpers that write diagnostic lines to the debugger output.
//
// The core holds NUL-terminated 8-bit texts, read as UTF-8; the Windows Runtime
// side holds UTF-16 strings that may be absent. Every helper treats an absent
// string as the empty one. All are free functions without state, callable from
// any thread. Returned texts and strings belong to the caller.
#pragma once

#include <cstdint>
#include <string>

#include "shim/Platform.h"

namespace VelmoraUWP {

// The UTF-8 form of the whole string, embedded NUL units included; an unpaired
// surrogate becomes U+FFFD (EF BF BD). Absent or empty gives "".
std::string utf8FromString(const Platform::Ref<Platform::String>& s);

// One byte per UTF-16 unit (its low 8 bits), up to the first NUL unit. Meant
// for texts that are ASCII in practice (keys, URLs, names, codes): U+0080 and
// above do not survive (a unit such as U+DE00 even gives a NUL byte). Absent or
// empty gives "".
std::string narrowFromString(const Platform::Ref<Platform::String>& s);

// A new string from NUL-terminated UTF-8 text; each ill-formed sequence
// becomes U+FFFD. Null or "" gives an empty string (never an absent one).
// Raises Platform::Exception when the string cannot be made.
Platform::Ref<Platform::String> stringFromUtf8(const char* text);

// The signed decimal form: "-1", "0", "-2147483648".
std::string decimalText(std::int32_t value);

// Writes label, the value's ToString text (a string gives itself; absent gives
// nothing) and CR LF as one debugger-output line. The line ends early at an
// embedded NUL, as the debugger output reads its text up to the first NUL.
void debugPrintObject(const Platform::Ref<Platform::String>& label,
                      const Platform::Ref<Platform::Object>& value);

// Writes label, value (NUL-terminated UTF-8, decoded as stringFromUtf8 does;
// null gives nothing) and CR LF as one debugger-output line.
void debugPrintText(const Platform::Ref<Platform::String>& label, const char* value);

}  // namespace VelmoraUWP
