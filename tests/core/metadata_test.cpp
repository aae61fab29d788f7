// SPDX-License-Identifier: Apache-2.0
// Content metadata: what creation applies (and warns about), what an ad session
// takes from its content session, later updates as one "mdata" event each, and
// the content length that the application and the player both report.
#include "core/metadata.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "core/client.h"
#include "core/containers.h"
#include "core/monitor.h"
#include "core/runtime.h"
#include "core/session.h"
#include "session_fixture.h"

namespace {

// The pairs are added in the order given. The new dictionary goes to the caller, which here puts
// it into a record's tags field.
vrlDictionary* stringDict(std::initializer_list<std::pair<const char*, const char*>> pairs) {
    vrlDictionary* d = vrl_dict_create();
    for (const auto& p : pairs) {
        vrl_dict_put_string(d, p.first, p.second);
    }
    return d;
}

// A missing dictionary and a missing key both give "<absent>", so a failed comparison prints
// readable text and no std::string is made from a null pointer.
std::string tagOf(const vrlDictionary* tags, const char* key) {
    const char* value = tags != nullptr ? vrl_dict_get_string(tags, key) : nullptr;
    return value != nullptr ? value : "<absent>";
}

}  // namespace

using MetadataTest = PlayerSessionTest;

// ---------------------------------------------------------------------------
// Creation
// ---------------------------------------------------------------------------

TEST_F(MetadataTest, AnEmptyRecordWritesTheWarnings) {
    struct Case {
        const char* appVersion;
        const char* result;  // the last line of applying the record
    };
    // Both records are empty; only the platform's app version differs. When there is one, the
    // session adds it as a tag, and that alone turns the result into "Metadata Set " and produces
    // an event.
    for (const Case& c : {Case{"", "No Metadata Set "}, Case{"4.1.0", "Metadata Set "}}) {
        SCOPED_TRACE(c.appVersion);
        platform.setAppVersion(c.appVersion);
        // The client is initialised in the first round only. The second version is set after that
        // and still reaches the session, so it is read when the session is built.
        if (!vrl_client_is_initialised()) {
            init();
        }
        vrlMetadata empty;
        vrlSession* s =
            vrl_session_build(VRL_SESSION_CONTENT, &empty, &platform, vrl_client_current());
        ASSERT_NE(s, nullptr);
        s->sendLogs.store(true);
        const std::vector<std::string> logs = logEntries(s);
        ASSERT_GE(logs.size(), 6u);
        // More entries may follow, so only the first six are compared: five warnings in a fixed
        // order, then the outcome.
        EXPECT_EQ(std::vector<std::string>(logs.begin(), logs.begin() + 6),
                  (std::vector<std::string>{
                      entry(s, "WARNING:", "Missing metadata Asset Name during session creation"),
                      entry(s, "WARNING:", "Missing metadata Viewer Id during session creation"),
                      entry(s, "WARNING:", "Missing metadata Player Name during session creation"),
                      entry(s, "WARNING:", "Missing metadata Stream Type during session creation"),
                      entry(s, "WARNING:", "Missing metadata Resource during session creation"),
                      entry(s, "INFO:", c.result)}));
        const std::vector<std::string> events = bodies(s);
        if (c.appVersion[0] != '\0') {
            EXPECT_EQ(events,
                      std::vector<std::string>{R"({"new":{"tags":{"q7.app.version":"4.1.0"}}})"});
            EXPECT_EQ(tagOf(s->tags, "q7.app.version"), "4.1.0");
        } else {
            EXPECT_TRUE(events.empty());
            // With nothing to add, the record's tag dictionary is not even created.
            EXPECT_EQ(empty.tags, nullptr);
        }
        vrl_session_release(s);
    }
}

