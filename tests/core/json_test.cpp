// SPDX-License-Identifier: Apache-2.0
// Tests of the JSON writer and the lenient parser: the escape rule, member order
// and value forms of the writer, the output buffer's growth, and the parser's
// scalar rule, arrays, limits and behaviour at the end of unterminated text.
#include "core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/core/lock_counting_platform.h"

namespace {

// Checks the JSON writer and parser by comparing exact text: write() and escape() return the
// writer's output, while parse() and describe() turn a parsed dictionary into a typed, sorted
// string. Tables of cases feed the parameterised tests, and nlohmann's parser acts as an
// independent judge of validity. Dictionaries take their locks from the fixture's counting
// platform, attached in SetUp and required to balance in TearDown. A test therefore has to destroy
// its dictionaries, or hand them to an owner, before its body ends; the Dict pointer does this for
// locals.
class JsonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        vrl_dict_set_platform(&platform_);
        vrl_queue_set_platform(&platform_);
    }
    void TearDown() override {
        vrl_dict_set_platform(nullptr);
        vrl_queue_set_platform(nullptr);
        // Runs after the test body, when its local Dict pointers have already been destroyed, so a
        // lock still counted here belongs to a dictionary that nobody released.
        EXPECT_EQ(platform_.live(), 0) << "locks leaked";
    }

    LockCountingPlatform platform_;
};

// Lets unique_ptr release a dictionary through the library. A dictionary handed to a parent with
// vrl_dict_put_dict must stay a raw pointer, or it would be destroyed twice.
struct DictDeleter {
    void operator()(vrlDictionary* d) const { vrl_dict_destroy(d); }
};
using Dict = std::unique_ptr<vrlDictionary, DictDeleter>;

Dict make_dict() {
    return Dict(vrl_dict_create());
}

// An array type is the array flag combined with the type of its elements. The cast is needed
// because the combination of two enumerators is a plain integer.
constexpr auto kIntArray = static_cast<vrlValueType>(VRL_TYPE_ARRAY | VRL_TYPE_INT);
constexpr auto kBoolArray = static_cast<vrlValueType>(VRL_TYPE_ARRAY | VRL_TYPE_BOOL);
constexpr auto kDoubleArray = static_cast<vrlValueType>(VRL_TYPE_ARRAY | VRL_TYPE_DOUBLE);
constexpr auto kStringArray = static_cast<vrlValueType>(VRL_TYPE_ARRAY | VRL_TYPE_STRING);
constexpr auto kPointerArray = static_cast<vrlValueType>(VRL_TYPE_ARRAY | VRL_TYPE_POINTER);
constexpr auto kDictArray = static_cast<vrlValueType>(VRL_TYPE_ARRAY | VRL_TYPE_DICT);

// Writes dict into a fresh buffer; "<failed>" when the writer reports -1.
std::string write(const vrlDictionary* dict) {
    // Starting with no buffer and zero capacity makes the writer allocate; the caller then owns
    // the buffer and frees it.
    char* buffer = nullptr;
    uint32_t capacity = 0;
    uint32_t length = 0;
    const int result = vrl_json_write(dict, &buffer, &capacity, &length);
    std::string text = buffer != nullptr ? std::string(buffer, length) : std::string();
    if (buffer != nullptr) {
        // The reported length has to match the terminator's position, and the capacity has to
        // leave room for that terminator.
        EXPECT_EQ(std::strlen(buffer), length);
        EXPECT_LT(length, capacity);
    }
    // Freed before the result is looked at, since a failed write can leave a buffer too.
    vrl_free(buffer);
    return result == 0 ? text : "<failed>";
}

std::string escape(const std::string& source) {
    // Exactly the documented capacity, on the heap so an overrun is caught.
    const size_t capacity = vrl_json_escape_capacity(source.c_str());
    EXPECT_EQ(capacity, 6 * source.size() + 1);
    std::unique_ptr<char[]> destination(new char[capacity]);
    vrl_json_escape(destination.get(), source.c_str());
    // The conversion to std::string stops at the first NUL, so the function suits sources without
    // embedded NUL bytes only.
    return destination.get();
}

// Parses text from a heap copy of exactly its size, so reading past the NUL is
// caught by AddressSanitizer.
Dict parse(const std::string& text) {
    std::unique_ptr<char[]> copy(new char[text.size() + 1]);
    std::memcpy(copy.get(), text.c_str(), text.size() + 1);
    // The pointer is null when the text is not an object. The copy is freed on return, so a result
    // that still pointed into the text would also be caught when it is read later.
    return Dict(vrl_json_parse(copy.get()));
}

// Three decimals, as the writer prints them, so 1.5 becomes 1.500 in the expected strings. Text
// beyond 63 characters would be cut, which the short values in the tables do not reach.
std::string fmt_double(double v) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.3f", v);
    return buffer;
}

// Declared ahead because describe() and describe_value() call each other for nested dictionaries.
std::string describe(const vrlDictionary* dict);

// A typed rendering of one value: 30, true, 1.500, 'raw', null, {…}, int[…],
// bool[…], double[…], str[…], dict[…], null[].
std::string describe_value(const vrlDictEntry& e) {
    // Switching on the plain number lets the combined array types stand as cases next to the
    // single enumerators.
    switch (static_cast<uint32_t>(e.type)) {
        case VRL_TYPE_NULL:
            return "null";
        case VRL_TYPE_STRING:
            // Keeps a missing string apart from an empty one, which is rendered as two quotes.
            return e.value == nullptr ? "<null>"
                                      : "'" + std::string(static_cast<char*>(e.value)) + "'";
        case VRL_TYPE_INT:
            return std::to_string(*static_cast<int32_t*>(e.value));
        case VRL_TYPE_BOOL:
            // Truth values are stored as 32-bit integers, in single members and in arrays alike.
            return *static_cast<int32_t*>(e.value) != 0 ? "true" : "false";
        case VRL_TYPE_DOUBLE:
            return fmt_double(*static_cast<double*>(e.value));
        case VRL_TYPE_DICT:
            return "{" + describe(static_cast<vrlDictionary*>(e.value)) + "}";
        // The array flag without an element type is what the parser stores for an array such as
        // [null].
        case VRL_TYPE_ARRAY:
            return "null[]";
        case kIntArray:
        // Both kinds hold 32-bit integers closed by VRL_ARRAY_END, so one loop serves them and
        // only the rendering differs. There is no stored count: an array without the end marker
        // would be read past its end.
        case kBoolArray: {
            const bool truth = e.type == kBoolArray;
            std::string out = truth ? "bool[" : "int[";
            const auto* v = static_cast<const int32_t*>(e.value);
            for (size_t i = 0; v[i] != VRL_ARRAY_END; ++i) {
                out += (i > 0 ? "," : "") +
                       (truth ? std::string(v[i] != 0 ? "true" : "false") : std::to_string(v[i]));
            }
            return out + "]";
        }
        case kDoubleArray: {
            std::string out = "double[";
            const auto* v = static_cast<const double*>(e.value);
            // Stops at the first value that is not greater than the end marker. A NaN would stop
            // it as well, because such a comparison is false.
            for (size_t i = 0; v[i] > VRL_ARRAY_END_DOUBLE; ++i) {
                out += (i > 0 ? "," : "") + fmt_double(v[i]);
            }
            return out + "]";
        }
        case kStringArray: {
            std::string out = "str[";
            auto* const* v = static_cast<char* const*>(e.value);
            // String arrays, like the dictionary arrays below, end with a null pointer. An empty
            // string is still an element.
            for (size_t i = 0; v[i] != nullptr; ++i) {
                out += (i > 0 ? ",'" : "'") + std::string(v[i]) + "'";
            }
            return out + "]";
        }
        case kDictArray: {
            std::string out = "dict[";
            auto* const* v = static_cast<vrlDictionary* const*>(e.value);
            for (size_t i = 0; v[i] != nullptr; ++i) {
                out += (i > 0 ? ",{" : "{") + describe(v[i]) + "}";
            }
            return out + "]";
        }
        // An unexpected type is rendered by number, so that a comparison fails with a readable
        // text instead of the value being read as something it is not.
        default:
            return "<type " + std::to_string(e.type) + ">";
    }
}

