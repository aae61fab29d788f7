// SPDX-License-Identifier: Apache-2.0
// vrl::Session on FakePlatform: what each report puts on the wire, the ad break
// as two calls with its pod events in order, ad sessions, metadata updates that
// send only what changed, ContentInfo copied at creation, and every refusal as
// an error code.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "cpp_fixture.h"

namespace {

// The name of a table row's test.
template <typename Row>
std::string rowName(const ::testing::TestParamInfo<Row>& row) {
    return row.param.name;
}

using SessionTest = CppTest;

// ---- Reports -----------------------------------------------------------------------

struct ReportRow {
    const char* name;
    std::function<std::error_code(vrl::Session&, vrl::ManualPlayer&)> report;
    Json expected;  // members the last event carries
};

void PrintTo(const ReportRow& row, std::ostream* os) {
    *os << row.name;
}

class SessionReport : public CppTest, public ::testing::WithParamInterface<ReportRow> {};

// Each report becomes one event of the next heartbeat; its header carries the
// attached player's playhead and buffer length, read through the session's relay.
TEST_P(SessionReport, BecomesAnEventOfTheNextHeartbeat) {
    vrl::Session s = open();
    const int64_t sid = sidOf(s);
    const size_t before = eventsOf(sid).size();
    ASSERT_EQ(GetParam().report(s, player), std::error_code());
    tick();
    const std::vector<Json> events = eventsOf(sid);
    ASSERT_EQ(events.size(), before + 1) << Json(events).dump();
    const Json& event = events.back();
    EXPECT_TRUE(containsJson(event, GetParam().expected)) << event.dump();
    EXPECT_EQ(event.value("pht", -1), 5000);
    EXPECT_EQ(event.value("bl", -1), 3000);
}

Json stateChange(const char* key, Json value) {
    return {{"t", "TlmStateChangeEvent"}, {"new", {{key, std::move(value)}}}};
}

const ReportRow kReports[] = {
    {"SessionPlayerState",
     [](vrl::Session& s, vrl::ManualPlayer&) { return s.setPlayerState(vrl::PlayerState::paused); },
     stateChange("ps", VRL_STATE_PAUSED)},
    {"PlayerState",
     [](vrl::Session&, vrl::ManualPlayer& p) {
         p.setState(vrl::PlayerState::buffering);
         return std::error_code();
     },
     stateChange("ps", VRL_STATE_BUFFERING)},
    {"PlayerBitrate",
     [](vrl::Session&, vrl::ManualPlayer& p) {
         p.setBitrate(2400);
         return std::error_code();
     },
     stateChange("br", 2400)},
    {"Bitrate", [](vrl::Session& s, vrl::ManualPlayer&) { return s.setBitrate(1500); },
     stateChange("br", 1500)},
    {"AverageBitrate", [](vrl::Session& s, vrl::ManualPlayer&) { return s.setAverageBitrate(900); },
     stateChange("avgbr", 900)},
    {"Cdn", [](vrl::Session& s, vrl::ManualPlayer&) { return s.setCdn("edge-b"); },
     stateChange("cdn", "edge-b")},
    {"Resource", [](vrl::Session& s, vrl::ManualPlayer&) { return s.setResource("backup"); },
     stateChange("rs", "backup")},
    {"SeekStart",
     [](vrl::Session& s, vrl::ManualPlayer&) { return s.seekStart(61000); },
     {{"t", "TlmSeekEvent"}, {"act", "pss"}, {"skto", 61000}}},
    {"SeekEnd",
     [](vrl::Session& s, vrl::ManualPlayer&) { return s.seekEnd(62000); },
     {{"t", "TlmSeekEvent"}, {"act", "pse"}, {"skto", 62000}}},
    {"DroppedFrames", [](vrl::Session& s, vrl::ManualPlayer&) { return s.addDroppedFrames(7); },
     stateChange("dfcnt", 7)},
    {"SubtitleLanguage",
     [](vrl::Session& s, vrl::ManualPlayer&) {
         return s.setLanguage(vrl::Language::subtitle, "fr");
     },
     stateChange("sl", "fr")},
    {"Warning",
     [](vrl::Session& s, vrl::ManualPlayer&) { return s.reportError("stall"); },
     {{"t", "TlmErrorEvent"}, {"err", "stall"}, {"ft", false}}},
    {"FatalError",
     [](vrl::Session& s, vrl::ManualPlayer&) {
         return s.reportError("decoder failed", vrl::Severity::fatal);
     },
     {{"t", "TlmErrorEvent"}, {"err", "decoder failed"}, {"ft", true}}},
    {"CustomEvent",
     [](vrl::Session& s, vrl::ManualPlayer&) {
         return s.sendEvent("chapter", {{"number", "2"}, {"title", "Storm"}});
     },
     {{"t", "TlmCustomEvent"},
      {"name", "chapter"},
      {"attr", {{"number", "2"}, {"title", "Storm"}}}}},
    {"Duration", [](vrl::Session& s, vrl::ManualPlayer&) { return s.setDuration(900); },
     stateChange("cl", 900)},
};

INSTANTIATE_TEST_SUITE_P(Rows, SessionReport, ::testing::ValuesIn(kReports), rowName<ReportRow>);

// ---- Ad breaks -------------------------------------------------------------------------

struct AdBreakRow {
    const char* name;
    vrl::AdType type;
    std::vector<std::string> atStart;  // the content session's events of adStart
    std::vector<std::string> atEnd;    // ... and of adEnd
    bool contentMonitored;             // during the break
};

void PrintTo(const AdBreakRow& row, std::ostream* os) {
    *os << row.name;
}

class AdBreak : public CppTest, public ::testing::WithParamInterface<AdBreakRow> {};

// The core's steps in their order: a client-side break stops monitoring the
// content player (NOTMONITORED, pause-join) before "Velmora.PodStart"; its end
// starts it again, and the player reports where it stands before
// "Velmora.PodEnd". A server-side break leaves the content player monitored.
TEST_P(AdBreak, RunsTheCoresStepsAroundThePodEvents) {
    const AdBreakRow& row = GetParam();
    player.setState(vrl::PlayerState::playing);
    vrl::Session s = open();
    const int64_t sid = sidOf(s);
    tick();
    const size_t before = eventsOf(sid).size();

    ASSERT_EQ(s.adStart(row.type), std::error_code());
    tick();
    EXPECT_EQ(describedEventsOf(sid, before), row.atStart);
    const std::error_code report = s.setPlayerState(vrl::PlayerState::paused);
    EXPECT_EQ(report,
              row.contentMonitored ? std::error_code() : make_error_code(vrl::Errc::not_monitored));
    player.setState(vrl::PlayerState::playing);
    tick();
    const size_t during = eventsOf(sid).size();

    ASSERT_EQ(s.adEnd(), std::error_code());
    tick();
    EXPECT_EQ(describedEventsOf(sid, during), row.atEnd);
}

const AdBreakRow kAdBreaks[] = {
    {"ClientSide",
     vrl::AdType::client_side,
     {"ps=98", "pj=true", R"(custom Velmora.PodStart {"adType":"Client Side"})"},
     {"pj=false", "ps=100", "ps=3", R"(custom Velmora.PodEnd {"adType":"Client Side"})"},
     false},
    {"ServerSide",
     vrl::AdType::server_side,
     {R"(custom Velmora.PodStart {"adType":"Server Side"})"},
     {R"(custom Velmora.PodEnd {"adType":"Server Side"})"},
     true},
};

INSTANTIATE_TEST_SUITE_P(Rows, AdBreak, ::testing::ValuesIn(kAdBreaks), rowName<AdBreakRow>);

// An ad session takes the content session's viewer, player name and stream type
// and names its sid; during a server-side break the content session's reports
// are mirrored onto it.
TEST_F(SessionTest, AdSessionIsLinkedToItsContentSession) {
    vrl::Session content = open();
    const int64_t contentSid = sidOf(content);
    ASSERT_EQ(content.adStart(vrl::AdType::server_side), std::error_code());
    vrl::ContentInfo adInfo;
    adInfo.assetName = "Mid-roll 1";
    vrl::ManualPlayer adPlayer;
    vrl::SessionOptions options;
    options.player = &adPlayer;
    vrl::Session ad = content.openAdSession(adInfo, options);
    ASSERT_TRUE(ad.isAdSession());
    const int64_t adSid = sidOf(ad);

    ASSERT_EQ(content.setBitrate(800), std::error_code());
    tick();
    const std::vector<Json> heartbeats = heartbeatsOf(adSid);
    ASSERT_FALSE(heartbeats.empty());
    EXPECT_TRUE(
        containsJson(heartbeats.back(), {{"ad", true},
                                         {"an", "Mid-roll 1"},
                                         {"vid", "viewer-7"},
                                         {"pn", "cpp test"},
                                         {"lv", false},
                                         {"br", 800},
                                         {"tags", {{"q7.csid", std::to_string(contentSid)}}}}))
        << heartbeats.back().dump();
    EXPECT_EQ(describedEventsOf(adSid).back(), "br=800");

    ad.close();
    EXPECT_EQ(content.adEnd(), std::error_code());
}

// ---- Metadata ---------------------------------------------------------------------------

// Only what differs from the last ContentInfo goes out, in one "mdata" change:
// the same asset name and tag stay out, an identical update sends nothing.
TEST_F(SessionTest, UpdateSendsOnlyWhatChanged) {
    vrl::Session s = open();
    const int64_t sid = sidOf(s);
    tick();
    vrl::ContentInfo next = content();
    next.viewerId = "viewer-8";
    next.tags["season"] = "2";
    next.encodedFrameRate = 25;
    ASSERT_EQ(s.update(next), std::error_code());
    ASSERT_EQ(s.update(next), std::error_code());
    const size_t before = eventsOf(sid).size();
    tick();
    const std::vector<Json> events = eventsOf(sid);
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back()["old"], Json({{"vid", "viewer-7"}}));
    EXPECT_EQ(events.back()["new"], Json({{"vid", "viewer-8"}, {"tags", {{"season", "2"}}}}));
    const Json hb = heartbeatsOf(sid).back();
    EXPECT_TRUE(containsJson(
        hb, {{"efps", 25}, {"vid", "viewer-8"}, {"tags", {{"genre", "drama"}, {"season", "2"}}}}))
        << hb.dump();
}

