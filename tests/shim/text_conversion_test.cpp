// SPDX-License-Identifier: Apache-2.0
// WideCharToMultiByte and MultiByteToWideChar for CP_UTF8: the replacement of
// ill-formed input, the -1 length, the size query and the failures.
#include <gtest/gtest.h>

#include <string>

#include "shim/Win32.h"

namespace {

// Converts with the size query first, as the rim does; "" when the query fails.
std::string toUtf8(const std::u16string& wide) {
    // The explicit length leaves out the terminator, so the result has no trailing NUL and
    // embedded ones are kept.
    int length = static_cast<int>(wide.size());
    // A null buffer of size 0 asks for the size needed. For empty input both calls return 0, so
    // the result is empty and the check below still holds.
    int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    int written =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, out.data(), size, nullptr, nullptr);
    EXPECT_EQ(written, size);
    return out;
}

std::u16string toUtf16(const std::string& bytes) {
    int length = static_cast<int>(bytes.size());
    // The size is counted in UTF-16 units, not characters: the four bytes of U+1F600 need 2.
    int size = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), length, nullptr, 0);
    std::u16string out(static_cast<std::size_t>(size), u'\0');
    int written = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), length, out.data(), size);
    EXPECT_EQ(written, size);
    return out;
}

// A single replacement character, the expected result when a whole ill-formed sequence collapses
// into one.
const std::u16string kFFFD(1, u'\uFFFD');

}  // namespace

