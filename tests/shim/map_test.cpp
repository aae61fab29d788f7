// SPDX-License-Identifier: Apache-2.0
// Platform::Collections::Map behind IMap: ordinal key order, replacing
// inserts, missing keys, removal and iteration.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "shim/Platform.Collections.h"
#include "shim/Platform.h"
#include "shim/Testing.h"
#include "shim/Windows.Foundation.Collections.h"

using Platform::Object;
using Platform::Ref;
using Platform::ref_new;
using Platform::String;
using Platform::Collections::Map;
using Windows::Foundation::Collections::IMap;

namespace {

using StringMap = Map<Ref<String>, Ref<String>>;

// A null reference gives an empty string, so the assertions cannot tell a null String from an
// empty one. The length is passed explicitly, which keeps any embedded null characters.
std::u16string textOf(const Ref<String>& s) {
    return s ? std::u16string(s->Data(), s->Length()) : std::u16string();
}

// The keys are collected in the order the iterator yields them, so comparing the result with a
// vector checks the order as well as the contents.
std::vector<std::u16string> keysInOrder(IMap<Ref<String>, Ref<String>>& map) {
    std::vector<std::u16string> keys;
    for (auto pair : map) {
        keys.push_back(textOf(pair->Key()));
    }
    return keys;
}

class Token : public virtual Object {};

class StringMapTest : public ::testing::Test {
  protected:
    Ref<StringMap> map_ = ref_new<StringMap>();
    // A second reference to the same map, through which the string tests reach it by its
    // interface. It is initialised from map_, so it must stay declared after it.
    Ref<IMap<Ref<String>, Ref<String>>> view_ = map_;
};

}  // namespace

TEST_F(StringMapTest, KeysIterateInOrdinalOrder) {
    for (const char16_t* key : {u"b", u"a", u"B", u"\u00e9", u"", u"ab"}) {
        view_->Insert(key, u"v");
    }
    const std::vector<std::u16string> expected = {u"", u"B", u"a", u"ab", u"b", u"\u00e9"};
    EXPECT_EQ(keysInOrder(*view_), expected);
}

TEST_F(StringMapTest, InsertReportsReplacementAndReplacesTheValue) {
    // Insert returns whether it replaced an existing value: false for a new key, true for the
    // second call, which leaves the size at 1.
    EXPECT_FALSE(view_->Insert(u"k", u"first"));
    EXPECT_TRUE(view_->Insert(u"k", u"second"));
    EXPECT_EQ(view_->Size(), 1u);
    EXPECT_EQ(textOf(view_->Lookup(u"k")), u"second");
}

TEST_F(StringMapTest, LookupOfMissingKeyRaisesOutOfBounds) {
    view_->Insert(u"present", u"v");
    EXPECT_THROW(view_->Lookup(u"missing"), Platform::OutOfBoundsException);
    try {
        view_->Lookup(u"Present");  // ordinal: case matters
        ADD_FAILURE() << "nothing raised";
    } catch (const Platform::Exception& e) {
        EXPECT_EQ(e.HResult(), E_BOUNDS);
    }
}

TEST_F(StringMapTest, HasKeyAndAbsentKeyEqualsEmptyKey) {
    EXPECT_FALSE(view_->HasKey(u"k"));
    view_->Insert(u"k", u"v");
    EXPECT_TRUE(view_->HasKey(u"k"));

    // A null key and an empty String are one key. The entry stored under null is found with an
    // empty String, the insert that follows counts as a replacement, and a null lookup reads the
    // replaced value.
    view_->Insert(nullptr, u"absent");
    EXPECT_TRUE(view_->HasKey(ref_new<String>()));
    EXPECT_TRUE(view_->Insert(ref_new<String>(), u"empty"));
    EXPECT_EQ(textOf(view_->Lookup(nullptr)), u"empty");
}

TEST_F(StringMapTest, RemoveDropsTheKeyAndRaisesForAMissingOne) {
    view_->Insert(u"a", u"1");
    view_->Insert(u"b", u"2");
    view_->Remove(u"a");
    EXPECT_FALSE(view_->HasKey(u"a"));
    EXPECT_EQ(view_->Size(), 1u);
    EXPECT_THROW(view_->Remove(u"a"), Platform::OutOfBoundsException);
    view_->Clear();
    EXPECT_EQ(view_->Size(), 0u);
}

TEST_F(StringMapTest, IteratorWalksASnapshot) {
    view_->Insert(u"a", u"1");
    view_->Insert(u"b", u"2");
    // The contents are fixed when First is called. The walk below still yields "a" with its value
    // after its removal, and never reaches "c".
    auto it = view_->First();
    view_->Insert(u"c", u"3");  // after First: not in this walk
    view_->Remove(u"a");

    ASSERT_TRUE(it->HasCurrent());
    EXPECT_EQ(textOf(it->Current()->Key()), u"a");
    EXPECT_EQ(textOf(it->Current()->Value()), u"1");
    EXPECT_TRUE(it->MoveNext());
    EXPECT_EQ(textOf(it->Current()->Key()), u"b");
    // MoveNext returns whether there is a current pair after the step, so stepping off "b", the
    // last one, gives false. From there Current raises, while a further MoveNext just returns
    // false again.
    EXPECT_FALSE(it->MoveNext());
    EXPECT_FALSE(it->HasCurrent());
    EXPECT_THROW(it->Current(), Platform::OutOfBoundsException);
    EXPECT_FALSE(it->MoveNext());
}

TEST_F(StringMapTest, EmptyMapIteratesNothing) {
    EXPECT_FALSE(view_->First()->HasCurrent());
    EXPECT_TRUE(keysInOrder(*view_).empty());
}

TEST(MapTest, NumericKeysInNumericOrderAndValuesReleasedOnRemoval) {
    auto map = ref_new<Map<std::uint32_t, Ref<Token>>>();
    // This key would be -3 as a signed 32-bit number and would then sort first. Expecting it last
    // checks for unsigned comparison, and 2 before 10 rules out ordering by text.
    map->Insert(0xFFFFFFFDu, ref_new<Token>());
    map->Insert(2u, ref_new<Token>());
    map->Insert(10u, ref_new<Token>());
    std::vector<std::uint32_t> keys;
    for (auto pair : *map) {
        keys.push_back(pair->Key());
    }
    EXPECT_EQ(keys, (std::vector<std::uint32_t>{2u, 10u, 0xFFFFFFFDu}));
    EXPECT_EQ(shim::liveCount<Token>(), 3u);

    map->Remove(10u);
    EXPECT_EQ(shim::liveCount<Token>(), 2u);
    // One Token is created and the one it replaces is released, so the count stays at 2.
    map->Insert(2u, ref_new<Token>());  // the replaced value goes
    EXPECT_EQ(shim::liveCount<Token>(), 2u);
    // Drops the last reference to the map, which must release the two values it still holds.
    map.reset();
    EXPECT_EQ(shim::liveCount<Token>(), 0u);
}
