// SPDX-License-Identifier: Apache-2.0
// The JSON parser with a round-trip property.
//
// Any text is parsed (into private and into shared dictionaries, which must
// agree); the result is written, and the text must be strict JSON whenever the
// input is UTF-8. Parsed again, it gives the same members: the same keys with
// the same integers, truth values, nulls and nested objects, strings in their
// escaped form (the parser keeps strings raw), doubles as "%.3f" wrote them.
// Keys and strings that escaping changes are compared from the second round on,
// where the document no longer changes at all.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/containers.h"
#include "core/json.h"
#include "fuzz/fuzz_check.h"

namespace {

using vrl_fuzz::check;

struct Dict {
    vrlDictionary* d;
    explicit Dict(vrlDictionary* dict) : d(dict) {}
    Dict(const Dict&) = delete;
    Dict& operator=(const Dict&) = delete;
    ~Dict() { vrl_dict_destroy(d); }
};

std::string write(const vrlDictionary* dict) {
    char* text = nullptr;
    uint32_t capacity = 0;
    uint32_t length = 0;
    const int result = vrl_json_write(dict, &text, &capacity, &length);
    check(result == 0, "a parsed document is written");
    check(text != nullptr && std::strlen(text) == length && length < capacity,
          "the text is terminated at its length");
    std::string out(text, length);
    vrl_free(text);
    return out;
}

std::string escaped(const char* text) {
    std::string out(vrl_json_escape_capacity(text), '\0');
    vrl_json_escape(&out[0], text);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// A key the writer leaves as it is.
bool plain(const char* key) {
    return escaped(key) == key;
}

std::string describe(const vrlDictionary* dict);

// One value as text, independent of member order.
std::string describe_value(const vrlDictEntry& e) {
    char number[64];
    const auto type = static_cast<uint32_t>(e.type);
    switch (type) {
        case VRL_TYPE_NULL:
            return "null";
        case VRL_TYPE_STRING:
            return e.value != nullptr ? "'" + std::string(static_cast<const char*>(e.value)) + "'"
                                      : "nullstr";
        case VRL_TYPE_INT:
            std::snprintf(number, sizeof number, "i%d", *static_cast<const int32_t*>(e.value));
            return number;
        case VRL_TYPE_BOOL:
            return *static_cast<const int32_t*>(e.value) != 0 ? "true" : "false";
        case VRL_TYPE_DOUBLE:
            std::snprintf(number, sizeof number, "d%a", *static_cast<const double*>(e.value));
            return number;
        case VRL_TYPE_DICT:
            return describe(static_cast<const vrlDictionary*>(e.value));
        default:
            break;
    }
    std::string out = "[" + std::to_string(type) + ":";
    if (type == (VRL_TYPE_ARRAY | VRL_TYPE_STRING)) {
        for (auto* const* s = static_cast<char* const*>(e.value); *s != nullptr; ++s) {
            out += "'" + std::string(*s) + "',";
        }
    } else if (type == (VRL_TYPE_ARRAY | VRL_TYPE_INT) ||
               type == (VRL_TYPE_ARRAY | VRL_TYPE_BOOL)) {
        for (const auto* v = static_cast<const int32_t*>(e.value); *v != VRL_ARRAY_END; ++v) {
            out += std::to_string(*v) + ",";
        }
    } else if (type == (VRL_TYPE_ARRAY | VRL_TYPE_DOUBLE)) {
        for (const auto* v = static_cast<const double*>(e.value); *v > VRL_ARRAY_END_DOUBLE; ++v) {
            std::snprintf(number, sizeof number, "%a,", *v);
            out += number;
        }
    } else if (type == (VRL_TYPE_ARRAY | VRL_TYPE_DICT)) {
        for (auto* const* d = static_cast<vrlDictionary* const*>(e.value); *d != nullptr; ++d) {
            out += describe(*d) + ",";
        }
    }
    return out + "]";
}

// The members as text, sorted by key.
std::string describe(const vrlDictionary* dict) {
    int count = 0;
    vrlDictEntry** entries = vrl_dict_entries(dict, &count);
    std::vector<std::string> members;
    for (int i = 0; i < count; ++i) {
        members.push_back(std::string(entries[i]->key) + "=" + describe_value(*entries[i]));
    }
    vrl_free(entries);
    std::sort(members.begin(), members.end());
    std::string out = "{";
    for (const std::string& m : members) {
        out += m + ";";
    }
    return out + "}";
}

const vrlDictEntry* find(const vrlDictionary* dict, const char* key, vrlDictEntry** entries,
                         int count) {
    static_cast<void>(dict);
    for (int i = 0; i < count; ++i) {
        if (std::strcmp(entries[i]->key, key) == 0) {
            return entries[i];
        }
    }
    return nullptr;
}

double rounded(double v) {
    char text[400];
    std::snprintf(text, sizeof text, "%.3f", v);
    return std::strtod(text, nullptr);
}

// The string b is the escaped form of a, or "" when that form is too long for the
// parser.
bool escaped_string(const char* a, const char* b) {
    const std::string e = escaped(a);
    return e.size() > 8190 ? std::strcmp(b, "") == 0 : e == b;
}

void same_members(const vrlDictionary* first, const vrlDictionary* second);

// Whether e is a number array without elements.
bool empty_array(const vrlDictEntry& e) {
    const auto type = static_cast<uint32_t>(e.type);
    if (type == (VRL_TYPE_ARRAY | VRL_TYPE_INT) || type == (VRL_TYPE_ARRAY | VRL_TYPE_BOOL)) {
        return *static_cast<const int32_t*>(e.value) == VRL_ARRAY_END;
    }
    if (type == (VRL_TYPE_ARRAY | VRL_TYPE_DOUBLE)) {
        return !(*static_cast<const double*>(e.value) > VRL_ARRAY_END_DOUBLE);
    }
    return false;
}

void same_value(const vrlDictEntry& a, const vrlDictEntry* b) {
    const auto type = static_cast<uint32_t>(a.type);
    const std::string where = std::string("key ") + a.key;
    if (type == VRL_TYPE_DOUBLE && !std::isfinite(*static_cast<const double*>(a.value))) {
        check(b == nullptr, "a non-finite double is left out", where);
        return;
    }
    if (type == VRL_TYPE_ARRAY || empty_array(a)) {
        // Also an array whose first element is the terminator or beyond it (a
        // double of -2147483647 or less), which the dictionary keeps empty.
        check(b == nullptr, "an empty array is written as [] and read as absent", where);
        return;
    }
    check(b != nullptr, "a member comes back", where);
    if (type == (VRL_TYPE_ARRAY | VRL_TYPE_DOUBLE)) {
        return;  // nulls stand in for non-finite elements: compared from round two
    }
    check(static_cast<uint32_t>(b->type) == type, "the type comes back", where);
    switch (type) {
        case VRL_TYPE_NULL:
            return;
        case VRL_TYPE_STRING:
            check(escaped_string(static_cast<const char*>(a.value),
                                 static_cast<const char*>(b->value)),
                  "a string comes back escaped", where);
            return;
        case VRL_TYPE_INT:
        case VRL_TYPE_BOOL:
            check(*static_cast<const int32_t*>(a.value) == *static_cast<const int32_t*>(b->value),
                  "an integer comes back", where);
            return;
        case VRL_TYPE_DOUBLE:
            check(rounded(*static_cast<const double*>(a.value)) ==
                      *static_cast<const double*>(b->value),
                  "a double comes back as written", where);
            return;
        case VRL_TYPE_DICT:
            same_members(static_cast<const vrlDictionary*>(a.value),
                         static_cast<const vrlDictionary*>(b->value));
            return;
        default:
            break;
    }
    if (type == (VRL_TYPE_ARRAY | VRL_TYPE_INT) || type == (VRL_TYPE_ARRAY | VRL_TYPE_BOOL)) {
        const auto* x = static_cast<const int32_t*>(a.value);
        const auto* y = static_cast<const int32_t*>(b->value);
        size_t i = 0;
        for (; x[i] != VRL_ARRAY_END && y[i] != VRL_ARRAY_END; ++i) {
            check(x[i] == y[i], "an integer element comes back", where);
        }
        check(x[i] == VRL_ARRAY_END && y[i] == VRL_ARRAY_END, "integer arrays keep their length",
              where);
    } else if (type == (VRL_TYPE_ARRAY | VRL_TYPE_STRING)) {
        auto* const* x = static_cast<char* const*>(a.value);
        auto* const* y = static_cast<char* const*>(b->value);
        size_t i = 0;
        for (; x[i] != nullptr && y[i] != nullptr; ++i) {
            check(escaped_string(x[i], y[i]), "a string element comes back escaped", where);
        }
        check(x[i] == nullptr && y[i] == nullptr, "string arrays keep their length", where);
    } else if (type == (VRL_TYPE_ARRAY | VRL_TYPE_DICT)) {
        auto* const* x = static_cast<vrlDictionary* const*>(a.value);
        auto* const* y = static_cast<vrlDictionary* const*>(b->value);
        size_t i = 0;
        for (; x[i] != nullptr && y[i] != nullptr; ++i) {
            same_members(x[i], y[i]);
        }
        check(x[i] == nullptr && y[i] == nullptr, "object arrays keep their length", where);
    }
}

// Every member of first whose key writing leaves alone is in second, with the
// value as writing and parsing make it.
void same_members(const vrlDictionary* first, const vrlDictionary* second) {
    int count = 0;
    vrlDictEntry** entries = vrl_dict_entries(first, &count);
    int otherCount = 0;
    vrlDictEntry** others = vrl_dict_entries(second, &otherCount);
    // A key whose escaped form is longer than the parser keeps becomes the empty
    // key: the empty key is compared only when no key does so.
    bool emptyKeyTaken = false;
    // A lone backslash is doubled and a valid escape kept, so two keys can be written
    // as one text (the raw keys \y and \\y both as \\y): the parser keeps one of
    // them, so neither is compared.
    std::set<std::string> escapedForms;
    for (int i = 0; i < count; ++i) {
        const std::string e = escaped(entries[i]->key);
        emptyKeyTaken = emptyKeyTaken || e.size() > 254;
        if (e != entries[i]->key) {
            escapedForms.insert(e);
        }
    }
    for (int i = 0; i < count; ++i) {
        const vrlDictEntry& e = *entries[i];
        if (!plain(e.key) || std::strlen(e.key) > 254 || (e.key[0] == '\0' && emptyKeyTaken) ||
            escapedForms.count(e.key) != 0) {
            continue;
        }
        same_value(e, find(second, e.key, others, otherCount));
    }
    vrl_free(entries);
    vrl_free(others);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const char* text = input.c_str();  // the parser reads up to the first NUL

    Dict shared(vrl_json_parse(text));
    Dict first(vrl_json_parse_flags(text, VRL_DICT_PRIVATE));
    check((shared.d == nullptr) == (first.d == nullptr), "both kinds parse alike");
    if (first.d == nullptr) {
        return 0;
    }
    check(vrl_dict_is_private(first.d) && !vrl_dict_is_private(shared.d), "the flags are kept");
    const std::string t1 = write(first.d);
    check(t1 == write(shared.d), "both kinds write alike", t1);
    if (vrl_fuzz::valid_utf8(std::string(text))) {
        check(vrl_fuzz::strict_json(t1), "the written text is JSON", t1);
    }

    Dict second(vrl_json_parse_flags(t1.c_str(), VRL_DICT_PRIVATE));
    check(second.d != nullptr, "the written text parses", t1);
    same_members(first.d, second.d);

    // From the second round on nothing changes but the order within buckets.
    const std::string t2 = write(second.d);
    Dict third(vrl_json_parse_flags(t2.c_str(), VRL_DICT_PRIVATE));
    check(third.d != nullptr, "the written text parses", t2);
    const std::string t3 = write(third.d);
    Dict fourth(vrl_json_parse_flags(t3.c_str(), VRL_DICT_PRIVATE));
    check(fourth.d != nullptr, "the written text parses", t3);
    check(describe(third.d) == describe(fourth.d), "a written document parses to the same members",
          t3);
    return 0;
}
