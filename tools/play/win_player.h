// SPDX-License-Identifier: Apache-2.0
// WinSimulatedPlayer: the simulated player as a Windows Runtime player proxy, for
// `vrl-play --platform windows`.
//
// The component's monitor polls it through its ProxyBridge as IWinVelmoraStreamerProxy,
// and it reports through the IWinMonitorNotifier it was handed (a NotifierBridge).
// Underneath, a SimulatedPlayer moves and reports on its own thread; a small adapter
// turns its core-side reports into the notifier's runtime calls.
#pragma once

#include <memory>
#include <mutex>

#include "shim/Platform.h"
#include "tools/play/simulated_player.h"
#include "winrt/base/player_interfaces.h"

namespace Velmora::play {

class WinSimulatedPlayer final : public virtual Platform::Object,
                                 public VelmoraUWP::IWinVelmoraStreamerProxy {
  public:
    // Shares player, so it stays valid as long as the component holds this proxy.
    explicit WinSimulatedPlayer(std::shared_ptr<SimulatedPlayer> player);
    // The player reports to nobody afterwards.
    ~WinSimulatedPlayer() override;

    // The player reports to notifier from now on (null: to nobody); returns once no
    // report to the one before is running. The player then tells notifier where it
    // stands, also when notifier is the one it had (the monitor hands its bridge over
    // again when it resumes). Any thread.
    void setMonitoringNotifier(Platform::Ref<VelmoraUWP::IWinMonitorNotifier> notifier) override;
    std::int32_t getPlayheadTimeMs() override;
    std::int32_t getBufferLengthMs() override;
    double getRenderedFrameRate() override;
    std::int32_t getMinBufferLengthMs() override;
    Platform::Ref<Platform::String> getFrameworkName() override;
    Platform::Ref<Platform::String> getFrameworkVersion() override;
    void releaseResources() override {}
    void stopMonitoring() override {}

  private:
    class Forward;

    const std::shared_ptr<SimulatedPlayer> player_;
    std::mutex lock_;                                         // one hand-over at a time
    Platform::Ref<VelmoraUWP::IWinMonitorNotifier> current_;  // guarded by lock_
    std::unique_ptr<Forward> forward_;                        // guarded by lock_
};

}  // namespace Velmora::play
