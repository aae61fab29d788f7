// SPDX-License-Identifier: Apache-2.0
#include "tools/play/scenario_steps.h"

#include <cstdio>

#include "core/client.h"
#include "core/session.h"

namespace Velmora::play {

// Supplies the scenarios' text helpers and bookkeeping. A scenario waits through the clock, acts,
// and then counts and prints the step, while calls that return nonzero are collected as errors
// without stopping it. The interrupt notice and the error lines go straight to the progress
// output, so they do not add to the step count.
std::string clockText(int32_t ms) {
    char buf[32];
    const int32_t s = ms < 0 ? 0 : ms / 1000;
    std::snprintf(buf, sizeof buf, "%d:%02d", s / 60, s % 60);
    return buf;
}

std::string sidText(uint32_t key) {
    const vrlSession* s = vrl_session_find(key);
    return s == nullptr ? "?" : std::to_string(static_cast<int32_t>(s->sid));
}

ScenarioSteps::ScenarioSteps(const PlayOptions& options, const std::string& gatewayUrl,
                             ScenarioClock& clock, Progress& progress)
    : options_(options), gatewayUrl_(gatewayUrl), clock_(clock), progress_(progress) {}

void ScenarioSteps::step(const std::string& text) {
    ++steps_;
    progress_.line("step", text);
}

void ScenarioSteps::waitFor(double fraction) {
    // Later waits are cut short too; the flag keeps the notice to one line.
    if (!clock_.waitUntil(fraction) && !announcedInterrupt_) {
        announcedInterrupt_ = true;
        progress_.line("step", "interrupted: the remaining steps run now");
    }
}

void ScenarioSteps::expectZero(int rc, const std::string& call) {
    if (rc != 0) {
        errors_.push_back(call + " returned " + std::to_string(rc));
        progress_.line("step", "  " + call + " returned " + std::to_string(rc));
    }
}

}  // namespace Velmora::play
