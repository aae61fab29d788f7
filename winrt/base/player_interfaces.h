// SPDX-License-Identifier: Apache-2.0
// The two Windows Runtime interfaces between a player and its session's monitor.
//
// A player proxy (JSNotifier, MediaElementProxy, MediaPlayerProxy) implements
// IWinVelmoraStreamerProxy: the monitor polls it through a ProxyBridge
// (winrt/base/bridges.h). The proxy reports player events to the IWinMonitorNotifier
// it was handed, which is a NotifierBridge forwarding into the monitor.
//
// Methods are declared in their slot order. A method that fails raises a
// Platform::Exception carrying its failure code (the Windows Runtime boundary
// turns it into the returned HRESULT).
#pragma once

#include <cstdint>

#include "shim/Platform.h"

namespace VelmoraUWP {

// What a player reports to the monitor. Each method corresponds to the core
// IMonitorNotifier operation in the same place. Any thread may call.
class IWinMonitorNotifier : public virtual Platform::Object {
  public:
    // 1 stopped, 3 playing, 6 buffering, 12 paused, 98 not monitored, 100 unknown.
    virtual void setPlayerState(std::int32_t state) = 0;
    // A bitrate below 1 and an empty or absent text mean no change.
    virtual void setStreamInfo(std::int32_t bitrateKbps, Platform::Ref<Platform::String> cdnName,
                               Platform::Ref<Platform::String> resource) = 0;
    // severity 1 is fatal, anything else a warning.
    virtual void reportPlayerError(Platform::Ref<Platform::String> message,
                                   std::int32_t severity) = 0;
    // One session log line; level is a label such as "INFO:".
    virtual void logMessage(Platform::Ref<Platform::String> level,
                            Platform::Ref<Platform::String> message) = 0;
    virtual void setDuration(std::int32_t seconds) = 0;
    virtual void setEncodedFrameRate(std::int32_t framesPerSecond) = 0;
    // seekType 0 start, 1 end.
    virtual void reportSeek(std::int32_t seekType, std::int32_t position) = 0;
};

// The player as the monitor polls it. The getters are called on platform timer
// threads while the player's own thread changes the values.
class IWinVelmoraStreamerProxy : public virtual Platform::Object {
  public:
    // The notifier to report to from now on (may be null); the proxy keeps a
    // counted reference and releases any earlier one.
    virtual void setMonitoringNotifier(Platform::Ref<IWinMonitorNotifier> notifier) = 0;
    virtual std::int32_t getPlayheadTimeMs() = 0;                       // negative = unknown
    virtual std::int32_t getBufferLengthMs() = 0;                       // negative = unknown
    virtual double getRenderedFrameRate() = 0;                          // -1.0 = unknown
    virtual std::int32_t getMinBufferLengthMs() = 0;                    // -1 = unknown
    virtual Platform::Ref<Platform::String> getFrameworkName() = 0;     // empty = unknown
    virtual Platform::Ref<Platform::String> getFrameworkVersion() = 0;  // empty = unknown
    // Hooks for the application; nothing in the library calls them.
    virtual void releaseResources() = 0;
    virtual void stopMonitoring() = 0;
};

}  // namespace VelmoraUWP
