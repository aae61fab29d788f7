// SPDX-License-Identifier: Apache-2.0
// The two interfaces between a session's monitor and a player, and the player
// states.
//
// A player adapter implements IVelmoraStreamerProxy and hands it to
// vrl_session_create, vrl_adsession_create or vrl_monitor_attach. While the
// session monitors it, the library gives the proxy a notifier
// (setMonitoringNotifier) through which the player reports state changes,
// stream info, errors, seeks and durations, and it reads the proxy's getters
// every pollInterval milliseconds from a platform timer thread and for every
// heartbeat.
//
// Threads and re-entrancy. Notifier calls may come from any thread. The library
// calls the proxy's getters from its own threads AND from inside a notifier
// call, on the caller's thread: every notifier call that records a change
// (setPlayerState, for one) asks the proxy for the playhead and the buffer
// length before it returns. So a proxy must never hold a lock of its own across
// a call into the notifier when its getters take that lock too: such a proxy
// deadlocks on its first state change. Update the values under the proxy's
// lock, release it, then call the notifier. A proxy must not call back into
// the library from its getters. setMonitoringNotifier is called on the
// application thread (attach, suspend, resume, the ad break operations); the
// proxy may report its current state from inside it. Once
// setMonitoringNotifier(nullptr) (or a new notifier) has returned, the proxy
// must not call the old notifier again, and a proxy that reports from a thread
// of its own must not let that call return while such a report is still running:
// the session may be freed right afterwards.
//
// Lifetimes: the library never destroys a proxy. A proxy must stay alive until
// its session has been cleaned up, also when another proxy was attached in the
// meantime (a heartbeat being built may still read the previous one).
#pragma once

#include <cstdint>

#include "vrl/export.h"

// Player states.
constexpr int32_t VRL_STATE_STOPPED = 1;
constexpr int32_t VRL_STATE_PLAYING = 3;
constexpr int32_t VRL_STATE_BUFFERING = 6;
constexpr int32_t VRL_STATE_PAUSED = 12;
constexpr int32_t VRL_STATE_NOTMONITORED = 98;
constexpr int32_t VRL_STATE_UNKNOWN = 100;

// "STOPPED", "PLAYING", ... for the six states; null for any other code.
VRL_API const char* vrl_player_state_text(int32_t state);

namespace Velmora {

// What a player reports to its monitor. Called by the player side on any thread.
class VRL_API IMonitorNotifier {
  public:
    virtual void setPlayerState(int32_t state) = 0;
    // bitrate below 1 and null or empty texts mean no change.
    virtual void setStreamInfo(int32_t bitrate, const char* cdnName, const char* resource) = 0;
    virtual void reportPlayerError(const char* message, int32_t severity) = 0;
    virtual void logMessage(const char* level, const char* message) = 0;
    virtual void setDuration(int32_t seconds) = 0;
    virtual void setEncodedFrameRate(int32_t fps) = 0;
    virtual void reportSeek(int32_t seekType, int32_t position) = 0;

  protected:
    ~IMonitorNotifier() = default;  // the monitor is never destroyed through this
};

// The player as the core sees it. The core copies returned texts at once and
// never frees them, and never destroys a proxy.
class VRL_API IVelmoraStreamerProxy {
  public:
    // Resume passes the monitor, suspend passes null.
    virtual void setMonitoringNotifier(IMonitorNotifier* notifier) = 0;
    virtual int32_t getPlayheadTimeMs() = 0;    // negative = unknown
    virtual int32_t getBufferLengthMs() = 0;    // negative = unknown
    virtual double getRenderedFrameRate() = 0;  // <= 0 = unknown
    virtual int32_t getMinBufferLengthMs() = 0;
    virtual const char* getFrameworkName() = 0;     // may be null or empty
    virtual const char* getFrameworkVersion() = 0;  // may be null or empty
    virtual ~IVelmoraStreamerProxy() = default;
};

}  // namespace Velmora