TEST(WideCharToMultiByteTest, EncodesAndReplacesUnpairedSurrogates) {
    struct Case {
        const char* name;
        std::u16string wide;
        std::string utf8;
    };
    // Each unpaired surrogate becomes U+FFFD, the bytes EF BF BD. In D83D D83D DE00 the first high
    // surrogate has no low one after it and is replaced alone; the second must still pair with
    // DE00 to give U+1F600. Reversing a pair leaves two unpaired units and so two replacements.
    const Case cases[] = {
        {"ascii", u"abc", "abc"},
        {"U+00E9", u"\u00e9", "\xC3\xA9"},
        {"U+20AC", u"\u20ac", "\xE2\x82\xAC"},
        {"U+FFFF", u"\uffff", "\xEF\xBF\xBF"},
        {"surrogate pair U+1F600", u"\U0001F600", "\xF0\x9F\x98\x80"},
        {"U+10FFFF", u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
        {"embedded NUL", std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
        {"lone high surrogate", std::u16string(1, char16_t(0xD83D)), "\xEF\xBF\xBD"},
        {"lone low surrogate", std::u16string(1, char16_t(0xDE00)), "\xEF\xBF\xBD"},
        {"high surrogate then text", std::u16string{char16_t(0xD83D), u'x'}, "\xEF\xBF\xBDx"},
        {"pair in wrong order", std::u16string{char16_t(0xDE00), char16_t(0xD83D)},
         "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"two high surrogates then low",
         std::u16string{char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE00)},
         "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(toUtf8(c.wide), c.utf8);
    }
}

TEST(MultiByteToWideCharTest, DecodesAndReplacesIllFormedSequences) {
    struct Case {
        const char* name;
        std::string utf8;
        std::u16string wide;
    };
    // The number of U+FFFD is the point of most rows. A cut-off sequence that was valid so far is
    // replaced once, so E2 82 gives one. A byte that cannot follow its lead is judged afresh: E0
    // needs A0 to BF next, so E0 80 AF gives three, and F4 90 80 80 gives four, because F4 allows
    // only 80 to 8F next. After F0 9F 98 decoding resumes at C3, so U+00E9 is not lost.
    const Case cases[] = {
        {"ascii", "abc", u"abc"},
        {"U+00E9", "\xC3\xA9", u"\u00e9"},
        {"four bytes to a surrogate pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
        {"embedded NUL", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
        {"stray continuation byte", "a\x80z", u"a\uFFFDz"},
        {"byte FF", "\xFF", kFFFD},
        {"byte F5", "\xF5\x80", u"\uFFFD\uFFFD"},
        {"overlong two bytes", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"overlong three bytes", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"truncated at the end", "a\xC3", u"a\uFFFD"},
        {"truncated three bytes at the end", "\xE2\x82", kFFFD},
        {"truncated before ascii", "\xE2\x82z", u"\uFFFDz"},
        {"truncated four bytes then valid", "\xF0\x9F\x98\xC3\xA9", u"\uFFFD\u00e9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(toUtf16(c.utf8), c.wide);
    }
}

TEST(ConverterTest, EveryScalarValueRoundTrips) {
    std::u16string wide;
    // Takes each code point below 0x10000 except zero and the surrogates, then one in every 97
    // above that, which keeps the string to a moderate length.
    for (char32_t point = 1; point <= 0x10FFFF; point += (point < 0x10000 ? 1 : 97)) {
        // Surrogates are not scalar values. A lone one would come back as U+FFFD and break the
        // comparison.
        if (point >= 0xD800 && point <= 0xDFFF) {
            continue;
        }
        if (point < 0x10000) {
            wide.push_back(static_cast<char16_t>(point));
        } else {
            // For U+1F600, v is 0xF600. Its upper bits, 0x3D, give the high surrogate D83D, and
            // its lower ten bits, 0x200, give the low surrogate DE00.
            char32_t v = point - 0x10000;
            wide.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
            wide.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        }
    }
    EXPECT_EQ(toUtf16(toUtf8(wide)), wide);
}

TEST(ConverterTest, MinusOneLengthIncludesTheTerminator) {
    // Length -1 reads up to the terminator and counts it too: two bytes for U+00E9 and one for the
    // NUL make 3.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u00e9", -1, nullptr, 0, nullptr, nullptr), 3);
    // Filled with 'x' first, so that a terminator found afterwards must have been written by the
    // call.
    char bytes[3] = {'x', 'x', 'x'};
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u00e9", -1, bytes, 3, nullptr, nullptr), 3);
    EXPECT_EQ(std::string(bytes, 3), std::string("\xC3\xA9\0", 3));

    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "ab", -1, nullptr, 0), 3);
    char16_t wide[3] = {u'x', u'x', u'x'};
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "ab", -1, wide, 3), 3);
    EXPECT_EQ(std::u16string(wide, 3), std::u16string(u"ab\0", 3));

    // Empty text with length -1 is valid input and gives 1, whereas an explicit length of 0 is
    // refused and gives 0.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "", -1, wide, 3), 1);  // just the terminator
}

TEST(ConverterTest, BufferTooSmallFailsAndExactSizeFits) {
    char bytes[2];
    // U+00E9 and x need 2 + 1 = 3 bytes, so two are too few and the call returns 0 instead of a
    // partial count. Without the x the two bytes fit exactly, as an explicit length needs no room
    // for a terminator.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u00e9x", 2, bytes, 2, nullptr, nullptr), 0);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u00e9", 1, bytes, 2, nullptr, nullptr), 2);
    char16_t wide[1];
    // The four bytes decode to a surrogate pair, which is two units, and there is room for one.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xF0\x9F\x98\x80", 4, wide, 1), 0);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a", 1, wide, 1), 1);
}

TEST(ConverterTest, BadParametersFail) {
    char bytes[8];
    char16_t wide[8];
    BOOL usedDefault = 0;
    struct Case {
        const char* name;
        int result;
    };
    // The calls run while the table is being built and the loop only checks their results. The
    // buffers have ample room for one letter, so a 0 comes from the bad argument and not from lack
    // of space. A null output is an error only with a nonzero size; with size 0 it is the size
    // query.
    const Case cases[] = {
        {"wide: zero length", WideCharToMultiByte(CP_UTF8, 0, u"a", 0, bytes, 8, nullptr, nullptr)},
        {"wide: length below -1",
         WideCharToMultiByte(CP_UTF8, 0, u"a", -2, bytes, 8, nullptr, nullptr)},
        {"wide: null input",
         WideCharToMultiByte(CP_UTF8, 0, nullptr, 1, bytes, 8, nullptr, nullptr)},
        {"wide: null output with a size",
         WideCharToMultiByte(CP_UTF8, 0, u"a", 1, nullptr, 8, nullptr, nullptr)},
        {"wide: negative size",
         WideCharToMultiByte(CP_UTF8, 0, u"a", 1, bytes, -1, nullptr, nullptr)},
        {"wide: other code page",
         WideCharToMultiByte(1252, 0, u"a", 1, bytes, 8, nullptr, nullptr)},
        {"wide: flags", WideCharToMultiByte(CP_UTF8, 0x80, u"a", 1, bytes, 8, nullptr, nullptr)},
        {"wide: default char", WideCharToMultiByte(CP_UTF8, 0, u"a", 1, bytes, 8, "?", nullptr)},
        {"wide: used default flag",
         WideCharToMultiByte(CP_UTF8, 0, u"a", 1, bytes, 8, nullptr, &usedDefault)},
        {"multi: zero length", MultiByteToWideChar(CP_UTF8, 0, "a", 0, wide, 8)},
        {"multi: null input", MultiByteToWideChar(CP_UTF8, 0, nullptr, 1, wide, 8)},
        {"multi: null output with a size", MultiByteToWideChar(CP_UTF8, 0, "a", 1, nullptr, 8)},
        {"multi: other code page", MultiByteToWideChar(1252, 0, "a", 1, wide, 8)},
        {"multi: flags", MultiByteToWideChar(CP_UTF8, 0x8, "a", 1, wide, 8)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, 0);
    }
}
