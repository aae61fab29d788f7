// SPDX-License-Identifier: Apache-2.0
// The player monitor: a session's view of the player.
//
// vrlMonitor holds the player state, bitrates, CDN name, resource and CDN server IP
// that the heartbeat reports, receives player reports through IMonitorNotifier,
// polls the player through IVelmoraStreamerProxy and, when the settings enable it,
// infers the player state from how fast the playhead moves. Every accepted change
// becomes a session event.
//
// Threads: player reports arrive on the player's thread, the poll on a platform
// timer thread, the heartbeat reads the monitor on the session timer thread and the
// application calls suspend, resume and the ad operations. Values shared between
// them are read and written under the session state lock (vrlSession::lock); the
// monitor never holds that lock while it calls the proxy or queues an event.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "core/containers.h"
#include "platform/platform.h"
#include "vrl/monitor.h"

struct vrlSession;

// The monitor of one content or ad session.
struct vrlMonitor final : public Velmora::IMonitorNotifier {
    vrlSession* session = nullptr;  // not owned
    uint64_t pollTimerId = 0;       // 0 = none
    // Not owned. Written under the session state lock (attach, creation) and read
    // without it by the event header, which may run where that lock is held.
    std::atomic<Velmora::IVelmoraStreamerProxy*> proxy{nullptr};
    Velmora::IPlatform* platform = nullptr;   // not owned
    vrlQueue* speedQueue = nullptr;           // playhead-speed samples; inference only
    uint64_t createdAt = 0;                   // clock at creation
    uint64_t lastPollTime = 0;                // 0 = none
    uint64_t adStartTime = 0;                 // 0 = no ad break
    std::atomic<int32_t> active{0};           // monitoring is running
    int32_t samplesPerSecond = 0;             // samples evaluated together
    int32_t lastPlayhead = 0;                 // ms, at the previous poll
    int32_t joined = 0;                       // the first PLAYING was seen
    double fpsSum = 0.0;                      // rendered frame rates ("afps")
    int32_t fpsCount = 0;                     // samples in fpsSum
    int32_t playerState = VRL_STATE_UNKNOWN;  // current state
    int32_t bitrate = -1;                     // kbps, -1 = unset
    int32_t avgBitrate = -1;                  // kbps, -1 = unset
    int32_t playerBitrateAllowed = 1;         // cleared once the application sets one
    std::optional<std::string> cdnName;       // "cdn"
    std::optional<std::string> resource;      // "rs"
    std::optional<std::string> cdnServerIp;   // "csi"
    int32_t droppedFrames = 0;                // since the last heartbeat
    int32_t firstPlayingSeen = 0;             // missing-metadata warnings checked

    void setPlayerState(int32_t state) override;
    void setStreamInfo(int32_t bitrate, const char* cdnName, const char* resource) override;
    void reportPlayerError(const char* message, int32_t severity) override;
    void logMessage(const char* level, const char* message) override;
    void setDuration(int32_t seconds) override;
    void setEncodedFrameRate(int32_t fps) override;
    void reportSeek(int32_t seekType, int32_t position) override;
};

// A new inactive monitor in state UNKNOWN for session (its platform and settings).
// Owned by the session (vrl_monitor_destroy).
vrlMonitor* vrl_monitor_create(vrlSession* session);

// Suspends (if needed) and releases the monitor and its texts and speed queue.
void vrl_monitor_destroy(vrlMonitor* monitor);

// Monitor-level resume and suspend (poll timer, notifier, UNKNOWN / NOTMONITORED).
void vrl_monitor_do_resume(vrlMonitor* monitor);
void vrl_monitor_do_suspend(vrlMonitor* monitor);

// The poll timer callback; userData is the monitor.
void vrl_monitor_poll(void* userData);

// The mirror pass of a bitrate (frame.h): an active monitor of the ad session
// takes the content's value, the peak or (average set) the average, and stops
// taking the player's. Takes the ad session's state lock. Any thread.
void vrl_monitor_take_mirrored_bitrate(vrlSession* ad, int32_t kbps, bool average);
