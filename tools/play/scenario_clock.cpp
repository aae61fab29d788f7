// SPDX-License-Identifier: Apache-2.0
// ScenarioClock: fractions of the run to time points, and interruptible waits.
#include "tools/play/scenario_clock.h"

#include <algorithm>

namespace Velmora::play {

// Turns fractions of a run into moments on a steady clock and lets one thread wait for them while
// another cuts the wait short. The mutex guards the start time and the interrupt flag, and the
// condition variable wakes waiters when the flag is set. A negative length becomes zero, which
// puts every fraction at the start.
ScenarioClock::ScenarioClock(std::chrono::milliseconds length)
    : length_(std::max(length, std::chrono::milliseconds(0))), start_(Clock::now()) {}

void ScenarioClock::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The interrupt flag is left alone, so an interrupt made before start() still holds.
    start_ = Clock::now();
}

ScenarioClock::Clock::time_point ScenarioClock::at(double fraction) const {
    const double f = std::clamp(fraction, 0.0, 1.0);
    std::lock_guard<std::mutex> lock(mutex_);
    return start_ + std::chrono::milliseconds(
                        static_cast<long long>(f * static_cast<double>(length_.count())));
}

bool ScenarioClock::waitUntil(double fraction) {
    // Must come before the lock, since at() takes the same non-recursive mutex.
    const auto when = at(fraction);
    std::unique_lock<std::mutex> lock(mutex_);
    return !changed_.wait_until(lock, when, [this] { return interrupted_; });
}

void ScenarioClock::interrupt() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        interrupted_ = true;
    }
    changed_.notify_all();
}

void ScenarioClock::waitForInterrupt() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return interrupted_; });
}

bool ScenarioClock::interrupted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return interrupted_;
}

std::chrono::milliseconds ScenarioClock::elapsed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_);
}

}  // namespace Velmora::play
