// SPDX-License-Identifier: Apache-2.0
// Session events: every change operation with the event it queues, its console or
// session log line and its queue key; mirroring onto the linked ad session; the
// languages; the bounded queue and its trace; the global session; ad breaks.
#include "core/session_events.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/client.h"
#include "core/event_queue.h"
#include "core/monitor.h"
#include "core/runtime.h"
#include "core/session.h"
#include "hooked_platform.h"
#include "session_fixture.h"

namespace {

// What follows "libvrl:INFO:<stamp>: " in each level-3 console line; other
// levels are kept whole so that a wrong level shows.
std::vector<std::string> infoTexts(const std::vector<std::string>& lines) {
    // One output text per input line, in the same order, so comparing the whole vector also checks
    // how many lines were written and in which sequence.
    std::vector<std::string> out;
    for (const std::string& line : lines) {
        // The colons inside "libvrl:INFO:" have no space after them, so the first ": " is the one
        // that closes the stamp. For "libvrl:INFO:<stamp>: Metadata Updated " the result is
        // "Metadata Updated ", with its trailing space kept.
        const size_t cut = line.find(": ");
        if (line.rfind("libvrl:INFO:", 0) == 0 && cut != std::string::npos) {
            out.push_back(line.substr(cut + 2));
        } else {
            out.push_back(line);
        }
    }
    return out;
}

// The sid exists only once a session is open, while the table of cases is built once and shared,
// so the table holds a mark that is filled in for each session. Only the first mark is replaced,
// and a text without one comes back unchanged.
std::string withSid(std::string text, const vrlSession* s) {
    const std::string mark = "{sid}";
    const size_t at = text.find(mark);
    if (at != std::string::npos) {
        // The sid is printed as a signed 32-bit number, so one with the top bit set appears
        // negative here and must do so in the library's line as well.
        text.replace(at, mark.size(), "sid=" + std::to_string(static_cast<int32_t>(s->sid)));
    }
    return text;
}

// Builds a new dictionary on each call. Custom events are handed the result and the tests do not
// touch it again; the metadata cases keep theirs and destroy them after the call.
vrlDictionary* tagsOf(std::initializer_list<std::pair<const char*, const char*>> pairs) {
    vrlDictionary* d = vrl_dict_create();
    for (const auto& p : pairs) {
        vrl_dict_put_string(d, p.first, p.second);
    }
    return d;
}

// One change operation and everything it must leave behind.
struct ChangeCase {
    // Shown by SCOPED_TRACE when a check fails, which is how a failing row is found in the loop.
    const char* name;
    // The rows are filled by position, so the order of these fields must match the order of values
    // in every row of the table.
    bool notMonitored;                        // the monitor is suspended first
    std::function<void(vrlSession*)> change;  // the operation
    const char* queueKey;                     // in the trace; null when nothing is queued
    // Compared in full and in queue order, so an extra, missing or reordered event fails the case.
    // An empty list means that nothing may be queued.
    std::vector<std::string> bodies;          // the events, without their header
    std::vector<std::string> lines;           // console texts; "{sid}" is the sid
    std::vector<std::pair<std::string, std::string>> entries;  // session log (label, text)
};

// Built on the first call and kept for the life of the program. The lambdas capture nothing and
// receive their session as an argument, so no row carries state from one run to the next.
const std::vector<ChangeCase>& changeCases() {
    static const std::vector<ChangeCase> cases = {
        {"player state",
         false,
         [](vrlSession* s) { vrl_session_change_player_state(s, 3, 100); },
         "ps",
         {R"({"old":{"ps":100},"new":{"ps":3}})"},
         {"{sid} playstate_change_event:new_state=3"},
         {}},
        {"application bitrate against an unset monitor bitrate",
         false,
         [](vrlSession* s) { vrl_session_change_bitrate(s, 800); },
         "br",
         {R"({"new":{"br":800}})"},
         {"Peak Bitrate change requested from Application"},
         {{"INFO:", "Peak Bitrate change requested from Application"}}},
        {"application bitrate while not monitored",
         true,
         [](vrlSession* s) { vrl_session_change_bitrate(s, 800); },
         nullptr,
         {},
         {},
         {}},
        {"player bitrate",
         false,
         [](vrlSession* s) { vrl_session_change_player_bitrate(s, 1200, 800); },
         "br1",
         {R"({"old":{"br":800},"new":{"br":1200}})"},
         {"Peak Bitrate change requested from Velmora Library"},
         {{"INFO:", "Peak Bitrate change requested from Velmora Library"}}},
        {"application average bitrate",
         false,
         [](vrlSession* s) { vrl_session_change_avg_bitrate(s, 700); },
         "avgbr",
         {R"({"new":{"avgbr":700}})"},
         {"Average Bitrate change requested from Application"},
         {{"INFO:", "Average Bitrate change requested from Application"}}},
        {"application average bitrate while not monitored",
         true,
         [](vrlSession* s) { vrl_session_change_avg_bitrate(s, 700); },
         nullptr,
         {},
         {},
         {}},
        {"pause-join",
         false,
         [](vrlSession* s) { vrl_session_change_pause_join(s, 1, 0); },
         "pj",
         {R"({"old":{"pj":false},"new":{"pj":true}})"},
         {"{sid} pausejoin_change_event:newpausejoin=1"},
         {}},
        {"pause-join unchanged",
         false,
         [](vrlSession* s) { vrl_session_change_pause_join(s, 1, 1); },
         nullptr,
         {},
         {},
         {}},
        {"content length",
         false,
         [](vrlSession* s) { vrl_session_change_content_length(s, 600, 0); },
         "cl",
         {R"({"new":{"cl":600}})"},
         {"{sid} contentlength_change_event:newcontentlength=600"},
         {}},
        {"content length unchanged",
         false,
         [](vrlSession* s) { vrl_session_change_content_length(s, 600, 600); },
         nullptr,
         {},
         {},
         {}},
        {"resource",
         false,
         [](vrlSession* s) { vrl_session_change_resource(s, "r2", "r1"); },
         "rs",
         {R"({"old":{"rs":"r1"},"new":{"rs":"r2"}})"},
         {"{sid} resource_change_event:newresource=r2"},
         {}},
        {"CDN name without an old one",
         false,
         [](vrlSession* s) { vrl_session_change_cdn_name(s, "c2", nullptr); },
         "cdn",
         {R"({"new":{"cdn":"c2"}})"},
         {"{sid} cdnname_change_event:newcdn=c2"},
         {}},
        {"fatal error",
         false,
         [](vrlSession* s) { vrl_session_queue_error(s, "boom", 1); },
         "err",
         {R"({"err":"boom","ft":true})"},
         {"{sid} error_change_event:error=boom"},
         {}},
        {"error that is not fatal",
         false,
         [](vrlSession* s) { vrl_session_queue_error(s, "soft", 0); },
         "err",
         {R"({"err":"soft","ft":false})"},
         {"{sid} error_change_event:error=soft"},
         {}},
        {"custom event",
         false,
         [](vrlSession* s) {
             // The tags are passed on without being destroyed here, unlike the dictionaries of the
             // metadata cases below.
             vrl_session_queue_custom_event(s, "evt", tagsOf({{"k", "v"}}));
         },
         "custom",
         {R"({"attr":{"k":"v"},"name":"evt"})"},
         {"{sid} custom_event:name=evt"},
         {}},
        {"session end",
         false,
         [](vrlSession* s) { vrl_session_queue_end(s); },
         "sessend",
         {"{}"},
         {"{sid} session_end_event:"},
         {}},
        {"seek start",
         false,
         [](vrlSession* s) { vrl_session_queue_seek(s, VRL_SEEK_START, 5000); },
         "seek",
         {R"({"skto":5000,"act":"pss"})"},
         {"{sid} seek_event:type=0, pos=5000"},
         {}},
        {"seek end",
         false,
         [](vrlSession* s) { vrl_session_queue_seek(s, VRL_SEEK_END, -1); },
         "seek",
         {R"({"act":"pse"})"},
         {"{sid} seek_event:type=1, pos=-1"},
         {}},
        {"link encryption with an empty old text",
         false,
         [](vrlSession* s) { vrl_session_set_link_encryption(s, "TLS", ""); },
         "le",
         {R"({"new":{"le":"TLS"}})"},
         {"{sid} linkenc_change_event:newenc=TLS"},
         {}},
        {"link encryption unchanged",
         false,
         [](vrlSession* s) { vrl_session_set_link_encryption(s, "TLS", "TLS"); },
         nullptr,
         {},
         {},
         {}},
        {"connection type",
         false,
         [](vrlSession* s) { vrl_session_set_connection_type(s, "WiFi", "Ethernet"); },
         "ct",
         {R"({"old":{"ct":"Ethernet"},"new":{"ct":"WiFi"}})"},
         {"{sid} connectiontype_change_event:newtype=WiFi"},
         {}},
        {"connection type unchanged",
         false,
         [](vrlSession* s) { vrl_session_set_connection_type(s, "WiFi", "WiFi"); },
         nullptr,
         {},
         {},
         {}},
        {"CDN server IP, the same one twice",
         false,
         [](vrlSession* s) {
             // The second call repeats the stored address, so the row expects a single event and a
             // single console line for the two calls.
             vrl_session_change_cdn_server_ip(s, "10.0.0.1");
             vrl_session_change_cdn_server_ip(s, "10.0.0.1");
         },
         "csi",
         {R"({"new":{"csi":"10.0.0.1"}})"},
         {"{sid} CDNserverIP_change_event:newCDNServerIP=10.0.0.1"},
         {}},
        {"CDN server IP replaced",
         false,
         [](vrlSession* s) {
             // The first address has nothing before it, so its event has no "old" part. The second
             // event must name the first address as "old", which shows that the session remembers
             // the last one reported.
             vrl_session_change_cdn_server_ip(s, "10.0.0.1");
             vrl_session_change_cdn_server_ip(s, "10.0.0.2");
         },
         "csi",
         {R"({"new":{"csi":"10.0.0.1"}})",
          R"({"old":{"csi":"10.0.0.1"},"new":{"csi":"10.0.0.2"}})"},
         {"{sid} CDNserverIP_change_event:newCDNServerIP=10.0.0.1",
          "{sid} CDNserverIP_change_event:newCDNServerIP=10.0.0.2"},
         {}},
        {"CDN server IP empty",
         false,
         [](vrlSession* s) {
             // An empty text and a null pointer are both ignored: no event, no line and no trace.
             vrl_session_change_cdn_server_ip(s, "");
             vrl_session_change_cdn_server_ip(s, nullptr);
         },
         nullptr,
         {},
         {},
         {}},
        {"dropped frames add up; the line shows what was added",
         false,
         [](vrlSession* s) {
             // The event carries the running total and the line carries the increment. Adding 3
             // and then 4 gives events with 3 and 7, while the console lines show 3 and 4.
             vrl_session_change_dropped_frames(s, 3);
             vrl_session_change_dropped_frames(s, 4);
         },
         "dfcnt",
         {R"({"new":{"dfcnt":3}})", R"({"old":{"dfcnt":3},"new":{"dfcnt":7}})"},
         {"{sid} drop_frame_count_change_event:newDroppedFrameCount=3",
          "{sid} drop_frame_count_change_event:newDroppedFrameCount=4"},
         {}},
        {"dropped frames of zero or fewer",
         false,
         [](vrlSession* s) {
             // Neither a zero nor a negative count reaches the total, so the total can never fall
             // through this call.
             vrl_session_change_dropped_frames(s, 0);
             vrl_session_change_dropped_frames(s, -3);
         },
         nullptr,
         {},
         {},
         {}},
        {"dropped frames while not monitored",
         true,
         [](vrlSession* s) { vrl_session_change_dropped_frames(s, 5); },
         nullptr,
         {},
         {},
         {}},
        {"caption language",
         false,
         [](vrlSession* s) { vrl_session_report_language(s, VRL_LANGUAGE_CAPTION, "en"); },
         "language_change",
         {R"({"new":{"cal":"en"}})"},
         {"Caption language change requested from Application"},
         {{"INFO :", "Caption language change requested from Application"}}},
        {"language empty, absent or of an unknown kind",
         false,
         [](vrlSession* s) {
             // Three ways to be ignored: an empty text, a null pointer, and a valid text with a
             // kind that is none of the known languages.
             vrl_session_report_language(s, VRL_LANGUAGE_AUDIO, "");
             vrl_session_report_language(s, VRL_LANGUAGE_AUDIO, nullptr);
             vrl_session_report_language(s, 7, "en");
         },
         nullptr,
         {},
         {},
         {}},
        {"language while not monitored",
         true,
         [](vrlSession* s) { vrl_session_report_language(s, VRL_LANGUAGE_AUDIO, "en"); },
         nullptr,
         {},
         {},
         {}},
        {"metadata",
         false,
         [](vrlSession* s) {
             // Both dictionaries are destroyed before the test reads the queued event, so the
             // event must not point into them. The body holds only the values, split into "old"
             // and "new".
             vrlDictionary* before = tagsOf({{"an", "A"}});
             vrlDictionary* after = tagsOf({{"an", "B"}});
             vrl_session_queue_metadata(s, after, before);
             vrl_dict_destroy(before);
             vrl_dict_destroy(after);
         },
         "mdata",
         {R"({"old":{"an":"A"},"new":{"an":"B"}})"},
         {"Metadata Updated "},
         {}},
        {"metadata without old values",
         false,
         [](vrlSession* s) {
             // With a null in place of the old values the call does nothing at all: the row
             // expects neither an event nor the "Metadata Updated " line.
             vrlDictionary* after = tagsOf({{"an", "B"}});
             vrl_session_queue_metadata(s, after, nullptr);
             vrl_dict_destroy(after);
         },
         nullptr,
         {},
         {},
         {}},
    };
    return cases;
}

}  // namespace