TEST_F(MetadataTest, CreationRecordsEveryGivenValueInOneEvent) {
    init();
    vrlMetadata md;
    md.assetName = "Movie";
    md.viewerId = "v1";
    md.playerName = "P";
    md.streamURL = "u";
    // 0 is a given value and is sent as false; -1 is what stands for no stream type.
    md.isLive = 0;
    md.duration = 120;
    md.defaultCDN = "C";
    md.defaultResource = "R";
    md.defaultBitrate = 800;
    md.defaultAvgBitrate = 600;
    md.tags = stringDict({{"genre", "drama"}});
    vrlSession* s = vrl_session_build(VRL_SESSION_CONTENT, &md, &platform, vrl_client_current());
    ASSERT_NE(s, nullptr);

    // The body is compared as text, so the order of the keys counts; it is not the order in which
    // the record was filled.
    EXPECT_EQ(bodies(s), std::vector<std::string>{
                             R"({"new":{"pn":"P","lv":false,"vid":"v1","rs":"R","an":"Movie",)"
                             R"("cl":120,"tags":{"genre":"drama"},"avgbr":600,"url":"u",)"
                             R"("br":800,"cdn":"C"}})"});
    EXPECT_EQ(*s->assetName, "Movie");
    EXPECT_EQ(*s->viewerId, "v1");
    EXPECT_EQ(s->isLive, 0);
    EXPECT_EQ(s->duration, 120);
    EXPECT_EQ(*s->monitor->cdnName, "C");
    EXPECT_EQ(*s->monitor->resource, "R");
    // The monitor is not active yet: the bitrates reach the event only.
    EXPECT_EQ(s->monitor->bitrate, -1);
    EXPECT_EQ(s->monitor->avgBitrate, -1);
    EXPECT_EQ(s->monitor->playerBitrateAllowed, 1);
    EXPECT_EQ(tagOf(s->tags, "genre"), "drama");
    vrl_session_release(s);
}

TEST_F(MetadataTest, ARecordThatHoldsTheAppVersionKeepsIt) {
    // The platform offers 9.9, but a tag already in the record has precedence, both in the record
    // and in the session's tags.
    platform.setAppVersion("9.9");
    metadata.tags = stringDict({{"q7.app.version", "mine"}});
    vrlSession* s = open();
    EXPECT_EQ(tagOf(metadata.tags, "q7.app.version"), "mine");
    EXPECT_EQ(tagOf(s->tags, "q7.app.version"), "mine");
}

// ---------------------------------------------------------------------------
// Ad sessions
// ---------------------------------------------------------------------------

TEST_F(MetadataTest, AnAdSessionTakesTheViewerAndTheContentSid) {
    metadata.viewerId = "v1";
    metadata.playerName = "P";
    metadata.isLive = 1;
    metadata.defaultResource = "content.m3u8";
    vrlSession* content = open();
    ASSERT_NE(content, nullptr);
    // The sid is written as a signed 32-bit number, so one with its top bit set appears negative:
    // 0xFFFFFFD6 gives "-42".
    const std::string csid = std::to_string(static_cast<int32_t>(content->sid));

    vrlMetadata adMd;
    adMd.assetName = "Ad";
    vrlSession* ad = vrl_session_build(VRL_SESSION_AD, &adMd, &platform, vrl_client_current());
    ASSERT_NE(ad, nullptr);
    EXPECT_TRUE(take(ad).empty());  // an ad session sends its values with the content's
    // Values the ad record leaves out (viewer, player name, stream type, resource) are filled from
    // the content session, while its own asset name stays. The content sid is added as a tag, and
    // everything goes out as one event.
    vrl_session_apply_content_session(ad, content, &adMd);
    EXPECT_EQ(bodies(ad), std::vector<std::string>{
                              R"({"new":{"pn":"P","lv":true,"vid":"v1","rs":"content.m3u8",)"
                              R"("an":"Ad","tags":{"q7.csid":")" +
                              csid + R"("}}})"});
    EXPECT_EQ(*ad->viewerId, "v1");
    EXPECT_EQ(ad->isLive, 1);
    EXPECT_EQ(*ad->monitor->resource, "content.m3u8");
    EXPECT_EQ(tagOf(ad->tags, "q7.csid"), csid);
    // The caller's record receives the link tag as well, not only the session.
    EXPECT_EQ(tagOf(adMd.tags, "q7.csid"), csid);
    vrl_session_release(ad);
}

