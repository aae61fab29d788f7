// SPDX-License-Identifier: Apache-2.0
// The debugger-output lines and notifier texts that the two player proxies
// share. Internal to proxies/.
//
// Lines formatted with a number or a message are cut to 99 UTF-16 units (the
// 100-unit buffer they are formatted into, less its NUL); a pair of surrogates
// is never split. Every function may be called from any thread.
#pragma once

#include <cstdint>

#include "shim/Platform.h"

namespace VelmoraUWP::Details {

// Writes the NUL-terminated text to the debugger output as it stands.
void writeDebug(const char16_t* text);

// Writes prefix, value in signed decimal and suffix ("Current PHT %d\n").
void writeDebugNumber(const char16_t* prefix, std::int32_t value, const char16_t* suffix);

// Writes the text of a failed raw read: "Error: ", the HRESULT in signed
// decimal, " Message: " and the message up to its first NUL.
void writeReadError(const Platform::Exception& error);

// Writes text (up to its first NUL; absent: nothing) followed by CR LF.
void writeDebugLine(const Platform::Ref<Platform::String>& text);

// A new string of prefix and value in signed decimal ("getDuration() - 600").
Platform::Ref<Platform::String> numberText(const char16_t* prefix, std::int32_t value);

// value, or the nearest end of the 32-bit range when it lies outside.
std::int32_t saturate(std::int64_t value);

}  // namespace VelmoraUWP::Details
