// SPDX-License-Identifier: Apache-2.0
// The border conversions and the debug-line helpers, with their exact
// debugger output.
#include "winrt/base/strings.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "shim/Platform.h"
#include "shim/Testing.h"

using Platform::Object;
using Platform::Ref;
using Platform::ref_new;
using Platform::String;
using VelmoraUWP::debugPrintObject;
using VelmoraUWP::debugPrintText;
using VelmoraUWP::decimalText;
using VelmoraUWP::narrowFromString;
using VelmoraUWP::stringFromUtf8;
using VelmoraUWP::utf8FromString;

namespace {

using Writes = std::vector<std::u16string>;

// An absent string and an empty one look the same here, so tests that care about the difference
// check the handle first.
std::u16string textOf(const Ref<String>& s) {
    return s ? std::u16string(s->Data(), s->Length()) : std::u16string();
}

Ref<String> make(const std::u16string& text) {
    // The explicit length keeps text that a terminator would cut: u"a\0b" stays three units long.
    return ref_new<String>(text.data(), static_cast<unsigned int>(text.size()));
}

// A runtime class with a text of its own.
class Named final : public virtual Object {
  public:
    Ref<String> ToString() override { return u"named object"; }
};

class DebugLineTest : public ::testing::Test {
  protected:
    // The captured output is shared between tests, and the checks compare all of it, so leftovers
    // would fail them.
    void SetUp() override { shim::clearDebugOutput(); }
    void TearDown() override {
        shim::clearDebugOutput();
        // Drops a fault that was armed but not used up, which would otherwise hit the next test
        // that makes a string.
        shim::clearStringFaults();
    }
};

}  // namespace

