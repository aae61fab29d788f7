// SPDX-License-Identifier: Apache-2.0
// Players behind a Session: the relay moves the notifier from player to player
// and lets go of a detached one for good, a throwing player stays outside the
// core, ManualPlayer reports where it stands and waits for reports in progress
// when its notifier is taken away, and several threads report while heartbeats
// tick.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cpp_fixture.h"

namespace {

using namespace std::chrono_literals;
using PlayerTest = CppTest;

// A player that counts every call the library makes into it.
class CountingProxy final : public Velmora::IVelmoraStreamerProxy {
  public:
    explicit CountingProxy(std::atomic<int>& calls) : calls_(calls) {}
    void setMonitoringNotifier(Velmora::IMonitorNotifier* notifier) override {
        ++calls_;
        notifier_ = notifier;
    }
    int32_t getPlayheadTimeMs() override { return ++calls_, 1000; }
    int32_t getBufferLengthMs() override { return ++calls_, 2000; }
    double getRenderedFrameRate() override { return ++calls_, 30.0; }
    int32_t getMinBufferLengthMs() override { return ++calls_, 500; }
    const char* getFrameworkName() override { return ++calls_, "Counting"; }
    const char* getFrameworkVersion() override { return ++calls_, "2.0"; }
    Velmora::IMonitorNotifier* notifier() const { return notifier_; }

  private:
    std::atomic<int>& calls_;
    std::atomic<Velmora::IMonitorNotifier*> notifier_{nullptr};
};

// A player whose every method throws.
class ThrowingProxy final : public Velmora::IVelmoraStreamerProxy {
  public:
    void setMonitoringNotifier(Velmora::IMonitorNotifier*) override { fail(); }
    int32_t getPlayheadTimeMs() override { fail(); }
    int32_t getBufferLengthMs() override { fail(); }
    double getRenderedFrameRate() override { fail(); }
    int32_t getMinBufferLengthMs() override { fail(); }
    const char* getFrameworkName() override { fail(); }
    const char* getFrameworkVersion() override { fail(); }

  private:
    [[noreturn]] static void fail() { throw std::runtime_error("player failed"); }
};

// A notifier that writes down what it is told.
class RecordingNotifier final : public Velmora::IMonitorNotifier {
  public:
    std::vector<std::string> calls;

    void setPlayerState(int32_t state) override {
        calls.push_back("state " + std::to_string(state));
    }
    void setStreamInfo(int32_t bitrate, const char* cdn, const char* resource) override {
        calls.push_back("info " + std::to_string(bitrate) + " " + (cdn ? cdn : "-") + " " +
                        (resource ? resource : "-"));
    }
    void reportPlayerError(const char*, int32_t) override {}
    void logMessage(const char*, const char*) override {}
    void setDuration(int32_t) override {}
    void setEncodedFrameRate(int32_t) override {}
    void reportSeek(int32_t, int32_t) override {}
};

// A notifier whose setPlayerState blocks until released.
class BlockingNotifier final : public Velmora::IMonitorNotifier {
  public:
    std::promise<void> entered;
    std::shared_future<void> release;
    std::atomic<bool> finished{false};

