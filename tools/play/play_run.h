// SPDX-License-Identifier: Apache-2.0
// One run of vrl-play: the gateway (bundled or given), the platform, the standard
// playback scenario, the wait for requests in flight and the summary.
#pragma once

#include "tools/play/play_options.h"
#include "tools/play/scenario_clock.h"

namespace Velmora::play {

// Exit statuses.
constexpr int kExitFinished = 0;      // the run finished (whatever the gateway did)
constexpr int kExitCannotStart = 1;   // the platform or the bundled gateway did not start
constexpr int kExitBadArguments = 2;  // the command line, or settings the client refused

// Runs the scenario over clock (which another thread may interrupt) and prints the
// progress and the summary on standard output. Returns one of the exit statuses.
int runPlay(const PlayOptions& options, ScenarioClock& clock);

}  // namespace Velmora::play
