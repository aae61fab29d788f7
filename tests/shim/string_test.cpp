// SPDX-License-Identifier: Apache-2.0
// Platform::String: absent and empty, embedded NUL, ordinal order, joining,
// and failing creation.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "shim/Platform.h"
#include "shim/Testing.h"

using Platform::Ref;
using Platform::ref_new;
using Platform::String;

namespace {

// Copies by length, so an embedded NUL survives. Absent and empty both come out as u"", so a test
// that must tell them apart has to look at the handle.
std::u16string textOf(const Ref<String>& s) {
    return s ? std::u16string(s->Data(), s->Length()) : std::u16string();
}

}  // namespace

TEST(StringTest, AbsentAndEmptyDifferAsHandlesButCompareEqual) {
    Ref<String> absent;
    Ref<String> empty = ref_new<String>();
    EXPECT_TRUE(absent == nullptr);
    ASSERT_TRUE(empty != nullptr);
    EXPECT_TRUE(empty->IsEmpty());
    EXPECT_EQ(empty->Length(), 0u);
    // Even an empty string has a readable terminator, so Data() can be passed on as a C string
    // without checking the length.
    EXPECT_EQ(empty->Data()[0], u'\0');
    // Comparing two string handles compares their text, with absent counting as empty. Comparing
    // with nullptr asks about the handle itself, which is why only `absent` passes that check.
    EXPECT_TRUE(absent == empty);
    EXPECT_EQ(String::CompareOrdinal(absent, empty), 0);
}

TEST(StringTest, LiteralsMakeStringsAndNullMakesAbsent) {
    Ref<String> literal = u"abc";
    ASSERT_TRUE(literal);
    EXPECT_EQ(literal->Length(), 3u);
    EXPECT_EQ(textOf(literal), u"abc");

    // The implicit conversion turns a null pointer into an absent handle and makes no empty string
    // object.
    Ref<String> fromNull = static_cast<const char16_t*>(nullptr);
    EXPECT_FALSE(fromNull);
    EXPECT_EQ(textOf(ref_new<String>(static_cast<const char16_t*>(nullptr))), u"");
}

TEST(StringTest, EmbeddedNulIsKeptWithTheLength) {
    // The three units are a, NUL and b. Index 3 lies just past them and must hold the terminator.
    Ref<String> s = ref_new<String>(u"a\0b", 3u);
    EXPECT_EQ(s->Length(), 3u);
    EXPECT_EQ(s->Data()[1], u'\0');
    EXPECT_EQ(s->Data()[3], u'\0');  // still terminated
    EXPECT_FALSE(s == Ref<String>(u"a"));
    EXPECT_TRUE(s == ref_new<String>(u"a\0b", 3u));

    Ref<String> fromPointer = ref_new<String>(u"a\0b");  // a plain pointer ends at the NUL
    EXPECT_EQ(fromPointer->Length(), 1u);
}

TEST(StringTest, NullTextWithALengthIsRefused) {
    // Null text is accepted only with length zero, where there is nothing to read; it then makes
    // an empty string.
    EXPECT_THROW(ref_new<String>(nullptr, 2u), Platform::InvalidArgumentException);
    EXPECT_TRUE(ref_new<String>(nullptr, 0u)->IsEmpty());
}

