// SPDX-License-Identifier: Apache-2.0
// ScenarioClock: spreads the steps of a scenario over a run of a given length.
//
// A step is placed at a fraction of the run (0 = the start, 1 = the end). The
// application's thread waits for the next step's moment; another thread (the signal
// watcher) may cut the run short, after which every wait returns at once, so the
// remaining steps still run in order and the run ends cleanly, only sooner.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace Velmora::play {

class ScenarioClock {
  public:
    using Clock = std::chrono::steady_clock;

    // A run of `length`; the run starts with start() (or at construction).
    explicit ScenarioClock(std::chrono::milliseconds length);

    // Starts the run now.
    void start();

    // The moment of a fraction of the run (clamped to [0, 1]).
    Clock::time_point at(double fraction) const;

    // Waits until the moment of `fraction`. True when it came, false when the run
    // was cut short (before or during the wait). A moment already past returns true
    // at once.
    bool waitUntil(double fraction);

    // Cuts the run short: pending and later waits return false at once. Any thread.
    void interrupt();
    bool interrupted() const;

    // Waits until the run is cut short (at once when it already was).
    void waitForInterrupt();

    // Time since the start.
    std::chrono::milliseconds elapsed() const;
    std::chrono::milliseconds length() const { return length_; }

  private:
    const std::chrono::milliseconds length_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Clock::time_point start_;
    bool interrupted_ = false;
};

}  // namespace Velmora::play