using SessionEventsTest = PlayerSessionTest;

// Each row gets a fresh session on one shared client, so stored values such as the last CDN
// address or the frame total start unset. The row's change then runs alone between clearing the
// outputs and reading them.
TEST_F(SessionEventsTest, EveryChangeOperationQueuesItsEventAndWritesItsLine) {
    init();
    for (const ChangeCase& c : changeCases()) {
        SCOPED_TRACE(c.name);
        ScriptedProxy player;
        vrlSession* s = open(nullptr, &player);
        ASSERT_NE(s, nullptr);
        if (c.notMonitored) {
            // Suspending queues a player state event and writes a session log entry of its own.
            // Both are drained here, or they would be counted as output of the change under test.
            vrl_monitor_do_suspend(s->monitor);
            take(s);
            logEntries(s);
        }
        // Opening the session also leaves output behind. The trace and the console are emptied
        // last, so that whatever they hold afterwards comes from the change alone.
        vrl_session_trace_clear(s);
        platform.clearConsole();

        c.change(s);

        // Copied before bodies() takes the events out of the queue, so that it describes the
        // change and not the reading of its result.
        const std::string trace = vrl_session_trace(s);
        std::vector<std::string> expectedLines;
        for (const std::string& line : c.lines) {
            expectedLines.push_back(withSid(line, s));
        }
        // entry() needs the session, so the expected log entries are built here from the label and
        // text in the row, as the sid is filled in above.
        std::vector<std::string> expectedEntries;
        for (const auto& e : c.entries) {
            expectedEntries.push_back(entry(s, e.first, e.second));
        }
        EXPECT_EQ(bodies(s), c.bodies);
        EXPECT_EQ(infoTexts(platform.consoleLines()), expectedLines);
        EXPECT_EQ(logEntries(s), expectedEntries);
        if (c.queueKey != nullptr) {
            // The space before the key and the dash after it keep similar keys apart: " br-" is
            // found neither in " br1-" nor in " avgbr-".
            EXPECT_NE(trace.find(std::string(" ") + c.queueKey + "-"), std::string::npos) << trace;
        } else {
            // An empty trace is stronger than an empty queue: it also rules out an event that was
            // pushed and then removed again.
            EXPECT_EQ(trace, "");
        }
        // The player goes with this iteration: so does its session.
        ASSERT_EQ(vrl_session_cleanup(s->key), 0);
    }
}