TEST(StringTest, CompareOrdinalByCodeUnits) {
    struct Case {
        const char* name;
        Ref<String> a;
        Ref<String> b;
        int order;
    };
    // The results are exactly -1, 0 or 1. Order goes by UTF-16 unit: U+1F600 starts with the unit
    // D83D, which is below FFFD, so it sorts first although its code point is higher. In the last
    // row "a" is a prefix of the longer text, so the embedded NUL makes that text the greater one.
    const Case cases[] = {
        {"equal", u"abc", u"abc", 0},
        {"smaller letter", u"a", u"b", -1},
        {"greater letter", u"b", u"a", 1},
        {"upper case before lower case", u"Z", u"a", -1},
        {"prefix first", u"a", u"ab", -1},
        {"absent before text", nullptr, u"a", -1},
        {"U+00E9 after z", u"\u00e9", u"z", 1},
        {"surrogates before U+FFFD", u"\U0001F600", u"\uFFFD", -1},
        {"embedded NUL before end", ref_new<String>(u"a\0", 2u), u"a", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(String::CompareOrdinal(c.a, c.b), c.order);
        EXPECT_EQ(c.a == c.b, c.order == 0);
        // std::less has to agree with CompareOrdinal so that ordered containers keyed by string
        // handles sort by text.
        EXPECT_EQ(std::less<Ref<String>>()(c.a, c.b), c.order < 0);
    }
}

TEST(StringTest, JoiningTreatsAbsentAsEmptyAndKeepsNul) {
    Ref<String> absent;
    EXPECT_EQ(textOf(absent + u"x"), u"x");
    EXPECT_EQ(textOf(Ref<String>(u"a") + u"b"), u"ab");
    // Two units, a and NUL, plus one more give three. Joining must go by the lengths, since
    // stopping at the NUL would lose it.
    Ref<String> joined = ref_new<String>(u"a\0", 2u) + u"b";
    EXPECT_EQ(textOf(joined), std::u16string(u"a\0b", 3));
    // Joining yields a string object even when both sides are absent, so the result can be used
    // without a null check.
    EXPECT_TRUE((absent + absent) != nullptr);
}

class StringFaultTest : public ::testing::Test {
  protected:
    // The armed fault is kept outside the test, so one left unspent would make a string creation
    // fail in a later test.
    void TearDown() override { shim::clearStringFaults(); }
};

TEST_F(StringFaultTest, ArmedFaultFailsOneCreationAfterTheCount) {
    const std::size_t before = shim::liveObjects();
    // The argument is the number of creations to let through: the first succeeds, the second
    // fails, and the fault is then spent, so the third succeeds.
    shim::failStringCreation(1);
    Ref<String> first = u"ok";
    try {
        Ref<String> second = u"fails";
        FAIL() << "the second creation should raise";
    } catch (const Platform::OutOfMemoryException& e) {
        EXPECT_EQ(e.HResult(), E_OUTOFMEMORY);
    }
    Ref<String> third = u"ok again";
    EXPECT_TRUE(third);
    // Both strings must go before the count is compared. The match with `before` then shows that
    // the failed creation left no object behind.
    first.reset();
    third.reset();
    EXPECT_EQ(shim::liveObjects(), before);
}

TEST_F(StringFaultTest, FaultRaisesTheKindOfItsCode) {
    shim::failStringCreation(0, E_FAIL);
    EXPECT_THROW(ref_new<String>(), Platform::FailureException);
    // A fault can carry a code of the caller's choice. The handler catches the base class, because
    // what matters here is that the code arrives unchanged.
    shim::failStringCreation(0, static_cast<HRESULT>(0x80070005u));
    try {
        ref_new<String>(u"x");
        FAIL() << "creation should raise";
    } catch (const Platform::Exception& e) {
        EXPECT_EQ(e.HResult(), static_cast<HRESULT>(0x80070005u));
    }
}

TEST_F(StringFaultTest, ExceptionMessagesDoNotSpendTheFault) {
    shim::failStringCreation(0);
    // Making an exception also makes a string. If that used up the armed fault, the ordinary
    // creation below would succeed.
    Platform::FailureException failure;  // makes its message string
    EXPECT_TRUE(failure.Message());
    EXPECT_THROW(ref_new<String>(), Platform::OutOfMemoryException);
}

TEST_F(StringFaultTest, ClearedFaultDoesNotFire) {
    shim::failStringCreation(0);
    shim::clearStringFaults();
    EXPECT_NO_THROW(ref_new<String>(u"fine"));
}
