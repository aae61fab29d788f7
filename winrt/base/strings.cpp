// SPDX-License-Identifier: Apache-2.0
// String conversions at the border and the debug-line helpers.
#include "winrt/base/strings.h"

#include <climits>
#include <cstring>
#include <string>

#include "shim/Win32.h"

namespace VelmoraUWP {

namespace {

// UTF-8 to UTF-16 through the system converter; "" stays "".
std::u16string decodeUtf8(const char* text) {
    // Leaves early because the converter treats a length of 0 as an error, not as an empty text.
    if (text == nullptr || *text == '\0') {
        return {};
    }
    std::size_t length = std::strlen(text);
    // The converter takes an int, where a negative length has its own meaning (-1: read up to the
    // NUL), so a longer text must not reach the cast.
    if (length > static_cast<std::size_t>(INT_MAX)) {
        throw Platform::InvalidArgumentException();
    }
    int bytes = static_cast<int>(length);
    // The first call only counts, the second fills. With an explicit length the count has no
    // terminator: the bytes C3 A9 (é) give 2 bytes in, 1 unit out. A failed count is 0 and ends as
    // an empty string.
    int units = MultiByteToWideChar(CP_UTF8, 0, text, bytes, nullptr, 0);
    std::u16string wide(static_cast<std::size_t>(units), u'\0');
    if (units > 0) {
        MultiByteToWideChar(CP_UTF8, 0, text, bytes, wide.data(), units);
    }
    return wide;
}

void appendString(std::u16string& line, const Platform::Ref<Platform::String>& s) {
    if (s) {
        line.append(s->Data(), s->Length());
    }
}

void writeLine(std::u16string line) {
    line += u"\r\n";
    OutputDebugStringW(line.c_str());
}

}  // namespace

std::string utf8FromString(const Platform::Ref<Platform::String>& s) {
    if (!s || s->IsEmpty()) {
        return {};
    }
    if (s->Length() > static_cast<unsigned int>(INT_MAX)) {
        throw Platform::InvalidArgumentException();
    }
    int units = static_cast<int>(s->Length());
    // Counts, then fills, as decodeUtf8 does in the other direction: the single unit U+20AC gives
    // 3 bytes, E2 82 AC. The last two arguments must be null for CP_UTF8, or the call fails.
    int bytes = WideCharToMultiByte(CP_UTF8, 0, s->Data(), units, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(bytes), '\0');
    if (bytes > 0) {
        WideCharToMultiByte(CP_UTF8, 0, s->Data(), units, text.data(), bytes, nullptr, nullptr);
    }
    return text;
}

std::string narrowFromString(const Platform::Ref<Platform::String>& s) {
    std::string text;
    if (!s) {
        return text;
    }
    for (const char16_t* unit = s->Data(); *unit != u'\0'; ++unit) {
        // Keeps the low byte only, without encoding: U+0141 & 0xFF is 0x41, so Ł turns into "A".
        text.push_back(static_cast<char>(static_cast<unsigned char>(*unit & 0xFFu)));
    }
    return text;
}

Platform::Ref<Platform::String> stringFromUtf8(const char* text) {
    std::u16string wide = decodeUtf8(text);
    return Platform::ref_new<Platform::String>(wide.c_str());
}

std::string decimalText(std::int32_t value) {
    return std::to_string(value);
}

void debugPrintObject(const Platform::Ref<Platform::String>& label,
                      const Platform::Ref<Platform::Object>& value) {
    std::u16string line;
    appendString(line, label);
    if (value) {
        // ToString may itself give an absent string; appendString then adds nothing, and the line
        // still gets its label and line end.
        appendString(line, value->ToString());
    }
    writeLine(std::move(line));
}

void debugPrintText(const Platform::Ref<Platform::String>& label, const char* value) {
    std::u16string line;
    appendString(line, label);
    // Decodes straight into the line, without a Platform::String in between. Like stringFromUtf8,
    // it raises for a text longer than INT_MAX bytes.
    line += decodeUtf8(value);
    writeLine(std::move(line));
}

}  // namespace VelmoraUWP