// An application bitrate on an active monitor does two things: it becomes the monitor's bitrate,
// and it clears playerBitrateAllowed so that later player reports cannot replace it.
TEST_F(SessionEventsTest, ApplicationBitrateIsTakenByAnActiveMonitorAndStopsPlayerBitrates) {
    vrlSession* s = openWithProxy();
    vrl_session_change_bitrate(s, 800);
    vrl_session_change_bitrate(s, 800);  // the application path does not compare
    // The first event has no "old" part because the monitor's bitrate was still unset. The second
    // has 800 on both sides: the value was stored by the first call, and an equal value is still
    // queued.
    EXPECT_EQ(bodies(s), (std::vector<std::string>{R"({"new":{"br":800}})",
                                                   R"({"old":{"br":800},"new":{"br":800}})"}));
    EXPECT_EQ(s->monitor->bitrate, 800);
    EXPECT_EQ(s->monitor->playerBitrateAllowed, 0);

    // The one report carries three values. The CDN and the resource come through as events, but
    // 1500 is dropped without an event because the application has already set the bitrate.
    notifier()->setStreamInfo(1500, "cdnA", "resA");
    EXPECT_EQ(bodies(s),
              (std::vector<std::string>{R"({"new":{"cdn":"cdnA"}})", R"({"new":{"rs":"resA"}})"}));
    EXPECT_EQ(s->monitor->bitrate, 800);
}

// A monitor that never had a player is not active, yet it is not suspended either. The suspended
// case in the table queues nothing, whereas here the event goes out.
TEST_F(SessionEventsTest, ApplicationBitrateWithoutAProxyIsSentButNotKept) {
    vrlSession* s = open();
    vrl_session_change_bitrate(s, 800);
    EXPECT_EQ(bodies(s), std::vector<std::string>{R"({"new":{"br":800}})"});
    // The bitrate stays at -1, the unset value, and player bitrates stay allowed, so a player
    // attached later can still report its own.
    EXPECT_EQ(s->monitor->bitrate, -1);
    EXPECT_EQ(s->monitor->playerBitrateAllowed, 1);
}

