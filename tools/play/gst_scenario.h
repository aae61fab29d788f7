// SPDX-License-Identifier: Apache-2.0
// GstPlaybackScenario: vrl-play's playback through a real GStreamer pipeline
// (--player gstreamer).
//
// A playbin plays --uri, or by default an HLS stream of two variants that the run
// makes with GStreamer and serves itself on 127.0.0.1, into fake sinks that keep
// time; vrl::GstPlayer reports it to a content session. The steps are spread over
// the scenario clock like the standard playback's: join, a variant switch (the
// demuxer is told the connection is slow), a seek through the player, a pause and
// playing on, stop, session and client cleanup. What the session reported comes
// from the pipeline alone; the summary shows what the gateway saw.
#pragma once

#include <string>

#include "platform/platform.h"
#include "tools/play/play_options.h"
#include "tools/play/progress.h"
#include "tools/play/scenario_clock.h"
#include "tools/play/scenario_steps.h"

namespace Velmora::play {

class GstPlaybackScenario final : public ScenarioSteps {
  public:
    // platform is handed to vrl_client_init; it and progress must outlive run().
    GstPlaybackScenario(const PlayOptions& options, const std::string& gatewayUrl,
                        ScenarioClock& clock, Progress& progress, Velmora::IPlatform& platform);

    enum class Result { Finished, Refused };

    // Runs every step on the calling thread. Refused when vrl_client_init refused
    // the settings. When GStreamer, the stream or the pipeline cannot be had, the
    // run ends early with an error in errors().
    Result run();

  private:
    Velmora::IPlatform& platform_;
};

}  // namespace Velmora::play
