// SPDX-License-Identifier: Apache-2.0
// What the two standard playbacks share (PlaybackScenario on the core's own API,
// WinPlaybackScenario through WinClient): the content and the ad, when each step
// happens as a fraction of the run, and the bookkeeping of the steps run and the
// calls that did not return what the scenario expected.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/play/play_options.h"
#include "tools/play/progress.h"
#include "tools/play/scenario_clock.h"

namespace Velmora::play {

// The content and the ad of the scenario.
constexpr int32_t kContentSeconds = 2640;  // 44 minutes
constexpr int32_t kAdSeconds = 15;
constexpr int32_t kJoinBitrate = 1200;
constexpr int32_t kSwitchBitrate = 2400;
constexpr int32_t kAdBitrate = 800;
constexpr int32_t kSeekForwardMs = 60000;
constexpr int32_t kDroppedFrames = 12;

// When each step happens, as a fraction of the run.
constexpr double kJoinAt = 0.08;
constexpr double kSwitchAt = 0.18;
constexpr double kSeekStartAt = 0.26;
constexpr double kSeekEndAt = 0.29;
constexpr double kStallAt = 0.34;
constexpr double kRecoverAt = 0.40;
constexpr double kDroppedAt = 0.44;
constexpr double kLanguageAt = 0.47;
constexpr double kAdBreakAt = 0.50;
constexpr double kAdPlaysAt = 0.52;
constexpr double kAdEndsAt = 0.66;
constexpr double kAdBreakEndsAt = 0.68;
constexpr double kMetadataAt = 0.76;
constexpr double kErrorAt = 0.84;
constexpr double kStopAt = 0.94;
constexpr double kCleanupAt = 1.0;

// "m:ss" of a playhead in milliseconds (negative: 0:00).
std::string clockText(int32_t ms);
// The wire "sid" of the session key names, or "?".
std::string sidText(uint32_t key);

class ScenarioSteps {
  public:
    // Calls that did not return what the scenario expected, one text each.
    const std::vector<std::string>& errors() const { return errors_; }
    // Steps run.
    int steps() const { return steps_; }

  protected:
    // progress must outlive the scenario's run().
    ScenarioSteps(const PlayOptions& options, const std::string& gatewayUrl, ScenarioClock& clock,
                  Progress& progress);

    void step(const std::string& text);
    // Waits for the moment of fraction; the first wait cut short says so once.
    void waitFor(double fraction);
    // Records call as an error unless rc is 0.
    void expectZero(int rc, const std::string& call);
    // Records what went wrong, without a step line.
    void recordError(const std::string& text) { errors_.push_back(text); }

    const PlayOptions& options_;
    const std::string gatewayUrl_;
    ScenarioClock& clock_;
    Progress& progress_;

  private:
    std::vector<std::string> errors_;
    int steps_ = 0;
    bool announcedInterrupt_ = false;
};

}  // namespace Velmora::play
