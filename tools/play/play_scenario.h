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

namespace Velmora::play {

class PlaybackScenario {
  public:
    // platform is handed to vrl_client_init; it and progress must outlive run().
    PlaybackScenario(const PlayOptions& options, const std::string& gatewayUrl,
                     ScenarioClock& clock, Progress& progress, Velmora::IPlatform& platform);

    enum class Result { Finished, Refused };

    // Runs every step on the calling thread (the application's thread). Refused when
    // vrl_client_init refused the settings (nothing else ran then).
    Result run();

    // Core calls that did not return what the scenario expected, one text each.
    const std::vector<std::string>& errors() const { return errors_; }
    // Steps run.
    int steps() const { return steps_; }

  private:
    void step(const std::string& text);
    // Waits for the moment of fraction; the first wait cut short says so once.
    void waitFor(double fraction);
    // Records call as an error unless rc is 0.
    void expectZero(int rc, const std::string& call);

    const PlayOptions& options_;
    const std::string gatewayUrl_;
    ScenarioClock& clock_;
    Progress& progress_;
    Velmora::IPlatform& platform_;
    std::vector<std::string> errors_;
    int steps_ = 0;
    bool announcedInterrupt_ = false;
};

}  // namespace Velmora::play
