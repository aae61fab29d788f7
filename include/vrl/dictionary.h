// SPDX-License-Identifier: Apache-2.0
// The dictionary: the string-keyed record of typed values that an application
// hands the library for content tags and custom-event attributes.
//
// An application creates a dictionary, puts string values into it (tags and
// attributes are strings; the other types exist because the library builds its
// JSON documents from the same dictionaries) and hands it over where a function
// says so. Every function may be called from any thread; a dictionary made while
// a client is initialised locks each of its buckets, so single operations from
// two threads are safe, while a sequence of operations that must stay together
// needs the caller's own lock.
//
// Ownership: a dictionary belongs to whoever created it until it is handed over
// (vrlMetadata::tags, vrl_session_send_event); vrl_dict_destroy releases it with
// every value it owns.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vrl/export.h"

// The type code of a stored value.
enum vrlValueType : uint32_t {
    VRL_TYPE_NULL = 0,      // nothing
    VRL_TYPE_STRING = 1,    // owned copy of a UTF-8 text (may be null)
    VRL_TYPE_INT = 2,       // owned cell with an int32_t
    VRL_TYPE_DOUBLE = 4,    // owned cell with a double
    VRL_TYPE_BOOL = 8,      // owned cell with an int32_t 0 or non-zero
    VRL_TYPE_POINTER = 16,  // borrowed pointer, never released
    VRL_TYPE_DICT = 32,     // nested dictionary, ownership taken over
    VRL_TYPE_ARRAY = 64,    // flag combined with an element type:
    // 65 strings (null-terminated), 66 ints and 72 bools (VRL_ARRAY_END-terminated),
    // 68 doubles (terminated by VRL_ARRAY_END as a double), 96 dictionaries
    // (null-terminated, taken over), 80 borrowed pointers (stored as given).
};

// Terminator of integer and truth-value arrays; as a double, of double arrays.
constexpr int32_t VRL_ARRAY_END = -2147483647;
constexpr double VRL_ARRAY_END_DOUBLE = -2147483647.0;

// A dictionary handle; the table behind it is private to the library.
struct vrlDictionary;

// A new empty dictionary, owned by the caller (vrl_dict_destroy); null when out
// of memory or when the installed platform cannot make its bucket locks. Made
// while no platform is installed, the dictionary has no locks and runs unlocked.
// Any thread may call every dictionary operation; beyond single operations,
// callers that share a dictionary between threads bring their own locks.
VRL_API vrlDictionary* vrl_dict_create();

// Releases every entry by type, the table and the handle. Null is harmless.
VRL_API void vrl_dict_destroy(vrlDictionary* dict);

// Inserts or replaces key. How value is passed, by type:
//   string: the text pointer (copied; null stays null);
//   int, bool: the value itself, cast to a pointer (see the typed helpers);
//   double: a pointer to the double (copied);
//   pointer: itself (borrowed); dict: the handle (taken over on success);
//   array: a pointer to its first element (copied as vrlValueType says).
// An array code is stored as the one element type actually copied (tested in the
// order int or bool, double, string, pointer, dictionary), so an entry's type is
// always one of 65, 66, 68, 72, 80, 96 or 64 (no elements) for arrays.
// Returns 1 when done, -1 when out of memory, when dict or key is null, or when a
// double or a copied array is passed as null (the dictionary is unchanged and the
// caller still owns a dictionary it passed). Lookup and insertion happen under one
// hold of the bucket lock: two threads putting the same new key make one entry.
VRL_API int vrl_dict_put(vrlDictionary* dict, const char* key, const void* value,
                         vrlValueType type);

// Puts a string given as length bytes of text (no terminator needed; copied and
// terminated). Results as vrl_dict_put.
VRL_API int vrl_dict_put_string_n(vrlDictionary* dict, const char* key, const char* text,
                                  size_t length);

// Typed forms of vrl_dict_put.
VRL_API int vrl_dict_put_string(vrlDictionary* dict, const char* key, const char* value);
VRL_API int vrl_dict_put_int(vrlDictionary* dict, const char* key, int32_t value);
VRL_API int vrl_dict_put_bool(vrlDictionary* dict, const char* key, bool value);
VRL_API int vrl_dict_put_double(vrlDictionary* dict, const char* key, double value);
VRL_API int vrl_dict_put_dict(vrlDictionary* dict, const char* key, vrlDictionary* value);

// The stored value pointer, or null when key is absent: the text for strings, a
// pointer to the cell for ints, bools and doubles, the nested handle for
// dictionaries, the array for arrays. Valid until the entry is replaced or removed.
VRL_API void* vrl_dict_get(const vrlDictionary* dict, const char* key);

// The entry's type; VRL_TYPE_NULL with *found = false when absent (found may be null).
VRL_API vrlValueType vrl_dict_get_type(const vrlDictionary* dict, const char* key, bool* found);

// Typed reads: the text of a string entry, or null when absent or not a string.
VRL_API const char* vrl_dict_get_string(const vrlDictionary* dict, const char* key);
// The value of an int (or bool) entry in *out; false when absent or of another type.
VRL_API bool vrl_dict_get_int(const vrlDictionary* dict, const char* key, int32_t* out);
// The value of a double entry in *out; false when absent or of another type.
VRL_API bool vrl_dict_get_double(const vrlDictionary* dict, const char* key, double* out);

// Unlinks key and releases its entry by type. Absent keys are harmless.
VRL_API void vrl_dict_remove(vrlDictionary* dict, const char* key);

// Number of entries.
VRL_API int vrl_dict_count(const vrlDictionary* dict);

// Frees memory the library handed out to the caller as its own.
VRL_API void vrl_free(void* p);