// ---------------------------------------------------------------------------
// Mirroring onto the linked ad session
// ---------------------------------------------------------------------------

class MirrorTest : public PlayerSessionTest {
  protected:
    // The base fixture must be set up first, and the content session must exist before the ad
    // session, because the ad session is created from the content session's key.
    void SetUp() override {
        PlayerSessionTest::SetUp();
        content = openWithProxy();
        ASSERT_NE(content, nullptr);
        adKey = vrl_adsession_create(content->key, &adMetadata, &adProxy, 0);
        ad = vrl_session_find(adKey);
        ASSERT_NE(ad, nullptr);
        ad->sendLogs.store(true);
        // The ad type is stored on the content session and decides whether its changes are
        // mirrored. The tests below switch it to turn mirroring off and on.
        ASSERT_EQ(vrl_session_set_ad_type(content->key, VRL_AD_SERVER_SIDE), 0);
        // Opening and linking the sessions leaves events and log entries behind. Both sessions are
        // drained so that each test compares only what it caused itself.
        take(content);
        take(ad);
        logEntries(content);
        logEntries(ad);
    }

    // Members and not locals of SetUp, because the ad session is created with their addresses and
    // is used long after SetUp has returned.
    vrlMetadata adMetadata;
    ScriptedProxy adProxy;
    // Both pointers are borrowed from the client, which looks sessions up by key. Once a session
    // has been cleaned up by its key, the pointer here must not be used again.
    vrlSession* content = nullptr;
    vrlSession* ad = nullptr;
    uint32_t adKey = 0;
};

// Uses the operations that take a key, since the mirroring is checked through them. The same
// expected list serves both sessions, so order and content must agree exactly.
TEST_F(MirrorTest, KeyedChangesReachTheAdSessionWhileTheAdIsServerSide) {
    EXPECT_EQ(vrl_session_report_seek(content->key, VRL_SEEK_START, 1234), 0);
    EXPECT_EQ(vrl_session_report_error(content->key, "stall", 1), 0);
    EXPECT_EQ(vrl_session_set_bitrate(content->key, 900), 0);
    EXPECT_EQ(vrl_session_add_dropped_frames(content->key, 4), 0);
    EXPECT_EQ(vrl_session_set_cdn_server_ip(content->key, "10.1.1.1"), 0);

    const std::vector<std::string> expected = {
        R"({"skto":1234,"act":"pss"})", R"({"err":"stall","ft":true})", R"({"new":{"br":900}})",
        R"({"new":{"dfcnt":4}})", R"({"new":{"csi":"10.1.1.1"}})"};
    EXPECT_EQ(bodies(content), expected);
    EXPECT_EQ(bodies(ad), expected);
    // The ad session's monitor took the bitrate as its own and stopped player bitrates. The whole
    // operation is therefore repeated on the ad session; copying the queued event alone would
    // leave these fields unchanged.
    EXPECT_EQ(ad->monitor->bitrate, 900);
    EXPECT_EQ(ad->monitor->playerBitrateAllowed, 0);
}

// Two separate reasons for the ad session to stay silent: first the ad type is client-side, then
// the type is server-side but the operation is one that is not mirrored.
TEST_F(MirrorTest, ClientSideAdsAndNonMirroredOperationsStayOnTheContentSession) {
    ASSERT_EQ(vrl_session_set_ad_type(content->key, VRL_AD_CLIENT_SIDE), 0);
    EXPECT_EQ(vrl_session_report_seek(content->key, VRL_SEEK_END, -1), 0);
    EXPECT_EQ(bodies(content).size(), 1u);
    EXPECT_TRUE(take(ad).empty());

    ASSERT_EQ(vrl_session_set_ad_type(content->key, VRL_AD_SERVER_SIDE), 0);
    // Starting an ad queues a pause-join event on the content session only, although a seek under
    // the same ad type would reach both.
    EXPECT_EQ(vrl_monitor_start_ad(content->key), 0);
    EXPECT_EQ(bodies(content).size(), 1u);
    EXPECT_TRUE(take(ad).empty());
}

TEST_F(MirrorTest, PlayerReportsReachTheAdSession) {
    notifier()->setPlayerState(VRL_STATE_PLAYING);
    notifier()->setStreamInfo(1100, "cdnA", "resA");
    notifier()->reportSeek(VRL_SEEK_START, 42);
    // The severity 2 comes out as "ft":false on both sessions, so it counts as an error that is
    // not fatal.
    notifier()->reportPlayerError("decoder", 2);
    // The frame rate queues no event on either session. Its mirroring can be seen only in the ad
    // session's field, which is checked at the end.
    notifier()->setEncodedFrameRate(25);

    EXPECT_EQ(bodies(content),
              (std::vector<std::string>{R"({"old":{"ps":100},"new":{"ps":3}})",
                                        R"({"new":{"br":1100}})", R"({"new":{"cdn":"cdnA"}})",
                                        R"({"new":{"rs":"resA"}})", R"({"skto":42,"act":"pss"})",
                                        R"({"err":"decoder","ft":false})"}));
    // The ad session's state change carries the content monitor's old state.
    EXPECT_EQ(bodies(ad), (std::vector<std::string>{
                              R"({"old":{"ps":100},"new":{"ps":3}})", R"({"new":{"br":1100}})",
                              R"({"new":{"cdn":"cdnA"}})", R"({"new":{"rs":"resA"}})",
                              R"({"skto":42,"act":"pss"})", R"({"err":"decoder","ft":false})"}));
    EXPECT_EQ(stateOf(ad), VRL_STATE_PLAYING);
    EXPECT_EQ(ad->monitor->bitrate, 1100);
    EXPECT_EQ(ad->encodedFrameRate, 25);
}

