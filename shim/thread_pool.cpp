// SPDX-License-Identifier: Apache-2.0
// The thread pool: worker threads, the timer scheduler, the manual mode of the
// test controls, and the orderly stop when the process exits.
//
// Work goes to a queue served by worker threads; a new worker starts whenever
// more work waits than workers are idle (up to kMaxWorkers), so work that
// blocks does not hold up other work. Timers wait in a queue ordered by due
// time; the scheduler thread turns each due tick into work. In manual mode work
// waits in a queue of its own and timers made then follow the manual clock,
// both driven by the test (runThreadPoolWork, advanceManualClock).
//
// At exit (std::atexit, registered when the pool is first used) the pool stops
// scheduling, drops the work that has not started, waits for running work and
// joins its threads, so no tick or completion runs while the process tears
// down its statics. The pool object itself is never destroyed.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/common/thread_start.h"
#include "shim/Testing.h"
#include "shim/Windows.System.Threading.h"

namespace Windows::System::Threading {

using Platform::Ref;
using Windows::Foundation::TimeSpan;

namespace Details {

class Scheduler {
  public:
    static Scheduler& get() {
        static Scheduler* instance = [] {
            auto* scheduler = new Scheduler;
            std::atexit([] { get().stop(); });
            return scheduler;
        }();
        return *instance;
    }

    void post(std::function<void()> work) {
        std::function<void()> dropped;
        std::lock_guard<std::mutex> hold(lock_);
        if (stopping_) {
            dropped = std::move(work);  // released after the lock (declared first)
            return;
        }
        if (manualMode_) {
            manualWork_.push_back(std::move(work));
        } else {
            queueLocked(std::move(work));
        }
    }

    void schedule(const Ref<ThreadPoolTimer>& timer, std::int64_t delay) {
        std::lock_guard<std::mutex> hold(lock_);
        if (stopping_) {
            return;
        }
        ThreadPoolTimer& t = *timer;
        t.manual_ = manualMode_;
        t.due_ = (t.manual_ ? manualNow_ : realNow()) + (delay > 0 ? delay : 0);
        t.serial_ = ++lastSerial_;
        t.scheduled_ = true;
        queueOf(t).emplace(Key{t.due_, t.serial_}, timer);
        if (!t.manual_) {
            startSchedulerLocked();
            wake_.notify_all();
        }
    }

    void cancel(ThreadPoolTimer& timer) {
        Ref<ThreadPoolTimer> unscheduled;
        std::lock_guard<std::mutex> hold(lock_);
        timer.cancelled_ = true;
        if (timer.scheduled_) {
            auto& queue = queueOf(timer);
            auto found = queue.find(Key{timer.due_, timer.serial_});
            if (found != queue.end()) {
                // The queue's handle is dropped after the lock (declared first):
                // never the last one, since the caller holds the timer.
                unscheduled = std::move(found->second);
                queue.erase(found);
            }
            timer.scheduled_ = false;
        }
    }

    void setManual(bool on) {
        std::lock_guard<std::mutex> hold(lock_);
        manualMode_ = on;
        if (!on) {
            while (!manualWork_.empty()) {
                queueLocked(std::move(manualWork_.front()));
                manualWork_.pop_front();
            }
        }
    }

    bool manual() {
        std::lock_guard<std::mutex> hold(lock_);
        return manualMode_;
    }

    std::size_t runManualWork() {
        std::size_t count = 0;
        for (;;) {
            std::function<void()> work;
            {
                std::lock_guard<std::mutex> hold(lock_);
                if (manualWork_.empty()) {
                    return count;
                }
                work = std::move(manualWork_.front());
                manualWork_.pop_front();
            }
            runGuarded(work);
            ++count;
        }
    }

    std::size_t advance(std::int64_t ticks) {
        std::size_t count = runManualWork();
        std::int64_t target = 0;
        {
            std::lock_guard<std::mutex> hold(lock_);
            target = manualNow_ + (ticks > 0 ? ticks : 0);
        }
        for (;;) {
            std::function<void()> tick;
            Ref<ThreadPoolTimer> taken;
            {
                std::lock_guard<std::mutex> hold(lock_);
                if (manualQueue_.empty() || manualQueue_.begin()->first.due > target) {
                    manualNow_ = target;
                    break;
                }
                manualNow_ = std::max(manualNow_, manualQueue_.begin()->first.due);
                tick = fireLocked(manualQueue_.begin(), taken);
            }
            taken = nullptr;
            if (tick) {
                runGuarded(tick);
                ++count;
            }
            count += runManualWork();
        }
        return count + runManualWork();
    }