TEST_F(MetadataTest, AnAdSessionThroughTheApi) {
    metadata.viewerId = "v1";
    vrlSession* content = open();
    vrlMetadata adMd;
    // The content session has a viewer id too; the ad's own value must win.
    adMd.viewerId = "own";
    const uint32_t adKey = vrl_adsession_create(content->key, &adMd, nullptr, 0);
    vrlSession* ad = vrl_session_find(adKey);
    ASSERT_NE(ad, nullptr);
    EXPECT_EQ(content->linkedAdKey.load(), adKey);
    EXPECT_EQ(*ad->viewerId, "own");
    EXPECT_EQ(tagOf(adMd.tags, "q7.csid"), std::to_string(static_cast<int32_t>(content->sid)));
    // An ad session is no content session: it cannot have ad sessions of its own.
    EXPECT_EQ(vrl_adsession_create(adKey, &adMd, nullptr, 0), 0u);
}

TEST_F(MetadataTest, AContentSessionWithoutAStreamTypeGivesNone) {
    vrlSession* content = open();
    vrlMetadata adMd;
    vrlSession* ad = vrl_session_build(VRL_SESSION_AD, &adMd, &platform, vrl_client_current());
    ASSERT_NE(ad, nullptr);
    vrl_session_apply_content_session(ad, content, &adMd);
    // -1 means unknown. It stays unknown in the ad session, and the event leaves the key out
    // instead of sending false.
    EXPECT_EQ(ad->isLive, -1);
    const std::vector<std::string> events = bodies(ad);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].find("\"lv\""), std::string::npos) << events[0];
    vrl_session_release(ad);
}

// ---------------------------------------------------------------------------
// Updates
// ---------------------------------------------------------------------------

TEST_F(MetadataTest, AnIdenticalUpdateChangesNothing) {
    metadata.assetName = "A";
    metadata.viewerId = "v";
    metadata.isLive = 1;
    metadata.duration = 60;
    metadata.defaultCDN = "C";
    metadata.tags = stringDict({{"genre", "drama"}});
    vrlSession* s = openWithProxy();

    vrlMetadata same;
    same.assetName = "A";
    same.viewerId = "v";
    same.isLive = 1;
    same.duration = 60;
    same.defaultCDN = "C";
    // A separate dictionary with equal contents: tags are compared by value, not by pointer.
    same.tags = stringDict({{"genre", "drama"}});
    EXPECT_EQ(vrl_session_update_metadata(s->key, &same), 0);
    EXPECT_TRUE(take(s).empty());
    EXPECT_EQ(logEntries(s), std::vector<std::string>{entry(s, "INFO:", "No Metadata changes ")});
    // The player may still set the duration: the application gave no new one.
    EXPECT_TRUE(s->playerMaySetDuration);
}

// One update of one value on a session created from the fixture's record.
struct UpdateCase {
    const char* name;
    // Plain function pointers, so the lambdas in the table cannot capture anything and work only
    // on the record passed in.
    void (*created)(vrlMetadata&);  // the record the session was created with
    void (*update)(vrlMetadata&);   // the update
    const char* body;               // the "mdata" event
};

