// SPDX-License-Identifier: Apache-2.0
// What the proxy tests share: a notifier that records what it is told, and a
// fixture with the manual thread pool and a window on the test's thread, whose
// dispatcher the test pumps.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "shim/Platform.h"
#include "shim/Testing.h"
#include "winrt/base/player_interfaces.h"
#include "winrt/base/strings.h"

namespace proxytest {

using Lines = std::vector<std::string>;

// A string as the tests write it: [text], or null when absent.
inline std::string shown(const Platform::Ref<Platform::String>& s) {
    return s ? "[" + VelmoraUWP::utf8FromString(s) + "]" : "null";
}

// Writes each report as one line of text ("state 3", "log [INFO] [text]").
// Thread-safe. failWith makes every later report raise.
class RecordingNotifier final : public virtual Platform::Object,
                                public VelmoraUWP::IWinMonitorNotifier {
  public:
    void setPlayerState(std::int32_t state) override { add("state " + std::to_string(state)); }
    void setStreamInfo(std::int32_t bitrate, Platform::Ref<Platform::String> cdn,
                       Platform::Ref<Platform::String> resource) override {
        add("stream " + std::to_string(bitrate) + " " + shown(cdn) + " " + shown(resource));
    }
    void reportPlayerError(Platform::Ref<Platform::String> message,
                           std::int32_t severity) override {
        add("error " + shown(message) + " " + std::to_string(severity));
    }
    void logMessage(Platform::Ref<Platform::String> level,
                    Platform::Ref<Platform::String> message) override {
        add("log " + shown(level) + " " + shown(message));
    }
    void setDuration(std::int32_t seconds) override { add("duration " + std::to_string(seconds)); }
    void setEncodedFrameRate(std::int32_t fps) override { add("efps " + std::to_string(fps)); }
    void reportSeek(std::int32_t type, std::int32_t position) override {
        add("seek " + std::to_string(type) + " " + std::to_string(position));
    }

    Lines calls() const {
        std::lock_guard<std::mutex> hold(lock_);
        return calls_;
    }
    std::size_t count(const std::string& call) const {
        std::lock_guard<std::mutex> hold(lock_);
        return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call));
    }
    void clear() {
        std::lock_guard<std::mutex> hold(lock_);
        calls_.clear();
    }
    void failWith(HRESULT hresult) {
        std::lock_guard<std::mutex> hold(lock_);
        failure_ = hresult;
    }

  private:
    void add(std::string call) {
        HRESULT failure;
        {
            std::lock_guard<std::mutex> hold(lock_);
            failure = failure_;
            if (failure == S_OK) {
                calls_.push_back(std::move(call));
            }
        }
        if (failure != S_OK) {
            Platform::Details::throwForHResult(failure);
        }
    }

    mutable std::mutex lock_;
    Lines calls_;
    HRESULT failure_ = S_OK;
};

// The debugger writes since the last clear, one entry per write, as UTF-8.
inline Lines debugWrites() {
    Lines out;
    for (const std::u16string& w : shim::debugWrites()) {
        out.push_back(VelmoraUWP::utf8FromString(
            Platform::ref_new<Platform::String>(w.c_str(), static_cast<unsigned int>(w.size()))));
    }
    return out;
}

inline std::size_t writesOf(const std::string& text) {
    Lines writes = debugWrites();
    return static_cast<std::size_t>(std::count(writes.begin(), writes.end(), text));
}

// The journal of the media doubles: "+Class.Event" for a registration,
// "-Class.Event" for a removal of a registered token, "-?Class.Event" for one of
// an unknown token.
inline Lines registrations() {
    Lines out;
    for (const shim::EventRegistration& r : shim::mediaEventRegistrations()) {
        out.push_back((r.added ? "+" : r.known ? "-" : "-?") + r.event);
    }
    return out;
}

// Whether every registration in the journal was removed exactly once, and
// nothing was removed that was not registered.
inline bool everyRegistrationRemovedOnce() {
    using Key = std::tuple<const Platform::Object*, std::string, std::int64_t>;
    std::vector<Key> added;
    std::vector<Key> removed;
    for (const shim::EventRegistration& r : shim::mediaEventRegistrations()) {
        if (!r.known) {
            return false;
        }
        (r.added ? added : removed).emplace_back(r.source, r.event, r.token);
    }
    std::sort(added.begin(), added.end());
    std::sort(removed.begin(), removed.end());
    return added == removed;
}

class ProxyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        shim::setManualThreadPool(true);
        shim::setThreadHasWindow(true);
        shim::clearDebugOutput();
        shim::clearMediaEventRegistrations();
        timersAtStart_ = shim::scheduledTimers();
        notifier = Platform::ref_new<RecordingNotifier>();
    }

    void TearDown() override {
        shim::setThreadHasWindow(false);  // drops the work still queued
        shim::runThreadPoolWork();
        shim::setManualThreadPool(false);
        // Nothing outlives its test: no timer left scheduled, no proxy alive.
        EXPECT_EQ(shim::scheduledTimers(), timersAtStart_);
    }

    // One poll period after another: each tick queues a poll body on this
    // thread's dispatcher, which then runs it.
    static void poll(int times = 1) {
        for (int i = 0; i < times; ++i) {
            shim::advanceManualClock(std::chrono::milliseconds(200));
            shim::pumpDispatcher();
        }
    }

    std::size_t timersAtStart() const { return timersAtStart_; }

    Platform::Ref<RecordingNotifier> notifier;

  private:
    std::size_t timersAtStart_ = 0;
};

// 100-ns units.
constexpr std::int64_t kSecond = 10000000;
constexpr std::int64_t kMs = 10000;

}  // namespace proxytest