// Members sorted by key as "key=value, key=value".
std::string describe(const vrlDictionary* dict) {
    int count = 0;
    vrlDictEntry** entries = vrl_dict_entries(dict, &count);
    // The map sorts by key, which makes the expected strings independent of the dictionary's
    // bucket order. MembersFollowIterationOrder checks that order separately, on the writer.
    std::map<std::string, std::string> members;
    for (int i = 0; i < count; ++i) {
        members[entries[i]->key] = describe_value(*entries[i]);
    }
    // Releases the list of entry pointers only; the entries stay with the dictionary. The loop
    // above has copied what is needed.
    vrl_free(entries);
    std::string out;
    for (const auto& [key, value] : members) {
        out += (out.empty() ? "" : ", ") + key + "=" + value;
    }
    return out;
}

bool valid_json(const std::string& text) {
    // accept() reports malformed text by its result and throws no parse error.
    return nlohmann::json::accept(text);
}

// ---------------------------------------------------------------------------
// Escaping
// ---------------------------------------------------------------------------

struct EscapeCase {
    // Becomes part of the test's name, so it may hold letters and digits only and must be unique
    // within the table.
    const char* name;
    std::string source;
    std::string expected;
};

// GoogleTest finds this overload by the argument's type and prints the row's name instead of a
// dump of its bytes.
void PrintTo(const EscapeCase& c, std::ostream* os) {
    *os << c.name;
}

class EscapeRule : public JsonTest, public ::testing::WithParamInterface<EscapeCase> {};

TEST_P(EscapeRule, EscapesIntoValidJsonText) {
    const EscapeCase& c = GetParam();
    const std::string escaped = escape(c.source);
    EXPECT_EQ(escaped, c.expected);
    // A second check that does not depend on the expected column: the escaped text must stand as a
    // JSON string.
    EXPECT_TRUE(valid_json("\"" + escaped + "\"")) << escaped;
}

// The rule reads left to right: an escape that is already valid is kept, and a backslash that
// starts none is doubled. With three backslashes the first two form a pair and are kept, while the
// third stands alone and is doubled, giving four. In the row with a backslash and two quotes, the
// first quote belongs to the escape, so the second is bare and gains its own backslash. The u
// escape is kept only with four hex digits after it.
INSTANTIATE_TEST_SUITE_P(
    Rows, EscapeRule,
    ::testing::Values(EscapeCase{"PlainTextIsCopied", "abc 123", "abc 123"},
                      EscapeCase{"EmptyStaysEmpty", "", ""},
                      EscapeCase{"BareQuoteGainsABackslash", R"(a"b)", R"(a\"b)"},
                      EscapeCase{"EscapedQuoteIsKeptAndEndsTheEscape", R"(a\""b)", R"(a\"\"b)"},
                      EscapeCase{"BareSlashGainsABackslash", "a/b", R"(a\/b)"},
                      EscapeCase{"EscapedSlashIsKept", R"(\/)", R"(\/)"},
                      EscapeCase{"BackslashNIsKept", R"(a\nb)", R"(a\nb)"},
                      EscapeCase{"BackslashTIsKept", R"(\t)", R"(\t)"},
                      EscapeCase{"BackslashBFRAreKept", R"(\b\f\r)", R"(\b\f\r)"},
                      EscapeCase{"BackslashUWithFourHexDigitsIsKept", R"(\u00e9\uABCD)",
                                 R"(\u00e9\uABCD)"},
                      EscapeCase{"BackslashUWithoutHexDigitsIsDoubled", R"(\uzz)", R"(\\uzz)"},
                      EscapeCase{"BackslashUCutShortIsDoubled", R"(x\u12)", R"(x\\u12)"},
                      EscapeCase{"BackslashXIsDoubled", R"(\x)", R"(\\x)"},
                      EscapeCase{"TwoBackslashesStayTwo", R"(\\)", R"(\\)"},
                      EscapeCase{"ThreeBackslashesBecomeFour", R"(\\\)", R"(\\\\)"},
                      EscapeCase{"TrailingBackslashIsDoubled", R"(a\)", R"(a\\)"},
                      EscapeCase{"LineFeedBecomesBackslashN", "a\nb", R"(a\nb)"},
                      EscapeCase{"TabBecomesBackslashT", "\t", R"(\t)"},
                      EscapeCase{"CarriageReturnBecomesBackslashR", "\r", R"(\r)"},
                      EscapeCase{"BackspaceAndFormFeed", "\b\f", R"(\b\f)"},
                      EscapeCase{"OtherControlsBecomeU00XX", "\x01\x1f", R"(\u0001\u001f)"},
                      EscapeCase{"LoneBackslashBeforeAControlIsDoubled", "\\\x02", R"(\\\u0002)"},
                      EscapeCase{"DeleteAndUtf8AreCopied", "\x7f\xc3\xa9", "\x7f\xc3\xa9"}),
    [](const ::testing::TestParamInfo<EscapeCase>& row) { return std::string(row.param.name); });