// A body lists only what changed. A value that was absent before has no "old" part, as with the
// first viewer id; the duration is the exception and reports 0.
const UpdateCase kUpdateCases[] = {
    {"asset name replaced", [](vrlMetadata& m) { m.assetName = "A"; },
     [](vrlMetadata& m) { m.assetName = "B"; }, R"({"old":{"an":"A"},"new":{"an":"B"}})"},
    {"first viewer id", [](vrlMetadata&) {}, [](vrlMetadata& m) { m.viewerId = "v"; },
     R"({"new":{"vid":"v"}})"},
    {"player name and stream URL", [](vrlMetadata& m) { m.playerName = "P"; },
     [](vrlMetadata& m) {
         m.playerName = "Q";
         m.streamURL = "stream.m3u8";
     },
     R"({"old":{"pn":"P"},"new":{"pn":"Q","url":"stream.m3u8"}})"},
    {"CDN and resource reach the monitor", [](vrlMetadata& m) { m.defaultCDN = "C1"; },
     [](vrlMetadata& m) {
         // The CDN had a value and the resource had none, so "old" holds cdn alone while "new"
         // holds both.
         m.defaultCDN = "C2";
         m.defaultResource = "R";
     },
     R"({"old":{"cdn":"C1"},"new":{"rs":"R","cdn":"C2"}})"},
    {"stream type given for the first time", [](vrlMetadata&) {},
     [](vrlMetadata& m) { m.isLive = 1; }, R"({"new":{"lv":true}})"},
    {"stream type changed", [](vrlMetadata& m) { m.isLive = 1; },
     [](vrlMetadata& m) { m.isLive = 0; }, R"({"old":{"lv":true},"new":{"lv":false}})"},
    {"duration", [](vrlMetadata&) {}, [](vrlMetadata& m) { m.duration = 120; },
     R"({"old":{"cl":0},"new":{"cl":120}})"},
    {"first tags", [](vrlMetadata&) {},
     [](vrlMetadata& m) {
         m.tags = stringDict({{"genre", "drama"}});
     },
     R"({"new":{"tags":{"genre":"drama"}}})"},
    {"one tag of two changed",
     [](vrlMetadata& m) {
         m.tags = stringDict({{"genre", "drama"}, {"season", "1"}});
     },
     [](vrlMetadata& m) {
         // The season is missing from the update, which leaves it as it is: the event neither
         // mentions it nor reports a removal.
         m.tags = stringDict({{"genre", "comedy"}});
     },
     R"({"old":{"tags":{"genre":"drama"}},"new":{"tags":{"genre":"comedy"}}})"},
    {"a tag added",
     [](vrlMetadata& m) {
         m.tags = stringDict({{"genre", "drama"}});
     },
     [](vrlMetadata& m) {
         m.tags = stringDict({{"season", "2"}});
     },
     R"({"new":{"tags":{"season":"2"}}})"},
};

class MetadataUpdateTest : public PlayerSessionTest,
                           public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(MetadataUpdateTest, OneChangeIsOneEvent) {
    const UpdateCase& c = GetParam();
    // The record must be filled before the session opens, since its values are taken at creation
    // and become the "old" side of the update event.
    c.created(metadata);
    vrlSession* s = openWithProxy();
    ASSERT_NE(s, nullptr);
    vrlMetadata update;
    c.update(update);
    EXPECT_EQ(vrl_session_update_metadata(s->key, &update), 0);
    EXPECT_EQ(bodies(s), std::vector<std::string>{c.body});
    EXPECT_EQ(logEntries(s), std::vector<std::string>{entry(s, "INFO:", "Metadata Updated ")});
    // The console has the event's line and the session log's.
    EXPECT_EQ(linesWithText("Metadata Updated "), 2u);
}

INSTANTIATE_TEST_SUITE_P(Values, MetadataUpdateTest, ::testing::ValuesIn(kUpdateCases),
                         [](const ::testing::TestParamInfo<UpdateCase>& param) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names and needs them to be unique, so the case text is converted.
                             return testCaseName(param.param.name);
                         });

