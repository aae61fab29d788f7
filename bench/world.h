// SPDX-License-Identifier: Apache-2.0
// The benchmark world: a fake platform with fixed device facts, one client
// initialised on it through the API, and content sessions described in full.
//
// One client exists per process, so a World is built at the start of each
// benchmark run (outside the timed loop) and cleaned up at its end.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/client.h"
#include "core/containers.h"
#include "core/monitor.h"
#include "core/session.h"
#include "vrl/fake_platform.h"

namespace vrl_bench {

// 2023-11-14 22:13:20 UTC.
constexpr int64_t kEpochMs = 1700000000000;

// Events queued per heartbeat, tags per session, log entries per heartbeat.
constexpr int kEventsPerHeartbeat = 20;
constexpr int kTagsPerSession = 10;
constexpr int kLogsPerHeartbeat = 2;

// A player that knows everything the heartbeat asks for.
class BenchProxy final : public Velmora::IVelmoraStreamerProxy {
  public:
    std::atomic<int32_t> playhead{125000};
    void setMonitoringNotifier(Velmora::IMonitorNotifier*) override {}
    int32_t getPlayheadTimeMs() override { return playhead.load(std::memory_order_relaxed); }
    int32_t getBufferLengthMs() override { return 8000; }
    double getRenderedFrameRate() override { return 29.97; }
    int32_t getMinBufferLengthMs() override { return 2000; }
    const char* getFrameworkName() override { return "BenchPlayer"; }
    const char* getFrameworkVersion() override { return "4.2.1"; }
};

class World {
  public:
    World();
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    bool ok() const { return ok_; }
    Velmora::FakePlatform& platform() { return platform_; }

    // Opens a content session with every metadata value, 10 tags and an
    // attached player in the playing state; null when it could not be opened.
    vrlSession* openContentSession();

    // Opens a content session with the metadata an application usually gives,
    // with or without an attached player.
    vrlSession* openIdleSession(bool withPlayer);

    // Brings s to the state of a long-running playback: two pending-heartbeat
    // records (one acknowledged, one waiting), the gateway asked for logs.
    void settle(vrlSession* s);

    // openContentSession() brought to that state by settle(); null when the world
    // or the session could not be made.
    vrlSession* openSettledSession();

    // Queues the mixed batch of kEventsPerHeartbeat events through the API, the
    // session's operations and its protocol object; returns how many were queued.
    int queueEvents(vrlSession* s);
    // Queues kLogsPerHeartbeat session log entries.
    void queueLogs(vrlSession* s);

    // Completes every request still pending with an acknowledging reply.
    void answerAll();

    // Moves the proxy's playhead on (so events carry changing numbers).
    void tick() { proxy_.playhead.fetch_add(20000, std::memory_order_relaxed); }

  private:
    Velmora::FakePlatform platform_;
    vrlSettings settings_;
    BenchProxy proxy_;
    std::vector<vrlMetadata*> metadata_;  // outlive their sessions
    std::vector<uint32_t> keys_;
    uint32_t round_ = 0;
    bool ok_ = false;
};

// The heartbeat text of s built by its protocol object (for the anchors' model).
std::string heartbeat_text(vrlSession* s);

}  // namespace vrl_bench