TEST_F(JsonTest, EscapeFillsAtMostTheDocumentedCapacity) {
    // Worst cases: every character a control, and backslashes before controls.
    EXPECT_EQ(escape(std::string(50, '\x01')).size(), 300u);
    // Each pair is a lone backslash, doubled to two characters, and a control byte written with
    // six. That makes 8 characters per pair and 400 in all, within the 601 allowed for 100 source
    // bytes.
    std::string mixed;
    for (int i = 0; i < 50; ++i) {
        mixed += "\\\x03";
    }
    EXPECT_EQ(escape(mixed).size(), 50u * 8u);
    // Null counts as empty text: one byte for the terminator, which the call below must really
    // write over the old content.
    EXPECT_EQ(vrl_json_escape_capacity(nullptr), 1u);
    char out[4] = "xyz";
    vrl_json_escape(out, nullptr);
    EXPECT_STREQ(out, "");
}

TEST_F(JsonTest, EscapingDoesNotDependOnWhereInTheTextACharacterStands) {
    // Texts are scanned several bytes at a time: each character the rule treats
    // specially, at every place in a longer text of neighbours that it does not
    // (the bytes next to the special ones in value, a blank, delete, UTF-8), is
    // escaped as it is alone, in keys and values of a written document too.
    const std::pair<const char*, const char*> kPieces[] = {
        {"\"", R"(\")"},     {"/", R"(\/)"},        {R"(\n)", R"(\n)"},
        {R"(\x)", R"(\\x)"}, {"\x01", R"(\u0001)"}, {"\x1f", R"(\u001f)"},
        {"\n", R"(\n)"},     {R"(\\)", R"(\\)"},    {R"(\u00e9)", R"(\u00e9)"},
    };
    // Holds the direct neighbours of the special characters: ! and # around the quote, the point
    // and 0 around the slash, and the two square brackets around the backslash. A comparison that
    // is off by one would escape one of these.
    const std::string filler = " !#.0[]~\x7f\xc3\xa9\x21\x5d\x60\x2e\x30\x5b!#";
    for (const auto& [piece, expected] : kPieces) {
        // The filler has 19 bytes, so each piece is tried at 20 places, the very start and the
        // very end included.
        for (size_t at = 0; at <= filler.size(); ++at) {
            const std::string before = filler.substr(0, at);
            const std::string after = filler.substr(at);
            const std::string text = before + piece + after;
            const std::string want = before + expected + after;
            ASSERT_EQ(escape(text), want) << "piece " << piece << " at " << at;

            // The same text serves as key and value, so one document checks both paths of the
            // writer against the result of escape().
            vrlDictionary* doc = vrl_dict_create_flags(VRL_DICT_PRIVATE);
            vrl_dict_put_string(doc, text.c_str(), text.c_str());
            char* written = nullptr;
            uint32_t capacity = 0;
            uint32_t length = 0;
            ASSERT_EQ(vrl_json_write(doc, &written, &capacity, &length), 0);
            EXPECT_EQ(std::string(written), "{\"" + want + "\":\"" + want + "\"}")
                << "piece " << piece << " at " << at;
            vrl_free(written);
            vrl_dict_destroy(doc);
        }
    }
    // A backslash that ends the text, after runs of every length.
    for (size_t at = 0; at <= filler.size(); ++at) {
        const std::string before = filler.substr(0, at);
        // A backslash at the end has no character after it to form an escape with, so it is
        // doubled wherever the scan meets the terminator.
        ASSERT_EQ(escape(before + "\\"), before + R"(\\)") << "at " << at;
    }
}

TEST_F(JsonTest, EveryEscapedAsciiTextIsValidJson) {
    // Deterministic pseudo-random texts over all bytes 1 to 127, biased towards the
    // characters the rule treats specially.
    uint32_t state = 12345;
    // A linear congruential generator with a fixed start, so a failing text comes back on the next
    // run. The result is taken from the upper bits because the low bits of such a generator repeat
    // after short cycles.
    auto next = [&state]() {
        state = state * 1103515245u + 12345u;
        return (state >> 16) & 0x7fffu;
    };
    const char special[] = "\\\"/bfnrtu0aF\x01\x1f";
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        // Lengths run from 0 to 11, so empty texts occur as well.
        const uint32_t length = next() % 12;
        for (uint32_t i = 0; i < length; ++i) {
            // NUL is left out because it would end the text early. Bytes above 127 are left out
            // because a random mix of them is rarely valid UTF-8, which the judge would reject
            // whatever the escaping did.
            const uint32_t r = next();
            text += (r & 1) != 0 ? special[r % (sizeof special - 1)]
                                 : static_cast<char>(1 + (r >> 1) % 127);
        }
        const std::string escaped = escape(text);
        ASSERT_TRUE(valid_json("\"" + escaped + "\""))
            << "source bytes: " << ::testing::PrintToString(text);
    }
}

// ---------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------

TEST_F(JsonTest, EmptyDictionaryIsWrittenAsBraces) {
    Dict d = make_dict();
    EXPECT_EQ(write(d.get()), "{}");
}

TEST_F(JsonTest, MembersFollowIterationOrder) {
    Dict d = make_dict();
    vrl_dict_put_int(d.get(), "st", 1200);
    vrl_dict_put_int(d.get(), "sid", 5);
    // The member st was put first but is written second: the order comes from the dictionary's own
    // iteration, not from insertion.
    EXPECT_EQ(write(d.get()), R"({"sid":5,"st":1200})");

    Dict e = make_dict();
    vrl_dict_put_int(e.get(), "seq", 1);
    vrl_dict_put_int(e.get(), "rtt", 2);
    vrl_dict_put_int(e.get(), "err", 3);
    EXPECT_EQ(write(e.get()), R"({"err":3,"seq":1,"rtt":2})");
}

struct WriteCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything. It runs twice
    // per row, on a shared and on a private dictionary, and so has to build nested dictionaries
    // anew on each call.
    void (*fill)(vrlDictionary* d);
    const char* expected;
};

// Prints the row by name in failure messages, as for EscapeCase.
void PrintTo(const WriteCase& c, std::ostream* os) {
    *os << c.name;
}

class WriterValues : public JsonTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriterValues, WritesTheValueForm) {
    const WriteCase& c = GetParam();
    Dict d = make_dict();
    c.fill(d.get());
    // The values are written after fill() has returned, so arrays and strings that were local to
    // it must have been copied into the dictionary by then.
    const std::string text = write(d.get());
    EXPECT_EQ(text, c.expected);
    EXPECT_TRUE(valid_json(text)) << text;
    // A private dictionary, walked in place, gives the same text.
    Dict p(vrl_dict_create_flags(VRL_DICT_PRIVATE));
    c.fill(p.get());
    EXPECT_EQ(write(p.get()), c.expected);
}

