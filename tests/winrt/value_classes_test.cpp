// SPDX-License-Identifier: Apache-2.0
// The value classes an application hands to WinClient: defaults, the accept
// rule of every setter, the ordered tag map, and the settings conversion with
// its debugger lines.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/client.h"
#include "shim/Platform.h"
#include "shim/Testing.h"
#include "winrt/base/content_info.h"
#include "winrt/base/session_params.h"
#include "winrt/base/settings.h"
#include "winrt/base/strings.h"

using Platform::Ref;
using Platform::ref_new;
using Platform::String;
using VelmoraUWP::WinContentInfo;
using VelmoraUWP::WinSessionParams;
using VelmoraUWP::WinSettings;

namespace {

using Lines = std::vector<std::u16string>;

std::u16string textOf(const Ref<String>& s) {
    // Gives an absent string the same result as an empty one, so it cannot tell whether a getter
    // returned null.
    return s ? std::u16string(s->Data(), s->Length()) : std::u16string();
}

std::u16string wide(const std::string& ascii) {
    // Widens byte by byte, which is right for ASCII only. Where char is signed, 0xE9 would become
    // 0xFFE9.
    return std::u16string(ascii.begin(), ascii.end());
}

// For the tests that read the captured debugger output or inject string faults; both are global
// and must not leak from one test into another.
class DebugOutputTest : public ::testing::Test {
  protected:
    void SetUp() override { shim::clearDebugOutput(); }
    void TearDown() override {
        shim::clearDebugOutput();
        shim::clearStringFaults();
    }
};

}  // namespace

// ---- WinSettings -------------------------------------------------------------

TEST(WinSettingsTest, DefaultsAreTheCoreDefaults) {
    auto settings = ref_new<WinSettings>();
    const vrlSettings core;
    // Fatal on purpose: the next line converts the string, and the check there would say less
    // about a null one.
    ASSERT_TRUE(settings->getGatewayURL());
    EXPECT_EQ(VelmoraUWP::utf8FromString(settings->getGatewayURL()), vrl_default_gateway_url());
    EXPECT_EQ(settings->getHbInterval(), core.hbInterval);
    // The literals pin the actual defaults. Comparing with the core alone would still pass if both
    // sides changed together.
    EXPECT_EQ(settings->getHbInterval(), 20);
    EXPECT_EQ(settings->getPollInterval(), 200);
    EXPECT_EQ(settings->getLogLevel(), 0);
    EXPECT_FALSE(settings->getEnablePlayerStateInference());
}

TEST(WinSettingsTest, GatewayUrlTakesNonEmptyStringsOnly) {
    struct Case {
        const char* name;
        Ref<String> input;
        std::u16string expected;
    };
    // The rule looks at length, not content: a single blank has length 1 and is accepted.
    const Case cases[] = {
        {"non-empty replaces", u"https://other.example", u"https://other.example"},
        {"empty keeps", ref_new<String>(), u"https://first.example"},
        {"absent keeps", nullptr, u"https://first.example"},
        {"a blank is a text", u" ", u" "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto settings = ref_new<WinSettings>();
        // Gives the object a value other than its default, so "keeps" can be told apart from a
        // reset to the default URL.
        settings->setGatewayURL(u"https://first.example");
        settings->setGatewayURL(c.input);
        EXPECT_EQ(textOf(settings->getGatewayURL()), c.expected);
    }
}

TEST(WinSettingsTest, NumbersAndSwitchAreStoredAsGiven) {
    struct Case {
        const char* name;
        void (WinSettings::*set)(std::int32_t);
        std::int32_t (WinSettings::*get)();
    };
    // Each row pairs a setter with its own getter, so a setter writing to the wrong field shows up
    // as well.
    const Case cases[] = {
        {"hbInterval", &WinSettings::setHbInterval, &WinSettings::getHbInterval},
        {"pollInterval", &WinSettings::setPollInterval, &WinSettings::getPollInterval},
        {"logLevel", &WinSettings::setLogLevel, &WinSettings::getLogLevel},
    };
    for (const Case& c : cases) {
        // The extremes and negative values prove that these setters neither clamp nor reject.
        for (std::int32_t value : {0, -1, 7, INT32_MIN, INT32_MAX}) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(value));
            auto settings = ref_new<WinSettings>();
            (settings.get()->*c.set)(value);
            EXPECT_EQ((settings.get()->*c.get)(), value);
        }
    }
    auto settings = ref_new<WinSettings>();
    settings->setEnablePlayerStateInference(true);
    EXPECT_TRUE(settings->getEnablePlayerStateInference());
    settings->setEnablePlayerStateInference(false);
    EXPECT_FALSE(settings->getEnablePlayerStateInference());
}

