// SPDX-License-Identifier: Apache-2.0
// The conversion of a WinContentInfo into vrlMetadata: the record's fields, the
// tag dictionary and the exact debugger lines in their order.
#include "winrt/base/content_metadata.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/containers.h"
#include "core/session.h"
#include "shim/Platform.h"
#include "shim/Testing.h"
#include "winrt/base/content_info.h"

using Platform::Ref;
using Platform::ref_new;
using Platform::String;
using VelmoraUWP::metadataFromContentInfo;
using VelmoraUWP::WinContentInfo;

namespace {

using Lines = std::vector<std::u16string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The dictionary's string entries in its iteration order.
Pairs entriesOf(const vrlDictionary* dict) {
    // Each key and value is copied into a std::string, so the returned pairs stay valid after the
    // array, and even the dictionary, is gone.
    Pairs pairs;
    int count = 0;
    vrlDictEntry** entries = vrl_dict_entries(dict, &count);
    for (int i = 0; i < count; ++i) {
        // The cast on the next line holds only for string entries. EXPECT is used because gtest's
        // ASSERT macros need a function that returns void.
        EXPECT_EQ(entries[i]->type, VRL_TYPE_STRING);
        pairs.emplace_back(entries[i]->key, static_cast<const char*>(entries[i]->value));
    }
    // The caller owns the array of entry pointers and releases it here; the dictionary itself
    // stays usable.
    vrl_free(entries);
    return pairs;
}

// Passes the length explicitly, so the tests can build strings from arbitrary UTF-16 units, such
// as a lone surrogate.
Ref<String> make(std::u16string text) {
    return ref_new<String>(text.data(), static_cast<unsigned int>(text.size()));
}

// The captured debugger lines and the armed string faults live in the shim, outside the fixture
// object, so they would carry over from one test to the next unless cleared.
class ContentMetadataTest : public ::testing::Test {
  protected:
    void SetUp() override { shim::clearDebugOutput(); }
    void TearDown() override {
        shim::clearDebugOutput();
        // A failed ASSERT leaves a test body early; clearing here keeps a fault that is still
        // armed from reaching the next test.
        shim::clearStringFaults();
    }
};

}  // namespace

// The four numbers and the tags write a line even when untouched, while the six unset texts write
// none, which leaves five.
TEST_F(ContentMetadataTest, NewContentInfoGivesDefaultsAndFiveLines) {
    auto record = metadataFromContentInfo(ref_new<WinContentInfo>());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->assetName, "");
    EXPECT_EQ(record->defaultCDN, "");
    EXPECT_EQ(record->defaultResource, "");
    EXPECT_EQ(record->viewerId, "");
    EXPECT_EQ(record->playerName, "");
    EXPECT_EQ(record->streamURL, "");
    EXPECT_EQ(record->defaultBitrate, 0);
    EXPECT_EQ(record->defaultAvgBitrate, 0);
    // The numeric defaults differ: live flag and duration start at -1, both bitrates at 0.
    EXPECT_EQ(record->isLive, -1);
    EXPECT_EQ(record->duration, -1);
    ASSERT_NE(record->tags, nullptr);  // present, empty
    EXPECT_EQ(vrl_dict_count(record->tags), 0);
    EXPECT_EQ(shim::debugLines(), (Lines{
                                      u"[C++SDK] ContentInfo->defaultBitrate = 0",
                                      u"[C++SDK] ContentInfo->defaultAvgBitrate = 0",
                                      u"[C++SDK] ContentInfo->isLive = -1",
                                      u"[C++SDK] ContentInfo->duration = -1",
                                      u"[C++SDK] ContentInfo->setTags",
                                  }));
}

TEST_F(ContentMetadataTest, OnlyAnAssetNameGivesSixLines) {
    auto info = ref_new<WinContentInfo>();
    info->setAssetName(u"Big Buck");
    auto record = metadataFromContentInfo(info);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->assetName, "Big Buck");
    EXPECT_EQ(shim::debugLines(), (Lines{
                                      u"[C++SDK] ContentInfo->assetName = Big Buck",
                                      u"[C++SDK] ContentInfo->defaultBitrate = 0",
                                      u"[C++SDK] ContentInfo->defaultAvgBitrate = 0",
                                      u"[C++SDK] ContentInfo->isLive = -1",
                                      u"[C++SDK] ContentInfo->duration = -1",
                                      u"[C++SDK] ContentInfo->setTags",
                                  }));
}

