// SPDX-License-Identifier: Apache-2.0
// WinPlatform's timers: ids and their wrap, unknown ids, ticks on the manual
// clock and on pool threads, and cancelTimer's contract: it returns only when
// no tick runs on another thread, and at once from inside the timer's tick.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/windows/win_platform.h"
#include "shim/Testing.h"

using VelmoraUWP::WinPlatform;
using namespace std::chrono_literals;

namespace {

// Drives createTimer and cancelTimer with one tick recorder: onTick counts a tick's entry and exit
// under a mutex, and the tests wait on those counts or hold a tick at the gate to look at the
// moment in between. ManualTimers moves time with shim::advanceManualClock, which allows exact
// tick counts, while RealTimers lets real time pass and compares settled counts. When entered
// equals left, no tick is between its two counting points. A Ticks object must outlive the ticks
// that point to it. kPatience caps the waits, so a missing tick shows as a failed check.
constexpr auto kPatience = 20s;

// Per-timer tick state; a tick can be held at a gate.
struct Ticks {
    std::mutex lock;
    // Serves both directions: tests wait on it for counts, held ticks wait on it for the gate.
    // That is why it is signalled with notify_all and why each waiter rechecks its own condition.
    std::condition_variable changed;
    int entered = 0;
    int left = 0;
    bool hold = false;  // ticks wait at the gate while set
    WinPlatform* platform = nullptr;
    uint32_t cancelOwnId = 0;  // cancelled from inside the first tick when set
    // Atomic because onTick sets it after giving up the mutex.
    std::atomic<bool> cancelReturned{false};

    static void onTick(void* userData) {
        auto* t = static_cast<Ticks*>(userData);
        std::unique_lock<std::mutex> lock(t->lock);
        ++t->entered;
        t->changed.notify_all();
        // The wait gives up the mutex, so release() and the counters stay usable while a tick is
        // held. After kPatience the tick goes on even if hold is still set.
        t->changed.wait_for(lock, kPatience, [t] { return !t->hold; });
        // Taking the id and zeroing it under the lock lets one tick alone do the cancelling.
        const uint32_t own = t->cancelOwnId;
        t->cancelOwnId = 0;
        // Unlocked first because cancelTimer may wait for a tick on another thread, and that tick
        // needs this mutex to finish.
        lock.unlock();
        if (own != 0) {
            t->platform->cancelTimer(own);  // must return at once
            t->cancelReturned = true;
        }
        lock.lock();
        // Counted last, after a cancel from inside the tick, so waitLeft(1) also means
        // cancelReturned has been set.
        ++t->left;
        t->changed.notify_all();
    }

    // Tests for at least count, since further ticks may enter before the waiter wakes. Gives false
    // once kPatience has passed.
    bool waitEntered(int count) {
        std::unique_lock<std::mutex> held(lock);
        return changed.wait_for(held, kPatience, [&] { return entered >= count; });
    }
    bool waitLeft(int count) {
        std::unique_lock<std::mutex> held(lock);
        return changed.wait_for(held, kPatience, [&] { return left >= count; });
    }
    void release() {
        std::lock_guard<std::mutex> held(lock);
        hold = false;
        changed.notify_all();
    }
    int enteredNow() {
        std::lock_guard<std::mutex> held(lock);
        return entered;
    }
};

class ManualTimers : public ::testing::Test {
  protected:
    void SetUp() override {
        shim::setManualThreadPool(true);
        shim::clearDebugOutput();
    }
    void TearDown() override {
        // The test's platform and Ticks are locals of the test body and already gone here; the
        // work still queued is run before manual mode ends.
        shim::runThreadPoolWork();
        shim::setManualThreadPool(false);
        shim::clearDebugOutput();
    }
};

}  // namespace

TEST_F(ManualTimers, IdsStartAtTwoAndWrapSkippingIdsInUse) {
    WinPlatform platform;
    Ticks ticks;
    EXPECT_EQ(platform.createTimer(Ticks::onTick, &ticks, 0, 1000), 2u);
    EXPECT_EQ(platform.createTimer(Ticks::onTick, &ticks, 7, 1000), 3u);
    // With the last id at 0xFFFFFFFC the next is 0xFFFFFFFD. The one after, 0xFFFFFFFE, is not
    // handed out, so numbering restarts at 1.
    platform.setLastTimerIdForTesting(0xFFFFFFFCu);
    EXPECT_EQ(platform.createTimer(Ticks::onTick, &ticks, 0, 1000), 0xFFFFFFFDu);
    EXPECT_EQ(platform.createTimer(Ticks::onTick, &ticks, 0, 1000), 1u);
    EXPECT_EQ(platform.createTimer(Ticks::onTick, &ticks, 0, 1000), 4u);  // 2 and 3 run
    platform.cancelTimer(2);
    platform.setLastTimerIdForTesting(0xFFFFFFFEu);                       // counts as past the end
    EXPECT_EQ(platform.createTimer(Ticks::onTick, &ticks, 0, 1000), 2u);  // free again
}