// Only its address is used, as a borrowed pointer to put into a dictionary. It is global because a
// lambda without captures can still reach it and because it outlives every dictionary.
int g_borrowed = 0;

INSTANTIATE_TEST_SUITE_P(
    Rows, WriterValues,
    ::testing::Values(
        WriteCase{"Null", [](vrlDictionary* d) { vrl_dict_put(d, "k", nullptr, VRL_TYPE_NULL); },
                  R"({"k":null})"},
        WriteCase{"String", [](vrlDictionary* d) { vrl_dict_put_string(d, "k", "v"); },
                  R"({"k":"v"})"},
        WriteCase{"EmptyString", [](vrlDictionary* d) { vrl_dict_put_string(d, "k", ""); },
                  R"({"k":""})"},
        WriteCase{"NullString", [](vrlDictionary* d) { vrl_dict_put_string(d, "k", nullptr); },
                  R"({"k":""})"},
        WriteCase{"StringIsEscaped",
                  [](vrlDictionary* d) { vrl_dict_put_string(d, "k", "a\"b/c\n"); },
                  R"({"k":"a\"b\/c\n"})"},
        WriteCase{"NegativeInt", [](vrlDictionary* d) { vrl_dict_put_int(d, "k", -42); },
                  R"({"k":-42})"},
        WriteCase{"True", [](vrlDictionary* d) { vrl_dict_put_bool(d, "k", true); },
                  R"({"k":true})"},
        WriteCase{"False", [](vrlDictionary* d) { vrl_dict_put_bool(d, "k", false); },
                  R"({"k":false})"},
        WriteCase{"DoubleHasThreeDecimals",
                  [](vrlDictionary* d) { vrl_dict_put_double(d, "k", 2.0); }, R"({"k":2.000})"},
        WriteCase{"NegativeHalf", [](vrlDictionary* d) { vrl_dict_put_double(d, "k", -0.5); },
                  R"({"k":-0.500})"},
        WriteCase{"DoubleIsRounded", [](vrlDictionary* d) { vrl_dict_put_double(d, "k", 1.23456); },
                  R"({"k":1.235})"},
        WriteCase{"NotANumberIsLeftOut",
                  [](vrlDictionary* d) {
                      // JSON has no form for NaN, so the whole member disappears and the document
                      // stays valid.
                      vrl_dict_put_double(d, "k", std::numeric_limits<double>::quiet_NaN());
                  },
                  "{}"},
        WriteCase{"InfinityIsLeftOutWithoutAStrayComma",
                  [](vrlDictionary* d) {
                      // The key sid comes before st in iteration order, so the member left out is
                      // the first one. A writer that counted it would put a comma straight after
                      // the brace.
                      vrl_dict_put_double(d, "sid", std::numeric_limits<double>::infinity());
                      vrl_dict_put_int(d, "st", 1);
                  },
                  R"({"st":1})"},
        WriteCase{"BorrowedPointerIsLeftOut",
                  [](vrlDictionary* d) { vrl_dict_put(d, "k", &g_borrowed, VRL_TYPE_POINTER); },
                  "{}"},
        WriteCase{"NestedDictionary",
                  [](vrlDictionary* d) {
                      // Not destroyed here, because the parent takes it over with the put. The
                      // lock balance in TearDown would show it if the parent did not release it.
                      vrlDictionary* n = vrl_dict_create();
                      vrl_dict_put_int(n, "a", 1);
                      vrl_dict_put_dict(d, "k", n);
                  },
                  R"({"k":{"a":1}})"},
        WriteCase{"IntArray",
                  [](vrlDictionary* d) {
                      // VRL_ARRAY_END closes the array and is not an element, so three values are
                      // written.
                      int32_t v[] = {1, -2, 3, VRL_ARRAY_END};
                      vrl_dict_put(d, "k", v, kIntArray);
                  },
                  R"({"k":[1,-2,3]})"},
        WriteCase{"BoolArray",
                  [](vrlDictionary* d) {
                      int32_t v[] = {1, 0, VRL_ARRAY_END};
                      vrl_dict_put(d, "k", v, kBoolArray);
                  },
                  R"({"k":[true,false]})"},
        WriteCase{"DoubleArray",
                  [](vrlDictionary* d) {
                      // Inside an array an infinity is written as null instead of being left out,
                      // so that the elements after it would keep their positions.
                      double v[] = {1.5, 2.5, std::numeric_limits<double>::infinity(),
                                    VRL_ARRAY_END_DOUBLE};
                      vrl_dict_put(d, "k", v, kDoubleArray);
                  },
                  R"({"k":[1.500,2.500,null]})"},
        WriteCase{"StringArray",
                  [](vrlDictionary* d) {
                      // The casts only satisfy the element type, which is a pointer to non-const
                      // characters. The null pointer closes the array, while the empty string
                      // before it is a real element.
                      char* v[] = {const_cast<char*>("a"), const_cast<char*>("b\""),
                                   const_cast<char*>(""), nullptr};
                      vrl_dict_put(d, "k", v, kStringArray);
                  },
                  R"({"k":["a","b\"",""]})"},
        WriteCase{"DictionaryArray",
                  [](vrlDictionary* d) {
                      // The dictionary that receives the array takes over the two inner ones as
                      // well, so the lambda destroys neither. The second stays empty and is
                      // written as a pair of braces.
                      vrlDictionary* v[] = {vrl_dict_create(), vrl_dict_create(), nullptr};
                      vrl_dict_put_int(v[0], "a", 1);
                      vrl_dict_put(d, "k", v, kDictArray);
                  },
                  R"({"k":[{"a":1},{}]})"},
        WriteCase{"PointerArrayIsEmpty",
                  [](vrlDictionary* d) {
                      // Static, so that the array outlives the lambda even if the dictionary keeps
                      // just its address. Unlike a single borrowed pointer, the member is written,
                      // but without elements.
                      static void* v[] = {&g_borrowed, nullptr};
                      vrl_dict_put(d, "k", v, kPointerArray);
                  },
                  R"({"k":[]})"},
        WriteCase{"NullArrayIsEmpty",
                  [](vrlDictionary* d) { vrl_dict_put(d, "k", nullptr, VRL_TYPE_ARRAY); },
                  R"({"k":[]})"},
        WriteCase{"KeyIsEscaped", [](vrlDictionary* d) { vrl_dict_put_int(d, "a\"b\n", 1); },
                  R"({"a\"b\n":1})"}),
    [](const ::testing::TestParamInfo<WriteCase>& row) { return std::string(row.param.name); });