    std::int64_t manualNow() {
        std::lock_guard<std::mutex> hold(lock_);
        return manualNow_;
    }

    std::size_t scheduledTimers() {
        std::lock_guard<std::mutex> hold(lock_);
        return realQueue_.size() + manualQueue_.size();
    }

    std::size_t pendingManualWork() {
        std::lock_guard<std::mutex> hold(lock_);
        return manualWork_.size();
    }

  private:
    struct Key {
        std::int64_t due;
        std::uint64_t serial;
        bool operator<(const Key& other) const {
            return due != other.due ? due < other.due : serial < other.serial;
        }
    };
    using Queue = std::map<Key, Ref<ThreadPoolTimer>>;

    static constexpr std::size_t kMaxWorkers = 64;

    static std::int64_t realNow() {
        using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
        return std::chrono::duration_cast<Ticks>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    static void runGuarded(std::function<void()>& work) {
        try {
            work();
        } catch (...) {
            // Abandoned, as the pool abandons a work item that raises.
        }
        work = nullptr;
    }

    Queue& queueOf(const ThreadPoolTimer& timer) {
        return timer.manual_ ? manualQueue_ : realQueue_;
    }

    void queueLocked(std::function<void()> work) {
        work_.push_back(std::move(work));
        if (work_.size() > idleWorkers_ && workers_.size() < kMaxWorkers) {
            workers_.push_back(Velmora::common::startThreadWithSignalsBlocked([this] { serve(); }));
        } else {
            workReady_.notify_one();
        }
    }

    void startSchedulerLocked() {
        if (!schedulerThread_.joinable()) {
            schedulerThread_ =
                Velmora::common::startThreadWithSignalsBlocked([this] { schedule(); });
        }
    }

    // Takes the timer at `at` off its queue, puts a periodic one back for its
    // next tick, and returns the tick's work (empty when the previous tick of
    // the timer is still queued or running). The queue's handle moves to
    // `taken`, for the caller to drop after the lock: it may be the last one.
    std::function<void()> fireLocked(Queue::iterator at, Ref<ThreadPoolTimer>& taken) {
        taken = std::move(at->second);
        Ref<ThreadPoolTimer> timer = taken;
        ThreadPoolTimer& t = *timer;
        Queue& queue = queueOf(t);
        queue.erase(at);
        t.scheduled_ = false;
        if (t.period_.Duration > 0 && !t.cancelled_) {
            t.due_ += t.period_.Duration;
            if (!t.manual_) {
                const std::int64_t now = realNow();
                if (t.due_ <= now) {
                    t.due_ = now + t.period_.Duration;
                }
            }
            t.serial_ = ++lastSerial_;
            t.scheduled_ = true;
            queue.emplace(Key{t.due_, t.serial_}, timer);
        }
        if (t.tickBusy_ || t.cancelled_) {
            return {};
        }
        t.tickBusy_ = true;
        return [this, timer] {
            bool run = false;
            {
                std::lock_guard<std::mutex> hold(lock_);
                run = !timer->cancelled_;
            }
            if (run) {
                try {
                    timer->handler_->Invoke(timer);
                } catch (...) {
                    // As for any work item.
                }
            }
            std::lock_guard<std::mutex> hold(lock_);
            timer->tickBusy_ = false;
        };
    }

    void schedule() {
        std::unique_lock<std::mutex> lock(lock_);
        while (!stopping_) {
            if (realQueue_.empty()) {
                wake_.wait(lock);
                continue;
            }
            const std::int64_t due = realQueue_.begin()->first.due;
            const std::int64_t now = realNow();
            if (due > now) {
                wake_.wait_for(lock, std::chrono::nanoseconds((due - now) * 100));
                continue;
            }
            Ref<ThreadPoolTimer> taken;
            std::function<void()> tick = fireLocked(realQueue_.begin(), taken);
            if (tick) {
                queueLocked(std::move(tick));
            }
            lock.unlock();
            taken = nullptr;
            tick = nullptr;
            lock.lock();
        }
    }

    void serve() {
        std::unique_lock<std::mutex> lock(lock_);
        for (;;) {
            ++idleWorkers_;
            workReady_.wait(lock, [this] { return stopping_ || !work_.empty(); });
            --idleWorkers_;
            if (stopping_) {
                return;
            }
            std::function<void()> work = std::move(work_.front());
            work_.pop_front();
            lock.unlock();
            runGuarded(work);
            lock.lock();
        }
    }

    void stop() {
        Queue realTimers;
        Queue manualTimers;
        std::deque<std::function<void()>> work;
        std::deque<std::function<void()>> manualWork;
        std::vector<std::thread> workers;
        std::thread scheduler;
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (stopping_) {
                return;
            }
            stopping_ = true;
            realTimers.swap(realQueue_);
            manualTimers.swap(manualQueue_);
            work.swap(work_);
            manualWork.swap(manualWork_);
            workers.swap(workers_);
            scheduler = std::move(schedulerThread_);
            workReady_.notify_all();
            wake_.notify_all();
        }
        const std::thread::id self = std::this_thread::get_id();
        for (std::thread& worker : workers) {
            if (worker.get_id() == self) {
                worker.detach();  // exit() called from pool work
            } else {
                worker.join();
            }
        }
        if (scheduler.joinable()) {
            scheduler.join();
        }
        // The queues' handles and the dropped work are released here, on the
        // exiting thread, after every pool thread has ended.
    }

