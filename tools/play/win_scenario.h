// SPDX-License-Identifier: Apache-2.0
// WinPlaybackScenario: the standard playback of vrl-play driven through the Windows
// Runtime component's public statics (WinClient), as a Windows application drives it.
//
// The same steps, players and timing as PlaybackScenario; the content is described by
// WinContentInfo and the ad break uses WinClient's adStart(key, 0) and adEnd. The
// players (--player) are WinSimulatedPlayer proxies, or the component's
// MediaElementProxy or MediaPlayerProxy over media objects of the stand-in that the
// simulated players play (SimulatedMedia); those proxies report the length, the seeks
// and the failure that the application reports by hand to the manual ones. The
// platform is the component's own (the process's WinPlatform, or the wrapper handed to
// WinClient::setCorePlatform).
#pragma once

#include <string>
#include <vector>

#include "tools/play/play_options.h"
#include "tools/play/progress.h"
#include "tools/play/scenario_clock.h"
#include "tools/play/scenario_steps.h"

namespace Velmora::play {

class WinPlaybackScenario final : public ScenarioSteps {
  public:
    // progress must outlive run().
    WinPlaybackScenario(const PlayOptions& options, const std::string& gatewayUrl,
                        ScenarioClock& clock, Progress& progress);

    enum class Result { Finished, Refused };

    // Runs every step on the calling thread. Refused when WinClient.init refused the
    // settings (nothing else ran then).
    Result run();
};

}  // namespace Velmora::play