// No state is reported here. The monitor works out that the player is playing from the movement of
// the playhead, and the inferred state must be passed on just like a reported one.
TEST_F(MirrorTest, InferredStatesReachTheAdSession) {
    for (int n = 1; n <= 6; ++n) {
        // The playhead is moved before the clock, by the same 200 in each round, so that the
        // monitor sees it advance at normal speed. Six rounds take it from 200 to 1200.
        proxy.playhead = 200 * n;
        platform.advance(200);
    }
    EXPECT_EQ(stateOf(content), VRL_STATE_PLAYING);
    EXPECT_EQ(stateOf(ad), VRL_STATE_PLAYING);
    // A single event over all six rounds: the state changes once and is not queued again while it
    // stays the same.
    EXPECT_EQ(bodies(ad), std::vector<std::string>{R"({"old":{"ps":100},"new":{"ps":3}})"});
}

// A duration reported by the player belongs to the content. Passing it on would give the ad the
// length of the content, so the ad session keeps 0.
TEST_F(MirrorTest, PlayerDurationIsNotMirrored) {
    notifier()->setDuration(300);
    EXPECT_EQ(bodies(content), std::vector<std::string>{R"({"new":{"cl":300}})"});
    EXPECT_TRUE(take(ad).empty());
    EXPECT_EQ(ad->duration, 0);
}

TEST_F(MirrorTest, AMissingAdSessionIsSkipped) {
    // Closes the ad session while the content session is still linked to it and the ad type is
    // still server-side. From here on the test looks at the content session only.
    ASSERT_EQ(vrl_session_cleanup(adKey), 0);
    // The missing ad session is not an error for the caller: keyed operations still return 0, and
    // both they and the player's report queue their event on the content session.
    EXPECT_EQ(vrl_session_report_seek(content->key, VRL_SEEK_START, 7), 0);
    EXPECT_EQ(vrl_session_add_dropped_frames(content->key, 2), 0);
    notifier()->setPlayerState(VRL_STATE_PLAYING);
    EXPECT_EQ(bodies(content),
              (std::vector<std::string>{R"({"skto":7,"act":"pss"})", R"({"new":{"dfcnt":2}})",
                                        R"({"old":{"ps":100},"new":{"ps":3}})"}));
}

TEST_F(SessionEventsTest, KeyedOperationsRefuseUnknownKeysAndAnUninitialisedClient) {
    // Each entry wraps one operation so that it needs only a key. Sending a custom event is left
    // out of the list because, on an initialised client, it accepts an unknown key.
    const std::vector<std::pair<const char*, std::function<int(uint32_t)>>> operations = {
        {"attach", [](uint32_t k) { return vrl_monitor_attach(k, nullptr); }},
        {"suspend", [](uint32_t k) { return vrl_monitor_suspend(k); }},
        {"resume", [](uint32_t k) { return vrl_monitor_resume(k); }},
        {"set ad type", [](uint32_t k) { return vrl_session_set_ad_type(k, 1); }},
        {"start ad", [](uint32_t k) { return vrl_monitor_start_ad(k); }},
        {"end ad", [](uint32_t k) { return vrl_monitor_end_ad(k); }},
        {"error", [](uint32_t k) { return vrl_session_report_error(k, "e", 1); }},
        {"bitrate", [](uint32_t k) { return vrl_session_set_bitrate(k, 1); }},
        {"average bitrate", [](uint32_t k) { return vrl_session_set_avg_bitrate(k, 1); }},
        {"seek", [](uint32_t k) { return vrl_session_report_seek(k, 0, 1); }},
        {"CDN server IP", [](uint32_t k) { return vrl_session_set_cdn_server_ip(k, "1.2.3.4"); }},
        {"dropped frames", [](uint32_t k) { return vrl_session_add_dropped_frames(k, 1); }},
    };
    for (const auto& op : operations) {
        SCOPED_TRACE(op.first);
        // This loop has to run before init(): it checks the refusal that comes from having no
        // client at all, which init() would replace by that of an unknown key.
        EXPECT_EQ(op.second(3), 1);
    }
    // The getter has no separate failure value. It returns 0 both without a client and for an
    // unknown key.
    EXPECT_EQ(vrl_session_get_ad_type(3), 0);
    // Without a client there is no global session to fall back on, so this call is refused like
    // the others.
    EXPECT_EQ(vrl_session_send_event(3, "x", tagsOf({{"a", "b"}})), 1);

    init();
    for (const auto& op : operations) {
        SCOPED_TRACE(op.first);
        EXPECT_EQ(op.second(999), 1);
    }
    EXPECT_EQ(vrl_session_get_ad_type(999), 0);
}

TEST_F(SessionEventsTest, AdTypeIsStoredPerSession) {
    vrlSession* s = open();
    // A new session starts as client-side, so nothing is mirrored until the application sets the
    // other type.
    EXPECT_EQ(vrl_session_get_ad_type(s->key), VRL_AD_CLIENT_SIDE);
    EXPECT_EQ(vrl_session_set_ad_type(s->key, VRL_AD_SERVER_SIDE), 0);
    EXPECT_EQ(vrl_session_get_ad_type(s->key), VRL_AD_SERVER_SIDE);
}

// ---------------------------------------------------------------------------
// Monitor operations by key
// ---------------------------------------------------------------------------

TEST_F(SessionEventsTest, AttachResumesTheMonitorAndHandsItToTheProxy) {
    vrlSession* s = open();
    EXPECT_EQ(s->monitor->active.load(), 0);
    EXPECT_EQ(vrl_monitor_attach(s->key, &proxy), 0);
    EXPECT_EQ(s->monitor->active.load(), 1);
    // Attaching gives the player its way to report: the notifier it now holds is the session's own
    // monitor.
    EXPECT_EQ(notifier(), s->monitor);
    // Attaching goes through resume, so the log shows that name, and exactly once.
    EXPECT_EQ(logEntries(s), std::vector<std::string>{entry(s, "INFO:", "vrl_monitor_resume")});

    // Another player takes over the notifier of the running monitor.
    ScriptedProxy& other = secondProxy;
    EXPECT_EQ(vrl_monitor_attach(s->key, &other), 0);
    // The first player loses its notifier when the second one gets it. Otherwise two players could
    // report into the same monitor.
    EXPECT_EQ(notifier(), nullptr);
    EXPECT_EQ(other.notifier.load(), s->monitor);
    EXPECT_EQ(s->monitor->proxy, &other);
}

