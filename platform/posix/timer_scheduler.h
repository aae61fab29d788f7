// SPDX-License-Identifier: Apache-2.0
// TimerScheduler: periodic timers on one scheduler thread.
//
// Ticks of all timers run one after another on the scheduler thread, in the
// order they fall due. A tick that overruns its period is not made up for: the
// next tick comes one period after the late one ended at the earliest.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/platform.h"

namespace Velmora::posix {

class TimerScheduler {
  public:
    // Starts the scheduler thread; throws what std::thread throws.
    TimerScheduler();
    // stop().
    ~TimerScheduler();

    TimerScheduler(const TimerScheduler&) = delete;
    TimerScheduler& operator=(const TimerScheduler&) = delete;

    // Any thread. Returns a nonzero id not held by any live timer. The first
    // tick comes periodMs after this call. A zero period, a null callback or a
    // stopped scheduler gives an id whose timer never fires.
    uint32_t create(TimerCallback callback, void* userData, uint32_t periodMs);

    // Any thread. After return no tick of id starts, and none is running on
    // another thread; on the scheduler thread (inside a tick) it returns at once.
    // Unknown ids are ignored.
    void cancel(uint32_t id);

    // Drops every timer, waits for a running tick and joins the scheduler
    // thread. Idempotent; must not be called from a tick.
    void stop();

  private:
    using Clock = std::chrono::steady_clock;

    struct Timer {
        TimerCallback callback;
        void* userData;
        Clock::duration period;
        Clock::time_point due;  // scheduled when the timer has a period
        uint64_t serial;        // unique per timer for the scheduler's lifetime
    };

    void run();
    uint32_t allocateId();  // with mutex_ held

    std::mutex mutex_;
    std::condition_variable wake_;                // the scheduler: a new earliest timer, or stop
    std::condition_variable tickDone_;            // cancellers waiting for a running tick
    std::unordered_map<uint32_t, Timer> timers_;  // live timers by id
    std::set<std::pair<Clock::time_point, uint32_t>> queue_;  // scheduled ticks by due time
    uint32_t lastId_ = 0;
    uint64_t lastSerial_ = 0;
    uint64_t runningSerial_ = 0;  // serial of the timer whose tick runs, 0 when none
    uint32_t runningId_ = 0;
    bool stopping_ = false;
    std::thread thread_;
    std::thread::id threadId_;  // set once in the constructor
};

}  // namespace Velmora::posix