TEST_F(MetadataTest, ATagUpdateMergesIntoTheCurrentTags) {
    metadata.tags = stringDict({{"genre", "drama"}, {"season", "1"}});
    vrlSession* s = open();
    vrlMetadata update;
    update.tags = stringDict({{"genre", "comedy"}});
    ASSERT_EQ(vrl_session_update_metadata(s->key, &update), 0);
    EXPECT_EQ(tagOf(s->tags, "genre"), "comedy");
    EXPECT_EQ(tagOf(s->tags, "season"), "1");
    // The fixture's record, given at creation, is updated along with the session: genre is
    // overwritten, and season, absent from the update, survives in both.
    EXPECT_EQ(tagOf(metadata.tags, "genre"), "comedy");
    EXPECT_EQ(tagOf(metadata.tags, "season"), "1");
    // The session holds a dictionary of its own, so the two pointers differ even though both carry
    // the merged tags.
    EXPECT_NE(s->tags, metadata.tags);
}

TEST_F(MetadataTest, UpdatesRefuseUnknownKeysAndSkipGlobalSessions) {
    vrlMetadata update;
    update.assetName = "A";
    EXPECT_EQ(vrl_session_update_metadata(3, &update), 1);  // not initialised
    init();
    EXPECT_EQ(vrl_session_update_metadata(999, &update), 1);
    vrlSession* s = open();
    // A null update is accepted for a known key and does nothing, unlike an unknown key, which
    // gives 1.
    EXPECT_EQ(vrl_session_update_metadata(s->key, nullptr), 0);
    EXPECT_TRUE(take(s).empty());

    // An unknown key is no error for an event. The global session is looked up after this call,
    // and its queue is drained so that the later check sees only what the update did.
    ASSERT_EQ(vrl_session_send_event(999, "x", nullptr), 0);
    vrlSession* global = vrl_session_find(static_cast<uint32_t>(vrl_client_global_key()));
    take(global);
    // The global session reports success but ignores the record: no event, and the asset name
    // stays unset.
    EXPECT_EQ(vrl_session_update_metadata(global->key, &update), 0);
    EXPECT_TRUE(take(global).empty());
    EXPECT_FALSE(global->assetName.has_value());
}

// ---------------------------------------------------------------------------
// Content length
// ---------------------------------------------------------------------------

TEST_F(MetadataTest, ThePlayerSetsTheDurationUntilTheApplicationGivesOne) {
    vrlSession* s = openWithProxy();
    // Three reports give one event: the second repeats the known value and 0 is not taken as a
    // duration. A first duration has no "old" part here, unlike one given through a metadata
    // update.
    notifier()->setDuration(300);
    notifier()->setDuration(300);
    notifier()->setDuration(0);
    EXPECT_EQ(bodies(s), std::vector<std::string>{R"({"new":{"cl":300}})"});
    EXPECT_EQ(logEntries(s), std::vector<std::string>{
                                 entry(s, "INFO:", "set vrl_metadata_duration: duration=300")});
    EXPECT_EQ(s->duration, 300);

    vrlMetadata update;
    update.duration = 120;
    // The application's value replaces the player's 300 and at the same time closes the duration
    // to the player, so the later 450 is dropped without an event.
    ASSERT_EQ(vrl_session_update_metadata(s->key, &update), 0);
    EXPECT_EQ(bodies(s), std::vector<std::string>{R"({"old":{"cl":300},"new":{"cl":120}})"});
    EXPECT_FALSE(s->playerMaySetDuration);

    notifier()->setDuration(450);
    EXPECT_TRUE(take(s).empty());
    EXPECT_EQ(s->duration, 120);
}

TEST_F(MetadataTest, TheApplicationsDurationAloneSendsNoEvent) {
    vrlSession* s = open();
    // Passing false marks the value as the application's, true as the player's. The first call
    // stores 90 and locks out the player, so the second, with 200, changes nothing. The event for
    // an application's duration comes from the metadata update, not from this function.
    vrl_session_set_duration(s, 90, false);
    EXPECT_TRUE(take(s).empty());
    EXPECT_EQ(s->duration, 90);
    EXPECT_FALSE(s->playerMaySetDuration);
    vrl_session_set_duration(s, 200, true);
    EXPECT_EQ(s->duration, 90);
}
