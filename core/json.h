// SPDX-License-Identifier: Apache-2.0
// JSON writer and lenient parser over vrlDictionary.
//
// There is no separate JSON value model: an object is a vrlDictionary and a value
// is a dictionary value with its vrlValueType. The writer is compact and writes
// members in the dictionary's iteration order; the parser is a forgiving scanner
// that extracts what it recognises and never reports a syntax error.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/containers.h"

// Appends dict as one compact JSON object to the growable text (*buffer, *capacity,
// *length). *buffer may be null with *capacity 0, or a malloc'd (zero-filled)
// buffer; it is replaced by a larger one as needed, is NUL-terminated after every
// appended piece and is owned by the caller (vrl_free). Keys are escaped like
// strings; members whose key is longer than 256 bytes, borrowed pointers and
// non-finite doubles are left out (a non-finite element of a double array is
// written as null), so the text is always valid JSON. Returns 0, or -1 when dict or
// a nested dictionary has no usable table or the text could not grow (the caller
// then discards the text). Any thread may call it; dict must not change meanwhile.
int vrl_json_write(const vrlDictionary* dict, char** buffer, uint32_t* capacity, uint32_t* length);

// Writes the escaped form of source into destination, which holds at least
// vrl_json_escape_capacity(source) = 6 * strlen(source) + 1 bytes. A quote or "/"
// gains a backslash; a control character becomes \b, \f, \n, \r, \t or \u00XX; a
// backslash that starts a valid escape (\" \/ \\ \b \f \n \r \t, or \u with four hex
// digits) is kept with it, any other backslash is doubled. Always NUL-terminated;
// a null source gives the empty text.
void vrl_json_escape(char* destination, const char* source);

// Bytes vrl_json_escape needs for source, terminator included.
size_t vrl_json_escape_capacity(const char* source);

// Parses text into a new dictionary owned by the caller, or null when text is
// null, empty, or does not start with "{" after blanks and tabs (or when out of
// memory). Lenient: malformed input yields whatever members were recognised.
// Strings are kept raw (no unescaping; an escaped quote stays inside the string).
// Objects nested more than 32 levels below the top are left out. Reads text only
// up to its terminating NUL. Any thread may call it.
vrlDictionary* vrl_json_parse(const char* text);

// vrl_json_parse making every dictionary with the given creation flags
// (vrl_dict_create_flags): VRL_DICT_PRIVATE for a reply that one thread reads.
vrlDictionary* vrl_json_parse_flags(const char* text, uint32_t flags);
