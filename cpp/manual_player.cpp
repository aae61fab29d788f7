// SPDX-License-Identifier: Apache-2.0
// vrl::ManualPlayer: values stored for the getters, reports passed to the
// notifier outside every lock, and the hand-over of the notifier that waits for
// the reports still using the previous one.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "cpp/kept_texts.h"
#include "vrl/vrl.hpp"

namespace vrl {

namespace detail {

struct ManualPlayerState {
    std::atomic<int32_t> playheadMs{-1};
    std::atomic<int32_t> bufferLengthMs{-1};
    std::atomic<int32_t> minBufferLengthMs{-1};
    std::atomic<double> renderedFrameRate{0.0};
    std::atomic<const char*> frameworkName{nullptr};  // a kept text, or null
    std::atomic<const char*> frameworkVersion{nullptr};
    KeptTexts texts;

    // The small lock: the notifier, the report bookkeeping and the kept report
    // values. Never held while the notifier is called.
    mutable std::mutex mutex;
    std::condition_variable drained;  // signalled when draining drops to 0
    Velmora::IMonitorNotifier* notifier = nullptr;
    uint64_t generation = 0;  // counts notifier hand-overs
    int running = 0;          // reports in progress with the current notifier
    int draining = 0;         // reports in progress with an earlier one
    bool stateSet = false;
    int32_t state = VRL_STATE_UNKNOWN;
    int32_t bitrateKbps = 0;
    std::string cdnName;
    std::string resource;
};

}  // namespace detail

namespace {

// One report in progress: the notifier it uses, counted until it has returned.
class Report {
  public:
    // Call with state.mutex held; notifier() is null when there is none.
    explicit Report(detail::ManualPlayerState& state)
        : state_(state), notifier_(state.notifier), generation_(state.generation) {
        if (notifier_ != nullptr) {
            ++state_.running;
        }
    }
    Report(const Report&) = delete;
    Report& operator=(const Report&) = delete;

    Velmora::IMonitorNotifier* notifier() const { return notifier_; }

    // Call without the lock, after the notifier call.
    void done() noexcept {
        if (notifier_ == nullptr) {
            return;
        }
        std::lock_guard<std::mutex> hold(state_.mutex);
        if (generation_ == state_.generation) {
            --state_.running;
        } else if (--state_.draining == 0) {
            state_.drained.notify_all();
        }
    }

