// SPDX-License-Identifier: Apache-2.0
// ExamplePlayer: a player that the library monitors through IVelmoraStreamerProxy.
//
// The library reads the getters on its own threads and from inside every notifier
// call, so the player never calls the notifier while it holds its own lock: it
// changes its values under the lock, lets go, then reports. Its reports come from
// the application thread, which also attaches and suspends it, so it never calls
// a notifier that the library has already taken back; a player that reports from
// a thread of its own must keep that order itself.
#pragma once

#include <vrl/monitor.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

class ExamplePlayer final : public Velmora::IVelmoraStreamerProxy {
  public:
    void play(int32_t kbps, const char* cdn) {
        Velmora::IMonitorNotifier* notifier = change([&] { playing_ = true; });
        if (notifier != nullptr) {
            notifier->setStreamInfo(kbps, cdn, "master.m3u8");
            notifier->setPlayerState(VRL_STATE_PLAYING);
        }
    }
    void pause() { report(VRL_STATE_PAUSED, false); }
    void stop() { report(VRL_STATE_STOPPED, false); }
    void seekTo(int32_t ms) {
        change([&] {
            positionMs_ = ms;
            since_ = Clock::now();
        });
    }

    // Called by the library on attach, resume (notifier) and suspend (null).
    void setMonitoringNotifier(Velmora::IMonitorNotifier* notifier) override {
        std::lock_guard<std::mutex> hold(mutex_);
        notifier_ = notifier;
    }
    int32_t getPlayheadTimeMs() override {
        std::lock_guard<std::mutex> hold(mutex_);
        return playheadLocked();
    }
    int32_t getBufferLengthMs() override { return 8000; }
    double getRenderedFrameRate() override { return 30.0; }
    int32_t getMinBufferLengthMs() override { return 1000; }
    const char* getFrameworkName() override { return "ExamplePlayer"; }
    const char* getFrameworkVersion() override { return "1.0"; }

  private:
    using Clock = std::chrono::steady_clock;

    int32_t playheadLocked() const {
        if (!playing_)
            return positionMs_;
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since_);
        return positionMs_ + static_cast<int32_t>(ms.count());
    }
    // Runs update under the lock and hands back the notifier to call after it.
    template <typename Update>
    Velmora::IMonitorNotifier* change(Update update) {
        std::lock_guard<std::mutex> hold(mutex_);
        positionMs_ = playheadLocked();
        since_ = Clock::now();
        update();
        return notifier_;
    }
    void report(int32_t state, bool playing) {
        Velmora::IMonitorNotifier* notifier = change([&] { playing_ = playing; });
        if (notifier != nullptr)
            notifier->setPlayerState(state);
    }

    std::mutex mutex_;
    Velmora::IMonitorNotifier* notifier_ = nullptr;
    bool playing_ = false;
    int32_t positionMs_ = 0;
    Clock::time_point since_ = Clock::now();
};