TEST(StringToTextTest, Utf8AndNarrowForms) {
    struct Case {
        const char* name;
        Ref<String> input;
        std::string utf8;
        std::string narrow;
    };
    // The narrow form keeps the low byte of each UTF-16 unit, so U+20AC gives 0xAC. It ends at a
    // zero unit, not at a zero byte: "a\0b" stops after "a", while the pair D83D DE00 gives 3D 00,
    // two characters. UTF-8 keeps the embedded NUL and turns an unpaired surrogate into U+FFFD.
    const Case cases[] = {
        {"absent", nullptr, "", ""},
        {"empty", ref_new<String>(), "", ""},
        {"ascii", u"key-123", "key-123", "key-123"},
        {"U+00E9", u"\u00e9", "\xC3\xA9", "\xE9"},
        {"U+20AC keeps its low byte", u"\u20ac", "\xE2\x82\xAC", "\xAC"},
        {"embedded NUL", make(std::u16string(u"a\0b", 3)), std::string("a\0b", 3), "a"},
        {"unpaired surrogate", make(std::u16string{u'x', char16_t(0xD83D)}), "x\xEF\xBF\xBD",
         "x\x3D"},
        {"surrogate pair, low byte zero", u"\U0001F600", "\xF0\x9F\x98\x80", std::string("=\0", 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8FromString(c.input), c.utf8);
        EXPECT_EQ(narrowFromString(c.input), c.narrow);
    }
}

TEST(TextToStringTest, Utf8Decoding) {
    struct Case {
        const char* name;
        const char* input;
        std::u16string wide;
    };
    // Malformed input is replaced, not rejected. A cut-off C3 gives one U+FFFD, the overlong C0 AF
    // gives two, and the encoded surrogate ED A0 80 gives three, one for each byte.
    const Case cases[] = {
        {"null", nullptr, u""},
        {"empty", "", u""},
        {"ascii", "abc", u"abc"},
        {"U+00E9", "\xC3\xA9", u"\u00e9"},
        {"four bytes", "\xF0\x9F\x98\x80", u"\U0001F600"},
        {"invalid byte", "a\xFFz", u"a\uFFFDz"},
        {"truncated at the end", "a\xC3", u"a\uFFFD"},
        {"overlong form", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<String> s = stringFromUtf8(c.input);
        ASSERT_TRUE(s);  // never absent
        EXPECT_EQ(textOf(s), c.wide);
    }
}

TEST(TextToStringTest, ValidUtf8RoundTrips) {
    // Only well-formed texts return unchanged; a malformed byte would come back as the three bytes
    // of U+FFFD.
    for (const char* text : {"", "plain", "caf\xC3\xA9", "\xE2\x82\xAC 5", "\xF0\x9F\x98\x80!"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(utf8FromString(stringFromUtf8(text)), text);
    }
}

TEST(DecimalTextTest, SignedDecimalWithoutPadding) {
    struct Case {
        std::int32_t value;
        const char* text;
    };
    // INT32_MIN is the edge case: its magnitude 2147483648 does not fit in an int32_t, so negating
    // the value first would overflow.
    const Case cases[] = {
        {0, "0"},
        {-1, "-1"},
        {1, "1"},
        {20, "20"},
        {-200, "-200"},
        {INT32_MAX, "2147483647"},
        {INT32_MIN, "-2147483648"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decimalText(c.value), c.text);
    }
}

TEST_F(DebugLineTest, TextLineIsLabelValueAndCrLfInOneWrite) {
    debugPrintText(u"L", "abc");
    // debugWrites() has one entry for each write, so sending label, value and line end separately
    // would fail here. debugLines() gives the same text without the CR LF.
    EXPECT_EQ(shim::debugWrites(), Writes{u"Labc\r\n"});
    EXPECT_EQ(shim::debugLines(), Writes{u"Labc"});
}

TEST_F(DebugLineTest, TextLineDecodesUtf8) {
    struct Case {
        const char* name;
        Ref<String> label;
        const char* value;
        std::u16string write;
    };
    // A null value prints like an empty one and an absent label adds nothing, but the line end is
    // written in each case.
    const Case cases[] = {
        {"console line", u"WinPlatform::consoleLog ", "caf\xC3\xA9",
         u"WinPlatform::consoleLog caf\u00e9\r\n"},
        {"empty value", u"[C++SDK] ContentInfo->setTags", "", u"[C++SDK] ContentInfo->setTags\r\n"},
        {"null value", u"label ", nullptr, u"label \r\n"},
        {"absent label", nullptr, "abc", u"abc\r\n"},
        {"invalid UTF-8", u"L", "a\xFF", u"La\uFFFD\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row expects exactly one write, so the previous row's output has to go first.
        shim::clearDebugOutput();
        debugPrintText(c.label, c.value);
        EXPECT_EQ(shim::debugWrites(), Writes{c.write});
    }
}

TEST_F(DebugLineTest, ObjectLineUsesTheObjectsText) {
    struct Case {
        const char* name;
        Ref<Object> value;
        std::u16string write;
    };
    // An absent object still writes the label and the line end. Boxed values appear as their own
    // text, such as "2.5", and Named shows that an overridden ToString() is used.
    const Case cases[] = {
        {"string", Ref<String>(u"key"), u"customerKey: key\r\n"},
        {"empty string", ref_new<String>(), u"customerKey: \r\n"},
        {"absent", nullptr, u"customerKey: \r\n"},
        {"boxed int", Platform::box(-1), u"customerKey: -1\r\n"},
        {"boxed bool", Platform::box(true), u"customerKey: true\r\n"},
        {"boxed double", Platform::box(2.5), u"customerKey: 2.5\r\n"},
        {"runtime class", ref_new<Named>(), u"customerKey: named object\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shim::clearDebugOutput();
        debugPrintObject(u"customerKey: ", c.value);
        EXPECT_EQ(shim::debugWrites(), Writes{c.write});
    }
}

TEST_F(DebugLineTest, StringValueKeepsNonAsciiText) {
    // The text reaches the debugger as UTF-16; a detour through the narrow form would lose
    // characters beyond one byte.
    debugPrintObject(u"STORAGE LOAD: ", Ref<String>(u"{\"clid\":\"\u00e9\"}"));
    EXPECT_EQ(shim::debugLines(), Writes{u"STORAGE LOAD: {\"clid\":\"\u00e9\"}"});
}

TEST_F(DebugLineTest, FailingStringCreationRaisesPlatformException) {
    shim::failStringCreation(0);
    try {
        stringFromUtf8("abc");
        FAIL() << "nothing raised";
    } catch (const Platform::Exception& e) {
        // With no error code given, the injected fault is an out-of-memory failure.
        EXPECT_EQ(e.HResult(), E_OUTOFMEMORY);
    }
}
