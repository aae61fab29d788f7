// SPDX-License-Identifier: Apache-2.0
// The parts of vrl-play on their own: the command line, the simulated player (its
// playback model, its reports and its notifier handover under concurrent polling),
// the scenario clock, and the traffic observer over the fake platform.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tools/play/play_options.h"
#include "tools/play/scenario_clock.h"
#include "tools/play/simulated_player.h"
#include "tools/play/traffic.h"
#include "vrl/fake_platform.h"

namespace Velmora::play {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Command line
// ---------------------------------------------------------------------------

TEST(PlayOptions, DefaultsMakeTheDemo) {
    PlayOptions o;
    std::string error;
    // An empty argument list counts as a complete command line and ends in Run. The checks below
    // pin what a bare run gets.
    ASSERT_EQ(parsePlayOptions({}, o, error), ParseResult::Run);
    EXPECT_FALSE(o.gatewayUrl.has_value()) << "no --gateway: the bundled gateway";
    EXPECT_EQ(o.customerKey, "demo-key");
    EXPECT_EQ(o.hbIntervalSec, 1);
    EXPECT_EQ(o.pollIntervalMs, 200);
    EXPECT_FALSE(o.inference);
    EXPECT_EQ(o.logLevel, 0);
    EXPECT_TRUE(o.stateDir.empty());
    EXPECT_TRUE(o.caFile.empty());
    EXPECT_DOUBLE_EQ(o.seconds, 10.0);
    EXPECT_EQ(o.platform, "posix");
    EXPECT_EQ(o.player, "manual");
}

// Both spellings of an option are covered here, the value as the next argument and the value
// joined with an equals sign.
TEST(PlayOptions, PlatformChoosesTheClientsLayer) {
    PlayOptions o;
    std::string error;
    ASSERT_EQ(parsePlayOptions({"--platform", "windows", "--state-dir", "/tmp/s"}, o, error),
              ParseResult::Run)
        << error;
    EXPECT_EQ(o.platform, "windows");
    // The same object is parsed into twice. It holds windows from the call above, and this call
    // has to leave posix in its place.
    ASSERT_EQ(parsePlayOptions({"--platform=posix"}, o, error), ParseResult::Run) << error;
    EXPECT_EQ(o.platform, "posix");
}

// A player is valid or not depending on the platform, which may come later on the command line, so
// the pair can be judged only after both have been read. The two calls in the loop give the
// options in opposite orders and expect the same result.
TEST(PlayOptions, PlayerChoosesTheWindowsPlayersBeforeOrAfterThePlatform) {
    PlayOptions o;
    std::string error;
    for (const std::string player : {"mediaelement", "mediaplayer", "manual"}) {
        ASSERT_EQ(parsePlayOptions({"--player", player, "--platform", "windows"}, o, error),
                  ParseResult::Run)
            << error;
        EXPECT_EQ(o.player, player);
        ASSERT_EQ(parsePlayOptions({"--platform=windows", "--player=" + player}, o, error),
                  ParseResult::Run)
            << error;
        EXPECT_EQ(o.player, player);
    }
}

TEST(PlayOptions, GStreamerPlayerIsThePosixPlatformsAndTakesAUri) {
    PlayOptions o;
    std::string error;
    // No --platform is given, so this relies on posix being the default; the GStreamerOnWindows
    // row below shows the same player refused on windows.
    ASSERT_EQ(parsePlayOptions({"--player", "gstreamer"}, o, error), ParseResult::Run) << error;
    EXPECT_EQ(o.player, "gstreamer");
    EXPECT_TRUE(o.uri.empty()) << "no --uri: the generated stream";
    // --uri comes before the --player that permits it, so a parser that judged the pair on reading
    // --uri would refuse this line. Without gstreamer the option is an error, see the
    // UriWithoutGStreamer row.
    ASSERT_EQ(parsePlayOptions({"--uri=file:///media/a.webm", "--player=gstreamer"}, o, error),
              ParseResult::Run)
        << error;
    EXPECT_EQ(o.uri, "file:///media/a.webm");
}

TEST(PlayOptions, EveryOptionSetsItsField) {
    PlayOptions o;
    std::string error;
    // Separate and joined values are mixed in one command line, with the bare flag --inference in
    // between. The flag must not swallow --log-level as its value.
    ASSERT_EQ(
        parsePlayOptions({"--gateway", "https://127.0.0.1:9/", "--customer-key=k1", "--hb-interval",
                          "3", "--poll-interval=50", "--inference", "--log-level", "4",
                          "--state-dir", "/tmp/s", "--ca-file=ca.pem", "--seconds", "3.5"},
                         o, error),
        ParseResult::Run)
        << error;
    EXPECT_EQ(o.gatewayUrl, "https://127.0.0.1:9/");
    EXPECT_EQ(o.customerKey, "k1");
    EXPECT_EQ(o.hbIntervalSec, 3);
    EXPECT_EQ(o.pollIntervalMs, 50);
    EXPECT_TRUE(o.inference);
    EXPECT_EQ(o.logLevel, 4);
    EXPECT_EQ(o.stateDir, "/tmp/s");
    EXPECT_EQ(o.caFile, "ca.pem");
    EXPECT_DOUBLE_EQ(o.seconds, 3.5);
}

// The key is the exception among the string options: --state-dir=, --player= and --uri= are
// refused in the table below when their value is empty.
TEST(PlayOptions, AnEmptyCustomerKeyIsAValue) {
    PlayOptions o;
    std::string error;
    ASSERT_EQ(parsePlayOptions({"--customer-key="}, o, error), ParseResult::Run) << error;
    EXPECT_EQ(o.customerKey, "");
}

TEST(PlayOptions, HelpWins) {
    PlayOptions o;
    std::string error;
    EXPECT_EQ(parsePlayOptions({"--seconds", "x", "--help"}, o, error), ParseResult::Error)
        << "arguments are read in order";
    // Reading ends at --help, so the bad value behind it is not reported.
    EXPECT_EQ(parsePlayOptions({"--help", "--seconds", "x"}, o, error), ParseResult::Help);
}

// One refused command line. The name becomes part of the generated test name, so it must be unique
// in the table and hold only letters, digits or underscores.
struct BadArgs {
    const char* name;
    std::vector<std::string> args;
    const char* error;  // a part of the error text
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as BadArgs. Without it a failing row would be printed as raw bytes.
void PrintTo(const BadArgs& row, std::ostream* os) {
    *os << row.name;
}

class PlayOptionsRefuse : public ::testing::TestWithParam<BadArgs> {};

TEST_P(PlayOptionsRefuse, Argument) {
    PlayOptions o;
    std::string error;
    ASSERT_EQ(parsePlayOptions(GetParam().args, o, error), ParseResult::Error);
    // Only a fragment is compared, so the wording around it may change as long as the message
    // still names what was refused.
    EXPECT_NE(error.find(GetParam().error), std::string::npos) << error;
}

// Some rows hold a value that is bad by itself, such as an interval of 0 or 1s; others hold a pair
// that clashes, such as --ca-file with windows. PlayerOnPosix matters because manual is also the
// default: the default passes on posix, but the same word given explicitly is refused, so the
// parser must tell the two apart.
INSTANTIATE_TEST_SUITE_P(
    Rows, PlayOptionsRefuse,
    ::testing::Values(
        BadArgs{"UnknownOption", {"--port", "1"}, "unknown option --port"},
        BadArgs{"MissingValue", {"--gateway"}, "--gateway needs a value"},
        BadArgs{"EmptyStateDir", {"--state-dir="}, "--state-dir needs a value"},
        BadArgs{"GatewayWithoutScheme", {"--gateway", "127.0.0.1:8090"}, "not an http://"},
        BadArgs{"ZeroInterval", {"--hb-interval", "0"}, "--hb-interval"},
        BadArgs{"IntervalWithUnit", {"--hb-interval", "1s"}, "--hb-interval"},
        BadArgs{"LogLevelTooHigh", {"--log-level", "5"}, "--log-level"},
        BadArgs{"PollTooShort", {"--poll-interval", "1"}, "--poll-interval"},
        BadArgs{"SecondsNotANumber", {"--seconds", "ten"}, "--seconds"},
        BadArgs{"SecondsTooShort", {"--seconds", "0.5"}, "--seconds"},
        BadArgs{"SecondsNotFinite", {"--seconds", "inf"}, "--seconds"},
        BadArgs{"FlagWithValue", {"--inference=1"}, "--inference takes no value"},
        BadArgs{"UnknownPlatform", {"--platform", "dos"}, "--platform: posix or windows"},
        BadArgs{"CaFileOnWindows", {"--ca-file", "ca.pem", "--platform", "windows"}, "--ca-file"},
        BadArgs{"UnknownPlayer",
                {"--platform", "windows", "--player", "flash"},
                "--player: mediaelement, mediaplayer or manual"},
        BadArgs{"EmptyPlayer", {"--platform", "windows", "--player="}, "--player needs a value"},
        BadArgs{"PlayerWithoutAPlatform", {"--player", "mediaelement"}, "--platform windows"},
        BadArgs{
            "PlayerOnPosix", {"--player", "manual", "--platform", "posix"}, "--platform windows"},
        BadArgs{"GStreamerOnWindows",
                {"--player", "gstreamer", "--platform", "windows"},
                "--player gstreamer: a player of the posix platform"},
        BadArgs{"UriWithoutGStreamer", {"--uri", "http://127.0.0.1/a.m3u8"}, "--uri"},
        BadArgs{"EmptyUri", {"--player", "gstreamer", "--uri="}, "--uri needs a value"}),
    [](const ::testing::TestParamInfo<BadArgs>& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------
// Simulated player
// ---------------------------------------------------------------------------

// A clock the test moves.
class ManualClock {
  public:
    // The returned function keeps a pointer to this clock, so the clock must outlive the player.
    // The tests ensure that by declaring it before the player.
    SimulatedPlayer::Now now() {
        return [this] { return SimulatedPlayer::Clock::time_point(offset()); };
    }
    // Time jumps at once and nobody is woken. A player on this clock has to work out its position
    // from the time it reads when asked.
    void advance(std::chrono::milliseconds ms) { ms_.fetch_add(ms.count()); }

  private:
    std::chrono::milliseconds offset() const { return std::chrono::milliseconds(ms_.load()); }
    // Atomic because the player may read the time on another thread than the one that moves it.
    // The start is far from zero, so a playhead taken from the absolute time instead of a
    // difference would not read 0 after loading.
    std::atomic<long long> ms_{1000000};
};

// Records what the player reports; reads the player back inside each report, as the
// core's event header does.
class RecordingNotifier final : public Velmora::IMonitorNotifier {
  public:
    // The pointer is borrowed and may be null, which turns the reading back off. A player passed
    // here must stay alive as long as reports can arrive.
    explicit RecordingNotifier(Velmora::IVelmoraStreamerProxy* readBack = nullptr)
        : readBack_(readBack) {}

    // The player is read before the call is recorded and while mutex_ is free. A player that
    // reported under a non-recursive lock its getters also take would hang here, and the test with
    // it.
    void setPlayerState(int32_t state) override {
        readBackNow();
        add("state " + std::to_string(state));
    }
    // A null name is recorded as a dash, so a bitrate switch that passes no names shows up as
    // "stream 2400 - -".
    void setStreamInfo(int32_t bitrate, const char* cdn, const char* resource) override {
        add("stream " + std::to_string(bitrate) + " " + (cdn ? cdn : "-") + " " +
            (resource ? resource : "-"));
    }
    void reportPlayerError(const char* message, int32_t) override {
        add(std::string("error ") + message);
    }
    // Log lines are dropped, since they would break the exact comparisons of the recorded calls.
    void logMessage(const char*, const char*) override {}
    void setDuration(int32_t seconds) override { add("duration " + std::to_string(seconds)); }
    void setEncodedFrameRate(int32_t fps) override { add("efps " + std::to_string(fps)); }
    // No expected list contains this entry, so a player that reported its seeks would fail the
    // comparison.
    void reportSeek(int32_t, int32_t) override { add("seek"); }

    // Returns a copy made under the lock, because reports may still arrive on the player's thread
    // while the test looks at the list.
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

    // Set once the test has detached this notifier; any report after that is a fault.
    std::atomic<bool> detached{false};
    // Atomic rather than guarded by mutex_, since add() raises it before taking the lock and the
    // test reads it from its own thread.
    std::atomic<int> lateReports{0};

  private:
    void readBackNow() {
        if (readBack_ != nullptr) {
            (void)readBack_->getPlayheadTimeMs();
            (void)readBack_->getBufferLengthMs();
        }
    }
    // A late report is counted and still recorded. The flag is meant to be set after the detaching
    // call has returned, so a report that finished before that is not counted.
    void add(std::string call) {
        if (detached.load())
            ++lateReports;
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::move(call));
    }
    Velmora::IVelmoraStreamerProxy* readBack_;
    // Guards calls_ alone. It is not held while the player is read back.
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// Before a load both times read -1, which differs from the 0 a loaded player gives at its start.
// The frame rate has no such marker and reads 0.
TEST(SimulatedPlayer, NothingIsKnownBeforeLoading) {
    ManualClock clock;
    SimulatedPlayer player("fw", "1.0", 60000, clock.now());
    EXPECT_EQ(player.getPlayheadTimeMs(), -1);
    EXPECT_EQ(player.getBufferLengthMs(), -1);
    EXPECT_EQ(player.getRenderedFrameRate(), 0.0);
    EXPECT_STREQ(player.getFrameworkName(), "fw");
    EXPECT_STREQ(player.getFrameworkVersion(), "1.0");
}

TEST(SimulatedPlayer, PlayheadAndBufferMoveLikeAPlayers) {
    ManualClock clock;
    SimulatedPlayer player("fw", "1.0", 600000, clock.now());
    ASSERT_TRUE(player.load({1200, "edge-a", "r"}));
    EXPECT_EQ(player.getPlayheadTimeMs(), 0);
    // The starting buffer is kept as a base, so the checks below depend on the growth and not on
    // the exact amount a load begins with.
    const int32_t loaded = player.getBufferLengthMs();
    EXPECT_LT(loaded, player.getMinBufferLengthMs()) << "loading";

    ASSERT_TRUE(player.play());
    clock.advance(4000ms);
    EXPECT_EQ(player.getPlayheadTimeMs(), 4000);
    // Media arrives at one and a half times real time: 6000 ms come in during the 4000 ms, 4000
    // are played, and 2000 remain on top.
    EXPECT_EQ(player.getBufferLengthMs(), loaded + 2000) << "fills at half the playback rate";
    EXPECT_EQ(player.getRenderedFrameRate(), SimulatedPlayer::kFrameRate);

    ASSERT_TRUE(player.pause());
    clock.advance(2000ms);
    EXPECT_EQ(player.getPlayheadTimeMs(), 4000) << "paused: the playhead stands";
    // With nothing consumed the whole download counts: 2000 ms at one and a half times gives 3000,
    // added to the 2000 from before.
    EXPECT_EQ(player.getBufferLengthMs(), loaded + 5000) << "paused: the download goes on";
    EXPECT_EQ(player.getRenderedFrameRate(), 0.0);

    ASSERT_TRUE(player.play());
    ASSERT_TRUE(player.stall());
    clock.advance(3000ms);
    EXPECT_EQ(player.getPlayheadTimeMs(), 4000) << "stalled: the playhead stands";
    // The buffer stood at loaded + 5000 before the stall and three more seconds have passed, yet
    // it must read below the minimum. A stall therefore has to drain the buffer and keep it low
    // until play() is called.
    EXPECT_LT(player.getBufferLengthMs(), player.getMinBufferLengthMs());

    ASSERT_TRUE(player.play());
    ASSERT_TRUE(player.seek(100000));
    EXPECT_EQ(player.getPlayheadTimeMs(), 100000);
    EXPECT_EQ(player.getBufferLengthMs(), 0) << "a seek starts with an empty buffer";
    // The seek did not stop playback, so the playhead runs on from 100000 to 160000. From empty,
    // half the playback rate would give 30000 ms of buffer in this minute; the cap decides
    // instead, as the end of the content is still 440000 ms away.
    clock.advance(60000ms);
    EXPECT_EQ(player.getPlayheadTimeMs(), 160000);
    EXPECT_EQ(player.getBufferLengthMs(), SimulatedPlayer::kMaxBufferMs);

    // Unlike a pause, a stop discards the buffer and ends the download, while the last playhead
    // position stays readable.
    ASSERT_TRUE(player.stop());
    clock.advance(1000ms);
    EXPECT_EQ(player.getPlayheadTimeMs(), 160000);
    EXPECT_EQ(player.getBufferLengthMs(), 0);
}

TEST(SimulatedPlayer, PlayheadStopsAtTheEndAndBufferNeverPassesIt) {
    ManualClock clock;
    SimulatedPlayer player("fw", "1.0", 10000, clock.now());
    ASSERT_TRUE(player.load({800, "c", "r"}));
    ASSERT_TRUE(player.play());
    clock.advance(9000ms);
    // Nine seconds of filling would add 4500 ms to the starting buffer, but only 10000 - 9000 =
    // 1000 ms of content lie ahead of the playhead.
    EXPECT_EQ(player.getBufferLengthMs(), 1000) << "only what is left";
    // The clock is now at 14000 ms of play in a content of 10000 ms. The playhead is held at the
    // end, which leaves nothing to buffer.
    clock.advance(5000ms);
    EXPECT_EQ(player.getPlayheadTimeMs(), 10000);
    EXPECT_EQ(player.getBufferLengthMs(), 0);
}

TEST(SimulatedPlayer, ReportsReachTheNotifierInOrderAndMayReadThePlayerBack) {
    ManualClock clock;
    SimulatedPlayer player("fw", "1.0", 120000, clock.now());
    RecordingNotifier notifier(&player);
    player.setMonitoringNotifier(&notifier);  // nothing loaded: nothing to announce
    ASSERT_TRUE(player.load({1200, "edge-a", "edge-a.example"}));
    ASSERT_TRUE(player.play());
    ASSERT_TRUE(player.switchBitrate(2400));
    ASSERT_TRUE(player.stall());
    ASSERT_TRUE(player.play());
    ASSERT_TRUE(player.seek(5000));
    ASSERT_TRUE(player.stop());
    // The load gives the first state 6 and the stall the second. The length is reported in whole
    // seconds, so 120000 ms becomes 120.
    const std::vector<std::string> expected = {
        "state 6",
        "stream 1200 edge-a edge-a.example",  // stream, frame rate and length come with
        "efps 30",                            // the first frame
        "duration 120",
        "state 3",
        "stream 2400 - -",
        "state 6",
        "state 3",  // a later play reports the state only; a seek reports nothing
        "state 1",
    };
    // The list is read without sync(), so this holds only if a command returns after its reports
    // have been delivered.
    EXPECT_EQ(notifier.calls(), expected);
    // The notifier is declared after the player and is destroyed first, so it must be detached
    // before the scope ends.
    player.setMonitoringNotifier(nullptr);
}

TEST(SimulatedPlayer, FramesRenderOnlyAfterPlayingWasReported) {
    ManualClock clock;
    SimulatedPlayer player("fw", "1.0", 120000, clock.now());
    // Reads the frame rate at the moment the player says it plays.
    class FrameRateAtPlaying final : public Velmora::IMonitorNotifier {
      public:
        explicit FrameRateAtPlaying(SimulatedPlayer& p) : player_(p) {}
        // Other states, such as the one a load reports, are skipped, so seen gets one entry per
        // report of playing.
        void setPlayerState(int32_t state) override {
            if (state == VRL_STATE_PLAYING)
                seen.push_back(player_.getRenderedFrameRate());
        }
        void setStreamInfo(int32_t, const char*, const char*) override {}
        void reportPlayerError(const char*, int32_t) override {}
        void logMessage(const char*, const char*) override {}
        void setDuration(int32_t) override {}
        void setEncodedFrameRate(int32_t) override {}
        void reportSeek(int32_t, int32_t) override {}
        std::vector<double> seen;  // player thread only, read after sync()

      private:
        SimulatedPlayer& player_;
    } notifier(player);
    player.setMonitoringNotifier(&notifier);
    ASSERT_TRUE(player.load({1200, "edge-a", "r"}));
    ASSERT_TRUE(player.play());
    EXPECT_EQ(player.getRenderedFrameRate(), SimulatedPlayer::kFrameRate);
    ASSERT_TRUE(player.seek(30000));
    EXPECT_EQ(player.getRenderedFrameRate(), SimulatedPlayer::kFrameRate) << "a seek goes on";
    ASSERT_TRUE(player.stall());
    EXPECT_EQ(player.getRenderedFrameRate(), 0.0);
    ASSERT_TRUE(player.play());
    // The vector has no lock and is filled on the player's thread, so that thread has to be done
    // with its reports before the test reads it.
    ASSERT_TRUE(player.sync());
    player.setMonitoringNotifier(nullptr);
    // Two entries for the two play() calls, as the seek in between reports no state. Both are 0.0
    // although the rate is kFrameRate once play() has returned, so rendering starts after the
    // report.
    EXPECT_EQ(notifier.seen, (std::vector<double>{0.0, 0.0}));
}

TEST(SimulatedPlayer, ANewNotifierHearsWhereThePlayerStands) {
    ManualClock clock;
    SimulatedPlayer player("fw", "1.0", 120000, clock.now());
    // The player is loaded, played and paused with nobody listening. The later notifier can learn
    // of this only from the announcement made when it is attached.
    ASSERT_TRUE(player.load({1200, "edge-a", "r"}));
    ASSERT_TRUE(player.play());
    ASSERT_TRUE(player.pause());

    RecordingNotifier notifier;
    player.setMonitoringNotifier(&notifier);
    // Attaching does not promise that the announcement has already been made, so the test waits
    // for the player's thread before reading the list.
    ASSERT_TRUE(player.sync());
    // The announcement gives the stream and frame rate before the current state, here the one left
    // by pause(). The duration is not part of it.
    EXPECT_EQ(notifier.calls(),
              (std::vector<std::string>{"stream 1200 edge-a r", "efps 30", "state 12"}));
    ASSERT_TRUE(player.play());  // runs after the announcement
    const std::vector<std::string> expected = {"stream 1200 edge-a r", "efps 30", "state 12",
                                               "state 3"};
    EXPECT_EQ(notifier.calls(), expected);
    player.setMonitoringNotifier(nullptr);
}

TEST(SimulatedPlayer, DetachedNotifierHearsNothingWhileTheModelGoesOn) {
    ManualClock clock;
    SimulatedPlayer player("fw", "1.0", 120000, clock.now());
    RecordingNotifier notifier;
    player.setMonitoringNotifier(&notifier);
    ASSERT_TRUE(player.load({1200, "edge-a", "r"}));
    player.setMonitoringNotifier(nullptr);
    // Set only after the detaching call has returned; set earlier, it would count reports that
    // were still permitted.
    notifier.detached = true;
    ASSERT_TRUE(player.play());
    clock.advance(1000ms);
    EXPECT_EQ(player.getPlayheadTimeMs(), 1000);
    EXPECT_EQ(notifier.lateReports.load(), 0);
    // The single entry is the state reported by load(). The first play() would also have reported
    // stream, frame rate and duration, but it came after the detach.
    EXPECT_EQ(notifier.calls().size(), 1u);
}

// The core polls on a timer thread and attaches and detaches on the application's
// thread while the player reports on its own: after setMonitoringNotifier(null)
// returns, the old notifier must never be called again (the core frees it).
TEST(SimulatedPlayer, DetachWaitsForAReportInProgressUnderConcurrentPolling) {
    // No clock is passed, so this test runs on the player's default time source. The player is
    // declared before the threads that use it, and they are joined before it goes.
    SimulatedPlayer player("fw", "1.0", 600000);
    std::atomic<bool> done{false};
    std::thread poller([&] {
        while (!done.load()) {
            (void)player.getPlayheadTimeMs();
            (void)player.getBufferLengthMs();
            (void)player.getRenderedFrameRate();
        }
    });
    // A failed ASSERT_TRUE leaves just this lambda, so the main thread still runs its rounds and
    // joins. The loop keeps reports coming, with a different bitrate on each pass, and ends early
    // once done is set.
    std::thread commands([&] {
        ASSERT_TRUE(player.load({1200, "edge-a", "r"}));
        for (int i = 0; i < 200 && !done.load(); ++i) {
            player.play();
            player.switchBitrate(1000 + i);
            player.stall();
        }
    });
    int late = 0;
    for (int round = 0; round < 200; ++round) {
        // A fresh object per round means that a player still holding the old pointer would reach
        // freed memory, which a memory checker can show even if the count below misses it.
        auto notifier = std::make_unique<RecordingNotifier>(&player);
        player.setMonitoringNotifier(notifier.get());
        // Gives the other threads a chance to run, so that some detaches meet a report in
        // progress.
        std::this_thread::yield();
        player.setMonitoringNotifier(nullptr);
        notifier->detached = true;
        // A second chance to run, this time for a wrong report to arrive while the notifier still
        // exists to count it.
        std::this_thread::yield();
        late += notifier->lateReports.load();
        // Freed here, as the core frees its monitor.
    }
    // Must come before the joins, since the poller loops until it sees the flag.
    done = true;
    commands.join();
    poller.join();
    EXPECT_EQ(late, 0);
}

// ---------------------------------------------------------------------------
// Scenario clock
// ---------------------------------------------------------------------------

TEST(ScenarioClock, FractionsSpreadOverTheLength) {
    ScenarioClock clock(10000ms);
    clock.start();
    const auto start = clock.at(0.0);
    // A fraction is scaled by the length given to the constructor: 0.25 of 10000 ms is 2500 ms
    // after the start.
    EXPECT_EQ(clock.at(0.25) - start, 2500ms);
    EXPECT_EQ(clock.at(1.0) - start, 10000ms);
    EXPECT_EQ(clock.at(1.5) - start, 10000ms) << "clamped to the end";
    EXPECT_EQ(clock.at(-1.0), start) << "clamped to the start";
}

TEST(ScenarioClock, WaitsUntilTheMomentAndNotBefore) {
    ScenarioClock clock(400ms);
    clock.start();
    EXPECT_TRUE(clock.waitUntil(0.5));
    // Half of 400 ms is 200 ms. Only the lower bound is checked, because a busy machine may wake
    // the thread later.
    EXPECT_GE(clock.elapsed(), 200ms);
    // True means that the wait was not interrupted, not that any time was spent waiting.
    EXPECT_TRUE(clock.waitUntil(0.25)) << "a moment already past returns at once";
    EXPECT_FALSE(clock.interrupted());
}

TEST(ScenarioClock, InterruptEndsAWaitAndEveryLaterOne) {
    // Half of an hour is 30 minutes, so a return within the 30 seconds allowed below can come only
    // from the interrupt.
    ScenarioClock clock(std::chrono::hours(1));
    clock.start();
    std::thread interrupter([&] {
        // Lets the main thread normally enter its wait first. Should the interrupt win the race,
        // the result is the same, because it also ends waits that begin later.
        std::this_thread::sleep_for(50ms);
        clock.interrupt();
    });
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(clock.waitUntil(0.5));
    interrupter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
    EXPECT_FALSE(clock.waitUntil(1.0));
    EXPECT_TRUE(clock.interrupted());
}

// ---------------------------------------------------------------------------
// Traffic observer
// ---------------------------------------------------------------------------

// What the core's callback received through the observer.
struct CoreSide {
    int calls = 0;
    // Starts at a value no test row uses, so a callback that did not run cannot be taken for the
    // success status 0.
    int status = -100;
    std::string body;
    // Static, so that it can be passed as a plain function pointer; the object to fill travels in
    // userData, which post() sets to core_.
    static void callback(int status, void* userData, const char* body, int length) {
        auto* self = static_cast<CoreSide*>(userData);
        ++self->calls;
        self->status = status;
        self->body.assign(body != nullptr ? body : "", static_cast<std::size_t>(length));
    }
};

// The reply must carry the same seq, 3, to count as an acknowledgement. The ps key stands in both
// new and old of the first event, so the test can tell whether old values are wrongly counted as
// changes.
const char* kHeartbeat =
    R"({"t":"TlmSessionHb","sid":-7,"seq":3,"ad":false,"evs":[)"
    R"({"t":"TlmStateChangeEvent","st":1,"seq":0,"new":{"ps":3},"old":{"ps":6}},)"
    R"({"t":"TlmCustomEvent","st":2,"seq":1,"name":"Velmora.PodStart"},)"
    R"({"t":"TlmStateChangeEvent","st":3,"seq":2,"new":{"br":2400}}]})";

class TrafficTest : public ::testing::Test {
  protected:
    // The listener uses members that are constructed after traffic_. That works because it runs
    // when a post completes, well after construction.
    TrafficTest()
        : traffic_([this](const HeartbeatOutcome& o) {
              // The totals are read inside the listener and before mutex_ is taken. This requires
              // that the observer does not hold a lock needed by totals() while it calls the
              // listener.
              const std::size_t inFlight = traffic_.totals().inFlight;
              std::lock_guard<std::mutex> lock(mutex_);
              outcomes_.push_back(o);
              inFlightSeen_.push_back(inFlight);
          }),
          platform_(fake_, traffic_) {}

    // The length of -1 goes with a null-terminated body. finalFlag comes back as the outcome's
    // final field.
    void post(const char* body, int finalFlag = 0) {
        platform_.httpPost(&CoreSide::callback, "http://127.0.0.1:1/0/wsg", "application/json",
                           body, -1, 5000, &core_, finalFlag);
    }
    std::vector<HeartbeatOutcome> outcomes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return outcomes_;
    }

    // The order of these three members matters: platform_ is built from the other two, so it has
    // to be constructed last and destroyed first.
    FakePlatform fake_;
    HeartbeatTraffic traffic_;
    ObservingPlatform platform_;
    CoreSide core_;
    std::mutex mutex_;
    std::vector<HeartbeatOutcome> outcomes_;
    std::vector<std::size_t> inFlightSeen_;  // posts in flight while the listener ran
};

TEST_F(TrafficTest, AnAcknowledgementReachesTheCoreAndIsCounted) {
    post(kHeartbeat);
    ASSERT_EQ(fake_.requestCount(), 1u);
    EXPECT_EQ(fake_.requests()[0].body, kHeartbeat) << "the body goes out as given";
    // With a zero timeout this asks whether the observer is idle now, without waiting.
    EXPECT_FALSE(traffic_.waitIdle(0ms));

    const std::string reply = R"({"t":"TlmServerResponse","err":"ok","seq":3,"cfg":{"hbi":1}})";
    ASSERT_TRUE(fake_.completeOldest(0, reply));
    // Checked straight after completeOldest(), so the callback has to have run through the
    // observer by the time that call returns.
    EXPECT_EQ(core_.calls, 1);
    EXPECT_EQ(core_.status, 0);
    EXPECT_EQ(core_.body, reply);
    EXPECT_TRUE(traffic_.waitIdle(0ms));

    const TrafficTotals t = traffic_.totals();
    EXPECT_EQ(t.sent, 1u);
    EXPECT_EQ(t.acknowledged, 1u);
    EXPECT_EQ(t.failed + t.rejected, 0u);
    const decltype(t.events) events = {{"TlmStateChangeEvent", 2}, {"TlmCustomEvent", 1}};
    EXPECT_EQ(t.events, events);
    // One change per key under new: ps from the first event, br from the third. The custom event
    // carries none.
    const decltype(t.changes) changes = {{"ps", 1}, {"br", 1}};
    EXPECT_EQ(t.changes, changes);
    ASSERT_EQ(outcomes().size(), 1u);
    EXPECT_EQ(outcomes()[0].sid, -7);
    EXPECT_EQ(outcomes()[0].seq, 3);
    EXPECT_TRUE(outcomes()[0].acknowledged);
}

// The run ends once nothing is in flight, and the listener's target (the progress
// lines) goes with it: a post still counts while its listener runs.
TEST_F(TrafficTest, APostIsInFlightUntilItsListenerHasRun) {
    post(kHeartbeat);
    post(kHeartbeat);
    ASSERT_TRUE(fake_.completeOldest(0, R"({"t":"TlmServerResponse","err":"ok","seq":3})"));
    ASSERT_TRUE(fake_.failOldest(-1, "refused"));
    EXPECT_TRUE(traffic_.waitIdle(0ms));
    std::lock_guard<std::mutex> lock(mutex_);
    // The first listener sees both posts, its own included, and the second sees just its own. Had
    // a post been taken off before its listener ran, this would read 1 and 0.
    EXPECT_EQ(inFlightSeen_, (std::vector<std::size_t>{2, 1}));
}

// One reply that must not count as an acknowledgement. Status 0 delivers body as a response;
// another status fails the request with body as the error text.
struct ReplyRow {
    const char* name;
    int status;
    const char* body;
    bool failed;         // counted as "no response" rather than "answered otherwise"
    const char* detail;  // a part of the outcome's detail
};

void PrintTo(const ReplyRow& row, std::ostream* os) {
    *os << row.name;
}

// The fixture already derives from Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class TrafficReplies : public TrafficTest, public ::testing::WithParamInterface<ReplyRow> {};

TEST_P(TrafficReplies, AreNotAcknowledgements) {
    const ReplyRow& row = GetParam();
    post(kHeartbeat, 1);
    if (row.status == 0)
        ASSERT_TRUE(fake_.completeOldest(0, row.body));
    else
        ASSERT_TRUE(fake_.failOldest(row.status, row.body));
    // The core gets its callback exactly once, however the observer judges the reply.
    EXPECT_EQ(core_.calls, 1);
    const TrafficTotals t = traffic_.totals();
    EXPECT_EQ(t.acknowledged, 0u);
    // Exactly one of the two counters goes up, so a reply cannot be counted twice.
    EXPECT_EQ(t.failed, row.failed ? 1u : 0u);
    EXPECT_EQ(t.rejected, row.failed ? 0u : 1u);
    ASSERT_EQ(outcomes().size(), 1u);
    EXPECT_TRUE(outcomes()[0].final);
    EXPECT_NE(outcomes()[0].detail.find(row.detail), std::string::npos) << outcomes()[0].detail;
}

// OtherSequence answers 2 to a heartbeat numbered 3. NoSequence also lacks a type, yet it fails
// for the missing acknowledgement, whereas NotAResponse has the right number and fails for its
// type.
INSTANTIATE_TEST_SUITE_P(
    Rows, TrafficReplies,
    ::testing::Values(
        ReplyRow{"ConnectionRefused", 7, "Couldn't connect to server", true,
                 "status 7): Couldn't connect"},
        ReplyRow{"ErrorText", 0, R"({"t":"TlmServerResponse","err":"bad key","seq":3})", false,
                 "err=\"bad key\""},
        ReplyRow{"OtherSequence", 0, R"({"t":"TlmServerResponse","err":"ok","seq":2})", false,
                 "does not acknowledge"},
        ReplyRow{"NoSequence", 0, R"({"err":"ok"})", false, "does not acknowledge"},
        ReplyRow{"NotAResponse", 0, R"({"t":"Other","seq":3})", false, "not a server response"},
        ReplyRow{"HtmlPage", 0, "<html>busy</html>", false, "not a JSON object"}),
    [](const ::testing::TestParamInfo<ReplyRow>& row) { return std::string(row.param.name); });

// The failed probe raises probesSent alone: the gateway's sent and failed stay at 0, and the state
// change in its body is left out of the event counts. The listener still hears of it, marked as a
// probe.
TEST_F(TrafficTest, ProbesAreCountedApartFromTheGateway) {
    post(R"({"sid":5,"seq":0,"tags":{"q7.IPV4IPV6Collection":"T"},)"
         R"("evs":[{"t":"TlmStateChangeEvent","new":{"ct":"WiFi"}}]})");
    ASSERT_TRUE(fake_.failOldest(6, "Could not resolve host"));
    const TrafficTotals t = traffic_.totals();
    EXPECT_EQ(t.sent, 0u);
    EXPECT_EQ(t.failed, 0u);
    EXPECT_EQ(t.probesSent, 1u);
    EXPECT_EQ(t.probesAnswered, 0u);
    EXPECT_TRUE(t.events.empty());
    ASSERT_EQ(outcomes().size(), 1u);
    EXPECT_TRUE(outcomes()[0].probe);
}

}  // namespace
}  // namespace Velmora::play