TEST_F(ContentMetadataTest, EveryValueInItsPlaceAndOrder) {
    auto info = ref_new<WinContentInfo>();
    info->setAssetName(u"Caf\u00e9 live");
    info->setDefaultCDN(u"CDN-A");
    info->setDefaultResource(u"edge-1");
    // Differs from the default of 0, so the check shows that a negative bitrate passes through
    // unchanged.
    info->setDefaultBitrate(-1);
    info->setDefaultAvgBitrate(2500);
    info->setViewerId(u"viewer-7");
    info->setPlayerName(u"Test player");
    info->setStreamURL(u"https://media.example/live.m3u8");
    info->setIsLive(1);
    // Zero is a set value here, distinct from the default of -1.
    info->setDuration(0);
    info->setTag(u"genre", u"news");
    auto record = metadataFromContentInfo(info);
    ASSERT_NE(record, nullptr);
    // U+00E9 becomes the two bytes C3 A9 in the record, while the debugger line keeps the UTF-16
    // text.
    EXPECT_EQ(record->assetName, "Caf\xC3\xA9 live");
    EXPECT_EQ(record->defaultCDN, "CDN-A");
    EXPECT_EQ(record->defaultResource, "edge-1");
    EXPECT_EQ(record->defaultBitrate, -1);
    EXPECT_EQ(record->defaultAvgBitrate, 2500);
    EXPECT_EQ(record->viewerId, "viewer-7");
    EXPECT_EQ(record->playerName, "Test player");
    EXPECT_EQ(record->streamURL, "https://media.example/live.m3u8");
    EXPECT_EQ(record->isLive, 1);
    EXPECT_EQ(record->duration, 0);
    EXPECT_EQ(entriesOf(record->tags), (Pairs{{"genre", "news"}}));
    // The lines follow the converter's own order, not that of the setters above: the player name
    // comes before the viewer id, although the viewer id was set first.
    EXPECT_EQ(shim::debugLines(),
              (Lines{
                  u"[C++SDK] ContentInfo->assetName = Caf\u00e9 live",
                  u"[C++SDK] ContentInfo->defaultCDN = CDN-A",
                  u"[C++SDK] ContentInfo->defaultResource = edge-1",
                  u"[C++SDK] ContentInfo->defaultBitrate = -1",
                  u"[C++SDK] ContentInfo->defaultAvgBitrate = 2500",
                  u"[C++SDK] ContentInfo->playerName = Test player",
                  u"[C++SDK] ContentInfo->viewerId = viewer-7",
                  u"[C++SDK] ContentInfo->streamURL = https://media.example/live.m3u8",
                  u"[C++SDK] ContentInfo->isLive = 1",
                  u"[C++SDK] ContentInfo->duration = 0",
                  u"[C++SDK] ContentInfo->setTags",
              }));
}

TEST_F(ContentMetadataTest, TagsReachTheDictionaryInOrdinalKeyOrder) {
    // "A" and "a" share a dictionary bucket, in which the newest entry comes
    // first: put in ordinal order ("A" before "a"), they iterate "a", "A".
    auto info = ref_new<WinContentInfo>();
    // Set as b, a, A, so insertion order alone would put "A" in front of "a" in their shared
    // bucket and fail the check.
    info->setTag(u"b", u"2");
    info->setTag(u"a", u"1");
    info->setTag(u"A", ref_new<String>());
    auto record = metadataFromContentInfo(info);
    ASSERT_NE(record, nullptr);
    // The value created without text arrives as a single space, and its key is kept.
    EXPECT_EQ(entriesOf(record->tags), (Pairs{{"a", "1"}, {"A", " "}, {"b", "2"}}));
}

TEST_F(ContentMetadataTest, KeysEqualInUtf8KeepTheOrdinallyLastValue) {
    // Two lone surrogates differ as strings and both become U+FFFD in UTF-8:
    // the key put last (the ordinally greater one) wins.
    auto info = ref_new<WinContentInfo>();
    // The greater key is set first on purpose: if the tags were put in insertion order, "smaller"
    // would be the last one and win.
    info->setTag(make(std::u16string(1, char16_t(0xDC00))), u"greater");
    info->setTag(make(std::u16string(1, char16_t(0xD800))), u"smaller");
    auto record = metadataFromContentInfo(info);
    ASSERT_NE(record, nullptr);
    // EF BF BD is U+FFFD in UTF-8. A single pair also shows that the second put replaces the value
    // instead of adding an entry.
    EXPECT_EQ(entriesOf(record->tags), (Pairs{{"\xEF\xBF\xBD", "greater"}}));
}

TEST_F(ContentMetadataTest, EachConversionMakesANewRecord) {
    auto info = ref_new<WinContentInfo>();
    info->setAssetName(u"first");
    auto before = metadataFromContentInfo(info);
    info->setAssetName(u"second");
    info->setTag(u"k", u"v");
    auto after = metadataFromContentInfo(info);
    ASSERT_NE(before, nullptr);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(before->assetName, "first");
    // The tag set after the first conversion must not show up in the earlier record.
    EXPECT_EQ(vrl_dict_count(before->tags), 0);
    EXPECT_EQ(after->assetName, "second");
    // Both records are alive at this point, so different addresses prove separate dictionaries.
    EXPECT_NE(before->tags, after->tags);
}

TEST_F(ContentMetadataTest, AbsentContentInfoGivesNothing) {
    EXPECT_EQ(metadataFromContentInfo(nullptr), nullptr);
    EXPECT_TRUE(shim::debugWrites().empty());
}

TEST_F(ContentMetadataTest, FailingStringOperationRaisesAndLeavesNothing) {
    auto info = ref_new<WinContentInfo>();
    info->setAssetName(u"a");
    info->setTag(u"k", u"v");
    // Counted once the content info and its strings exist, so any surplus later comes from a
    // conversion.
    const std::size_t alive = shim::liveObjects();
    // Fail the first, second, ... string creation until a conversion gets
    // through.
    for (unsigned int successes = 0;; ++successes) {
        // With 0 the first creation fails; with 2 two succeed and the third fails. Each round thus
        // stops the conversion one creation later.
        SCOPED_TRACE(successes);
        // Bounds the loop, which otherwise ends only when a conversion succeeds.
        ASSERT_LT(successes, 64u);
        shim::failStringCreation(successes, E_OUTOFMEMORY);
        try {
            auto record = metadataFromContentInfo(info);
            ASSERT_NE(record, nullptr);
            // In this round the conversion finished without reaching the armed failure, so it is
            // disarmed before more strings are made.
            shim::clearStringFaults();
            break;
        } catch (const Platform::Exception& e) {
            EXPECT_EQ(e.HResult(), E_OUTOFMEMORY);
        }
        // Reached only after a failed round, since success breaks out above; whatever the
        // conversion had built by then must already be released.
        EXPECT_EQ(shim::liveObjects(), alive);
    }
    EXPECT_GT(shim::debugLines().size(), 0u);
}