TEST_F(DebugOutputTest, SettingsConversionOfDefaults) {
    auto record = VelmoraUWP::settingsFromWinSettings(ref_new<WinSettings>());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->gatewayURL, vrl_default_gateway_url());
    EXPECT_EQ(record->hbInterval, 20);
    EXPECT_EQ(record->pollInterval, 200);
    EXPECT_EQ(record->logLevel, 0);
    // The record holds the switch as a number, so false becomes 0 here and true becomes 1 in the
    // next test.
    EXPECT_EQ(record->enablePlayerStateInference, 0);
    // The conversion leaves the address-family URLs empty; only the general gateway URL is filled
    // in.
    EXPECT_TRUE(record->ipv4GatewayURL.empty());
    EXPECT_TRUE(record->ipv6GatewayURL.empty());
    // Five lines in a fixed order: URL, heartbeat interval, poll interval, log level, switch. The
    // whole capture is compared, so an extra or reordered line fails.
    EXPECT_EQ(shim::debugLines(),
              (Lines{u"[C++SDK] Settings->gatewayURL = " + wide(vrl_default_gateway_url()),
                     u"[C++SDK] Settings->hbInterval = 20",
                     u"[C++SDK] Settings->pollInterval = 200", u"[C++SDK] Settings->logLevel = 0",
                     u"[C++SDK] Settings->enablePlayerStateInference = 0"}));
}

TEST_F(DebugOutputTest, SettingsConversionOfGivenValues) {
    auto settings = ref_new<WinSettings>();
    settings->setGatewayURL(u"http://127.0.0.1:8080");
    settings->setHbInterval(5);
    // A negative interval passes through unchanged, both into the record and into its debugger
    // line.
    settings->setPollInterval(-100);
    settings->setLogLevel(4);
    settings->setEnablePlayerStateInference(true);
    auto record = VelmoraUWP::settingsFromWinSettings(settings);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->gatewayURL, "http://127.0.0.1:8080");
    EXPECT_EQ(record->hbInterval, 5);
    EXPECT_EQ(record->pollInterval, -100);
    EXPECT_EQ(record->logLevel, 4);
    EXPECT_EQ(record->enablePlayerStateInference, 1);
    EXPECT_EQ(shim::debugLines(),
              (Lines{u"[C++SDK] Settings->gatewayURL = http://127.0.0.1:8080",
                     u"[C++SDK] Settings->hbInterval = 5",
                     u"[C++SDK] Settings->pollInterval = -100", u"[C++SDK] Settings->logLevel = 4",
                     u"[C++SDK] Settings->enablePlayerStateInference = 1"}));
}

TEST_F(DebugOutputTest, AbsentSettingsConvertToNothing) {
    EXPECT_EQ(VelmoraUWP::settingsFromWinSettings(nullptr), nullptr);
    // The null check comes before any output, so not even a label is written.
    EXPECT_TRUE(shim::debugWrites().empty());
}

TEST_F(DebugOutputTest, SettingsConversionRaisesWhenAStringCannotBeMade) {
    auto settings = ref_new<WinSettings>();
    // Armed after the settings object exists, so the failing creation is one made during the
    // conversion. E_FAIL surfaces as FailureException, where the default code would give
    // OutOfMemoryException.
    shim::failStringCreation(0, E_FAIL);
    EXPECT_THROW(VelmoraUWP::settingsFromWinSettings(settings), Platform::FailureException);
}

// ---- WinSessionParams --------------------------------------------------------

TEST(WinSessionParamsTest, SuppressPlayerErrorsDefaultsToFalse) {
    auto params = ref_new<WinSessionParams>();
    EXPECT_FALSE(params->getSuppressPlayerErrors());
    params->setSuppressPlayerErrors(true);
    EXPECT_TRUE(params->getSuppressPlayerErrors());
    // Setting it back shows that the switch is not one-way.
    params->setSuppressPlayerErrors(false);
    EXPECT_FALSE(params->getSuppressPlayerErrors());
}

// ---- WinContentInfo ----------------------------------------------------------