TEST_F(SessionEventsTest, SuspendAndResumeByKey) {
    vrlSession* s = openWithProxy();
    EXPECT_EQ(vrl_monitor_suspend(s->key), 0);
    // Suspending moves the state from 100 to 98, queues that change as an event, and takes the
    // notifier away so that the player can no longer report.
    EXPECT_EQ(stateOf(s), VRL_STATE_NOTMONITORED);
    EXPECT_EQ(notifier(), nullptr);
    EXPECT_EQ(bodies(s), std::vector<std::string>{R"({"old":{"ps":100},"new":{"ps":98}})"});

    // While a server-side ad plays, resume leaves the monitor suspended.
    ASSERT_EQ(vrl_session_set_ad_type(s->key, VRL_AD_SERVER_SIDE), 0);
    // The call returns 0 although the monitor stays suspended. The result says that the key was
    // found, not that monitoring has started again.
    EXPECT_EQ(vrl_monitor_resume(s->key), 0);
    EXPECT_EQ(s->monitor->active.load(), 0);

    ASSERT_EQ(vrl_session_set_ad_type(s->key, VRL_AD_CLIENT_SIDE), 0);
    EXPECT_EQ(vrl_monitor_resume(s->key), 0);
    EXPECT_EQ(s->monitor->active.load(), 1);
    // The queue was last emptied after the suspend, so this one event also proves that the refused
    // resume above queued nothing.
    EXPECT_EQ(bodies(s), std::vector<std::string>{R"({"old":{"ps":98},"new":{"ps":100}})"});

    // Without a proxy there is nothing to resume.
    vrlSession* bare = open();
    // Again 0 for a call that changes nothing: with no player attached the monitor stays inactive.
    EXPECT_EQ(vrl_monitor_resume(bare->key), 0);
    EXPECT_EQ(bare->monitor->active.load(), 0);
}

// ---------------------------------------------------------------------------
// Languages
// ---------------------------------------------------------------------------

TEST_F(SessionEventsTest, CaptionsSwitchSubtitlesOffAndTheReverse) {
    vrlSession* s = openWithProxy();
    // Captions were never set, so there is nothing to switch off and only the subtitle event
    // appears.
    vrl_session_report_language(s, VRL_LANGUAGE_SUBTITLE, "fr");
    EXPECT_EQ(bodies(s), std::vector<std::string>{R"({"new":{"sl":"fr"}})"});

    vrl_session_report_language(s, VRL_LANGUAGE_CAPTION, "en");
    // The order matters: the requested language comes first, then the other kind going to "off".
    // Each event is based on the stored value of its own kind, which is why "fr" is the old
    // subtitle.
    EXPECT_EQ(bodies(s), (std::vector<std::string>{R"({"new":{"cal":"en"}})",
                                                   R"({"old":{"sl":"fr"},"new":{"sl":"off"}})"}));
    EXPECT_EQ(s->captionLanguage, "en");
    EXPECT_EQ(s->subtitleLanguage, "off");

    // The same in the other direction. The old subtitle is now "off", which is stored and reported
    // like any other language.
    vrl_session_report_language(s, VRL_LANGUAGE_SUBTITLE, "de");
    EXPECT_EQ(bodies(s), (std::vector<std::string>{R"({"old":{"sl":"off"},"new":{"sl":"de"}})",
                                                   R"({"old":{"cal":"en"},"new":{"cal":"off"}})"}));

    // Subtitles again while captions are off: only the subtitle language changes.
    vrl_session_report_language(s, VRL_LANGUAGE_SUBTITLE, "it");
    EXPECT_EQ(bodies(s), std::vector<std::string>{R"({"old":{"sl":"de"},"new":{"sl":"it"}})"});
    const std::vector<std::string> logs = logEntries(s);
    // The label "INFO :" has a space before the colon, unlike the "INFO:" of other entries. The
    // comparison is exact, so the two forms cannot be swapped.
    EXPECT_EQ(logs.back(),
              entry(s, "INFO :", "Subtitle language change requested from Application"));
}

TEST_F(SessionEventsTest, TheSameLanguageTwiceQueuesOneEvent) {
    vrlSession* s = openWithProxy();
    vrl_session_report_language(s, VRL_LANGUAGE_AUDIO, "en");
    vrl_session_report_language(s, VRL_LANGUAGE_AUDIO, "en");
    vrl_session_report_language(s, VRL_LANGUAGE_CAPTION, "de");
    vrl_session_report_language(s, VRL_LANGUAGE_CAPTION, "de");
    // Four calls give two events and, below, two log entries: a repeat is dropped before it is
    // logged. The caption does not switch subtitles off here, because none were ever set.
    EXPECT_EQ(bodies(s),
              (std::vector<std::string>{R"({"new":{"al":"en"}})", R"({"new":{"cal":"de"}})"}));
    EXPECT_EQ(logEntries(s),
              (std::vector<std::string>{
                  entry(s, "INFO :", "Audio language change requested from Application"),
                  entry(s, "INFO :", "Caption language change requested from Application")}));
}

// ---------------------------------------------------------------------------
// The queue and its trace
// ---------------------------------------------------------------------------

