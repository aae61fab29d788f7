// SPDX-License-Identifier: Apache-2.0
// TimerScheduler: one thread, timers ordered by due time, cancellation that
// waits for a running tick unless it comes from that tick's own thread.
#include "platform/posix/timer_scheduler.h"

#include "platform/common/thread_start.h"

namespace Velmora::posix {

// Fires periodic callbacks from a single thread that sleeps until the earliest entry of queue_ is
// due. The map timers_ holds the live timers and queue_ their next ticks; both change only under
// mutex_, which is released while a callback runs so that a tick can create or cancel timers.
// After each tick the loop looks the timer up again and queues it once more only if it is still
// live.
TimerScheduler::TimerScheduler() {
    thread_ = common::startThreadWithSignalsBlocked([this] { run(); });
    threadId_ = thread_.get_id();
}

TimerScheduler::~TimerScheduler() {
    stop();
}

uint32_t TimerScheduler::allocateId() {
    for (;;) {
        ++lastId_;
        // After the counter wraps, 0 is skipped, as are ids still held by live timers.
        if (lastId_ != 0 && timers_.count(lastId_) == 0) {
            return lastId_;
        }
    }
}

uint32_t TimerScheduler::create(TimerCallback callback, void* userData, uint32_t periodMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint32_t id = allocateId();
    if (stopping_) {
        return id;
    }
    Timer timer{callback, userData, std::chrono::milliseconds(periodMs), Clock::time_point{},
                ++lastSerial_};
    if (callback != nullptr && periodMs > 0) {
        timer.due = Clock::now() + timer.period;
        const bool earliest = queue_.empty() || timer.due < queue_.begin()->first;
        queue_.emplace(timer.due, id);
        // Only a new front entry shortens the sleep; otherwise the thread wakes in time anyway.
        if (earliest) {
            wake_.notify_one();
        }
    }
    timers_.emplace(id, timer);
    return id;
}

void TimerScheduler::cancel(uint32_t id) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = timers_.find(id);
    if (it != timers_.end()) {
        queue_.erase({it->second.due, id});
        timers_.erase(it);
    }
    if (runningId_ == id && runningSerial_ != 0 && std::this_thread::get_id() != threadId_) {
        const uint64_t serial = runningSerial_;
        // Waits for this serial to end, not for an idle scheduler: if serial 7 was running, the
        // thread may already be in serial 8 when this wakes.
        tickDone_.wait(lock, [&] { return runningSerial_ != serial; });
    }
}

void TimerScheduler::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        timers_.clear();
        queue_.clear();
        wake_.notify_all();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

void TimerScheduler::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if (queue_.empty()) {
            wake_.wait(lock);
            continue;
        }
        const auto [due, id] = *queue_.begin();
        if (Clock::now() < due) {
            wake_.wait_until(lock, due);
            continue;
        }
        queue_.erase(queue_.begin());
        // A copy, since the tick may cancel its own timer and erase the map entry.
        const Timer timer = timers_.at(id);
        runningId_ = id;
        runningSerial_ = timer.serial;
        lock.unlock();
        try {
            timer.callback(timer.userData);
        } catch (...) {
            // A tick's failure is its own; the scheduler keeps running.
        }
        lock.lock();
        runningId_ = 0;
        runningSerial_ = 0;
        tickDone_.notify_all();
        auto it = timers_.find(id);
        // An equal id is not enough, because a cancelled id can be given out again; the serial
        // tells the timers apart.
        if (it != timers_.end() && it->second.serial == timer.serial) {
            const Clock::time_point now = Clock::now();
            Clock::time_point next = due + timer.period;
            // With period 100 and due 1000, a tick ending at 1040 gives 1100; one ending at 1130
            // gives 1230.
            if (next <= now) {
                next = now + timer.period;
            }
            it->second.due = next;
            queue_.emplace(next, id);
        }
    }
}

}  // namespace Velmora::posix
