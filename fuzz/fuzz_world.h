// SPDX-License-Identifier: Apache-2.0
// The world the engine targets run in: one client initialised on the fake
// platform and one content session with a player, made once and renewed after
// a number of inputs (the fake platform keeps a record of what happened).
#pragma once

#include <cstdint>
#include <memory>

#include "core/client.h"
#include "core/monitor.h"
#include "core/session.h"
#include "vrl/fake_platform.h"

namespace vrl_fuzz {

class FuzzProxy final : public Velmora::IVelmoraStreamerProxy {
  public:
    void setMonitoringNotifier(Velmora::IMonitorNotifier*) override {}
    int32_t getPlayheadTimeMs() override { return 5000; }
    int32_t getBufferLengthMs() override { return 2000; }
    double getRenderedFrameRate() override { return 30.0; }
    int32_t getMinBufferLengthMs() override { return 0; }
    const char* getFrameworkName() override { return "FuzzPlayer"; }
    const char* getFrameworkVersion() override { return "1.0"; }
};

class FuzzWorld {
  public:
    static constexpr int kInputsPerWorld = 4096;

    FuzzWorld() : platform_(1700000000000) {
        settings_.gatewayURL = "https://fuzz-gateway.example";
        if (vrl_client_init("fuzz-key", &platform_, &settings_) == 0) {
            key_ = vrl_session_create(&metadata_, &proxy_, 0);
        }
        drain();
    }
    ~FuzzWorld() {
        vrl_client_cleanup();
        drain();
    }
    FuzzWorld(const FuzzWorld&) = delete;
    FuzzWorld& operator=(const FuzzWorld&) = delete;

    Velmora::FakePlatform& platform() { return platform_; }
    uint32_t key() const { return key_; }
    vrlSession* session() const { return vrl_session_find(key_); }

    // Completes whatever the engine posted (pings, heartbeats) with a failure.
    void drain() {
        while (platform_.pendingCount() > 0) {
            platform_.failOldest(-1, "");
        }
        platform_.clearConsole();
    }

    // The world for the next input; a new one after kInputsPerWorld inputs.
    static FuzzWorld& next() {
        if (!holder() || ++used() >= kInputsPerWorld) {
            holder().reset();
            holder().reset(new FuzzWorld);
            used() = 0;
        }
        return *holder();
    }

    // Ends the current world (and its client); the next input gets a new one.
    static void renew() { holder().reset(); }

  private:
    static std::unique_ptr<FuzzWorld>& holder() {
        static std::unique_ptr<FuzzWorld> world;
        return world;
    }
    static int& used() {
        static int count = 0;
        return count;
    }

    Velmora::FakePlatform platform_;
    vrlSettings settings_;
    vrlMetadata metadata_;
    FuzzProxy proxy_;
    uint32_t key_ = 0;
};

}  // namespace vrl_fuzz
