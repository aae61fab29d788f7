// SPDX-License-Identifier: Apache-2.0
// JSNotifier: a player proxy fed by hand, for applications without a supported
// player object (JavaScript applications above all).
//
// The application stores the player's current values with the setters 1 to 6,
// which the monitor's poll reads back through IWinVelmoraStreamerProxy, and
// reports events with methods 7 to 14, which go to the notifier the monitor
// handed over (a NotifierBridge). Activatable with no arguments.
//
// Threads: any thread may call any method. The stored values are read by the
// poll on a platform timer thread while the application sets them; a reader
// sees the old or the new value. Event methods call the notifier outside the
// object's lock, so a notifier may call back into this object.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "shim/Platform.h"
#include "winrt/base/player_interfaces.h"

namespace VelmoraUWP {

class JSNotifier final : public virtual Platform::Object, public IWinVelmoraStreamerProxy {
  public:
    // Playhead, buffer lengths and frame rate -1, empty framework texts, no
    // notifier. Raises Platform::Exception when a string cannot be made.
    JSNotifier();

    // 1-6: store the value as given (no range check).
    void setPlayheadTime(std::int32_t milliseconds);
    void setBufferLength(std::int32_t milliseconds);
    void setMinBufferLength(std::int32_t milliseconds);
    void setRenderedFrameRate(std::int32_t framesPerSecond);
    void setFrameworkName(Platform::Ref<Platform::String> name);
    void setFrameworkVersion(Platform::Ref<Platform::String> version);

    // 7-14: forwarded to the current notifier; nothing while none is set. A
    // failure of the notifier (such as a closed bridge) is raised as its
    // Platform::Exception.
    void setPlayerState(std::int32_t state);
    void reportPlayerError(Platform::Ref<Platform::String> message, std::int32_t severity);
    void logMessage(Platform::Ref<Platform::String> level, Platform::Ref<Platform::String> message);
    void setStreamInfo(std::int32_t bitrateKbps, Platform::Ref<Platform::String> cdnName,
                       Platform::Ref<Platform::String> resource);
    // setStreamInfo(bitrateKbps, empty, empty).
    void setBitrate(std::int32_t bitrateKbps);
    void setDuration(std::int32_t seconds);
    void setEncodedFrameRate(std::int32_t framesPerSecond);
    void reportSeek(std::int32_t seekType, std::int32_t position);

    // IWinVelmoraStreamerProxy. The notifier is held by a counted reference.
    void setMonitoringNotifier(Platform::Ref<IWinMonitorNotifier> notifier) override;
    std::int32_t getPlayheadTimeMs() override;
    std::int32_t getBufferLengthMs() override;
    // The stored whole number as a double.
    double getRenderedFrameRate() override;
    std::int32_t getMinBufferLengthMs() override;
    // The stored string; empty (never absent) when none or an absent one was set.
    Platform::Ref<Platform::String> getFrameworkName() override;
    Platform::Ref<Platform::String> getFrameworkVersion() override;
    // Do nothing.
    void releaseResources() override;
    void stopMonitoring() override;

  private:
    Platform::Ref<IWinMonitorNotifier> currentNotifier() const;
    Platform::Ref<Platform::String> textOf(const Platform::Ref<Platform::String>& field) const;

    const Platform::Ref<Platform::String> empty_;  // the empty string, shared

    mutable std::mutex lock_;                      // guards the three references below
    Platform::Ref<IWinMonitorNotifier> notifier_;  // null until the monitor hands one over
    std::atomic<std::int32_t> playheadTimeMs_{-1};
    std::atomic<std::int32_t> bufferLengthMs_{-1};
    std::atomic<std::int32_t> minBufferLengthMs_{-1};
    std::atomic<std::int32_t> renderedFrameRate_{-1};
    Platform::Ref<Platform::String> frameworkName_;
    Platform::Ref<Platform::String> frameworkVersion_;
};

}  // namespace VelmoraUWP
