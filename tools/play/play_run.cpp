// SPDX-License-Identifier: Apache-2.0
// One run of vrl-play: sets up the gateway and the platform, runs the scenario, lets
// the last heartbeats land and prints the summary.
//
// Teardown order: the client is cleaned up by the scenario; then the run waits (bounded)
// for the requests still in flight, destroys the PosixPlatform (which gives what is left
// its grace and joins its threads, so no callback runs afterwards), and only then stops
// the bundled gateway, which may still be answering the final heartbeats.
#include "tools/play/play_run.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iomanip>
#include <memory>
#include <sstream>
#include <string>

#include "core/client.h"
#include "tools/gateway/gateway_server.h"
#include "tools/play/play_scenario.h"
#include "tools/play/progress.h"
#include "tools/play/traffic.h"
#include "vrl/posix_platform.h"
#include "vrl/version.h"

#ifdef VRL_PLAY_GSTREAMER
#include "tools/play/gst_scenario.h"
#endif

#ifdef VRL_PLAY_WINDOWS
#include "platform/windows/win_platform.h"
#include "shim/Testing.h"  // the stand-in's settings file stands for --state-dir
#include "tools/play/win_scenario.h"
#include "winrt/component/win_client.h"
#endif

namespace Velmora::play {
namespace {

// How long the run waits for requests in flight after the client cleanup: a heartbeat
// request gives up after 5 s (the client's timeout), so this covers the slowest one.
constexpr std::chrono::milliseconds kDrainTimeout{6000};

// The host of an http:// or https:// URL ("" when there is none).
std::string hostOf(const std::string& url) {
    const auto scheme = url.find("://");
    if (scheme == std::string::npos)
        return {};
    std::string rest = url.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (!rest.empty() && rest.front() == '[')
        return rest.substr(1, rest.find(']') - 1);
    return rest.substr(0, rest.rfind(':') == std::string::npos ? rest.size() : rest.rfind(':'));
}

// A gateway on this machine is reached directly, whatever proxies the environment names.
// Called before the run starts threads that read the environment (it changes it).
void bypassProxiesFor(const std::string& url) {
    const std::string host = hostOf(url);
    if (host != "127.0.0.1" && host != "localhost" && host != "::1")
        return;
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        const char* current = std::getenv(name);
        std::string value = current == nullptr ? "" : current;
        if (value.find(host) != std::string::npos)
            continue;
        value = value.empty() ? host : value + "," + host;
        ::setenv(name, value.c_str(), 1);
    }
}

// How the client will treat the given gateway URL (the rule that rewrites URLs
// naming the default gateway).
std::string gatewayNote(const std::string& url, const std::string& customerKey) {
    const std::string secure = vrl_default_gateway_url();
    const std::string host = secure.substr(secure.find("://") + 3);
    const std::string plain = "http://" + host;
    if (url.find(secure) == std::string::npos && url.find(plain) == std::string::npos)
        return "";
    const bool https = url.find("https") != std::string::npos;
    return " (the client rewrites it to " + std::string(https ? "https://" : "http://") +
           customerKey + "." + host + ")";
}

// A gateway line without its leading "HH:MM:SS.mmm " (the progress line has a time).
std::string withoutClockTime(const std::string& line) {
    const bool stamped =
        line.size() > 13 && line[2] == ':' && line[5] == ':' && line[8] == '.' && line[12] == ' ';
    return stamped ? line.substr(13) : line;
}

std::string listText(const std::vector<std::pair<std::string, std::size_t>>& list) {
    std::string out;
    for (const auto& entry : list) {
        if (!out.empty())
            out += ", ";
        out += entry.first + " " + std::to_string(entry.second);
    }
    return out.empty() ? "none" : out;
}

std::string resultText(const TrafficTotals& t) {
    if (t.sent == 0)
        return "no heartbeat was sent";
    if (t.acknowledged == t.sent)
        return "every heartbeat was acknowledged";
    if (t.acknowledged == 0) {
        return t.failed > 0 ? "heartbeats were not acknowledged: the gateway could not be reached"
                            : "heartbeats were not acknowledged: the gateway answered otherwise";
    }
    return std::to_string(t.sent - t.acknowledged) + " of " + std::to_string(t.sent) +
           " heartbeats were not acknowledged";
}

}  // namespace

