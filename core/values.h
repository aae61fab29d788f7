// SPDX-License-Identifier: Apache-2.0
// Small helpers for the texts and numbers the core hands around: absent and
// empty texts, texts that come with a length, and the integer forms the wire
// and the log lines use. Written once here; any thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

// ---------------------------------------------------------------------------
// Texts
// ---------------------------------------------------------------------------

// True for a null or empty text, and for an absent or empty optional text.
inline bool vrl_is_empty(const char* text) {
    return text == nullptr || text[0] == '\0';
}
inline bool vrl_is_empty(const std::optional<std::string>& text) {
    return !text || text->empty();
}

// A text for "%s": null prints as empty.
inline const char* vrl_printable(const char* text) {
    return text != nullptr ? text : "";
}

// Null for a null or empty text: how an old value that was never set goes to
// the protocol object.
inline const char* vrl_absent_if_empty(const char* text) {
    return vrl_is_empty(text) ? nullptr : text;
}

// An optional text as a C string, or null when absent.
inline const char* vrl_cstr(const std::optional<std::string>& text) {
    return text ? text->c_str() : nullptr;
}

// An owned copy of a text that may be absent (a proxy's, a record's); empty when
// it is.
inline std::string vrl_text_or_empty(const char* text) {
    return text != nullptr ? std::string(text) : std::string();
}
inline std::string vrl_text_or_empty(const std::optional<std::string>& text) {
    return text ? *text : std::string();
}

// A text handed over with a length (a reply body, stored data, a platform
// message): at most length bytes of it, ending at its first NUL. Nothing past
// length is read; empty for a null text or a length below 1.
inline std::string vrl_text_within(const char* text, int length) {
    if (text == nullptr || length <= 0) {
        return std::string();
    }
    const auto limit = static_cast<size_t>(length);
    const void* end = std::memchr(text, '\0', limit);
    return std::string(
        text, end != nullptr ? static_cast<size_t>(static_cast<const char*>(end) - text) : limit);
}

// ---------------------------------------------------------------------------
// Numbers
// ---------------------------------------------------------------------------

// A 32-bit unsigned value (a sid, a sequence number) as the signed integer the
// wire carries and "%d" prints.
inline int32_t vrl_as_signed(uint32_t value) {
    return static_cast<int32_t>(value);
}

// An integer or truth value as vrl_dict_put takes it: the value itself, carried
// in the pointer.
inline const void* vrl_int_value(int32_t value) {
    return reinterpret_cast<const void*>(static_cast<intptr_t>(value));
}
