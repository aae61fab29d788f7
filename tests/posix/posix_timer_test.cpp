// SPDX-License-Identifier: Apache-2.0
// PosixPlatform timers: first tick after one period, ids, cancellation from
// inside a tick and while a tick runs, many timers, and destruction.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "vrl/posix_platform.h"
#include "tests/posix/test_support.h"

namespace Velmora {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testing::Guarded;
using testing::kPatience;

// Counts ticks and remembers when each came.
struct Ticks {
    Guarded<std::vector<Clock::time_point>> times;

    static void onTick(void* userData) {
        static_cast<Ticks*>(userData)->times.update([](std::vector<Clock::time_point>& t) {
            t.push_back(Clock::now());
            return 0;
        });
    }
    std::size_t count() {
        return times.read([](std::vector<Clock::time_point>& t) { return t.size(); });
    }
    bool waitForCount(std::size_t n) {
        return times.waitFor([n](std::vector<Clock::time_point>& t) { return t.size() >= n; });
    }
};

PosixPlatformOptions quietOptions() {
    PosixPlatformOptions options;
    options.consoleSink = [](const std::string&) {};
    return options;
}

TEST(PosixTimerTest, FirstTickComesOnePeriodAfterCreationThenRepeats) {
    PosixPlatform platform(quietOptions());
    Ticks ticks;
    const auto created = Clock::now();
    const uint32_t id = platform.createTimer(&Ticks::onTick, &ticks, 0, 50);
    EXPECT_NE(id, 0u);
    ASSERT_TRUE(ticks.waitForCount(3));
    platform.cancelTimer(id);
    const auto times = ticks.times.read([](std::vector<Clock::time_point>& t) { return t; });
    // Lower bounds only: a loaded machine may be late, never early.
    EXPECT_GE(times[0] - created, milliseconds(50));
    EXPECT_GE(times[2] - created, milliseconds(150));
}

// Stops its own timer from inside its first tick, then returns.
struct SelfCancel {
    PosixPlatform* platform = nullptr;
    Guarded<uint32_t> id;
    Guarded<int> ticks;

    static void onTick(void* userData) {
        auto* self = static_cast<SelfCancel*>(userData);
        self->id.waitFor([](uint32_t& v) { return v != 0; });  // createTimer has returned
        const uint32_t current = self->id.read([](uint32_t& v) { return v; });
        self->platform->cancelTimer(current);  // must not wait for this very tick
        self->ticks.update([](int& n) { return ++n; });
    }
};

TEST(PosixTimerTest, CancelFromInsideItsOwnTickReturnsAtOnceAndStopsTheTimer) {
    PosixPlatform platform(quietOptions());
    SelfCancel self;
    self.platform = &platform;
    const uint32_t id = platform.createTimer(&SelfCancel::onTick, &self, 0, 20);
    self.id.update([id](uint32_t& stored) { return stored = id; });
    ASSERT_TRUE(self.ticks.waitFor([](int& n) { return n >= 1; }));

    // A later tick of a sentinel timer shows the scheduler went on.
    Ticks sentinel;
    const uint32_t sentinelId = platform.createTimer(&Ticks::onTick, &sentinel, 0, 20);
    ASSERT_TRUE(sentinel.waitForCount(3));
    platform.cancelTimer(sentinelId);
    EXPECT_EQ(self.ticks.read([](int& n) { return n; }), 1);
}

// A tick that blocks until released; records whether it has finished.
struct BlockingTick {
    Guarded<int> state;  // 0 idle, 1 inside the tick, 2 released, 3 finished
    PosixPlatform* platform = nullptr;
    Ticks other;