// A key of the given length whose bucket comes before that of "a" (bucket 6).
std::string key_before_a(size_t length) {
    for (char c = 'a'; c <= 'z'; ++c) {
        for (char d = 'a'; d <= 'z'; ++d) {
            // The length must be at least 2, because the subtraction is unsigned. The last two
            // letters vary over 676 combinations, which is enough to find a key in one of the six
            // buckets before that of the key a.
            std::string key(length - 2, 'x');
            key += c;
            key += d;
            if (vrl_dict_hash(key.c_str()) % VRL_DICT_BUCKETS <
                vrl_dict_hash("a") % VRL_DICT_BUCKETS) {
                return key;
            }
        }
    }
    // ADD_FAILURE records the failure without leaving the function, so a key still has to be
    // returned.
    ADD_FAILURE() << "no key found";
    return std::string(length, 'x');
}

TEST_F(JsonTest, OverlongKeyIsLeftOutWithoutAStrayComma) {
    Dict d = make_dict();
    // One byte over the longest key that is written; KeyOf256BytesIsWritten covers the other side
    // of the limit.
    const std::string longKey = key_before_a(257);
    vrl_dict_put_int(d.get(), "a", 1);
    vrl_dict_put_int(d.get(), longKey.c_str(), 2);
    int count = 0;
    vrlDictEntry** entries = vrl_dict_entries(d.get(), &count);
    ASSERT_EQ(count, 2);
    // Confirms the premise: the key that is left out is iterated first, so a stray comma would
    // show right after the opening brace.
    EXPECT_EQ(std::string(entries[0]->key), longKey);  // it would be the first member
    vrl_free(entries);
    // A member whose key is too long is dropped without making the write fail, as write() would
    // otherwise return its failure mark.
    EXPECT_EQ(write(d.get()), R"({"a":1})");
}

TEST_F(JsonTest, KeyOf256BytesIsWritten) {
    Dict d = make_dict();
    const std::string key = key_before_a(256);
    vrl_dict_put_int(d.get(), "a", 1);
    vrl_dict_put_int(d.get(), key.c_str(), 2);
    // The long key was put second but stands first, because key_before_a() chose it for its
    // bucket.
    EXPECT_EQ(write(d.get()), "{\"" + key + "\":2,\"a\":1}");
}

TEST_F(JsonTest, MissingDictionaryFailsTheWrite) {
    char* buffer = nullptr;
    uint32_t capacity = 0;
    uint32_t length = 0;
    EXPECT_EQ(vrl_json_write(nullptr, &buffer, &capacity, &length), -1);
    // With no dictionary nothing is allocated, so there is no buffer to free.
    EXPECT_EQ(buffer, nullptr);
    // A dictionary whose table pointer is null. It lives on the stack and owns nothing, so it is
    // not passed to vrl_dict_destroy.
    vrlDictionary noTable{nullptr};
    EXPECT_EQ(vrl_json_write(&noTable, &buffer, &capacity, &length), -1);
    Dict d = make_dict();
    // Buffer, capacity and length are each required: one missing pointer is enough for -1, even
    // with a valid dictionary.
    EXPECT_EQ(vrl_json_write(d.get(), nullptr, &capacity, &length), -1);
    EXPECT_EQ(vrl_json_write(d.get(), &buffer, nullptr, &length), -1);
    EXPECT_EQ(vrl_json_write(d.get(), &buffer, &capacity, nullptr), -1);
}

TEST_F(JsonTest, NestedDictionaryWithoutTableFailsTheWriteButKeepsTheTextWellFormed) {
    Dict d = make_dict();
    // Stores a member of dictionary type whose value is null, which the writer meets only after it
    // has begun the text.
    vrl_dict_put_dict(d.get(), "n", nullptr);
    char* buffer = nullptr;
    uint32_t capacity = 0;
    uint32_t length = 0;
    EXPECT_EQ(vrl_json_write(d.get(), &buffer, &capacity, &length), -1);
    // Despite the -1 the braces are closed, with an empty object in place of the missing one. The
    // buffer exists, so the caller has to free it after a failure too.
    EXPECT_STREQ(buffer, R"({"n":{}})");
    vrl_free(buffer);
}

TEST_F(JsonTest, OutputGrowsInStepsAndStaysTerminated) {
    Dict d = make_dict();
    const std::string big(5000, 'a');
    vrl_dict_put_string(d.get(), "k", big.c_str());
    char* buffer = nullptr;
    uint32_t capacity = 0;
    uint32_t length = 0;
    ASSERT_EQ(vrl_json_write(d.get(), &buffer, &capacity, &length), 0);
    // "{" makes 2048; "\"k\":" fits; the 5002-byte string adds 2048 + 5002.
    EXPECT_EQ(capacity, 2048u + 2048u + 5002u);
    // Six characters before the text, 5000 of the text itself, and the closing quote and brace.
    EXPECT_EQ(length, 5008u);
    EXPECT_EQ(std::string(buffer), "{\"k\":\"" + big + "\"}");
    vrl_free(buffer);
}

TEST_F(JsonTest, WriterAppendsToTheCallersBuffer) {
    Dict d = make_dict();
    vrl_dict_put_int(d.get(), "sid", 5);
    // Tells the writer that the buffer already exists. It is heap memory because the writer may
    // have to replace it with a larger one and vrl_free releases it at the end.
    uint32_t capacity = 2048;
    auto* buffer = static_cast<char*>(std::calloc(capacity, 1));
    // Copies two bytes, the bracket and its terminator, while the length counts the bracket alone.
    // The writer continues at that length, over the terminator.
    std::memcpy(buffer, "[", 2);
    uint32_t length = 1;
    ASSERT_EQ(vrl_json_write(d.get(), &buffer, &capacity, &length), 0);
    // Appends directly after the first document. The writer adds no separator between documents,
    // so a caller that builds an array has to put in the commas.
    ASSERT_EQ(vrl_json_write(d.get(), &buffer, &capacity, &length), 0);
    EXPECT_STREQ(buffer, R"([{"sid":5}{"sid":5})");
    EXPECT_EQ(capacity, 2048u);  // a small document needs no new buffer
    EXPECT_EQ(length, std::strlen(buffer));
    vrl_free(buffer);
}

// ---------------------------------------------------------------------------
// Parser
// ---------------------------------------------------------------------------

struct ParseCase {
    std::string name;
    // Held as std::string because several rows are put together at run time to reach a length
    // limit.
    std::string text;
    const char* expected;  // describe() of the result; null when parsing gives null
};

void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

// Joins the fixture's lock check with one table row per test, so each parsed text is also checked
// for leaked dictionaries.
class ParseRule : public JsonTest, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(ParseRule, Parses) {
    const ParseCase& c = GetParam();
    Dict d = parse(c.text);
    if (c.expected == nullptr) {
        // Null means that the text was no object at all, which differs from an object without
        // readable members, described as an empty string.
        EXPECT_EQ(d, nullptr);
        return;
    }
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(describe(d.get()), c.expected);
}

