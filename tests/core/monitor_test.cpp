// SPDX-License-Identifier: Apache-2.0
// The player monitor: player reports, resume and suspend, the first-PLAYING
// warnings and the state inference, driven by the fake clock and a scripted
// player; and one test with player reports, the poll and heartbeats on several
// threads at once.
#include "core/monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/metadata.h"
#include "core/protocol.h"
#include "core/session.h"
#include "core/session_events.h"
#include "session_fixture.h"

namespace {

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

using MonitorTest = PlayerSessionTest;

TEST(MonitorStates, TextsOfTheSixStates) {
    EXPECT_STREQ(vrl_player_state_text(VRL_STATE_STOPPED), "STOPPED");
    EXPECT_STREQ(vrl_player_state_text(VRL_STATE_PLAYING), "PLAYING");
    EXPECT_STREQ(vrl_player_state_text(VRL_STATE_BUFFERING), "BUFFERING");
    EXPECT_STREQ(vrl_player_state_text(VRL_STATE_PAUSED), "PAUSED");
    EXPECT_STREQ(vrl_player_state_text(VRL_STATE_NOTMONITORED), "NOTMONITORED");
    EXPECT_STREQ(vrl_player_state_text(VRL_STATE_UNKNOWN), "UNKNOWN");
    EXPECT_EQ(vrl_player_state_text(5), nullptr);
}

TEST_F(MonitorTest, UnknownCodesAndTheCurrentStateAreIgnored) {
    vrlSession* s = openWithProxy();
    notifier()->setPlayerState(5);
    // A freshly opened session is already in UNKNOWN, so this valid code is ignored as no change,
    // whereas 5 is ignored as no state. Neither leaves an event, a log entry or a console line.
    notifier()->setPlayerState(VRL_STATE_UNKNOWN);
    EXPECT_TRUE(take(s).empty());
    EXPECT_TRUE(logEntries(s).empty());
    EXPECT_TRUE(platform.consoleLines().empty());
    EXPECT_EQ(stateOf(s), VRL_STATE_UNKNOWN);
}

TEST_F(MonitorTest, AStateChangeIsLoggedAndQueued) {
    vrlSession* s = openWithProxy();
    notifier()->setPlayerState(VRL_STATE_PAUSED);
    // Events carry the numeric codes: 100 is UNKNOWN and 12 is PAUSED. The session log uses the
    // state's text, the console line the number again.
    EXPECT_EQ(bodies(s), std::vector<std::string>{R"({"old":{"ps":100},"new":{"ps":12}})"});
    EXPECT_EQ(logEntries(s), std::vector<std::string>{entry(s, "INFO:", "change state to PAUSED")});
    EXPECT_EQ(linesWithText(sidText(s) + " playstate_change_event:new_state=12"), 1u);
}

TEST_F(MonitorTest, ResumeAfterSuspendSetsUnknownAndResumeWhileActiveDoesNothing) {
    vrlSession* s = openWithProxy();
    // Resuming an active monitor has no effect: the single notifier call counted below is the one
    // from attaching.
    vrl_monitor_do_resume(s->monitor);
    EXPECT_TRUE(take(s).empty());
    EXPECT_TRUE(logEntries(s).empty());
    EXPECT_EQ(proxy.notifierCalls.load(), 1);

    vrl_monitor_do_suspend(s->monitor);
    EXPECT_EQ(platform.liveTimerCount(), 3u);  // heartbeats of this and the two probes
    vrl_monitor_do_resume(s->monitor);
    // Suspend and resume each queue a state event of their own, 100 to 98 and then 98 to 100. In
    // the log each state change comes before the entry of the call that caused it.
    EXPECT_EQ(bodies(s), (std::vector<std::string>{R"({"old":{"ps":100},"new":{"ps":98}})",
                                                   R"({"old":{"ps":98},"new":{"ps":100}})"}));
    EXPECT_EQ(logEntries(s),
              (std::vector<std::string>{entry(s, "INFO:", "change state to NOTMONITORED"),
                                        entry(s, "INFO:", "vrl_monitor_suspend"),
                                        entry(s, "INFO:", "change state to UNKNOWN"),
                                        entry(s, "INFO:", "vrl_monitor_resume")}));
    // One call for attaching, one for suspending and one for resuming; after the last, the player
    // holds this monitor again.
    EXPECT_EQ(proxy.notifierCalls.load(), 3);
    EXPECT_EQ(notifier(), s->monitor);
}

TEST_F(MonitorTest, ASuspendedMonitorTakesOnlyLogMessagesAndSeeks) {
    vrlSession* s = openWithProxy();
    vrlMonitor* m = s->monitor;
    vrl_monitor_do_suspend(m);
    take(s);
    logEntries(s);

    // While suspended, these five reports are dropped silently, without even a log entry. They go
    // through m directly, as from a player that still holds the notifier.
    m->setPlayerState(VRL_STATE_PLAYING);
    m->setStreamInfo(800, "cdn", "res");
    m->reportPlayerError("e", 1);
    m->setDuration(100);
    m->setEncodedFrameRate(30);
    EXPECT_TRUE(take(s).empty());
    EXPECT_TRUE(logEntries(s).empty());

    m->logMessage("DEBUG:", "from the player");
    // A message without a level text is dropped, so only the one above reaches the session log.
    m->logMessage(nullptr, "dropped");
    m->reportSeek(VRL_SEEK_START, 10);
    EXPECT_EQ(bodies(s), std::vector<std::string>{R"({"skto":10,"act":"pss"})"});
    EXPECT_EQ(logEntries(s), std::vector<std::string>{entry(s, "DEBUG:", "from the player")});
}

TEST_F(MonitorTest, StreamInfoChangesEachPartOnItsOwn) {
    vrlSession* s = openWithProxy();
    notifier()->setStreamInfo(800, "cdnA", nullptr);
    // Bitrate 0, a null text and an empty text leave the stored value alone, as does an equal
    // value. The first call thus changes bitrate and CDN, the second only the resource, the third
    // bitrate and resource, which makes the five events below.
    notifier()->setStreamInfo(0, "cdnA", "resA");
    notifier()->setStreamInfo(1000, "", "resB");
    EXPECT_EQ(bodies(s), (std::vector<std::string>{
                             R"({"new":{"br":800}})", R"({"new":{"cdn":"cdnA"}})",
                             R"({"new":{"rs":"resA"}})", R"({"old":{"br":800},"new":{"br":1000}})",
                             R"({"old":{"rs":"resA"},"new":{"rs":"resB"}})"}));
    EXPECT_EQ(*s->monitor->cdnName, "cdnA");
    EXPECT_EQ(*s->monitor->resource, "resB");
    EXPECT_EQ(s->monitor->bitrate, 1000);
}

TEST_F(MonitorTest, SuppressedPlayerErrorsAreDropped) {
    init();
    // The last argument, 1, switches off errors reported by the player for this session; its
    // notifier is still connected.
    const uint32_t key = vrl_session_create(&metadata, &proxy, 1);
    vrlSession* s = vrl_session_find(key);
    take(s);
    notifier()->reportPlayerError("hidden", 1);
    EXPECT_TRUE(take(s).empty());
    // The application's own errors still go out.
    EXPECT_EQ(vrl_session_report_error(key, "shown", 1), 0);
    EXPECT_EQ(bodies(s), std::vector<std::string>{R"({"err":"shown","ft":true})"});
}

TEST_F(MonitorTest, EncodedFrameRateIsKeptWithoutAnEvent) {
    vrlSession* s = openWithProxy();
    notifier()->setEncodedFrameRate(24);
    EXPECT_TRUE(take(s).empty());
    EXPECT_EQ(s->encodedFrameRate, 24);
    EXPECT_EQ(logEntries(s), std::vector<std::string>{
                                 entry(s, "INFO:", "set vrl_metadata_framerate: framerate=24")});
}

TEST_F(MonitorTest, TheFirstPlayingWarnsOnceAboutMissingMetadata) {
    metadata.viewerId = "viewer";
    metadata.playerName = "player";
    metadata.defaultResource = "res";
    // The record has a viewer, a player name and a resource, so just the asset name and the stream
    // type are left to warn about.
    vrlSession* s = openWithProxy();
    notifier()->setPlayerState(VRL_STATE_PLAYING);
    const std::vector<std::string> first = logEntries(s);
    EXPECT_EQ(first,
              (std::vector<std::string>{
                  entry(s, "INFO:", "change state to PLAYING"),
                  entry(s, "WARNING:",
                        "Missing asset name. Asset name should be updated before first frame is "
                        "rendered"),
                  entry(s, "WARNING:",
                        "Missing stream type. Stream stype should be updated before first frame "
                        "is rendered")}));

    // Leaving PLAYING and coming back must not warn again, although the two values are still
    // missing.
    notifier()->setPlayerState(VRL_STATE_PAUSED);
    notifier()->setPlayerState(VRL_STATE_PLAYING);
    const std::vector<std::string> later = logEntries(s);
    EXPECT_EQ(later, (std::vector<std::string>{entry(s, "INFO:", "change state to PAUSED"),
                                               entry(s, "INFO:", "change state to PLAYING")}));
}

TEST_F(MonitorTest, TheFirstPlayingWithEverythingMissing) {
    vrlSession* s = openWithProxy();
    notifier()->setPlayerState(VRL_STATE_PLAYING);
    const std::vector<std::string> logs = logEntries(s);
    for (const char* warning :
         {"Missing asset name. Asset name should be updated before first frame is rendered",
          "Missing viewerId. ViewerId should be updated before first frame is rendered",
          "Missing player name. Player name should be updated before first frame is rendered",
          "Missing resource. Resource should be updated before first frame is rendered",
          "Missing stream type. Stream stype should be updated before first frame is rendered"}) {
        EXPECT_TRUE(contains(logs, entry(s, "WARNING:", warning))) << warning;
    }
}

// ---------------------------------------------------------------------------
// Inference
// ---------------------------------------------------------------------------

// One scripted playback: the state the player reported last (0 = none), how the
// playhead moves from poll to poll, and what the poll must conclude.
struct InferenceCase {
    const char* name;
    // Decides how many samples make up a second: 200 ms gives 5, 1000 ms gives 1. Above 1000 ms no
    // full sample fits, so the speed is never judged, though the rendered frame check still runs.
    int32_t pollInterval;                    // ms
    int32_t reported;                        // state set through the notifier first; 0 = none
    // The speed is playhead progress against elapsed time: 200 ms per 200 ms poll is 1.0 and 280
    // is 1.4, both taken as playing. 400 (2.0) and 100 (0.5) count neither as playing nor as
    // standing still, so the state is left alone.
    std::function<int32_t(int)> playheadAt;  // poll number (1, 2, ...) -> playhead ms
    // -1 gives PAUSED although it is below the minimum: it is no length to compare, so the
    // buffering rule does not apply.
    int32_t buffer;                          // getBufferLengthMs
    // A stalled player with less than this is taken to be buffering, with more to be paused. Close
    // to the end the remaining content counts instead when it is smaller: at 58500 of 60000 ms
    // that is 1500, so a buffer of 1800 pauses and 1400 buffers.
    int32_t minBuffer;                       // getMinBufferLengthMs
    // Rendered frames are enough to conclude playback before the first PLAYING, so a positive rate
    // decides on the first poll, without waiting for samples.
    double frameRate;                        // getRenderedFrameRate
    // In seconds, while the playhead is in milliseconds, so the end check has to convert: 60
    // becomes 60000. A stall at 59000, one second before, or at 60800, just after, counts as the
    // end and stops playback.
    int32_t durationSeconds;                 // the metadata's duration; -1 = none
    // At 200 ms, six polls are the fewest that can lead to a speed verdict; five give none. Speed
    // cases that expect no change run 12, so a late wrong verdict would show as well.
    int polls;                               // polls run
    int32_t expectedState;
    const char* expectedLine;  // session log text ("INFO:"); null = no inference
};

const std::vector<InferenceCase>& inferenceCases() {
    // The outcome also depends on the state before. At playhead 0 a stall turns PLAYING into
    // STOPPED but leaves UNKNOWN alone, and a stall in mid-content leaves PAUSED and STOPPED as
    // they are, yet at the end of content a paused player still becomes STOPPED.
    static const std::vector<InferenceCase> cases = {
        {"moving at normal speed plays", 200, 0, [](int n) { return 200 * n; }, 5000, 2000, 0.0, -1,
         6, VRL_STATE_PLAYING, "infer: set to playing: pht is moving"},
        {"five samples are needed", 200, 0, [](int n) { return 200 * n; }, 5000, 2000, 0.0, -1, 5,
         VRL_STATE_UNKNOWN, nullptr},
        {"moving at 1.4 times normal speed plays", 200, VRL_STATE_PAUSED,
         [](int n) { return 280 * n; }, 5000, 2000, 0.0, -1, 6, VRL_STATE_PLAYING,
         "infer: set to playing: pht is moving"},
        {"moving at twice normal speed changes nothing", 200, 0, [](int n) { return 400 * n; },
         5000, 2000, 0.0, -1, 12, VRL_STATE_UNKNOWN, nullptr},
        {"moving slowly changes nothing", 200, VRL_STATE_PAUSED, [](int n) { return 100 * n; },
         5000, 2000, 0.0, -1, 12, VRL_STATE_PAUSED, nullptr},
        {"stuck at 0 while playing stops", 200, VRL_STATE_PLAYING, [](int) { return 0; }, 5000,
         2000, 0.0, -1, 6, VRL_STATE_STOPPED, "infer: set to stopped: pht is not moving at 0"},
        {"stuck at 0 while unknown stays unknown", 200, 0, [](int) { return 0; }, 5000, 2000, 0.0,
         -1, 12, VRL_STATE_UNKNOWN, nullptr},
        {"stalled with buffer -1 pauses", 200, VRL_STATE_PLAYING, [](int) { return 5000; }, -1,
         2000, 0.0, -1, 6, VRL_STATE_PAUSED,
         "infer: set to paused: pht is not moving and buffer events are available"},
        {"stalled below the minimum buffer buffers", 200, VRL_STATE_PLAYING,
         [](int) { return 5000; }, 100, 2000, 0.0, 600, 6, VRL_STATE_BUFFERING,
         "infer: set to buffering: pht is not moving and buffer length is less than "
         "minBufferlen"},
        {"stalled without a known duration still buffers", 200, VRL_STATE_PLAYING,
         [](int) { return 5000; }, 100, 2000, 0.0, -1, 6, VRL_STATE_BUFFERING,
         "infer: set to buffering: pht is not moving and buffer length is less than "
         "minBufferlen"},
        {"stalled with enough buffer pauses", 200, VRL_STATE_PLAYING, [](int) { return 5000; },
         3000, 2000, 0.0, 600, 6, VRL_STATE_PAUSED,
         "infer: set to paused: pht is not moving and buffer length is not available"},
        {"stalled while paused changes nothing", 200, VRL_STATE_PAUSED, [](int) { return 5000; },
         100, 2000, 0.0, 600, 12, VRL_STATE_PAUSED, nullptr},
        {"stalled while stopped changes nothing", 200, VRL_STATE_STOPPED, [](int) { return 5000; },
         -1, 2000, 0.0, 600, 12, VRL_STATE_STOPPED, nullptr},
        // The end of content: the playhead in ms against the duration in seconds.
        {"stalled within a second of the end stops", 200, VRL_STATE_PLAYING,
         [](int) { return 59000; }, 5000, 2000, 0.0, 60, 6, VRL_STATE_STOPPED,
         "infer: set to stopped: pht is not moving at eos"},
        {"stalled just past the end stops", 200, VRL_STATE_PAUSED, [](int) { return 60800; }, 5000,
         2000, 0.0, 60, 6, VRL_STATE_STOPPED, "infer: set to stopped: pht is not moving at eos"},
        {"near the end the remaining content lowers the threshold", 200, VRL_STATE_PLAYING,
         [](int) { return 58500; }, 1800, 2000, 0.0, 60, 6, VRL_STATE_PAUSED,
         "infer: set to paused: pht is not moving and buffer length is not available"},
        {"near the end below the remaining content buffers", 200, VRL_STATE_PLAYING,
         [](int) { return 58500; }, 1400, 2000, 0.0, 60, 6, VRL_STATE_BUFFERING,
         "infer: set to buffering: pht is not moving and buffer length is less than "
         "minBufferlen"},
        {"rendered frames before the first PLAYING play", 200, 0, [](int) { return 0; }, 5000, 2000,
         30.0, -1, 1, VRL_STATE_PLAYING, "started but somehow the playing state is not set"},
        {"a poll interval above a second never evaluates the speed", 1500, 0,
         [](int n) { return 1500 * n; }, 5000, 2000, 0.0, -1, 12, VRL_STATE_UNKNOWN, nullptr},
        {"a poll interval above a second still sees rendered frames", 1500, 0,
         [](int n) { return 1500 * n; }, 5000, 2000, 25.0, -1, 1, VRL_STATE_PLAYING,
         "started but somehow the playing state is not set"},
        {"a poll interval of a second evaluates single samples", 1000, 0,
         [](int n) { return 1000 * n; }, 5000, 2000, 0.0, -1, 2, VRL_STATE_PLAYING,
         "infer: set to playing: pht is moving"},
    };
    return cases;
}

class InferenceTest : public PlayerSessionTest,
                      public ::testing::WithParamInterface<InferenceCase> {};

TEST_P(InferenceTest, ThePollInfersTheState) {
    const InferenceCase& c = GetParam();
    // Settings and record have to be complete before openWithProxy, since the session and its poll
    // timer are set up from them.
    settings.pollInterval = c.pollInterval;
    metadata.duration = c.durationSeconds;
    proxy.buffer = c.buffer;
    proxy.minBuffer = c.minBuffer;
    proxy.frameRate = c.frameRate;
    proxy.playhead = c.playheadAt(0);
    vrlSession* s = openWithProxy();
    ASSERT_NE(s, nullptr);
    if (c.reported != 0) {
        notifier()->setPlayerState(c.reported);
    }
    // Entries from opening and from the reported state are thrown away, so a change reported here
    // cannot pass for an inferred one.
    logEntries(s);
    for (int n = 1; n <= c.polls; ++n) {
        // The playhead moves first and the clock second: the poll fires inside advance and has to
        // see the position that belongs to this interval. One interval per round means one poll
        // per round.
        proxy.playhead = c.playheadAt(n);
        platform.advance(c.pollInterval);
    }
    EXPECT_EQ(stateOf(s), c.expectedState);
    const std::vector<std::string> logs = logEntries(s);
    bool inferred = false;
    for (const std::string& e : logs) {
        // The rendered frame text lacks the "infer: " prefix, so it is looked for separately.
        // Cases without an expected line fail on either text.
        inferred = inferred || e.find("infer: ") != std::string::npos ||
                   e.find("started but somehow") != std::string::npos;
    }
    if (c.expectedLine != nullptr) {
        // An inferred state takes the same path as a reported one, so besides the reason there
        // must be the ordinary change entry.
        EXPECT_TRUE(contains(logs, entry(s, "INFO:", c.expectedLine)));
        EXPECT_TRUE(contains(
            logs, entry(s, "INFO:",
                        std::string("change state to ") + vrl_player_state_text(c.expectedState))));
    } else {
        EXPECT_FALSE(inferred);
    }
}

INSTANTIATE_TEST_SUITE_P(Scripts, InferenceTest, ::testing::ValuesIn(inferenceCases()),
                         [](const ::testing::TestParamInfo<InferenceCase>& param) {
                             return testCaseName(param.param.name);
                         });

TEST_F(MonitorTest, InferredStatesAreQueuedLikeReportedOnes) {
    proxy.buffer = 5000;
    vrlSession* s = openWithProxy();
    for (int n = 1; n <= 6; ++n) {
        proxy.playhead = 200 * n;
        platform.advance(200);
    }
    EXPECT_EQ(bodies(s), std::vector<std::string>{R"({"old":{"ps":100},"new":{"ps":3}})"});
    // Once playing, the stalled playhead is evaluated a second later.
    for (int n = 1; n <= 5; ++n) {
        // The playhead stays at 1200 here. Five polls of 200 ms make up a full second without
        // movement, and with 5000 ms in the buffer the stall reads as a pause, not as buffering.
        platform.advance(200);
    }
    EXPECT_EQ(stateOf(s), VRL_STATE_PAUSED);
}

TEST_F(MonitorTest, WithoutInferenceThePollOnlyReadsThePlayhead) {
    settings.enablePlayerStateInference = 0;
    // With inference on, rendered frames would set PLAYING on the first poll, and the playhead
    // moves at normal speed too, so staying UNKNOWN shows that both checks are off.
    proxy.frameRate = 30.0;
    vrlSession* s = openWithProxy();
    // The sample queue does not exist when inference is off, so code that uses it must allow for
    // null.
    EXPECT_EQ(s->monitor->speedQueue, nullptr);
    for (int n = 1; n <= 12; ++n) {
        proxy.playhead = 200 * n;
        platform.advance(200);
    }
    EXPECT_EQ(stateOf(s), VRL_STATE_UNKNOWN);
    EXPECT_TRUE(take(s).empty());
}

TEST_F(MonitorTest, SuspendStopsThePoll) {
    vrlSession* s = openWithProxy();
    // Kept in a local because suspend sets the monitor's field to 0, and the old id is needed to
    // show that the timer is gone.
    const uint64_t pollTimer = s->monitor->pollTimerId;
    Velmora::FakeTimerInfo info;
    ASSERT_TRUE(platform.findTimer(static_cast<uint32_t>(pollTimer), &info));
    EXPECT_EQ(info.periodMs, 200u);
    EXPECT_EQ(info.hint, 10);
    // The timer carries the monitor's address, so it must not outlive the monitor.
    EXPECT_EQ(info.userData, s->monitor);

    vrl_monitor_do_suspend(s->monitor);
    EXPECT_FALSE(platform.findTimer(static_cast<uint32_t>(pollTimer)));
    EXPECT_EQ(s->monitor->pollTimerId, 0u);
}

TEST_F(MonitorTest, ANonPositivePollIntervalPollsAtTheDefaultRate) {
    // 0 is replaced by the default of 200 ms, and the samples per second follow from that value:
    // 1000 / 200 = 5.
    settings.pollInterval = 0;
    vrlSession* s = openWithProxy();
    Velmora::FakeTimerInfo info;
    ASSERT_TRUE(platform.findTimer(static_cast<uint32_t>(s->monitor->pollTimerId), &info));
    EXPECT_EQ(info.periodMs, 200u);
    EXPECT_EQ(s->monitor->samplesPerSecond, 5);
}

// A player that fails while it is polled.
class FailingProxy final : public Velmora::IVelmoraStreamerProxy {
  public:
    void setMonitoringNotifier(Velmora::IMonitorNotifier*) override {}
    int32_t getPlayheadTimeMs() override { throw std::runtime_error("player gone"); }
    int32_t getBufferLengthMs() override { return -1; }
    double getRenderedFrameRate() override { return 0.0; }
    int32_t getMinBufferLengthMs() override { return 0; }
    const char* getFrameworkName() override { return nullptr; }
    const char* getFrameworkVersion() override { return nullptr; }
};

TEST_F(MonitorTest, AnExceptionInThePollStaysInThePoll) {
    vrlSession* s = open();
    FailingProxy failing;
    ASSERT_EQ(vrl_monitor_attach(s->key, &failing), 0);
    logEntries(s);
    // One interval, one poll, one throw. The exception is caught before it reaches the timer code
    // and ends as a single log entry with its text.
    platform.advance(200);
    EXPECT_EQ(logEntries(s), std::vector<std::string>{
                                 entry(s, "INFO:", "Exception while monitorPoll :player gone")});
    // The failing player lives on this stack frame. The session is cleaned up here, before that
    // object is destroyed, so that no later poll can call it.
    ASSERT_EQ(vrl_session_cleanup(s->key), 0);
}

// ---------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------

// Player reports on one thread, the poll and the heartbeat timer on another,
// heartbeats built on a third and the application's calls on this one: every
// shared value goes through the session state lock, so the sanitizers find
// nothing and every text the heartbeat copies is whole.
TEST_F(MonitorTest, ReportsPollAndHeartbeatsOnSeveralThreads) {
    proxy.buffer = 3000;
    proxy.minBuffer = 2000;
    metadata.duration = 600;
    vrlSession* s = openWithProxy();
    ASSERT_NE(s, nullptr);
    const uint32_t key = s->key;
    std::atomic<bool> stop{false};

    std::thread player([&] {
        Velmora::IMonitorNotifier* n = notifier();
        const int32_t states[] = {VRL_STATE_PLAYING, VRL_STATE_BUFFERING, VRL_STATE_PAUSED,
                                  VRL_STATE_PLAYING};
        for (int i = 0; i < 400; ++i) {
            // With the 40-character tail the strings are too long for the usual in-object storage
            // and live on the heap, so a copy taken without the lock could read freed memory,
            // which the sanitizers report. Both texts change on each round.
            const std::string cdn = "cdn-" + std::to_string(i % 7) + std::string(40, 'c');
            const std::string resource = "res-" + std::to_string(i % 5) + std::string(40, 'r');
            n->setPlayerState(states[i % 4]);
            n->setStreamInfo(500 + i % 9, cdn.c_str(), resource.c_str());
            n->reportSeek(VRL_SEEK_START, i);
            n->setDuration(600 + i % 3);
            n->setEncodedFrameRate(24 + i % 2);
            n->logMessage("DEBUG:", "tick");
        }
    });
    std::thread timers([&] {
        for (int i = 0; i < 400; ++i) {
            proxy.playhead = 200 * i;
            // The fake timers fire inside advance, so the poll and the heartbeat timer run on this
            // thread: 400 steps of 200 ms, or 80 seconds of fake time.
            platform.advance(200);
        }
    });
    std::thread heartbeats([&] {
        while (!stop.load()) {
            // Built directly and not through the timer, so building overlaps with the reports in a
            // tight loop. The text belongs to the caller, who gives it back with vrl_free.
            char* text = s->protocol->buildHeartbeat(s);
            vrl_free(text);
        }
    });
    for (int i = 0; i < 200; ++i) {
        const std::string ip = "10.0.0." + std::to_string(i % 11);
        vrl_session_set_cdn_server_ip(key, ip.c_str());
        vrl_session_add_dropped_frames(key, 1);
        vrl_session_set_bitrate(key, 700 + i % 4);
        vrl_session_report_language(s, VRL_LANGUAGE_AUDIO, i % 2 == 0 ? "en" : "fr");
        vrl_monitor_start_ad(key);
        vrl_monitor_end_ad(key);
    }
    // The order matters: heartbeats keep being built until both other threads have finished, and
    // only then is the flag set. Joining the heartbeat thread before that would wait forever.
    player.join();
    timers.join();
    stop.store(true);
    heartbeats.join();

    // The other threads have ended by now, so this last heartbeat shows the final values.
    char* text = s->protocol->buildHeartbeat(s);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(std::string(text).find("\"cdn\":\"cdn-"), std::string::npos);
    vrl_free(text);
}

// A player attached while events are built on another thread: the event header
// reads the proxy under the session state lock that attach writes it under.
TEST_F(MonitorTest, AttachingAPlayerWhileEventsAreBuilt) {
    vrlSession* s = openWithProxy();
    const uint32_t key = s->key;
    std::thread reports([&] {
        for (int i = 0; i < 300; ++i) {
            vrl_session_queue_seek(s, VRL_SEEK_START, i);
        }
    });
    for (int i = 0; i < 300; ++i) {
        // The two players alternate, starting with the one not yet attached, so each call really
        // changes the proxy. The last round, i = 299, leaves the fixture's first proxy in place.
        ASSERT_EQ(vrl_monitor_attach(key, i % 2 == 0 ? &secondProxy : &proxy), 0);
    }
    reports.join();
    // Attaching neither queues events nor loses any, so the count equals the number of seeks. The
    // clock stands still in this test, so no timed heartbeat takes events away in between.
    EXPECT_EQ(take(s).size(), 300u);
}