TEST(WinContentInfoTest, StringSettersTakeNonEmptyStringsOnly) {
    // Member pointers let all string properties run through the same steps. A new property with
    // the same rule needs only a row here.
    struct Value {
        const char* name;
        void (WinContentInfo::*set)(Ref<String>);
        Ref<String> (WinContentInfo::*get)();
    };
    const Value values[] = {
        {"assetName", &WinContentInfo::setAssetName, &WinContentInfo::getAssetName},
        {"defaultCDN", &WinContentInfo::setDefaultCDN, &WinContentInfo::getDefaultCDN},
        {"defaultResource", &WinContentInfo::setDefaultResource,
         &WinContentInfo::getDefaultResource},
        {"viewerId", &WinContentInfo::setViewerId, &WinContentInfo::getViewerId},
        {"playerName", &WinContentInfo::setPlayerName, &WinContentInfo::getPlayerName},
        {"streamURL", &WinContentInfo::setStreamURL, &WinContentInfo::getStreamURL},
    };
    struct Step {
        const char* name;
        Ref<String> input;
        std::u16string expected;  // after setting A first, then input
    };
    const Step steps[] = {
        {"B replaces A", u"B", u"B"},
        {"empty keeps A", ref_new<String>(), u"A"},
        {"absent keeps A", nullptr, u"A"},
        {"a blank is a text", u" ", u" "},
    };
    for (const Value& v : values) {
        SCOPED_TRACE(v.name);
        auto info = ref_new<WinContentInfo>();
        Ref<String> initial = (info.get()->*v.get)();
        // Fatal because the next line dereferences the handle.
        ASSERT_TRUE(initial);  // empty, never absent
        EXPECT_TRUE(initial->IsEmpty());
        // The same object serves all steps. Each step first sets "A" again, so the result of the
        // previous step has no effect.
        for (const Step& s : steps) {
            SCOPED_TRACE(s.name);
            (info.get()->*v.set)(u"A");
            (info.get()->*v.set)(s.input);
            EXPECT_EQ(textOf((info.get()->*v.get)()), s.expected);
        }
    }
}