    static void onTick(void* userData) {
        auto* self = static_cast<BlockingTick*>(userData);
        if (self->state.read([](int& s) { return s; }) != 0) {
            return;  // only the first tick blocks
        }
        self->state.update([](int& s) { return s = 1; });
        self->state.waitFor([](int& s) { return s == 2; });
        // The platform stays usable from the tick while another thread waits
        // in cancelTimer for it.
        const uint32_t extra = self->platform->createTimer(&Ticks::onTick, &self->other, 0, 1000);
        self->platform->cancelTimer(extra);
        self->state.update([](int& s) { return s = 3; });
    }
};

TEST(PosixTimerTest, CancelWaitsForTheRunningTickOnTheSchedulerThread) {
    PosixPlatform platform(quietOptions());
    BlockingTick tick;
    tick.platform = &platform;
    const uint32_t id = platform.createTimer(&BlockingTick::onTick, &tick, 0, 10);
    ASSERT_TRUE(tick.state.waitFor([](int& s) { return s == 1; }));

    auto cancelled = std::async(std::launch::async, [&] {
        platform.cancelTimer(id);
        return tick.state.read([](int& s) { return s; });
    });
    // While the tick is held, cancel must not return.
    EXPECT_EQ(cancelled.wait_for(milliseconds(100)), std::future_status::timeout);

    // Other timers can be created and cancelled meanwhile; only their ticks wait.
    Ticks unrelated;
    const uint32_t unrelatedId = platform.createTimer(&Ticks::onTick, &unrelated, 0, 5);
    auto other = std::async(std::launch::async, [&] { platform.cancelTimer(unrelatedId); });
    EXPECT_EQ(other.wait_for(kPatience), std::future_status::ready);

    tick.state.update([](int& s) { return s = 2; });
    ASSERT_EQ(cancelled.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(cancelled.get(), 3);  // the tick had finished when cancel returned
}

TEST(PosixTimerTest, ManyTimersGetDistinctIdsAndAllTick) {
    PosixPlatform platform(quietOptions());
    constexpr int kTimers = 200;
    std::vector<Ticks> ticks(kTimers);
    std::vector<uint32_t> ids;
    std::set<uint32_t> distinct;
    for (int i = 0; i < kTimers; ++i) {
        const uint32_t periodMs = 5 + static_cast<uint32_t>(i % 20);
        ids.push_back(
            platform.createTimer(&Ticks::onTick, &ticks[static_cast<std::size_t>(i)], i, periodMs));
        EXPECT_NE(ids.back(), 0u);
        distinct.insert(ids.back());
    }
    EXPECT_EQ(distinct.size(), ids.size());
    for (Ticks& t : ticks) {
        ASSERT_TRUE(t.waitForCount(2));
    }
    // Cancelled from several threads at once; afterwards no tick arrives.
    std::vector<std::thread> cancellers;
    for (int part = 0; part < 4; ++part) {
        cancellers.emplace_back([&, part] {
            for (std::size_t i = static_cast<std::size_t>(part); i < ids.size(); i += 4) {
                platform.cancelTimer(ids[i]);
            }
        });
    }
    for (std::thread& c : cancellers) {
        c.join();
    }
    std::vector<std::size_t> counts;
    for (Ticks& t : ticks) {
        counts.push_back(t.count());
    }
    Ticks sentinel;
    const uint32_t sentinelId = platform.createTimer(&Ticks::onTick, &sentinel, 0, 30);
    EXPECT_EQ(distinct.count(sentinelId), 0u);
    ASSERT_TRUE(sentinel.waitForCount(3));
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        EXPECT_EQ(ticks[i].count(), counts[i]) << "timer " << i;
    }
}

TEST(PosixTimerTest, TimersThatCannotFireAndUnknownIdsAreHarmless) {
    PosixPlatform platform(quietOptions());
    Ticks running;
    const uint32_t runningId = platform.createTimer(&Ticks::onTick, &running, 0, 10);

    Ticks zero;
    const uint32_t zeroId = platform.createTimer(&Ticks::onTick, &zero, 0, 0);
    const uint32_t nullId = platform.createTimer(nullptr, nullptr, 0, 10);
    EXPECT_NE(zeroId, 0u);
    EXPECT_NE(nullId, 0u);
    EXPECT_NE(zeroId, runningId);
    EXPECT_NE(nullId, zeroId);

    for (uint32_t id : {0u, 0xFFFFFFFFu, runningId + 1000}) {
        platform.cancelTimer(id);
    }
    ASSERT_TRUE(running.waitForCount(5));
    platform.cancelTimer(zeroId);
    platform.cancelTimer(zeroId);  // twice
    platform.cancelTimer(nullId);
    const std::size_t before = running.count();
    ASSERT_TRUE(running.waitForCount(before + 3));
    platform.cancelTimer(runningId);
    EXPECT_EQ(zero.count(), 0u);
}

TEST(PosixTimerTest, NoTickAfterDestruction) {
    std::vector<Ticks> ticks(20);
    {
        PosixPlatform platform(quietOptions());
        for (Ticks& t : ticks) {
            platform.createTimer(&Ticks::onTick, &t, 0, 1);
        }
        ASSERT_TRUE(ticks.back().waitForCount(2));
        // The destructor stops them; the Ticks outlive the platform.
    }
    std::vector<std::size_t> counts;
    for (Ticks& t : ticks) {
        counts.push_back(t.count());
    }
    std::this_thread::sleep_for(milliseconds(50));  // a tick, were one left, would land here
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        EXPECT_EQ(ticks[i].count(), counts[i]);
    }
}

}  // namespace
}  // namespace Velmora
