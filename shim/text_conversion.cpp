// SPDX-License-Identifier: Apache-2.0
// WideCharToMultiByte and MultiByteToWideChar for CP_UTF8 without flags.
//
// Both convert the whole input into a local buffer first and copy it out only
// when it fits, so a failed call leaves the caller's buffer untouched.
// Ill-formed input is replaced, never refused: an unpaired UTF-16 surrogate
// becomes U+FFFD, and so does each maximal ill-formed UTF-8 subsequence (the
// longest prefix of a sequence that could still have become valid, or one
// byte when no sequence can start there).
#include <climits>
#include <cstddef>
#include <cstring>
#include <string>

#include "shim/Win32.h"

namespace {

constexpr char16_t kReplacement = 0xFFFD;

bool isHighSurrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool isLowSurrogate(char16_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

void appendUtf8(std::string& out, char32_t point) {
    auto byte = [&out](char32_t value) { out.push_back(static_cast<char>(value & 0xFF)); };
    if (point < 0x80) {
        byte(point);
    } else if (point < 0x800) {
        byte(0xC0 | (point >> 6));
        byte(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        byte(0xE0 | (point >> 12));
        byte(0x80 | ((point >> 6) & 0x3F));
        byte(0x80 | (point & 0x3F));
    } else {
        byte(0xF0 | (point >> 18));
        byte(0x80 | ((point >> 12) & 0x3F));
        byte(0x80 | ((point >> 6) & 0x3F));
        byte(0x80 | (point & 0x3F));
    }
}

std::string encodeUtf8(const char16_t* units, std::size_t count) {
    std::string out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        char16_t unit = units[i];
        if (isHighSurrogate(unit) && i + 1 < count && isLowSurrogate(units[i + 1])) {
            char32_t point = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                             (static_cast<char32_t>(units[i + 1]) - 0xDC00);
            appendUtf8(out, point);
            ++i;
        } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
            appendUtf8(out, kReplacement);
        } else {
            appendUtf8(out, unit);
        }
    }
    return out;
}

void appendUtf16(std::u16string& out, char32_t point) {
    if (point < 0x10000) {
        out.push_back(static_cast<char16_t>(point));
    } else {
        point -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (point >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (point & 0x3FF)));
    }
}

std::u16string decodeUtf8(const unsigned char* bytes, std::size_t count) {
    std::u16string out;
    out.reserve(count);
    std::size_t i = 0;
    while (i < count) {
        unsigned char lead = bytes[i];
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        }
        int trail = 0;
        char32_t point = 0;
        unsigned char low = 0x80;  // accepted range of the first trail byte
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            trail = 1;
            point = lead & 0x1Fu;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            trail = 2;
            point = lead & 0x0Fu;
            if (lead == 0xE0) {
                low = 0xA0;  // no overlong forms
            } else if (lead == 0xED) {
                high = 0x9F;  // no encoded surrogates
            }
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            trail = 3;
            point = lead & 0x07u;
            if (lead == 0xF0) {
                low = 0x90;  // no overlong forms
            } else if (lead == 0xF4) {
                high = 0x8F;  // nothing above U+10FFFF
            }
        } else {
            out.push_back(kReplacement);  // C0, C1, F5..FF or a stray trail byte
            ++i;
            continue;
        }
        std::size_t next = i + 1;
        bool complete = true;
        for (int k = 0; k < trail; ++k, ++next) {
            if (next >= count) {
                complete = false;
                break;
            }
            unsigned char byte = bytes[next];
            unsigned char min = k == 0 ? low : 0x80;
            unsigned char max = k == 0 ? high : 0xBF;
            if (byte < min || byte > max) {
                complete = false;
                break;
            }
            point = (point << 6) | (byte & 0x3Fu);
        }
        if (complete) {
            appendUtf16(out, point);
        } else {
            out.push_back(kReplacement);
        }
        i = next;
    }
    return out;
}

// The input length, or -1 for bad parameters. -1 in length means up to and
// including the terminator.
template <class Unit>
long long inputLength(const Unit* input, int length) {
    if (input == nullptr || length == 0 || length < -1) {
        return -1;
    }
    if (length == -1) {
        return static_cast<long long>(std::char_traits<Unit>::length(input)) + 1;
    }
    return length;
}

template <class Text, class Unit>
int deliver(const Text& converted, Unit* output, int outputSize) {
    if (converted.size() > static_cast<std::size_t>(INT_MAX)) {
        return 0;
    }
    int needed = static_cast<int>(converted.size());
    if (outputSize == 0) {
        return needed;
    }
    if (needed > outputSize) {
        return 0;
    }
    std::memcpy(output, converted.data(), converted.size() * sizeof(Unit));
    return needed;
}

}  // namespace

int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* wide, int wideLength,
                        char* multiByte, int multiByteSize, const char* defaultChar,
                        BOOL* usedDefaultChar) {
    if (codePage != CP_UTF8 || flags != 0 || defaultChar != nullptr || usedDefaultChar != nullptr ||
        multiByteSize < 0 || (multiByteSize > 0 && multiByte == nullptr)) {
        return 0;
    }
    long long length = inputLength(wide, wideLength);
    if (length < 0) {
        return 0;
    }
    return deliver(encodeUtf8(wide, static_cast<std::size_t>(length)), multiByte, multiByteSize);
}

int MultiByteToWideChar(UINT codePage, DWORD flags, const char* multiByte, int multiByteLength,
                        WCHAR* wide, int wideSize) {
    if (codePage != CP_UTF8 || flags != 0 || wideSize < 0 || (wideSize > 0 && wide == nullptr)) {
        return 0;
    }
    long long length = inputLength(multiByte, multiByteLength);
    if (length < 0) {
        return 0;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(multiByte);
    return deliver(decodeUtf8(bytes, static_cast<std::size_t>(length)), wide, wideSize);
}