TEST(WinContentInfoTest, NumberSettersIgnoreValuesOutsideTheirRange) {
    struct Case {
        const char* name;
        void (WinContentInfo::*set)(std::int32_t);
        std::int32_t (WinContentInfo::*get)();
        // Without a value the object's default stands in its place, which is then what an ignored
        // input must leave behind.
        std::optional<std::int32_t> prior;  // set first when given
        std::int32_t input;
        std::int32_t expected;
    };
    // Short names for the table. Setters and getters share one signature each, so the compiler
    // would not notice a row that pairs the wrong two; check that when adding rows.
    const auto bitrate = &WinContentInfo::setDefaultBitrate;
    const auto getBitrate = &WinContentInfo::getDefaultBitrate;
    const auto avg = &WinContentInfo::setDefaultAvgBitrate;
    const auto getAvg = &WinContentInfo::getDefaultAvgBitrate;
    const auto duration = &WinContentInfo::setDuration;
    const auto getDuration = &WinContentInfo::getDuration;
    const auto isLive = &WinContentInfo::setIsLive;
    const auto getIsLive = &WinContentInfo::getIsLive;
    // Bitrates and duration accept -1 and above, so -1 replaces 800 but -2 leaves it. isLive
    // accepts only 0 and 1: after a 0, its own default of -1 can no longer be set, and 2 leaves
    // whatever was there.
    const Case cases[] = {
        {"bitrate default", bitrate, getBitrate, std::nullopt, 0, 0},
        {"bitrate -1 stored", bitrate, getBitrate, 800, -1, -1},
        {"bitrate -2 keeps previous", bitrate, getBitrate, 800, -2, 800},
        {"bitrate minimum ignored", bitrate, getBitrate, std::nullopt, INT32_MIN, 0},
        {"bitrate positive stored", bitrate, getBitrate, std::nullopt, 1500, 1500},
        {"avg bitrate -1 stored", avg, getAvg, 800, -1, -1},
        {"avg bitrate -2 keeps previous", avg, getAvg, 800, -2, 800},
        {"avg bitrate 0 stored", avg, getAvg, 800, 0, 0},
        {"duration default", duration, getDuration, std::nullopt, -1, -1},
        {"duration -2 keeps previous", duration, getDuration, 60, -2, 60},
        {"duration -1 stored", duration, getDuration, 60, -1, -1},
        {"duration 0 stored", duration, getDuration, 60, 0, 0},
        {"duration large stored", duration, getDuration, std::nullopt, INT32_MAX, INT32_MAX},
        {"isLive 0 stored", isLive, getIsLive, std::nullopt, 0, 0},
        {"isLive 1 stored", isLive, getIsLive, 0, 1, 1},
        {"isLive 2 ignored", isLive, getIsLive, std::nullopt, 2, -1},
        {"isLive 2 keeps previous", isLive, getIsLive, 1, 2, 1},
        {"isLive -1 cannot clear", isLive, getIsLive, 0, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto info = ref_new<WinContentInfo>();
        // Goes through the same setter as the input, so the prior value must itself lie in the
        // accepted range.
        if (c.prior) {
            (info.get()->*c.set)(*c.prior);
        }
        (info.get()->*c.set)(c.input);
        EXPECT_EQ((info.get()->*c.get)(), c.expected);
    }
}

TEST(WinContentInfoTest, NumberDefaults) {
    auto info = ref_new<WinContentInfo>();
    // Bitrates start at 0 although they accept -1, while duration and isLive start at -1. A
    // bitrate of -1 has therefore been set explicitly.
    EXPECT_EQ(info->getDefaultBitrate(), 0);
    EXPECT_EQ(info->getDefaultAvgBitrate(), 0);
    EXPECT_EQ(info->getDuration(), -1);
    EXPECT_EQ(info->getIsLive(), -1);
}

TEST(WinContentInfoTest, SetTagRules) {
    struct Case {
        const char* name;
        Ref<String> key;
        Ref<String> value;
        std::u16string stored;  // the value getTag(key) then returns
    };
    // An empty or absent value is stored as one blank, so the key stays in the map and getTag()
    // finds it.
    const Case cases[] = {
        {"pair stored", u"k", u"v", u"v"},
        {"empty value becomes a blank", u"k", ref_new<String>(), u" "},
        {"absent value becomes a blank", u"k", nullptr, u" "},
        {"non-ASCII kept", u"cl\u00e9", u"\u20ac", u"\u20ac"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto info = ref_new<WinContentInfo>();
        info->setTag(c.key, c.value);
        // Exactly one entry, so the blank replaces the missing value and is not stored beside it.
        EXPECT_EQ(info->tags()->Size(), 1u);
        EXPECT_EQ(textOf(info->getTag(c.key)), c.stored);
    }
}

TEST(WinContentInfoTest, EmptyOrAbsentTagKeyStoresNothing) {
    auto info = ref_new<WinContentInfo>();
    // Both calls are ignored without an exception, unlike getTag(), which raises for the same
    // keys.
    info->setTag(ref_new<String>(), u"v");
    info->setTag(nullptr, u"v");
    EXPECT_EQ(info->tags()->Size(), 0u);
}

TEST(WinContentInfoTest, EqualKeyReplacesAndKeysAreOrdinallyOrdered) {
    auto info = ref_new<WinContentInfo>();
    info->setTag(u"b", u"1");
    info->setTag(u"a", u"2");
    info->setTag(u"B", u"3");
    // Replaces "1" under the existing key, so four calls leave three entries.
    info->setTag(u"b", u"4");
    std::vector<std::u16string> keys;
    for (auto pair : *info->tags()) {
        keys.push_back(textOf(pair->Key()));
    }
    // Keys are ordered by code unit, not alphabetically: B is 0x42, a is 0x61 and b is 0x62. Case
    // matters, so "B" and "b" are two keys.
    EXPECT_EQ(keys, (std::vector<std::u16string>{u"B", u"a", u"b"}));
    EXPECT_EQ(textOf(info->getTag(u"b")), u"4");
}

TEST(WinContentInfoTest, GetTagOfAMissingKeyIsOutOfBounds) {
    auto info = ref_new<WinContentInfo>();
    info->setTag(u"k", u"v");
    // The stored key is "k", so u"K" shows that lookup is case-sensitive as well. Empty and absent
    // keys fail in the same way as an unknown one.
    for (Ref<String> key :
         {Ref<String>(u"never"), Ref<String>(u"K"), ref_new<String>(), Ref<String>()}) {
        SCOPED_TRACE(key ? "string" : "absent");
        try {
            // Another exception type would not be caught below and would fail the test too.
            info->getTag(key);
            FAIL() << "nothing raised";
        } catch (const Platform::OutOfBoundsException& e) {
            EXPECT_EQ(e.HResult(), E_BOUNDS);
        }
    }
}

TEST(WinContentInfoTest, TagMapBelongsToTheObject) {
    // A baseline, since objects from elsewhere in the process may still be alive.
    const std::size_t before = shim::liveObjects();
    {
        auto info = ref_new<WinContentInfo>();
        info->setTag(u"k", u"v");
        EXPECT_GT(shim::liveObjects(), before);
    }
    // Back at the baseline, the map and its strings have gone with the object; a reference cycle
    // between object and map would leave the count higher.
    EXPECT_EQ(shim::liveObjects(), before);
    EXPECT_EQ(shim::liveCount<WinContentInfo>(), 0u);
}