// The encoded frame rate goes through the core's notifier: given while the
// content player is not monitored, it waits for the end of the ad break.
TEST_F(SessionTest, EncodedFrameRateWaitsForMonitoring) {
    vrl::Session s = open();
    const int64_t sid = sidOf(s);
    ASSERT_EQ(s.adStart(vrl::AdType::client_side), std::error_code());
    vrl::ContentInfo next;
    next.encodedFrameRate = 50;
    ASSERT_EQ(s.update(next), std::error_code());
    tick();
    EXPECT_FALSE(heartbeatsOf(sid).back().contains("efps"));
    ASSERT_EQ(s.adEnd(), std::error_code());
    tick();
    EXPECT_EQ(heartbeatsOf(sid).back().value("efps", 0), 50);
}

// The session copies its ContentInfo: the value goes out of scope at once, and
// a later tag update still merges into the tags the core keeps with the session.
TEST_F(SessionTest, ContentInfoMayGoRightAfterCreation) {
    vrl::Session s;
    {
        vrl::ContentInfo info = content();
        info.cdnName = "edge-a";
        s = client.openSession(info);
    }
    const int64_t sid = sidOf(s);
    vrl::ContentInfo next;
    next.tags = {{"genre", "thriller"}};
    ASSERT_EQ(s.update(next), std::error_code());
    tick();
    const std::vector<Json> heartbeats = heartbeatsOf(sid);
    EXPECT_TRUE(containsJson(heartbeats.front(),
                             {{"an", "Harbour Lights"}, {"cdn", "edge-a"}, {"cl", 600}}));
    EXPECT_EQ(eventsOf(sid).back()["old"], Json({{"tags", {{"genre", "drama"}}}}));
    EXPECT_EQ(heartbeats.back()["tags"], Json({{"genre", "thriller"}}));
}