TEST_F(SessionEventsTest, AFullQueueKeepsTheNewest512AndTracesOneDelete) {
    vrlSession* s = open();
    vrl_session_trace_clear(s);
    // The loop runs 513 times, from n000 to n512, one more than the queue holds. Exactly one event
    // has to go.
    for (int i = 0; i <= 512; ++i) {
        // "n%03d" gives four characters for every number up to 512, so with the terminator the
        // name fits into the eight bytes.
        char name[8];
        std::snprintf(name, sizeof name, "n%03d", i);
        vrl_session_queue_custom_event(s, name, nullptr);
    }
    const std::string trace = vrl_session_trace(s);
    size_t deletes = 0;
    // Each search starts one past the last match, so the loop counts every deletion in the trace
    // and ends when none is left.
    for (size_t at = trace.find(" Delete "); at != std::string::npos;
         at = trace.find(" Delete ", at + 1)) {
        ++deletes;
    }
    EXPECT_EQ(deletes, 1u);

    const size_t before = platform.requestCount();
    // The interval is in seconds and the test clock moves in milliseconds. One full interval makes
    // the heartbeat that carries the queue.
    platform.advance(settings.hbInterval * 1000);
    ASSERT_GT(platform.requestCount(), before);
    std::string body;
    for (const auto& r : platform.requests()) {
        // The newest event marks the right request, as other requests may have been recorded too.
        // The quotes make the whole name match, not a part of a longer text.
        if (r.body.find("\"n512\"") != std::string::npos) {
            body = r.body;
        }
    }
    ASSERT_FALSE(body.empty());
    size_t events = 0;
    for (size_t at = body.find("TlmCustomEvent"); at != std::string::npos;
         at = body.find("TlmCustomEvent", at + 1)) {
        ++events;
    }
    // Together these checks fix which event was dropped: 512 remain, n000 is gone and n001 is
    // still there, so the oldest one made room.
    EXPECT_EQ(events, 512u);
    EXPECT_EQ(body.find("\"n000\""), std::string::npos);
    EXPECT_NE(body.find("\"n001\""), std::string::npos);
    // A heartbeat built and written empties the trace.
    EXPECT_EQ(vrl_session_trace(s), "");
}

// A heartbeat that drains the full queue between the push that found it full and
// the pop that would make room leaves nothing to drop: the new event is queued.
TEST_F(SessionEventsTest, AnEventQueuedWhileTheFullQueueIsDrainedIsKept) {
    vrlSession* s = open();
    // Fills the queue to exactly its limit without overflowing it. The next event is then the
    // first that finds no room.
    for (int i = 0; i < 512; ++i) {
        vrl_session_queue_custom_event(s, "old", nullptr);
    }
    ASSERT_EQ(vrl_queue_count(s->eventQueue), 512);

    HookedPlatform hooked(platform);
    std::vector<void*> drained;
    // Runs in the gap after the push has let go of the queue lock and before the pop takes it,
    // which a second thread could hit only by chance. It empties the queue just as a heartbeat
    // would.
    hooked.afterRelease = [&] {
        int count = 0;
        // Draining hands over both the array and the events in it. The array is freed at once with
        // vrl_free; the events are kept in the vector and destroyed further down.
        void** items = vrl_queue_drain(s->eventQueue, &count);
        drained.assign(items, items + count);
        vrl_free(static_cast<void*>(items));
    };
    vrl_queue_set_platform(&hooked);
    hooked.releaseArmed = true;  // the next queue lock released ends the push
    vrl_session_queue_custom_event(s, "new", nullptr);
    // The hooked platform is a local of this test, so the queue must be given the normal one back
    // before it goes out of scope.
    vrl_queue_set_platform(&platform);

    // All 512 old events and not the new one: the push had found the queue full and had not yet
    // added its event when the drain ran.
    EXPECT_EQ(drained.size(), 512u);
    for (void* e : drained) {
        vrl_dict_destroy(static_cast<vrlDictionary*>(e));
    }
    EXPECT_EQ(bodies(s), std::vector<std::string>{R"({"name":"new"})"});
    // Nothing was dropped, so no deletion may be traced. Popping without looking again at the
    // count would have removed the event that was just queued.
    EXPECT_EQ(vrl_session_trace(s).find(" Delete "), std::string::npos);
}

// ---------------------------------------------------------------------------
// Custom events and the global session
// ---------------------------------------------------------------------------

TEST_F(SessionEventsTest, EventsToUnknownKeysGoToOneGlobalSession) {
    init();
    // -1 means that there is no global session yet. It is built by the first event that needs it,
    // not by init().
    EXPECT_EQ(vrl_client_global_key(), -1);
    EXPECT_EQ(vrl_session_send_event(999, "first", nullptr), 0);
    const int32_t globalKey = vrl_client_global_key();
    ASSERT_NE(globalKey, -1);
    vrlSession* global = vrl_session_find(static_cast<uint32_t>(globalKey));
    ASSERT_NE(global, nullptr);
    EXPECT_EQ(global->kind, VRL_SESSION_GLOBAL);

    // Another unknown key reaches the same global session. The key stays the same and the line
    // about its start is written only once.
    EXPECT_EQ(vrl_session_send_event(998, "second", tagsOf({{"adType", "Client Side"}})), 0);
    EXPECT_EQ(vrl_client_global_key(), globalKey);
    EXPECT_EQ(linesWithText(sidText(global) + " global session started"), 1u);
    EXPECT_EQ(bodies(global),
              (std::vector<std::string>{R"({"name":"first"})",
                                        R"({"attr":{"adType":"Client Side"},"name":"second"})"}));

    // An event to the global session's own key lands there too.
    EXPECT_EQ(vrl_session_send_event(static_cast<uint32_t>(globalKey), "third", nullptr), 0);
    EXPECT_EQ(bodies(global), std::vector<std::string>{R"({"name":"third"})"});
}

TEST_F(SessionEventsTest, AClosedGlobalSessionIsBuiltAgain) {
    init();
    ASSERT_EQ(vrl_session_send_event(999, "first", nullptr), 0);
    const int32_t firstKey = vrl_client_global_key();
    // Closing the global session by its key must also make the client forget it, or the next event
    // would be sent to a session that is gone.
    ASSERT_EQ(vrl_session_cleanup(static_cast<uint32_t>(firstKey)), 0);

    EXPECT_EQ(vrl_session_send_event(999, "again", nullptr), 0);
    const int32_t secondKey = vrl_client_global_key();
    EXPECT_NE(secondKey, firstKey);
    vrlSession* global = vrl_session_find(static_cast<uint32_t>(secondKey));
    ASSERT_NE(global, nullptr);
    // Only the new event is here: "first" was queued on the closed session and is not carried
    // over.
    EXPECT_EQ(bodies(global), std::vector<std::string>{R"({"name":"again"})"});
}

TEST_F(SessionEventsTest, EventsToAKnownKeyStayThere) {
    vrlSession* s = open();
    EXPECT_EQ(
        vrl_session_send_event(s->key, "Velmora.PodStart", tagsOf({{"adType", "Server Side"}})), 0);
    EXPECT_EQ(bodies(s), std::vector<std::string>{
                             R"({"attr":{"adType":"Server Side"},"name":"Velmora.PodStart"})"});
    // The key was known, so no global session was built on the side.
    EXPECT_EQ(vrl_client_global_key(), -1);
}

