// SPDX-License-Identifier: Apache-2.0
// The vrl-play command line: the option table, strict number parsing, the usage text.
#include "tools/play/play_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace Velmora::play {
namespace {

// A whole argument as a decimal int within [lo, hi].
bool parseInt(const std::string& text, long lo, long hi, int& out) {
    // strtol converts nothing in an empty string and leaves end on its terminator, so without this
    // check "--log-level=" would pass as 0.
    if (text.empty())
        return false;
    // strtol sets errno on overflow but never clears it, so a value left by an earlier call would
    // reject a good number.
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    // The whole text must be consumed: "10ms" leaves end on 'm' and "abc" leaves it on 'a', so
    // both fail. Leading blanks and a sign are still accepted, as strtol skips them. On failure
    // out keeps its old value.
    if (errno != 0 || end == nullptr || *end != '\0' || v < lo || v > hi)
        return false;
    // The cast loses nothing as long as callers pass bounds that fit an int; the largest one used
    // here is 60000.
    out = static_cast<int>(v);
    return true;
}

// A whole argument as a finite decimal number within [lo, hi].
bool parseNumber(const std::string& text, double lo, double hi, double& out) {
    if (text.empty())
        return false;
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // strtod also reads "nan" and "inf". NaN compares false with both bounds, so only isfinite
    // keeps it out. Exponents are fine: "1e1" gives 10.
    if (errno != 0 || end == nullptr || *end != '\0' || !std::isfinite(v) || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

}  // namespace

// Each argument is checked by itself in the loop, and combinations of options only after it, so
// the order on the command line does not matter. The first mistake ends the parse. A repeated
// option overwrites the earlier one. After Help or Error, options may be partly filled and should
// not be used.
ParseResult parsePlayOptions(const std::vector<std::string>& args, PlayOptions& options,
                             std::string& error) {
    // Starts again from the defaults, so nothing the caller had set before carries over.
    options = PlayOptions{};
    // Tells an explicit "--player manual" from the same default value; only the explicit one is
    // refused on the posix platform.
    bool playerGiven = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::string value;
        bool inlineValue = false;
        const auto eq = name.find('=');
        if (name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            inlineValue = true;
        }
        // Taking the value from the next argument advances the loop's own i, so that argument is
        // not read again as an option. It is taken even when it starts with a dash: "--seconds -5"
        // gets as far as the range check and fails there.
        auto takeValue = [&]() -> bool {
            if (inlineValue)
                return true;
            if (i + 1 >= args.size()) {
                error = name + " needs a value";
                return false;
            }
            value = args[++i];
            return true;
        };
        // Refuses an empty value in both spellings. The checks after the loop rely on this: an
        // empty caFile or uri means the option was not given.
        auto takeText = [&](std::string& out) -> bool {
            if (!takeValue())
                return false;
            if (value.empty()) {
                error = name + " needs a value";
                return false;
            }
            out = value;
            return true;
        };
        auto takeInt = [&](long lo, long hi, int& out) -> bool {
            if (!takeValue())
                return false;
            if (!parseInt(value, lo, hi, out)) {
                error = name + ": not a whole number from " + std::to_string(lo) + " to " +
                        std::to_string(hi) + ": " + value;
                return false;
            }
            return true;
        };
        // For options without a value: "--inference=yes" is an error. The caller sets its field
        // regardless, which does no harm because a false ok ends the parse below.
        auto flag = [&]() -> bool {
            if (inlineValue)
                error = name + " takes no value";
            return !inlineValue;
        };

        bool ok = true;
        // Returns at once: later arguments and the combination checks are skipped, but a mistake
        // before it is still reported as an error.
        if (name == "--help" || name == "-h") {
            return ParseResult::Help;
        } else if (name == "--gateway") {
            // Goes through a local so that gatewayUrl is only set to an accepted URL; its mere
            // presence is what turns the bundled gateway off. The scheme must be in lower case.
            std::string url;
            ok = takeText(url);
            if (ok && url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
                error = "--gateway: not an http:// or https:// URL: " + url;
                ok = false;
            }
            if (ok)
                options.gatewayUrl = url;
        } else if (name == "--customer-key") {
            // May be empty: the client accepts an empty key.
            ok = takeValue();
            options.customerKey = value;
        } else if (name == "--hb-interval") {
            ok = takeInt(1, 3600, options.hbIntervalSec);
        } else if (name == "--poll-interval") {
            ok = takeInt(10, 60000, options.pollIntervalMs);
        } else if (name == "--keep-serving") {
            ok = flag();
            options.keepServing = true;
        } else if (name == "--inference") {
            ok = flag();
            options.inference = true;
        } else if (name == "--log-level") {
            ok = takeInt(0, 4, options.logLevel);
        } else if (name == "--state-dir") {
            ok = takeText(options.stateDir);
        } else if (name == "--ca-file") {
            ok = takeText(options.caFile);
        } else if (name == "--seconds") {
            ok = takeValue();
            // The bounds also keep the conversion to milliseconds in main small: 2.5 becomes 2500,
            // and the maximum 3600000.
            if (ok && !parseNumber(value, 1.0, 3600.0, options.seconds)) {
                error = name + ": not a number of seconds from 1 to 3600: " + value;
                ok = false;
            }
        } else if (name == "--platform") {
            ok = takeText(options.platform);
            if (ok && options.platform != "posix" && options.platform != "windows") {
                error = "--platform: posix or windows: " + options.platform;
                ok = false;
            }
        } else if (name == "--player") {
            ok = takeText(options.player);
            playerGiven = true;
            // Only the name is checked here. Whether it suits the platform has to wait until the
            // loop ends, as --platform may still follow.
            if (ok && options.player != "mediaelement" && options.player != "mediaplayer" &&
                options.player != "manual" && options.player != "gstreamer") {
                error =
                    "--player: mediaelement, mediaplayer or manual (--platform windows), or "
                    "gstreamer: " +
                    options.player;
                ok = false;
            }
        } else if (name == "--uri") {
            ok = takeText(options.uri);
        } else {
            // Quotes the argument as typed, with any "=value" that was split off name.
            error = "unknown option " + args[i];
            return ParseResult::Error;
        }
        // Every branch that clears ok has already filled error, through a helper or directly.
        if (!ok)
            return ParseResult::Error;
    }
    // runPlay hands caFile to PosixPlatform alone, so on windows the option would have no effect.
    if (options.platform == "windows" && !options.caFile.empty()) {
        error = "--ca-file: the windows platform trusts the system's authorities only";
        return ParseResult::Error;
    }
    if (options.keepServing && options.gatewayUrl) {
        error = "--keep-serving keeps the bundled gateway up; there is none with --gateway";
        return ParseResult::Error;
    }
    const bool gstreamer = options.player == "gstreamer";
    // A bare run passes with its default "manual", while "--player manual" without "--platform
    // windows" stops here. gstreamer is left to the next check, which asks for the opposite
    // platform.
    if (playerGiven && !gstreamer && options.platform != "windows") {
        error = "--player: the players are those of the windows platform (--platform windows)";
        return ParseResult::Error;
    }
    // runPlay tests for windows before it looks at the player, so this pair would otherwise run
    // the windows scenario instead.
    if (gstreamer && options.platform != "posix") {
        error = "--player gstreamer: a player of the posix platform";
        return ParseResult::Error;
    }
    if (!options.uri.empty() && !gstreamer) {
        error = "--uri: what the gstreamer player plays (--player gstreamer)";
        return ParseResult::Error;
    }
    return ParseResult::Run;
}

// The defaults and ranges in this text are typed by hand: a change to PlayOptions or to the limits
// in parsePlayOptions must be repeated here.
std::string playUsage() {
    return "usage: vrl-play [options]\n"
           "  Player simulation: drives the library through one playback (join, bitrate\n"
           "  switch, seek, buffering, an ad break, a metadata update, an error, stop) and\n"
           "  prints a line per scenario step and per acknowledged heartbeat.\n"
           "\n"
           "  --gateway URL        gateway base URL (default: a bundled gateway on a free\n"
           "                       127.0.0.1 port); a URL containing the library's default\n"
           "                       gateway URL is rewritten by the client, others stay\n"
           "  --customer-key KEY   customer key (default demo-key)\n"
           "  --hb-interval S      heartbeat interval in seconds (default 1)\n"
           "  --poll-interval MS   player poll interval in milliseconds (default 200)\n"
           "  --inference          infer the player state from the playhead as well\n"
           "  --log-level N        library console lines, 0 (off, default) to 4 (debug)\n"
           "  --state-dir DIR      where the client id is stored (default: the platform's)\n"
           "  --ca-file PEM        trusted certificate authorities for an https:// gateway\n"
           "  --seconds S          length of the playback (default 10)\n"
           "  --keep-serving       after the playback, keep the bundled gateway and its\n"
           "                       dashboard up until Ctrl-C (SIGINT or SIGTERM)\n"
           "  --platform P         posix (default): the core on PosixPlatform; windows:\n"
           "                       the Windows Runtime component (WinClient) on its\n"
           "                       WinPlatform, built on the stand-in layer\n"
           "  --player P           with --platform windows: manual (default), a proxy that\n"
           "                       reports the simulated player by hand; mediaelement or\n"
           "                       mediaplayer: the component's MediaElementProxy or\n"
           "                       MediaPlayerProxy over the stand-in's MediaElement or\n"
           "                       MediaPlayer, which the simulated player plays;\n"
           "                       gstreamer (posix): a real GStreamer playbin played\n"
           "                       through vrl::GstPlayer (join, a variant switch, a seek,\n"
           "                       a pause, stop)\n"
           "  --uri URI            with --player gstreamer: what to play (default: a\n"
           "                       generated HLS stream of two variants that vrl-play\n"
           "                       serves itself on 127.0.0.1)\n"
           "  --help               this text\n"
           "\n"
           "  The first line is the address of the bundled gateway's dashboard, a page\n"
           "  that follows the run's sessions and heartbeats as they arrive.\n"
           "  Ends with a summary. The exit status is 0 when the run finished (also when\n"
           "  the gateway could not be reached), 2 for bad arguments.\n";
}

}  // namespace Velmora::play
