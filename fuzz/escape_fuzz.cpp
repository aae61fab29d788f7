// SPDX-License-Identifier: Apache-2.0
// The percent-encoding of pings and the writer's escaping.
//
// Percent-encoding: only letters, digits, "-._~" and "%XX" with upper-case hex
// digits come out, and decoding gives the text back. Escaping: the escaped text
// fits vrl_json_escape_capacity, and the text written as a string value and as a
// key is valid JSON (checked by a strict parser) whenever the text is UTF-8,
// as the core's texts are; read back by the core's parser it is the escaped text.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/containers.h"
#include "core/json.h"
#include "core/ping.h"
#include "fuzz/fuzz_check.h"

namespace {

using vrl_fuzz::check;

bool unreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

void check_percent_encoding(const std::string& text) {
    const std::string encoded = vrl_percent_encode(text.c_str());
    std::string decoded;
    for (size_t i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        if (unreserved(c)) {
            decoded += c;
            continue;
        }
        check(c == '%', "only unreserved characters and escapes", encoded);
        check(i + 2 < encoded.size(), "an escape has two digits", encoded);
        const int high = hex_value(encoded[i + 1]);
        const int low = hex_value(encoded[i + 2]);
        check(high >= 0 && low >= 0, "an escape has two upper-case hex digits", encoded);
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
    }
    check(decoded == text, "decoding gives the text back", encoded);
}

std::string write(const vrlDictionary* dict) {
    char* out = nullptr;
    uint32_t capacity = 0;
    uint32_t length = 0;
    check(vrl_json_write(dict, &out, &capacity, &length) == 0, "the document is written");
    std::string text(out, length);
    vrl_free(out);
    return text;
}

void check_escaping(const std::string& text) {
    const size_t capacity = vrl_json_escape_capacity(text.c_str());
    check(capacity == 6 * text.size() + 1, "the documented capacity");
    // Exactly that much, on the heap, so that AddressSanitizer sees an overrun.
    std::vector<char> destination(capacity);
    vrl_json_escape(destination.data(), text.c_str());
    const std::string escaped(destination.data());
    check(escaped.size() < capacity, "the escaped text fits");
    const bool utf8 = vrl_fuzz::valid_utf8(text);
    if (utf8) {
        check(vrl_fuzz::strict_json("\"" + escaped + "\""), "an escaped text is a JSON string",
              escaped);
    }

    vrlDictionary* dict = vrl_dict_create_flags(VRL_DICT_PRIVATE);
    vrl_dict_put_string(dict, "v", text.c_str());
    // The text as a key as well (writable up to 256 bytes).
    const std::string key = "k:" + text;
    if (key.size() <= 256) {
        vrl_dict_put_int(dict, key.c_str(), 7);
    }
    const std::string json = write(dict);
    if (utf8) {
        check(vrl_fuzz::strict_json(json), "the written document is JSON", json);
    }
    vrlDictionary* back = vrl_json_parse_flags(json.c_str(), VRL_DICT_PRIVATE);
    check(back != nullptr, "the written document parses", json);
    const char* value = vrl_dict_get_string(back, "v");
    check(value != nullptr, "the value comes back", json);
    if (escaped.size() <= 8190) {
        check(escaped == value, "the value comes back escaped", json);
    }
    vrl_dict_destroy(back);
    vrl_dict_destroy(dict);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The texts of the core end at their first NUL.
    const std::string raw(reinterpret_cast<const char*>(data), size);
    const std::string text(raw.c_str());
    check_percent_encoding(text);
    check_escaping(text);
    return 0;
}
