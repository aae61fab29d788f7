// SPDX-License-Identifier: Apache-2.0
// The debugger-output lines and notifier texts of the player proxies.
#include "proxies/windows/debug_text.h"

#include <cstddef>
#include <limits>
#include <string>

#include "shim/Win32.h"

namespace VelmoraUWP::Details {

namespace {

// The units a line may have: its 100-unit buffer less the NUL.
constexpr std::size_t kLineUnits = 99;

std::u16string decimal(std::int32_t value) {
    std::string digits = std::to_string(value);
    return std::u16string(digits.begin(), digits.end());
}

// Cuts line to kLineUnits, keeping surrogate pairs whole, and writes it.
void writeCut(std::u16string line) {
    if (line.size() > kLineUnits) {
        std::size_t keep = kLineUnits;
        char16_t last = line[keep - 1];
        if (last >= 0xD800 && last <= 0xDBFF) {
            --keep;  // the high half of a pair whose low half would be cut
        }
        line.resize(keep);
    }
    OutputDebugStringW(line.c_str());
}

}  // namespace

void writeDebug(const char16_t* text) {
    OutputDebugStringW(text);
}

void writeDebugNumber(const char16_t* prefix, std::int32_t value, const char16_t* suffix) {
    writeCut(prefix + decimal(value) + suffix);
}

void writeReadError(const Platform::Exception& error) {
    Platform::Ref<Platform::String> message = error.Message();
    writeCut(u"Error: " + decimal(error.HResult()) + u" Message: " +
             (message ? message->Data() : u""));
}

void writeDebugLine(const Platform::Ref<Platform::String>& text) {
    std::u16string line = text ? text->Data() : u"";
    line += u"\r\n";
    OutputDebugStringW(line.c_str());
}

Platform::Ref<Platform::String> numberText(const char16_t* prefix, std::int32_t value) {
    std::u16string text = prefix + decimal(value);
    return Platform::ref_new<Platform::String>(text.c_str(),
                                               static_cast<unsigned int>(text.size()));
}

std::int32_t saturate(std::int64_t value) {
    if (value > std::numeric_limits<std::int32_t>::max()) {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (value < std::numeric_limits<std::int32_t>::min()) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(value);
}

}  // namespace VelmoraUWP::Details