    void setPlayerState(int32_t) override {
        entered.set_value();
        release.wait();
        finished.store(true);
    }
    void setStreamInfo(int32_t, const char*, const char*) override {}
    void reportPlayerError(const char*, int32_t) override {}
    void logMessage(const char*, const char*) override {}
    void setDuration(int32_t) override {}
    void setEncodedFrameRate(int32_t) override {}
    void reportSeek(int32_t, int32_t) override {}
};

// ---- The relay -----------------------------------------------------------------------

// attachPlayer moves the notifier to the new player, which reports where it
// stands; the heartbeats read the new player from then on.
TEST_F(PlayerTest, AttachMovesTheNotifierToTheNewPlayer) {
    vrl::ManualPlayer next("NextPlayer", "3.1");  // outlives the session it is attached to
    vrl::Session s = open();
    const int64_t sid = sidOf(s);
    next.setPlayhead(9000);
    next.setState(vrl::PlayerState::playing);
    ASSERT_TRUE(player.monitored());

    ASSERT_EQ(s.attachPlayer(next), std::error_code());
    EXPECT_FALSE(player.monitored());
    EXPECT_TRUE(next.monitored());
    tick();
    const std::vector<Json> events = eventsOf(sid);
    EXPECT_EQ(describe(events.back()), "ps=3");
    EXPECT_EQ(events.back().value("pht", -1), 9000);
    EXPECT_EQ(heartbeatsOf(sid).back().value("pht", -1), 9000);
}

// Once detachPlayer has returned, nothing calls the player again: it may be
// destroyed at once, while polls and heartbeats go on. Attaching another starts
// monitoring again.
TEST_F(PlayerTest, DetachLetsGoOfThePlayerForGood) {
    std::atomic<int> calls{0};
    auto counting = std::make_unique<CountingProxy>(calls);
    vrl::Session s = open(counting.get());
    const int64_t sid = sidOf(s);
    tick();
    ASSERT_NE(counting->notifier(), nullptr);

    ASSERT_EQ(s.detachPlayer(), std::error_code());
    EXPECT_EQ(counting->notifier(), nullptr);
    const int callsAtDetach = calls.load();
    counting.reset();
    tick();
    tick();
    EXPECT_EQ(calls.load(), callsAtDetach);
    EXPECT_EQ(heartbeatsOf(sid).back().value("ps", 0), VRL_STATE_NOTMONITORED);
    EXPECT_FALSE(heartbeatsOf(sid).back().contains("pht"));

    player.setState(vrl::PlayerState::paused);
    ASSERT_EQ(s.attachPlayer(player), std::error_code());
    tick();
    EXPECT_EQ(describedEventsOf(sid, eventsOf(sid).size() - 3),
              (std::vector<std::string>{"ps=98", "ps=100", "ps=12"}));
}

// close() lets go of the player as detachPlayer does; the next session (which
// may get the closed one's relay) answers from its own player only.
TEST_F(PlayerTest, CloseLetsGoOfThePlayer) {
    std::atomic<int> calls{0};
    auto counting = std::make_unique<CountingProxy>(calls);
    vrl::Session first = open(counting.get());
    ASSERT_EQ(first.close(), std::error_code());
    EXPECT_EQ(counting->notifier(), nullptr);
    const int callsAtClose = calls.load();
    counting.reset();

    vrl::Session second = open();
    tick();
    EXPECT_EQ(calls.load(), callsAtClose);
    EXPECT_TRUE(player.monitored());
    EXPECT_EQ(heartbeatsOf(sidOf(second)).back().value("pht", -1), 5000);
}

// A player that throws is answered as one that knows nothing; the session goes on.
TEST_F(PlayerTest, AThrowingPlayerStaysOutsideTheCore) {
    ThrowingProxy throwing;
    vrl::Session s = open(&throwing);
    const int64_t sid = sidOf(s);
    ASSERT_EQ(s.setPlayerState(vrl::PlayerState::playing), std::error_code());
    tick();
    const Json hb = heartbeatsOf(sid).back();
    EXPECT_EQ(hb.value("ps", 0), VRL_STATE_PLAYING);
    EXPECT_FALSE(hb.contains("pht"));
    EXPECT_FALSE(hb.contains("fw"));
}

// ---- ManualPlayer ---------------------------------------------------------------------------

// Handed a notifier, the player reports its kept stream info, then its state;
// without one it keeps what it is told.
TEST(ManualPlayerTest, ReportsWhereItStandsToANewNotifier) {
    vrl::ManualPlayer player;
    player.setStreamInfo(2400, "edge-a", "master.m3u8");
    player.setBitrate(3000);
    player.setState(vrl::PlayerState::buffering);
    RecordingNotifier notifier;
    player.setMonitoringNotifier(&notifier);
    player.setStreamInfo(0, "edge-b", "");
    player.setMonitoringNotifier(nullptr);
    player.setState(vrl::PlayerState::paused);
    EXPECT_EQ(notifier.calls, (std::vector<std::string>{"info 3000 edge-a master.m3u8", "state 6",
                                                        "info 0 edge-b -"}));
    EXPECT_EQ(player.state(), vrl::PlayerState::paused);
    EXPECT_FALSE(player.monitored());
}

// A framework text stays readable after it is replaced (the core copies it only
// after the getter returned); setting it again reuses the kept copy.
TEST(ManualPlayerTest, FrameworkTextsStayReadable) {
    vrl::ManualPlayer player("First", "1");
    const char* first = player.getFrameworkName();
    player.setFramework("Second", "2");
    EXPECT_STREQ(first, "First");
    EXPECT_STREQ(player.getFrameworkName(), "Second");
    player.setFramework("First", "");
    EXPECT_EQ(player.getFrameworkName(), first);
    EXPECT_EQ(player.getFrameworkVersion(), nullptr);
}

// Taking the notifier away returns only once a report that still uses it has
// returned: after that the session behind it may be freed.
TEST(ManualPlayerTest, TakingTheNotifierAwayWaitsForReportsInProgress) {
    vrl::ManualPlayer player;
    BlockingNotifier notifier;
    std::promise<void> go;
    notifier.release = go.get_future().share();
    std::future<void> entered = notifier.entered.get_future();
    player.setMonitoringNotifier(&notifier);

    std::thread reporter([&] { player.setState(vrl::PlayerState::playing); });
    entered.wait();
    std::atomic<bool> started{false};
    std::atomic<bool> handedOver{false};
    std::thread core([&] {
        started.store(true);
        player.setMonitoringNotifier(nullptr);
        EXPECT_TRUE(notifier.finished.load());
        handedOver.store(true);
    });
    while (!started.load()) {
        std::this_thread::yield();
    }
    for (int i = 0; i < 1000; ++i) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(handedOver.load());
    go.set_value();
    reporter.join();
    core.join();
    EXPECT_TRUE(handedOver.load());
}

// ---- Threads ----------------------------------------------------------------------------------

// Player setters and session reports on their own threads while the test thread
// runs polls and heartbeats: no report is lost, each thread's events keep their
// order, and the state the player last stored is the one the session ends with.
// The threads keep pace with the fake clock (round i waits for i * kStepMs), and
// the clock never runs more than a heartbeat ahead of the slowest thread, so the
// heartbeats interleave with the reports and no heartbeat interval gathers more
// events than the session's queue holds (512).
TEST_F(PlayerTest, ThreadsReportWhileHeartbeatsTick) {
    client = vrl::Client();
    vrl::ClientOptions o = options();
    o.heartbeatInterval = 1s;
    client = vrl::Client(std::move(o));
    vrl::Session s = open();
    const int64_t sid = sidOf(s);
    constexpr int kRounds = 200;
    constexpr int64_t kStepMs = 50;

    std::atomic<int> progress[3] = {{0}, {0}, {0}};
    auto paced = [&](int thread, auto round) {
        return [&, thread, round] {
            for (int i = 0; i < kRounds; ++i) {
                while (platform.timerTimeMs() < kStepMs * i) {
                    std::this_thread::yield();
                }
                round(i);
                progress[thread].store(i + 1);
            }
        };
    };
    std::vector<std::thread> threads;
    threads.emplace_back(paced(0, [&](int i) {
        player.setPlayhead(5000 + 40 * i);
        player.setBufferLength(3000 - i);
        player.setState(i + 1 == kRounds ? vrl::PlayerState::buffering
                        : i % 2 == 0     ? vrl::PlayerState::playing
                                         : vrl::PlayerState::paused);
    }));
    threads.emplace_back(paced(1, [&](int i) {
        EXPECT_EQ(s.sendEvent("round", {{"i", std::to_string(i)}}), std::error_code());
    }));
    threads.emplace_back(paced(2, [&](int i) {
        EXPECT_EQ(s.setBitrate(1000 + i), std::error_code());
        EXPECT_EQ(s.addDroppedFrames(1), std::error_code());
        EXPECT_EQ(s.setCdn(i % 2 == 0 ? "edge-a" : "edge-b"), std::error_code());
    }));
    for (;;) {
        int slowest = kRounds;
        for (const std::atomic<int>& p : progress) {
            slowest = std::min(slowest, p.load());
        }
        if (slowest == kRounds) {
            break;
        }
        if (platform.timerTimeMs() < kStepMs * slowest + 1000) {
            platform.advance(250);
            completeRequests();
        } else {
            std::this_thread::yield();
        }
    }
    for (std::thread& t : threads) {
        t.join();
    }
    ASSERT_EQ(s.close(), std::error_code());

    std::vector<std::string> rounds;
    std::vector<int> bitrates;
    int lastState = 0;
    for (const Json& ev : eventsOf(sid)) {
        if (ev.value("name", "") == "round") {
            rounds.push_back(ev["attr"].value("i", ""));
        }
        const Json change = ev.value("new", Json::object());
        if (change.contains("br")) {
            bitrates.push_back(change["br"].get<int>());
        }
        if (change.contains("ps") && change["ps"] != VRL_STATE_NOTMONITORED) {
            lastState = change["ps"].get<int>();
        }
    }
    ASSERT_EQ(rounds.size(), static_cast<size_t>(kRounds));
    for (int i = 0; i < kRounds; ++i) {
        EXPECT_EQ(rounds[static_cast<size_t>(i)], std::to_string(i));
    }
    EXPECT_GE(heartbeatsOf(sid).size(), static_cast<size_t>(kRounds * kStepMs / 1000));
    ASSERT_EQ(bitrates.size(), static_cast<size_t>(kRounds));
    EXPECT_EQ(bitrates.back(), 1000 + kRounds - 1);
    EXPECT_EQ(lastState, VRL_STATE_BUFFERING);
}

}  // namespace
