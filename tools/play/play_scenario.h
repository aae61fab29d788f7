// SPDX-License-Identifier: Apache-2.0
// PlaybackScenario: the standard playback, driven through the calls a player
// application makes on the core.
//
// init; a content session described by its metadata with a simulated player attached;
// join; a bitrate switch; a seek; buffering; dropped frames; an audio language; a
// client-side ad break with an ad session of its own; a metadata update; a non-fatal
// error; stop; session and client cleanup. The steps are spread over the scenario
// clock; once the clock is interrupted the remaining steps run at once, so the core
// is always left the same way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tools/play/play_options.h"
#include "tools/play/progress.h"
#include "tools/play/scenario_clock.h"
#include "tools/play/scenario_steps.h"

namespace Velmora::play {

class PlaybackScenario final : public ScenarioSteps {
  public:
    // platform is handed to vrl_client_init; it and progress must outlive run().
    PlaybackScenario(const PlayOptions& options, const std::string& gatewayUrl,
                     ScenarioClock& clock, Progress& progress, Velmora::IPlatform& platform);

    enum class Result { Finished, Refused };

    // Runs every step on the calling thread (the application's thread). Refused when
    // vrl_client_init refused the settings (nothing else ran then).
    Result run();

  private:
    Velmora::IPlatform& platform_;
};

}  // namespace Velmora::play
