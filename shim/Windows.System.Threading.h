// SPDX-License-Identifier: Apache-2.0
// Windows::System::Threading: thread-pool timers and work items.
//
// Part of the stand-in for the Windows Runtime on non-Windows builds. The pool
// has worker threads of its own (started as work arrives) and one scheduler
// thread for the timers. In the manual mode of the test controls
// (shim/Testing.h) nothing runs by itself: work waits until the test runs it,
// and timers created then follow the test's clock.
#pragma once

#include <cstdint>

#include "shim/Platform.h"
#include "shim/Windows.Foundation.h"

namespace Windows::System::Threading {

class ThreadPoolTimer;

// Runs on a pool thread for each tick, with the timer that ticked.
using TimerElapsedHandler = Platform::Delegate<void(Platform::Ref<ThreadPoolTimer>)>;
// Runs on a pool thread with the work item's own operation.
using WorkItemHandler = Platform::Delegate<void(Platform::Ref<Windows::Foundation::IAsyncAction>)>;

namespace Details {
class Scheduler;
// Only the timer's own factories can make one.
class TimerKey {
    TimerKey() = default;
    friend class Windows::System::Threading::ThreadPoolTimer;
};
}  // namespace Details

// A timer on the thread pool. Ticks run on pool threads; the ticks of one timer
// never overlap (a tick that falls due while the previous one still runs is
// skipped), ticks of different timers may run at once. The pool keeps a
// scheduled timer alive until it is cancelled or, for a one-shot timer, has
// fired: dropping the last handle does not stop it.
class ThreadPoolTimer final : public virtual Platform::Object {
  public:
    // Ticks every period (100-ns units), the first tick one period after the
    // call; a late tick is not made up for. A null handler or a period of 0 or
    // less raises InvalidArgumentException.
    static Platform::Ref<ThreadPoolTimer> CreatePeriodicTimer(
        Platform::Ref<TimerElapsedHandler> handler, Windows::Foundation::TimeSpan period);
    // Ticks once, delay after the call (a delay of 0 or less: at once).
    // A null handler raises InvalidArgumentException.
    static Platform::Ref<ThreadPoolTimer> CreateTimer(Platform::Ref<TimerElapsedHandler> handler,
                                                      Windows::Foundation::TimeSpan delay);

    // No tick starts after Cancel returns. A tick already running goes on:
    // Cancel does not wait for it, so a handler may still be running when
    // Cancel returns (as on the platform). Cancelling twice does nothing.
    void Cancel();

    // The period of a periodic timer, 0 for a one-shot one.
    Windows::Foundation::TimeSpan Period() const { return period_; }
    // The delay of a one-shot timer, 0 for a periodic one.
    Windows::Foundation::TimeSpan Delay() const { return delay_; }

    ThreadPoolTimer(Details::TimerKey, Platform::Ref<TimerElapsedHandler> handler,
                    Windows::Foundation::TimeSpan period, Windows::Foundation::TimeSpan delay);

  private:
    friend class Details::Scheduler;

    const Platform::Ref<TimerElapsedHandler> handler_;
    const Windows::Foundation::TimeSpan period_;
    const Windows::Foundation::TimeSpan delay_;
    // Guarded by the scheduler's lock.
    bool manual_ = false;     // follows the test's clock
    bool scheduled_ = false;  // in the scheduler's queue under (due_, serial_)
    bool cancelled_ = false;
    bool tickBusy_ = false;  // a tick is queued or running
    std::int64_t due_ = 0;   // in 100-ns units of its clock
    std::uint64_t serial_ = 0;
};

class ThreadPool {
  public:
    // Queues handler on the pool and returns its operation, which completes when
    // the handler returns (or ends in Error with what it raised). A work item
    // cancelled before it started does not run. A null handler raises
    // InvalidArgumentException.
    static Platform::Ref<Windows::Foundation::IAsyncAction> RunAsync(
        Platform::Ref<WorkItemHandler> handler);
};

}  // namespace Windows::System::Threading