// ---------------------------------------------------------------------------
// Ad breaks
// ---------------------------------------------------------------------------

TEST_F(SessionEventsTest, StartingAnAdTwiceQueuesOnePauseJoin) {
    vrlSession* s = openWithProxy();
    EXPECT_EQ(vrl_monitor_start_ad(s->key), 0);
    const uint64_t firstStart = s->monitor->adStartTime;
    platform.advance(50);
    EXPECT_EQ(vrl_monitor_start_ad(s->key), 0);
    // The second start moves the start time forward by the 50 that passed, but queues no event,
    // because pause-join was already on.
    EXPECT_EQ(s->monitor->adStartTime, firstStart + 50);
    EXPECT_EQ(bodies(s), std::vector<std::string>{R"({"old":{"pj":false},"new":{"pj":true}})"});

    EXPECT_EQ(vrl_monitor_end_ad(s->key), 0);
    // A start time of 0 means that no ad break is running, which is how a second end finds nothing
    // to do.
    EXPECT_EQ(s->monitor->adStartTime, 0u);
    EXPECT_EQ(bodies(s), std::vector<std::string>{R"({"old":{"pj":true},"new":{"pj":false}})"});
    // Ending again changes nothing.
    EXPECT_EQ(vrl_monitor_end_ad(s->key), 0);
    EXPECT_TRUE(take(s).empty());
    // The log records every call, even one without effect, so four calls leave four entries while
    // only two events were queued.
    EXPECT_EQ(logEntries(s), (std::vector<std::string>{entry(s, "INFO:", "vrl_monitor_start_ad"),
                                                       entry(s, "INFO:", "vrl_monitor_start_ad"),
                                                       entry(s, "INFO:", "vrl_monitor_end_ad"),
                                                       entry(s, "INFO:", "vrl_monitor_end_ad")}));
}

TEST_F(SessionEventsTest, AdBreaksLeaveTheGlobalSessionAlone) {
    init();
    ASSERT_EQ(vrl_session_send_event(999, "x", nullptr), 0);
    vrlSession* global = vrl_session_find(static_cast<uint32_t>(vrl_client_global_key()));
    // Removes the event that created the global session, so that the last check sees only what the
    // ad calls might add.
    take(global);
    // The calls are accepted with 0, but the global session has no playback to pause, so no
    // pause-join event is queued.
    EXPECT_EQ(vrl_monitor_start_ad(global->key), 0);
    EXPECT_EQ(vrl_monitor_end_ad(global->key), 0);
    EXPECT_TRUE(take(global).empty());
}

TEST_F(SessionEventsTest, TheFirstPlayingEndsARunningAdBreak) {
    vrlSession* s = openWithProxy();
    ASSERT_EQ(vrl_monitor_start_ad(s->key), 0);
    take(s);
    // No end of the ad is reported here. The change to playing ends the break by itself, and the
    // pause-join event comes before the state event in the queue.
    notifier()->setPlayerState(VRL_STATE_PLAYING);
    EXPECT_EQ(s->monitor->adStartTime, 0u);
    EXPECT_EQ(bodies(s), (std::vector<std::string>{R"({"old":{"pj":true},"new":{"pj":false}})",
                                                   R"({"old":{"ps":100},"new":{"ps":3}})"}));
}

// Two threads can build events for one session and queue them in the other order
// than the header numbered them; the queue's order is what the gateway sees, so
// "seq" must rise in it, also across heartbeats.
TEST_F(SessionEventsTest, QueuedEventsAreNumberedInQueueOrder) {
    vrlSession* s = open();
    ASSERT_NE(s, nullptr);
    // Building an event already gives it a number, without queueing it. Two events built one after
    // the other stand for two threads that each hold one ready.
    vrlDictionary* first = s->protocol->makeErrorEvent(s, "built first", 0);
    vrlDictionary* second = s->protocol->makeErrorEvent(s, "built second", 0);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    int32_t builtFirst = -1;
    int32_t builtSecond = -1;
    ASSERT_TRUE(vrl_dict_get_int(first, "seq", &builtFirst));
    ASSERT_TRUE(vrl_dict_get_int(second, "seq", &builtSecond));
    // A precondition of the test: the numbers must differ in build order, or queueing them in
    // reverse would prove nothing.
    ASSERT_LT(builtFirst, builtSecond);

    // Queued in reverse. With the numbers from building, the queue would read high and then low,
    // so the number has to be set again when the event enters the queue.
    vrl_session_enqueue(s, "err", second);
    vrl_session_enqueue(s, "err", first);
    vrlDictionary** events = vrl_session_take_events(s);
    ASSERT_NE(events, nullptr);
    std::vector<std::pair<std::string, int32_t>> seen;
    // The array ends with a null pointer and belongs to the caller, together with its events. The
    // text is copied into the vector before the event that holds it is destroyed.
    for (vrlDictionary** e = events; *e != nullptr; ++e) {
        int32_t seq = -1;
        vrl_dict_get_int(*e, "seq", &seq);
        seen.emplace_back(vrl_dict_get_string(*e, "err"), seq);
        vrl_dict_destroy(*e);
    }
    vrl_free(static_cast<void*>(events));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, "built second");
    EXPECT_EQ(seen[1].first, "built first");
    // The numbers follow each other without a gap, in queue order, whatever they were when the
    // events were built.
    EXPECT_EQ(seen[1].second, seen[0].second + 1);

    vrl_session_queue_error(s, "after the heartbeat", 0);
    vrlDictionary** later = vrl_session_take_events(s);
    ASSERT_NE(later, nullptr);
    int32_t laterSeq = -1;
    vrl_dict_get_int(later[0], "seq", &laterSeq);
    // Taking the events empties the queue but does not restart the count: the next event continues
    // from the last number taken.
    EXPECT_EQ(laterSeq, seen[1].second + 1);
    vrl_dict_destroy(later[0]);
    vrl_free(static_cast<void*>(later));
}