    std::mutex lock_;
    std::condition_variable workReady_;  // workers: work queued, or stop
    std::condition_variable wake_;       // scheduler: a new timer, or stop
    std::deque<std::function<void()>> work_;
    std::deque<std::function<void()>> manualWork_;
    std::vector<std::thread> workers_;
    std::size_t idleWorkers_ = 0;
    Queue realQueue_;
    Queue manualQueue_;
    std::int64_t manualNow_ = 0;
    std::uint64_t lastSerial_ = 0;
    bool manualMode_ = false;
    bool stopping_ = false;
    std::thread schedulerThread_;
};

}  // namespace Details

ThreadPoolTimer::ThreadPoolTimer(Details::TimerKey, Ref<TimerElapsedHandler> handler,
                                 TimeSpan period, TimeSpan delay)
    : handler_(std::move(handler)), period_(period), delay_(delay) {}

Ref<ThreadPoolTimer> ThreadPoolTimer::CreatePeriodicTimer(Ref<TimerElapsedHandler> handler,
                                                          TimeSpan period) {
    if (!handler || period.Duration <= 0) {
        throw Platform::InvalidArgumentException();
    }
    auto timer = Platform::ref_new<ThreadPoolTimer>(Details::TimerKey{}, std::move(handler), period,
                                                    TimeSpan{});
    Details::Scheduler::get().schedule(timer, period.Duration);
    return timer;
}

Ref<ThreadPoolTimer> ThreadPoolTimer::CreateTimer(Ref<TimerElapsedHandler> handler,
                                                  TimeSpan delay) {
    if (!handler) {
        throw Platform::InvalidArgumentException();
    }
    auto timer = Platform::ref_new<ThreadPoolTimer>(Details::TimerKey{}, std::move(handler),
                                                    TimeSpan{}, delay);
    Details::Scheduler::get().schedule(timer, delay.Duration);
    return timer;
}

void ThreadPoolTimer::Cancel() {
    Details::Scheduler::get().cancel(*this);
}

Ref<Windows::Foundation::IAsyncAction> ThreadPool::RunAsync(Ref<WorkItemHandler> handler) {
    using Windows::Foundation::AsyncStatus;
    using Windows::Foundation::IAsyncAction;
    using Operation = Windows::Foundation::Details::AsyncOperation<IAsyncAction>;
    if (!handler) {
        throw Platform::InvalidArgumentException();
    }
    auto operation = Platform::ref_new<Operation>();
    Details::Scheduler::get().post([operation, handler = std::move(handler)] {
        if (operation->Status() != AsyncStatus::Started) {
            return;
        }
        try {
            handler->Invoke(Ref<IAsyncAction>(operation));
            operation->complete();
        } catch (const Platform::Exception& e) {
            operation->fail(e.HResult(), e.Message());
        } catch (...) {
            operation->fail(E_FAIL, nullptr);
        }
    });
    return operation;
}

}  // namespace Windows::System::Threading

namespace Windows::Foundation::Details {

void postWork(std::function<void()> work) {
    Windows::System::Threading::Details::Scheduler::get().post(std::move(work));
}

}  // namespace Windows::Foundation::Details

namespace shim {

using Windows::System::Threading::Details::Scheduler;

void setManualThreadPool(bool on) {
    Scheduler::get().setManual(on);
}

bool manualThreadPool() {
    return Scheduler::get().manual();
}

std::size_t runThreadPoolWork() {
    return Scheduler::get().runManualWork();
}

std::size_t advanceManualClock(std::chrono::nanoseconds by) {
    return Scheduler::get().advance(by.count() / 100);
}

std::int64_t manualClock() {
    return Scheduler::get().manualNow();
}

std::size_t scheduledTimers() {
    return Scheduler::get().scheduledTimers();
}

std::size_t pendingThreadPoolWork() {
    return Scheduler::get().pendingManualWork();
}

}  // namespace shim