int runPlay(const PlayOptions& options, ScenarioClock& clock) {
    if (!options.caFile.empty() && ::access(options.caFile.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "vrl-play: --ca-file: cannot read %s\n", options.caFile.c_str());
        return kExitBadArguments;
    }
    Progress progress;
    const bool bundled = !options.gatewayUrl.has_value();
#ifndef VRL_PLAY_GSTREAMER
    if (options.player == "gstreamer") {
        progress.line("step", "this build has no GStreamer adapter (--player gstreamer)");
        return kExitCannotStart;
    }
#endif

    // Before any thread of the run starts: it changes the environment.
    bypassProxiesFor(bundled ? "http://127.0.0.1" : *options.gatewayUrl);

    // The bundled gateway announces the run's own interval, so its replies leave it as is.
    std::unique_ptr<gateway::GatewayServer> server;
    std::string gatewayUrl;
    if (bundled) {
        gateway::GatewayOptions gatewayOptions;
        gatewayOptions.bindAddress = "127.0.0.1";
        gatewayOptions.port = 0;
        gatewayOptions.hbIntervalSec = options.hbIntervalSec;
        server = std::make_unique<gateway::GatewayServer>(
            gatewayOptions, [&progress](gateway::LineKind kind, const std::string& line) {
                const std::string listening = "listening on ";
                if (kind == gateway::LineKind::Info && line.rfind(listening, 0) == 0) {
                    // The first line of the run: where to watch it.
                    progress.line("gw", "dashboard " + line.substr(listening.size()) + "/");
                }
                if (kind == gateway::LineKind::Info)
                    progress.line("gw", "bundled gateway " + line);
                else
                    progress.line("gw", withoutClockTime(line));
            });
        std::string error;
        if (!server->start(&error)) {
            progress.line("step", "the bundled gateway did not start: " + error);
            return kExitCannotStart;
        }
        gatewayUrl = server->baseUrl();
    } else {
        gatewayUrl = *options.gatewayUrl;
        progress.line("step",
                      "gateway " + gatewayUrl + gatewayNote(gatewayUrl, options.customerKey));
    }

    // Acknowledgements are the bundled gateway's own lines; with another gateway they
    // come from the responses. Heartbeats that were not acknowledged are shown either way.
    HeartbeatTraffic traffic([&progress, bundled](const HeartbeatOutcome& o) {
        if (o.probe) {
            // The collection sessions' reachability probes go to the build's own hosts.
            progress.line("probe",
                          hostOf(o.url) + (o.status == 0 ? " answered"
                                                         : " not reached (status " +
                                                               std::to_string(o.status) + ")"));
            return;
        }
        const std::string who = (o.adSession ? "ad sid=" : "sid=") + std::to_string(o.sid) +
                                " seq=" + std::to_string(o.seq) + (o.final ? " (final)" : "");
        if (o.acknowledged) {
            if (!bundled)
                progress.line(
                    "ack", who + " acknowledged in " + std::to_string(o.roundTrip.count()) + " ms");
        } else {
            progress.line("noack", who + ": " + o.detail);
        }
    });

    // The client's platform, seen through the traffic observer: PosixPlatform, or the
    // Windows Runtime component's WinPlatform (which lives as long as the process).
    const bool windows = options.platform == "windows";
    std::unique_ptr<PosixPlatform> posix;
    std::unique_ptr<ObservingPlatform> observed;
    if (windows) {
#ifdef VRL_PLAY_WINDOWS
        if (!options.stateDir.empty())
            shim::setLocalSettingsFile(options.stateDir + "/LocalSettings");
        try {
            observed =
                std::make_unique<ObservingPlatform>(VelmoraUWP::WinClient::platform(), traffic);
        } catch (const Platform::Exception&) {
            progress.line("step", "the Windows platform did not start");
            return kExitCannotStart;
        }
        VelmoraUWP::WinClient::setCorePlatform(observed.get());
        progress.line("step", "platform: the Windows Runtime component (WinClient, WinPlatform)");
#else
        progress.line("step", "this build has no Windows Runtime component (--platform windows)");
        return kExitCannotStart;
#endif
    } else {
        PosixPlatformOptions platformOptions;
        platformOptions.storageDirectory = options.stateDir;
        platformOptions.caBundleFile = options.caFile;
        platformOptions.appVersion = vrl_version();
        platformOptions.deviceType = DEVICE_TYPE_DESKTOP;
        if (options.logLevel > 0) {
            platformOptions.consoleSink = [&progress](const std::string& line) {
                std::string text = line;
                while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
                    text.pop_back();
                progress.line("core", text);
            };
        } else {
            // The few lines the library writes whatever the level stay out of the demo too.
            platformOptions.consoleSink = [](const std::string&) {};
        }
        try {
            posix = std::make_unique<PosixPlatform>(std::move(platformOptions));
        } catch (const std::exception& e) {
            progress.line("step", std::string("the platform did not start: ") + e.what());
            return kExitCannotStart;
        }
        observed = std::make_unique<ObservingPlatform>(*posix, traffic);
    }

    bool refused = false;
    int steps = 0;
    std::vector<std::string> errors;
    if (windows) {
#ifdef VRL_PLAY_WINDOWS
        WinPlaybackScenario scenario(options, gatewayUrl, clock, progress);
        refused = scenario.run() == WinPlaybackScenario::Result::Refused;
        steps = scenario.steps();
        errors = scenario.errors();
#endif
    } else if (options.player == "gstreamer") {
#ifdef VRL_PLAY_GSTREAMER
        GstPlaybackScenario scenario(options, gatewayUrl, clock, progress, *observed);
        refused = scenario.run() == GstPlaybackScenario::Result::Refused;
        steps = scenario.steps();
        errors = scenario.errors();
#endif
    } else {
        PlaybackScenario scenario(options, gatewayUrl, clock, progress, *observed);
        refused = scenario.run() == PlaybackScenario::Result::Refused;
        steps = scenario.steps();
        errors = scenario.errors();
    }
    const auto playbackTime = clock.elapsed();

    const std::size_t inFlight = traffic.totals().inFlight;
    if (inFlight > 0) {
        progress.line("step", "waiting for " + std::to_string(inFlight) + " request(s) in flight");
    }
    const bool idle = traffic.waitIdle(kDrainTimeout);
    posix.reset();  // the rest get the platform's grace; no callback runs after this
#ifdef VRL_PLAY_WINDOWS
    if (windows)
        VelmoraUWP::WinClient::setCorePlatform(nullptr);
#endif
    // With --keep-serving the bundled gateway stays up after the summary.
    const bool keepServing = options.keepServing && server && !refused;
    if (server && !keepServing)
        server->stop();

    if (refused)
        return kExitBadArguments;

    const TrafficTotals t = traffic.totals();
    std::ostringstream out;
    out << "summary\n";
    out << "  gateway     " << gatewayUrl << (bundled ? " (bundled)" : "") << "\n";
    out << "  playback    " << steps << " steps in " << std::fixed << std::setprecision(1)
        << (static_cast<double>(playbackTime.count()) / 1000.0) << " s"
        << (clock.interrupted() ? " (interrupted)" : "") << "\n";
    out << "  heartbeats  " << t.sent << " sent, " << t.acknowledged << " acknowledged";
    if (t.failed > 0)
        out << ", " << t.failed << " without a response";
    if (t.rejected > 0)
        out << ", " << t.rejected << " answered otherwise";
    if (t.inFlight > 0)
        out << ", " << t.inFlight << " abandoned in flight";
    out << "\n";
    if (t.probesSent > 0)
        out << "  probes      " << t.probesSent << " sent, " << t.probesAnswered << " answered\n";
    if (t.pings > 0)
        out << "  pings       " << t.pings << " sent\n";
    out << "  events      " << listText(t.events) << "\n";
    out << "  changes     " << listText(t.changes) << "\n";

    for (const auto& p : t.problems)
        errors.push_back(std::to_string(p.second) + " x " + p.first);
    if (server) {
        const auto snapshot = server->snapshot();
        out << "  gateway saw " << snapshot.heartbeatCount << " heartbeats, "
            << snapshot.problems.size() << " problems\n";
        for (const auto& p : snapshot.problems)
            errors.push_back("gateway: " + p.text);
    }
    out << "  errors      " << (errors.empty() ? "none" : std::to_string(errors.size())) << "\n";
    for (const auto& e : errors)
        out << "    " << e << "\n";
    out << "  result      " << resultText(t) << "\n";
    progress.plain(out.str());
    if (keepServing) {
        if (clock.interrupted()) {
            progress.line("gw", "the playback was interrupted: the bundled gateway stops");
        } else {
            progress.line(
                "gw", "dashboard " + gatewayUrl + "/ stays up until Ctrl-C (SIGINT or SIGTERM)");
            clock.waitForInterrupt();
        }
        server->stop();
        progress.line("gw", "bundled gateway stopped");
    }
    if (windows && !idle) {
        // The WinPlatform is never destroyed: a request it still has in flight would
        // call back into the observer and the traffic record of this run, so the
        // process ends here, before either goes.
        std::fflush(stdout);
        std::_Exit(kExitFinished);
    }
    return kExitFinished;
}

}  // namespace Velmora::play
