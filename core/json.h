// JSON writer and lenient parser over vrlDictionary.
//
// There is no separate JSON value model: an object is a vrlDictionary and a value
// is a dictionary value with its vrlValueType. The writer is compact and writes
// members in the dictionary's iteration order; the parser is a forgiving scanner
// that extracts what it recognises and never reports a syntax error.
#pragma once

#include <cstdint>

#include "core/containers.h"

// Appends dict as one compact JSON object to the growable text (*buffer, *capacity,
// *length). *buffer may be null with *capacity 0; it is always NUL-terminated after
// the call and owned by the caller (vrl_free). Returns 0, or -1 when dict or a
// nested dictionary has no usable table.
int vrl_json_write(const vrlDictionary* dict, char** buffer, uint32_t* capacity, uint32_t* length);

// Writes the escaped form of source into destination, which holds at least
// 6 * strlen(source) + 1 bytes (a control character becomes \u00XX). Always
// NUL-terminated.
void vrl_json_escape(char* destination, const char* source);

// Bytes vrl_json_escape needs for source, terminator included.
size_t vrl_json_escape_capacity(const char* source);

// Parses text into a new dictionary owned by the caller, or null when text is
// null, empty, or does not start with "{" after blanks and tabs.
vrlDictionary* vrl_json_parse(const char* text);