  private:
    detail::ManualPlayerState& state_;
    Velmora::IMonitorNotifier* const notifier_;
    const uint64_t generation_;
};

}  // namespace

ManualPlayer::ManualPlayer(std::string_view frameworkName, std::string_view frameworkVersion)
    : state_(std::make_unique<detail::ManualPlayerState>()) {
    setFramework(frameworkName, frameworkVersion);
}

ManualPlayer::~ManualPlayer() = default;

void ManualPlayer::setPlayhead(int32_t milliseconds) noexcept {
    state_->playheadMs.store(milliseconds, std::memory_order_relaxed);
}

void ManualPlayer::setBufferLength(int32_t milliseconds) noexcept {
    state_->bufferLengthMs.store(milliseconds, std::memory_order_relaxed);
}

void ManualPlayer::setMinBufferLength(int32_t milliseconds) noexcept {
    state_->minBufferLengthMs.store(milliseconds, std::memory_order_relaxed);
}

void ManualPlayer::setRenderedFrameRate(double framesPerSecond) noexcept {
    state_->renderedFrameRate.store(framesPerSecond, std::memory_order_relaxed);
}

void ManualPlayer::setFramework(std::string_view name, std::string_view version) noexcept {
    state_->frameworkName.store(state_->texts.keep(name), std::memory_order_release);
    state_->frameworkVersion.store(state_->texts.keep(version), std::memory_order_release);
}

void ManualPlayer::setState(PlayerState state) noexcept {
    const auto code = static_cast<int32_t>(state);
    detail::ManualPlayerState& s = *state_;
    std::unique_lock<std::mutex> hold(s.mutex);
    s.stateSet = true;
    s.state = code;
    Report report(s);
    hold.unlock();
    if (report.notifier() != nullptr) {
        report.notifier()->setPlayerState(code);
    }
    report.done();
}

void ManualPlayer::setStreamInfo(int32_t bitrateKbps, std::string_view cdnName,
                                 std::string_view resource) noexcept {
    std::string cdn;
    std::string res;
    try {
        cdn.assign(cdnName);
        res.assign(resource);
    } catch (const std::bad_alloc&) {
        return;
    }
    detail::ManualPlayerState& s = *state_;
    std::unique_lock<std::mutex> hold(s.mutex);
    if (bitrateKbps > 0) {
        s.bitrateKbps = bitrateKbps;
    }
    try {
        if (!cdn.empty()) {
            s.cdnName = cdn;
        }
        if (!res.empty()) {
            s.resource = res;
        }
    } catch (const std::bad_alloc&) {
        // The kept text stays as it was; the report still goes.
    }
    Report report(s);
    hold.unlock();
    if (report.notifier() != nullptr) {
        report.notifier()->setStreamInfo(bitrateKbps, cdn.empty() ? nullptr : cdn.c_str(),
                                         res.empty() ? nullptr : res.c_str());
    }
    report.done();
}

void ManualPlayer::setBitrate(int32_t bitrateKbps) noexcept {
    setStreamInfo(bitrateKbps, {}, {});
}

PlayerState ManualPlayer::state() const noexcept {
    std::lock_guard<std::mutex> hold(state_->mutex);
    return static_cast<PlayerState>(state_->state);
}

bool ManualPlayer::monitored() const noexcept {
    std::lock_guard<std::mutex> hold(state_->mutex);
    return state_->notifier != nullptr;
}

void ManualPlayer::setMonitoringNotifier(Velmora::IMonitorNotifier* notifier) {
    detail::ManualPlayerState& s = *state_;
    std::unique_lock<std::mutex> hold(s.mutex);
    if (notifier == s.notifier) {
        return;
    }
    s.notifier = notifier;
    ++s.generation;
    s.draining += std::exchange(s.running, 0);
    // The reports that still use the previous notifier end before it is gone.
    s.drained.wait(hold, [&s] { return s.draining == 0; });
    if (notifier == nullptr) {
        return;
    }
    // Where the player stands, as a player reports it to a new notifier.
    const bool stateSet = s.stateSet;
    const int32_t state = s.state;
    const int32_t bitrate = s.bitrateKbps;
    std::string cdn;
    std::string resource;
    try {
        cdn = s.cdnName;
        resource = s.resource;
    } catch (const std::bad_alloc&) {
        cdn.clear();
        resource.clear();
    }
    Report report(s);
    hold.unlock();
    if (bitrate > 0 || !cdn.empty() || !resource.empty()) {
        notifier->setStreamInfo(bitrate, cdn.empty() ? nullptr : cdn.c_str(),
                                resource.empty() ? nullptr : resource.c_str());
    }
    if (stateSet) {
        notifier->setPlayerState(state);
    }
    report.done();
}

int32_t ManualPlayer::getPlayheadTimeMs() {
    return state_->playheadMs.load(std::memory_order_relaxed);
}

int32_t ManualPlayer::getBufferLengthMs() {
    return state_->bufferLengthMs.load(std::memory_order_relaxed);
}

double ManualPlayer::getRenderedFrameRate() {
    return state_->renderedFrameRate.load(std::memory_order_relaxed);
}

int32_t ManualPlayer::getMinBufferLengthMs() {
    return state_->minBufferLengthMs.load(std::memory_order_relaxed);
}

const char* ManualPlayer::getFrameworkName() {
    return state_->frameworkName.load(std::memory_order_acquire);
}

const char* ManualPlayer::getFrameworkVersion() {
    return state_->frameworkVersion.load(std::memory_order_acquire);
}

}  // namespace vrl