std::vector<ParseCase> parse_cases() {
    // The longest key that is kept; with 255 bytes the key becomes empty and its value is stored
    // under the empty key.
    const std::string key254(254, 'k');
    const std::string key255(255, 'k');
    // The longest string that is kept; one more byte makes the value empty rather than cutting it
    // short.
    const std::string string8190(8190, 's');
    // Leading zeros make the token long while its value stays 7, so the row tests the length limit
    // and not the integer range. One digit more and the number counts as 0.
    const std::string digits1022 = std::string(1021, '0') + "7";
    const std::string digits1023 = std::string(1022, '0') + "7";
    // In arrays of scalars the last element decides the kind. In [1.5,true,2] it is an integer, so
    // only the 2 is kept, while [1,2.5] ends in a double and the 1 is widened to 1.000. An
    // unreadable element in the middle is dropped, but as the last one it leaves no kind, so
    // [1,abc] stores nothing, and neither does a trailing comma. Single values are read leniently:
    // trueish counts as true and 12abc as 12, whereas fals gives no member. The rows of
    // unterminated text also rely on the exact-size copy in parse() to expose a scan past the end.
    return {
        // What counts as an object.
        {"IntegerMember", R"({"hbi":30})", "hbi=30"},
        {"BlanksAroundTheColonAndUpperCaseTrue", "{ \"slg\" : TRUE }", "slg=true"},
        {"LeadingBlanksAndTabs", " \t {\"a\":1}", "a=1"},
        {"TextStartingWithABracketIsNotAnObject", "[1,2]", nullptr},
        {"EmptyTextIsNotAnObject", "", nullptr},
        {"BlanksOnlyAreNotAnObject", "  \t", nullptr},
        {"LineBreakIsNotABlank", "\n{}", nullptr},
        {"EmptyObject", "{}", ""},
        {"TwoMembers", R"({"a":1,"b":"x"})", "a=1, b='x'"},
        {"DuplicateKeyTakesTheLaterValue", R"({"a":1,"a":"two"})", "a='two'"},
        {"TextAfterTheObjectIsIgnored", R"({"a":1} {"b":2})", "a=1"},
        {"LineBreaksBetweenMembersArePassedOver", "{\"a\":1\r\n,\n\"b\":2}", "a=1, b=2"},
        // Strings.
        {"EmptyString", R"({"a":""})", "a=''"},
        {"StringIsKeptRaw", R"({"a":"x\n\u00e9"})", R"(a='x\n\u00e9')"},
        {"EscapedQuoteStaysInsideTheString", R"({"a":"x\"y","b":1})", R"(a='x\"y', b=1)"},
        {"EscapedQuoteStaysInsideTheKey", R"({"a\"b":1})", R"(a\"b=1)"},
        {"StringWithBracesAndCommas", R"({"a":"{[,]}","b":1})", "a='{[,]}', b=1"},
        // Nested objects.
        {"NestedObject", R"({"cfg":{"slg":true,"hbi":10}})", "cfg={hbi=10, slg=true}"},
        {"DeeplyNestedObject", R"({"a":{"b":{"c":{}}}})", "a={b={c={}}}"},
        // Arrays.
        {"EmptyArrayIsAbsent", R"({"a":[],"b":[ ]})", ""},
        {"DoubleArray", R"({"a":[1.5,2.5]})", "a=double[1.500,2.500]"},
        {"TruthArray", R"({"a":[true, false]})", "a=bool[true,false]"},
        {"IntArray", R"({"a":[ 1 , 2 ,3]})", "a=int[1,2,3]"},
        {"NullArray", R"({"a":[null]})", "a=null[]"},
        {"ArrayTakesTheKindOfItsLastElement", R"({"a":[1.5,true,2]})", "a=int[2]"},
        {"IntegersAreWidenedInADoubleArray", R"({"a":[1,2.5]})", "a=double[1.000,2.500]"},
        {"UnreadableElementsAreDropped", R"({"a":[1,x,2]})", "a=int[1,2]"},
        {"UnreadableLastElementStoresNothing", R"({"a":[1,abc],"b":1})", "b=1"},
        {"TrailingCommaStoresNothing", R"({"a":[1,],"b":1})", "b=1"},
        {"StringArray", R"({"a":["x", "y\"z"]})", R"(a=str['x','y\"z'])"},
        {"StringArrayPassesOverOtherElements", R"({"a":["x",1,{"q":"]"},"y"]})", "a=str['x','y']"},
        {"ObjectArray", R"({"a":[{"b":1}, {"c":[2]}]})", "a=dict[{b=1},{c=int[2]}]"},
        {"NestedArraysAreSkipped", R"({"a":[[1,"]"],[2]],"b":1})", "b=1"},
        // The scalar rule.
        {"ScalarTrueInUpperCase", R"({"v":TRUE})", "v=true"},
        {"ScalarTrueCapitalised", R"({"v":True})", "v=true"},
        {"ScalarTrueishIsTrue", R"({"v":trueish})", "v=true"},
        {"ScalarFalse", R"({"v":false})", "v=false"},
        {"ScalarFalseInMixedCase", R"({"v":fAlSe})", "v=false"},
        {"ScalarFourLettersOfFalseAreNothing", R"({"v":fals})", ""},
        {"ScalarNull", R"({"v":null})", "v=null"},
        {"ScalarNoneIsNull", R"({"v":None})", "v=null"},
        {"ScalarIntegerWithTrailingBlank", R"({"v":30 })", "v=30"},
        {"ScalarNegativeDouble", R"({"v":-2.5})", "v=-2.500"},
        {"ScalarExponentIsADouble", R"({"v":1e3})", "v=1000.000"},
        {"ScalarLeadingDotIsADouble", R"({"v":.5})", "v=0.500"},
        {"ScalarPlusSign", R"({"v":+7})", "v=7"},
        {"ScalarDigitsThenLetters", R"({"v":12abc})", "v=12"},
        {"ScalarWordIsNothing", R"({"v":abc})", ""},
        {"ScalarMinusAloneIsNothing", R"({"v":-})", ""},
        {"ScalarEmptyIsNothing", R"({"v":})", ""},
        {"ScalarLargestInt", R"({"v":2147483647})", "v=2147483647"},
        {"ScalarSmallestInt", R"({"v":-2147483648})", "v=-2147483648"},
        {"ScalarIntOutOfRangeIsNothing", R"({"v":2147483648})", ""},
        {"ScalarHugeIntIsNothing", R"({"v":-99999999999999999999999})", ""},
        // Limits.
        {"KeyOf255BytesBecomesEmpty", "{\"" + key255 + "\":1}", "=1"},
        {"StringOf8191BytesBecomesEmpty", "{\"a\":\"" + string8190 + "s\"}", "a=''"},
        {"ScalarTokenOf8190BytesIsRead", "{\"a\":7" + std::string(8189, ' ') + "}", "a=7"},
        {"ScalarTokenOf8191BytesCountsAsZero", "{\"a\":7" + std::string(8190, ' ') + "}", "a=0"},
        {"NumberOf1022DigitsIsRead", "{\"a\":" + digits1022 + "}", "a=7"},
        {"NumberOf1023DigitsCountsAsZero", "{\"a\":" + digits1023 + "}", "a=0"},
        {"ElementOf1022BytesIsRead", "{\"a\":[" + digits1022 + "]}", "a=int[7]"},
        {"ElementOf1023BytesCountsAsZero", "{\"a\":[" + digits1023 + "]}", "a=int[0]"},
        // Unterminated text: every scan stops at the end.
        {"UnterminatedKey", R"({"ab)", ""},
        {"UnterminatedKeyAfterBackslash", "{\"ab\\", ""},
        {"UnterminatedLongKey", "{\"" + key255 + "kk", ""},
        {"UnterminatedAfterColon", R"({"a":)", ""},
        {"UnterminatedString", R"({"a":"xy)", "a='xy'"},
        {"UnterminatedStringAfterBackslash", "{\"a\":\"xy\\", "a='xy\\'"},
        {"UnterminatedLongString", "{\"a\":\"" + string8190 + "ss", "a=''"},
        {"UnterminatedScalar", R"({"a":tr)", ""},
        {"UnterminatedNumber", R"({"a":12)", "a=12"},
        {"UnterminatedIntArray", R"({"a":[1,2)", "a=int[1,2]"},
        {"UnterminatedArrayAfterComma", R"({"a":[1.5,)", ""},
        {"UnterminatedArrayAfterBracket", R"({"a":[)", ""},
        {"UnterminatedStringArray", R"({"a":["x","y)", "a=str['x','y']"},
        {"UnterminatedStringArrayAfterBackslash", "{\"a\":[\"x\\", "a=str['x\\']"},
        {"UnterminatedObjectArray", R"({"a":[{"b":1)", "a=dict[{b=1}]"},
        {"UnterminatedObjectArrayAfterBrace", R"({"a":[{)", "a=dict[{}]"},
        {"UnterminatedNestedArray", R"({"a":[[1)", ""},
        {"UnterminatedNestedArrayInString", R"({"a":[["x)", ""},
        {"UnterminatedNestedObject", R"({"a":{"b":)", "a={}"},
    };
}