TEST_F(ManualTimers, TicksComeEveryPeriodUntilCancelled) {
    WinPlatform platform;
    Ticks ticks;
    const uint32_t id = platform.createTimer(Ticks::onTick, &ticks, 0, 20);
    shim::advanceManualClock(19ms);
    EXPECT_EQ(ticks.enteredNow(), 0);
    // 19 + 41 = 60 ms, so this single step brings the ticks due at 20, 40 and 60 ms.
    shim::advanceManualClock(41ms);
    EXPECT_EQ(ticks.enteredNow(), 3);
    platform.cancelTimer(id);
    shim::advanceManualClock(100ms);
    EXPECT_EQ(ticks.enteredNow(), 3);
}

TEST_F(ManualTimers, UnknownIdWritesTheFailureAndLeavesOtherTimersRunning) {
    WinPlatform platform;
    shim::clearDebugOutput();  // the device facts' lines
    Ticks ticks;
    const uint32_t id = platform.createTimer(Ticks::onTick, &ticks, 0, 10);
    platform.cancelTimer(99);
    platform.cancelTimer(id);
    platform.cancelTimer(id);  // already cancelled
    // Each failed cancel writes two strings, and two of the three cancels fail: 99 was never given
    // out, and the second cancel of id finds it gone. The first cancel of id writes nothing.
    EXPECT_EQ(shim::debugWrites(),
              (std::vector<std::u16string>{
                  u"The Exception occured while connecting \n", u"Out of bounds.",
                  u"The Exception occured while connecting \n", u"Out of bounds."}));
    Ticks other;
    platform.createTimer(Ticks::onTick, &other, 0, 10);
    platform.cancelTimer(12345);
    shim::advanceManualClock(10ms);
    EXPECT_EQ(other.enteredNow(), 1);
}

TEST_F(ManualTimers, ZeroPeriodGivesADormantIdInsteadOfRaising) {
    WinPlatform platform;
    shim::clearDebugOutput();  // the device facts' lines
    Ticks dormant;
    Ticks running;
    // A period of 0 still takes an id and a place in the table, but it never ticks.
    const uint32_t id = platform.createTimer(Ticks::onTick, &dormant, 0, 0);
    EXPECT_EQ(id, 2u);
    EXPECT_EQ(platform.createTimer(Ticks::onTick, &running, 0, 10), 3u);  // 2 stays taken
    shim::advanceManualClock(50ms);
    EXPECT_EQ(dormant.enteredNow(), 0);
    EXPECT_EQ(running.enteredNow(), 5);
    platform.cancelTimer(id);  // silently
    EXPECT_TRUE(shim::debugWrites().empty());
    platform.cancelTimer(id);  // now unknown
    EXPECT_EQ(shim::debugWrites().size(), 2u);
}

TEST_F(ManualTimers, NullCallbackTicksHarmlessly) {
    WinPlatform platform;
    const uint32_t id = platform.createTimer(nullptr, nullptr, 0, 10);
    // Five periods pass; the test has no expectation beyond getting through them and the cancel.
    shim::advanceManualClock(50ms);
    platform.cancelTimer(id);
}

TEST_F(ManualTimers, CancelWaitsForATickRunningOnAnotherThread) {
    WinPlatform platform;
    Ticks ticks;
    ticks.hold = true;
    const uint32_t id = platform.createTimer(Ticks::onTick, &ticks, 0, 10);
    std::thread clock([] { shim::advanceManualClock(10ms); });  // runs the tick
    // The tick must be inside onTick before the cancel starts, or there would be nothing to wait
    // for.
    ASSERT_TRUE(ticks.waitEntered(1));
    auto cancelled = std::async(std::launch::async, [&] { platform.cancelTimer(id); });
    // The tick is still held, so a cancel that finished within these 50 ms would have returned too
    // early.
    EXPECT_EQ(cancelled.wait_for(50ms), std::future_status::timeout);
    ticks.release();
    EXPECT_EQ(cancelled.wait_for(kPatience), std::future_status::ready);
    // Read without the mutex: the finished future orders this read after the tick's last write.
    EXPECT_EQ(ticks.left, 1);  // cancelTimer returned after the tick ended
    clock.join();
    shim::advanceManualClock(100ms);
    EXPECT_EQ(ticks.enteredNow(), 1);
}