// ---- Refusals ------------------------------------------------------------------------------

struct RefusalRow {
    const char* name;
    // Runs the refused call on the fixture (with s an open content session).
    std::function<std::error_code(CppTest&, vrl::Session& s)> call;
    vrl::Errc expected;
};

void PrintTo(const RefusalRow& row, std::ostream* os) {
    *os << row.name;
}

class Refusal : public CppTest, public ::testing::WithParamInterface<RefusalRow> {};

// Every refusal says why, and with a message an application can show.
TEST_P(Refusal, AnswersItsErrorCode) {
    vrl::Session s = open();
    const std::error_code ec = GetParam().call(*this, s);
    EXPECT_EQ(ec, GetParam().expected) << ec.message();
    EXPECT_EQ(ec.category().name(), std::string("vrl"));
    EXPECT_EQ(ec.message(), make_error_code(GetParam().expected).message());
}

std::error_code clientCreated(vrl::ClientOptions options) {
    std::error_code ec;
    const vrl::Client second = vrl::Client::create(std::move(options), ec);
    EXPECT_FALSE(second);
    return ec;
}

const RefusalRow kRefusals[] = {
    {"SecondClient", [](CppTest& t, vrl::Session&) { return clientCreated(t.options()); },
     vrl::Errc::client_exists},
    {"LongCustomerKey",
     [](CppTest& t, vrl::Session&) {
         vrl::ClientOptions o = t.options();
         o.customerKey = std::string(49, 'k');
         return clientCreated(std::move(o));
     },
     vrl::Errc::customer_key_too_long},
    {"InitialisedThroughTheCInterface",
     [](CppTest& t, vrl::Session&) {
         t.client = vrl::Client();
         vrlSettings settings;
         EXPECT_EQ(vrl_client_init("c-key", &t.platform, &settings), 0);
         const std::error_code ec = clientCreated(t.options());
         vrl_client_cleanup();
         return ec;
     },
     vrl::Errc::already_initialised},
    {"ClientGone",
     [](CppTest& t, vrl::Session& s) {
         t.client = vrl::Client();
         return s.setBitrate(100);
     },
     vrl::Errc::not_initialised},
    {"ClientGoneThenClose",
     [](CppTest& t, vrl::Session& s) {
         t.client = vrl::Client();
         return s.close();
     },
     vrl::Errc::not_initialised},
    {"MovedFromSession",
     [](CppTest&, vrl::Session& s) {
         vrl::Session taken = std::move(s);
         return s.setPlayerState(vrl::PlayerState::playing);
     },
     vrl::Errc::empty_object},
    {"MovedFromClient",
     [](CppTest& t, vrl::Session&) {
         vrl::Client taken = std::move(t.client);
         std::error_code ec;
         EXPECT_FALSE(t.client.openSession(CppTest::content(), ec));
         return ec;
     },
     vrl::Errc::empty_object},
    {"ClosedTwice",
     [](CppTest&, vrl::Session& s) {
         EXPECT_EQ(s.close(), std::error_code());
         return s.close();
     },
     vrl::Errc::empty_object},
    {"AdEndWithoutBreak", [](CppTest&, vrl::Session& s) { return s.adEnd(); },
     vrl::Errc::no_ad_break},
    {"AdStartTwice",
     [](CppTest&, vrl::Session& s) {
         EXPECT_EQ(s.adStart(vrl::AdType::server_side), std::error_code());
         return s.adStart(vrl::AdType::client_side);
     },
     vrl::Errc::ad_break_running},
    {"AdBreakOfAnAdSession",
     [](CppTest&, vrl::Session& s) {
         vrl::Session ad = s.openAdSession(vrl::ContentInfo());
         return ad.adStart(vrl::AdType::client_side);
     },
     vrl::Errc::not_content_session},
    {"AdSessionOfAnAdSession",
     [](CppTest&, vrl::Session& s) {
         vrl::Session ad = s.openAdSession(vrl::ContentInfo());
         std::error_code ec;
         EXPECT_FALSE(ad.openAdSession(vrl::ContentInfo(), ec));
         return ec;
     },
     vrl::Errc::not_content_session},
    {"StateAfterDetach",
     [](CppTest&, vrl::Session& s) {
         EXPECT_EQ(s.detachPlayer(), std::error_code());
         return s.setPlayerState(vrl::PlayerState::playing);
     },
     vrl::Errc::not_monitored},
    {"BitrateDuringClientSideBreak",
     [](CppTest&, vrl::Session& s) {
         EXPECT_EQ(s.adStart(vrl::AdType::client_side), std::error_code());
         return s.setBitrate(100);
     },
     vrl::Errc::not_monitored},
    {"NegativeBitrate", [](CppTest&, vrl::Session& s) { return s.setBitrate(-1); },
     vrl::Errc::invalid_argument},
    {"NoDroppedFrames", [](CppTest&, vrl::Session& s) { return s.addDroppedFrames(0); },
     vrl::Errc::invalid_argument},
    {"UnnamedEvent", [](CppTest&, vrl::Session& s) { return s.sendEvent(""); },
     vrl::Errc::invalid_argument},
    {"ClosedByTheCInterface",
     [](CppTest&, vrl::Session& s) {
         EXPECT_EQ(vrl_session_cleanup(s.key()), 0);
         return s.reportError("late");
     },
     vrl::Errc::unknown_session},
};

INSTANTIATE_TEST_SUITE_P(Rows, Refusal, ::testing::ValuesIn(kRefusals), rowName<RefusalRow>);

// The throwing forms carry the same codes; invalid_argument is the standard one too.
TEST_F(SessionTest, ThrowingFormsAndStandardConditions) {
    try {
        vrl::Client second(options());
        ADD_FAILURE() << "a second Client was made";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), vrl::Errc::client_exists);
    }
    vrl::Session s = open();
    EXPECT_EQ(s.seekStart(-2), std::errc::invalid_argument);
    EXPECT_NE(s.close(), std::errc::invalid_argument);
}

}  // namespace