INSTANTIATE_TEST_SUITE_P(Rows, ParseRule, ::testing::ValuesIn(parse_cases()),
                         [](const ::testing::TestParamInfo<ParseCase>& row) {
                             // The row's name is used as it stands, so two rows with the same name
                             // would clash.
                             return row.param.name;
                         });

TEST_F(JsonTest, LongestKeyAndStringAreKeptWhole) {
    const std::string key(254, 'k');
    const std::string text(8190, 's');
    // Both limits are met exactly in one document; the table rows with 255 and 8191 bytes show
    // what happens one byte later.
    Dict d = parse("{\"" + key + "\":\"" + text + "\"}");
    ASSERT_NE(d, nullptr);
    // Has to be checked first, because comparing a null pointer with a std::string is undefined
    // behaviour.
    ASSERT_NE(vrl_dict_get_string(d.get(), key.c_str()), nullptr);
    EXPECT_EQ(vrl_dict_get_string(d.get(), key.c_str()), text);
}

TEST_F(JsonTest, NullTextIsNotAnObject) {
    EXPECT_EQ(vrl_json_parse(nullptr), nullptr);
}

TEST_F(JsonTest, DeepNestingIsCutWithoutExhaustingTheStack) {
    // Deep enough that a parser calling itself once per level would risk running out of stack.
    constexpr int kLevels = 100000;
    std::string text;
    for (int i = 0; i < kLevels; ++i) {
        // Builds one object inside another, with the number 1 in the innermost. The second loop
        // closes as many braces as were opened here.
        text += "{\"a\":";
    }
    text += "1";
    for (int i = 0; i < kLevels; ++i) {
        text += "}";
    }
    // The deep object is skipped as a whole; what follows it is still read.
    text = "{\"z\":[[[[[[[[]]]]]]]],\"deep\":" + text + ",\"after\":2}";
    Dict d = parse(text);
    ASSERT_NE(d, nullptr);
    int32_t after = 0;
    EXPECT_TRUE(vrl_dict_get_int(d.get(), "after", &after));
    // Reading this member shows that the parser found the true end of the deep object and did not
    // resume somewhere inside it.
    EXPECT_EQ(after, 2);

    int levels = 0;
    auto* level = static_cast<vrlDictionary*>(vrl_dict_get(d.get(), "deep"));
    // The walk depends on the nesting being cut. Without the cut it would finally reach the number
    // 1 and treat it as a dictionary.
    while (level != nullptr) {
        ++levels;
        level = static_cast<vrlDictionary*>(vrl_dict_get(level, "a"));
    }
    // Counts the object under deep as the first level, so 32 dictionaries exist below the root and
    // anything nested further is skipped.
    EXPECT_EQ(levels, 32);
}

TEST_F(JsonTest, DeepArraysAreSkippedWithoutRecursion) {
    // 200000 brackets each way. Arrays inside arrays are passed over, so the member a is absent
    // and only b remains.
    const std::string text =
        "{\"a\":" + std::string(200000, '[') + std::string(200000, ']') + ",\"b\":1}";
    Dict d = parse(text);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(describe(d.get()), "b=1");
}

TEST_F(JsonTest, WrittenDocumentParsesBackToTheSameValues) {
    Dict d = make_dict();
    // Holds a quote, a slash, a line feed and a final backslash, each of which the writer has to
    // escape for the text to be valid.
    vrl_dict_put_string(d.get(), "str", "quote \" slash / line\nend\\");
    vrl_dict_put_int(d.get(), "int", -12);
    vrl_dict_put_bool(d.get(), "yes", true);
    vrl_dict_put_double(d.get(), "dbl", 0.25);
    vrl_dict_put(d.get(), "nul", nullptr, VRL_TYPE_NULL);
    int32_t ints[] = {3, 4, VRL_ARRAY_END};
    vrl_dict_put(d.get(), "ints", ints, kIntArray);
    char* strings[] = {const_cast<char*>("p"), const_cast<char*>("q\"r"), nullptr};
    vrl_dict_put(d.get(), "strs", strings, kStringArray);
    // Stays a raw pointer because the put below hands it over to the outer dictionary.
    vrlDictionary* nested = vrl_dict_create();
    vrl_dict_put_string(nested, "x", "y");
    vrl_dict_put_dict(d.get(), "cfg", nested);

    const std::string text = write(d.get());
    // Checked with the independent parser first, since the lenient one would also accept some
    // malformed text.
    ASSERT_TRUE(valid_json(text)) << text;
    Dict back = parse(text);
    ASSERT_NE(back, nullptr);
    // Strings come back in their escaped form: the parser does not unescape.
    EXPECT_EQ(describe(back.get()),
              "cfg={x='y'}, dbl=0.250, int=-12, ints=int[3,4], nul=null, "
              R"(str='quote \" slash \/ line\nend\\', strs=str['p','q\"r'], yes=true)");
}

