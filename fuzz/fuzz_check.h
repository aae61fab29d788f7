// SPDX-License-Identifier: Apache-2.0
// Helpers shared by the fuzz targets: a failed property aborts with a message,
// which libFuzzer reports as a crash and keeps the input for.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

namespace vrl_fuzz {

[[noreturn]] inline void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "property failed: %s\n%s\n", what, detail.c_str());
    std::abort();
}

inline void check(bool ok, const char* what, const std::string& detail = std::string()) {
    if (!ok) {
        fail(what, detail);
    }
}

// Whether text is well-formed UTF-8 (no overlong forms, no surrogates, at most
// U+10FFFF): the texts of the core are UTF-8, and a strict JSON parser accepts
// only UTF-8.
inline bool valid_utf8(const std::string& text) {
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t extra = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xc2 && c <= 0xdf) {
            extra = 1;
            cp = c & 0x1fu;
        } else if (c >= 0xe0 && c <= 0xef) {
            extra = 2;
            cp = c & 0x0fu;
        } else if (c >= 0xf0 && c <= 0xf4) {
            extra = 3;
            cp = c & 0x07u;
        } else {
            return false;
        }
        if (i + extra >= n) {
            return false;
        }
        for (size_t k = 1; k <= extra; ++k) {
            const auto d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xc0u) != 0x80u) {
                return false;
            }
            cp = (cp << 6) | (d & 0x3fu);
        }
        if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10ffff)) ||
            (cp >= 0xd800 && cp <= 0xdfff)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

// The text with the four hex digits of every "\u" escape that names a surrogate
// replaced by "0041". The grammar allows any four hex digits, and the writer keeps
// such an escape as the application wrote it; a strict parser also pairs
// surrogates, which is no matter of the text's form.
inline std::string without_surrogate_escapes(std::string text) {
    auto hex = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '\\') {
            continue;
        }
        if (text[i + 1] == 'u' && i + 5 < text.size() && hex(text[i + 2]) && hex(text[i + 3]) &&
            hex(text[i + 4]) && hex(text[i + 5])) {
            const unsigned long value = std::strtoul(text.substr(i + 2, 4).c_str(), nullptr, 16);
            if (value >= 0xd800 && value <= 0xdfff) {
                text.replace(i + 2, 4, "0041");
            }
            i += 5;
        } else {
            ++i;  // the escaped character, a backslash included
        }
    }
    return text;
}

// Strict JSON: the whole text is one JSON value (nlohmann-json's parser), with
// escapes naming surrogates taken as any other "\u" escape.
inline bool strict_json(const std::string& text) {
    return nlohmann::json::accept(without_surrogate_escapes(text));
}

}  // namespace vrl_fuzz