TEST_F(ManualTimers, CancelFromInsideItsOwnTickReturnsAtOnce) {
    WinPlatform platform;
    Ticks ticks;
    ticks.platform = &platform;
    const uint32_t id = platform.createTimer(Ticks::onTick, &ticks, 0, 10);
    // Can be set after createTimer because no tick comes before the clock is moved.
    ticks.cancelOwnId = id;
    // The tick runs inside this call, so a cancelTimer that waited for its own tick would never
    // return.
    shim::advanceManualClock(10ms);
    EXPECT_TRUE(ticks.cancelReturned);
    EXPECT_EQ(ticks.left, 1);
    shim::advanceManualClock(100ms);
    EXPECT_EQ(ticks.enteredNow(), 1);
}

TEST(RealTimers, TicksRunOnPoolThreadsAndCancelWaitsForARunningTick) {
    WinPlatform platform;
    Ticks ticks;
    const uint32_t id = platform.createTimer(Ticks::onTick, &ticks, 0, 5);
    ASSERT_TRUE(ticks.waitLeft(2));
    {
        // The scope ends before enteredNow(), which locks the same non-recursive mutex.
        std::lock_guard<std::mutex> hold(ticks.lock);
        ticks.hold = true;
    }
    const int before = ticks.enteredNow();
    ASSERT_TRUE(ticks.waitEntered(before + 1));  // a tick is held at the gate
    auto cancelled = std::async(std::launch::async, [&] { platform.cancelTimer(id); });
    EXPECT_EQ(cancelled.wait_for(50ms), std::future_status::timeout);
    ticks.release();
    ASSERT_EQ(cancelled.wait_for(kPatience), std::future_status::ready);
    const int settled = ticks.enteredNow();
    {
        std::lock_guard<std::mutex> hold(ticks.lock);
        EXPECT_EQ(ticks.entered, ticks.left);  // nothing runs once cancelTimer returned
    }
    // Six periods of 5 ms, time enough for a timer that was still running to change the count.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(ticks.enteredNow(), settled);
}

TEST(RealTimers, CancelFromInsideItsOwnTickReturnsAtOnce) {
    WinPlatform platform;
    Ticks ticks;
    ticks.platform = &platform;
    {
        std::lock_guard<std::mutex> hold(ticks.lock);
        // On pool threads the first tick may start before createTimer has returned its id.
        ticks.hold = true;  // until the id is known
    }
    const uint32_t id = platform.createTimer(Ticks::onTick, &ticks, 0, 5);
    {
        std::lock_guard<std::mutex> hold(ticks.lock);
        ticks.cancelOwnId = id;
    }
    ticks.release();
    ASSERT_TRUE(ticks.waitLeft(1));
    EXPECT_TRUE(ticks.cancelReturned);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(ticks.enteredNow(), 1);
}

TEST(RealTimers, ConcurrentCreateAndCancelKeepTheTableConsistent) {
    WinPlatform platform;
    Ticks ticks;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                // Four threads make 200 create and cancel pairs in all. With a period of 1 ms,
                // ticks can fall between a create and its cancel.
                const uint32_t id = platform.createTimer(Ticks::onTick, &ticks, 0, 1);
                EXPECT_NE(id, 0u);
                platform.cancelTimer(id);
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    std::lock_guard<std::mutex> hold(ticks.lock);
    // Each thread cancelled its own timers before it was joined, so no tick may still be halfway.
    EXPECT_EQ(ticks.entered, ticks.left);
}

TEST(RealTimers, DestroyingThePlatformStopsItsTimers) {
    // Declared outside the platform's scope so that it outlives the timers writing to it.
    Ticks ticks;
    {
        WinPlatform platform;
        platform.createTimer(Ticks::onTick, &ticks, 0, 2);
        platform.createTimer(Ticks::onTick, &ticks, 0, 3);
        // Both timers add to the same count, so the four finished ticks may come from either.
        ASSERT_TRUE(ticks.waitLeft(4));
    }
    const int settled = ticks.enteredNow();
    {
        std::lock_guard<std::mutex> hold(ticks.lock);
        EXPECT_EQ(ticks.entered, ticks.left);
    }
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(ticks.enteredNow(), settled);
}