// The wire form of a text does not depend on what a "\u" escape with four hex
// digits names: it is kept as written, a lone surrogate as well, in values and
// in keys, whichever kind of dictionary holds it.
TEST_F(JsonTest, FourHexDigitEscapesAreKeptWhateverTheyName) {
    for (const char* text : {R"(\uD800)", R"(\uDC00)", R"(\uD83D\uDE00)", R"(\uD800x\uDC00)",
                             R"(>\uDDDDDDDDDCCCCKCK)", R"(\\uD800\uDC00)"}) {
        // Only the first four hex digits belong to an escape; further ones are plain text. In the
        // last row the two leading backslashes form a pair, so uD800 after them is plain text too,
        // while the escape that follows is kept.
        EXPECT_EQ(escape(text), text);
        for (uint32_t flags : {VRL_DICT_SHARED, VRL_DICT_PRIVATE}) {
            Dict d(vrl_dict_create_flags(flags));
            vrl_dict_put_string(d.get(), "s", text);
            EXPECT_EQ(write(d.get()), std::string(R"({"s":")") + text + "\"}");
            // The same text as a key, since keys pass through the escape rule as values do.
            Dict k(vrl_dict_create_flags(flags));
            vrl_dict_put_int(k.get(), text, 1);
            EXPECT_EQ(write(k.get()), std::string("{\"") + text + "\":1}");
        }
    }
}

// Numbers are written without printf, exactly as "%d" and "%.3f" write them.
TEST_F(JsonTest, NumbersAreWrittenAsPrintfWritesThem) {
    // Covers the sign of negative zero, small negatives that round to zero, values close to half
    // of the last decimal where the binary value decides, carries into the whole part, and the
    // smallest and largest magnitudes.
    const double doubles[] = {0.0,
                              -0.0,
                              0.0005,
                              -0.0004,
                              0.0015,
                              2.675,
                              1.0005,
                              9.9995,
                              -9.9995,
                              1e15,
                              1e21,
                              123456789.0125,
                              1.0 / 3,
                              5e-324,
                              2.2250738585072014e-308,
                              1.7976931348623157e308,
                              -1.7976931348623157e308,
                              1700000000000.0,
                              1700000000.1235};
    for (double v : doubles) {
        char printed[400];  // the longest finite double has 309 digits before the point
        // printf's own output is the expectation, so the rounding of a value such as 1.0005 need
        // not be worked out by hand.
        std::snprintf(printed, sizeof printed, "%.3f", v);
        Dict d(vrl_dict_create_flags(VRL_DICT_PRIVATE));
        vrl_dict_put_double(d.get(), "v", v);
        EXPECT_EQ(write(d.get()), std::string("{\"v\":") + printed + "}");
    }
    // The smallest 32-bit integer has no positive counterpart, so a writer that simply negates it
    // would overflow. Values such as 10 and 1000000000 end in zeros, which must not be lost.
    const int32_t ints[] = {0,
                            7,
                            -7,
                            10,
                            -10,
                            1000000000,
                            std::numeric_limits<int32_t>::max(),
                            std::numeric_limits<int32_t>::min(),
                            std::numeric_limits<int32_t>::min() + 1};
    for (int32_t v : ints) {
        Dict d(vrl_dict_create_flags(VRL_DICT_PRIVATE));
        vrl_dict_put_int(d.get(), "v", v);
        EXPECT_EQ(write(d.get()), "{\"v\":" + std::to_string(v) + "}");
    }
}

// A reply read into private dictionaries is written exactly as the shared form
// is, member for member, so the two kinds never show on the wire.
TEST_F(JsonTest, PrivateAndSharedDocumentsWriteTheSameText) {
    // The first text is a reply with a nested configuration; the second holds arrays of objects,
    // doubles, strings, truth values, integers and null as well as nested objects, so both kinds
    // of dictionary go through many value forms.
    const char* texts[] = {
        R"({"cfg":{"slg":true,"hbi":20,"gw":"https://gw.example\/x"},"seq":3,"err":"ok",)"
        R"("t":"TlmServerResponse","maxhbinfos":2,"clid":"123.456"})",
        R"({"evs":[{"a":1,"seq":2},{"b":"x\ny","err":null}],"d":[1.5,2,-0.25],"s":["p","q"],)"
        R"("b":[true,false],"i":[1,-2,3],"n":[null],"deep":{"a":{"b":{"c":{}}}}})",
    };
    for (const char* text : texts) {
        Dict shared(vrl_json_parse(text));
        Dict priv(vrl_json_parse_flags(text, VRL_DICT_PRIVATE));
        ASSERT_NE(shared, nullptr);
        ASSERT_NE(priv, nullptr);
        EXPECT_FALSE(vrl_dict_is_private(shared.get()));
        EXPECT_TRUE(vrl_dict_is_private(priv.get()));
        const std::string expected = write(shared.get());
        EXPECT_EQ(write(priv.get()), expected);
        // Converts the dictionary after it has been filled. The member order has to survive, since
        // the text is compared exactly.
        vrl_dict_make_private(shared.get());
        EXPECT_EQ(write(shared.get()), expected);
    }
    // Both dictionaries went out of scope at the end of each round, so the balance must be zero
    // here, for the converted one too.
    EXPECT_EQ(platform_.live(), 0);
}

TEST_F(JsonTest, ParsedRepliesLeaveNoLocksBehind) {
    // The fixture's lock balance covers every dictionary the parser made.
    Dict d = parse(R"({"cfg":{"slg":true},"evs":[{"a":1},{"b":2}],"t":"TlmServerResponse"})");
    ASSERT_NE(d, nullptr);
    // Four dictionaries are alive: the root, cfg and the two objects in evs, each with 32 locks,
    // 128 in all. They are released when d goes out of scope, and TearDown then expects zero.
    EXPECT_EQ(platform_.live(), 4 * 32);
}

}  // namespace
