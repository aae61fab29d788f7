// SPDX-License-Identifier: Apache-2.0
// The vrl-play command line: turns the arguments into PlayOptions.
//
// Every option has a default that makes `vrl-play` on its own a complete demo: a
// bundled gateway on a free loopback port, a one-second heartbeat and a ten-second
// playback.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace Velmora::play {

struct PlayOptions {
    std::optional<std::string> gatewayUrl;  // absent: start the bundled gateway
    std::string customerKey = "demo-key";
    int hbIntervalSec = 1;     // the client's heartbeat interval
    int pollIntervalMs = 200;  // the monitor's poll interval
    bool inference = false;    // infer the player state from the playhead
    int logLevel = 0;          // the core's console threshold, 0 (off) to 4
    std::string stateDir;      // client-id storage; empty: the platform's default
    std::string caFile;        // trusted CAs for HTTPS; empty: the system's bundle
    double seconds = 10.0;     // length of the simulated playback
    // The platform under the client: "posix" (PosixPlatform, the core's API) or
    // "windows" (the Windows Runtime component's WinClient on its WinPlatform, here
    // on the stand-in).
    std::string platform = "posix";
    // The content and ad players on the windows platform: "manual" (a proxy of the
    // tool's own that reports what the simulated player does), "mediaelement" or
    // "mediaplayer" (the component's MediaElementProxy or MediaPlayerProxy over the
    // stand-in's XAML MediaElement or MediaPlayer, which the simulated player plays).
    // On the posix platform "gstreamer": a real GStreamer pipeline played through
    // vrl::GstPlayer (builds with GStreamer only).
    std::string player = "manual";
    // After the run, the bundled gateway (and its dashboard) stays up until SIGINT or
    // SIGTERM, so that the run can be looked at.
    bool keepServing = false;
    // With --player gstreamer: what the pipeline plays; empty: an HLS stream of two
    // variants that vrl-play makes and serves itself on 127.0.0.1.
    std::string uri;
};

enum class ParseResult { Run, Help, Error };

// Parses the arguments after the program name. Accepts "--name value" and
// "--name=value". On Error, `error` names the argument that was wrong.
ParseResult parsePlayOptions(const std::vector<std::string>& args, PlayOptions& options,
                             std::string& error);

// The --help text.
std::string playUsage();

}  // namespace Velmora::play
