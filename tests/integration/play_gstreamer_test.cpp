// SPDX-License-Identifier: Apache-2.0
// vrl-play --player gstreamer end to end: a real playbin plays the HLS stream
// vrl-play makes and serves itself, vrl::GstPlayer reports it, and the
// development gateway (embedded here, on 127.0.0.1) checks every heartbeat. The
// child runs under a deadline and is killed when it overstays.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/gateway/gateway_server.h"

extern char** environ;

// The embedded gateway's HTTP library is a prebuilt shared object without thread
// sanitizer instrumentation; races the sanitizer sees between its own threads are
// the server's, never those of the code under test (which runs in the child).
extern "C" const char* __tsan_default_suppressions() {
    return "race:libcpp-httplib.so\n";
}

namespace {

using Velmora::gateway::GatewayOptions;
using Velmora::gateway::GatewayServer;
using Velmora::gateway::Json;
using namespace std::chrono_literals;

constexpr auto kRunDeadline = 180s;

// Runs vrl-play with args to its end (killed at the deadline): its exit status
// (nothing when killed) and its output.
struct PlayRun {
    std::optional<int> status;
    std::string output;
};

PlayRun runPlay(std::vector<std::string> args) {
    args.insert(args.begin(), VRL_PLAY_BINARY);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind("RES_OPTIONS=", 0) != 0 && entry.rfind("TSAN_OPTIONS=", 0) != 0 &&
            entry.rfind("LSAN_OPTIONS=", 0) != 0) {
            env.push_back(entry);
        }
    }
    // Name lookups of the build's placeholder collection hosts end within a second.
    env.push_back("RES_OPTIONS=timeout:1 attempts:1");
    // Under the sanitizers, what the GStreamer tests run with (tests/gstreamer):
    // GLib's and GStreamer's own memory calls are not checked, and the leak check
    // sees whole allocation stacks for vrl-play's suppression of GLib's quark block.
    env.push_back(
        "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 ignore_noninstrumented_modules=1");
    env.push_back("LSAN_OPTIONS=fast_unwind_on_malloc=0:print_suppressions=0");
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    PlayRun run;
    int fds[2];
    if (pipe(fds) != 0) {
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    pid_t pid = -1;
    const bool spawned =
        posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    const auto deadline = std::chrono::steady_clock::now() + kRunDeadline;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        if (!spawned || left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        char chunk[4096];
        const ssize_t n = read(fds[0], chunk, sizeof chunk);
        if (n <= 0) {
            break;
        }
        run.output.append(chunk, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    if (!spawned) {
        return run;
    }
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return run;
        }
        std::this_thread::sleep_for(10ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return run;
}

// The values a state-change key took in the events of the heartbeats, in order.
std::vector<Json> changes(const Velmora::gateway::GatewaySnapshot& s, const std::string& key) {
    std::vector<Json> out;
    for (const auto& hb : s.heartbeats) {
        if (!hb.doc.is_object() || !hb.doc.contains("evs")) {
            continue;
        }
        for (const auto& ev : hb.doc.at("evs")) {
            if (ev.value("t", "") == "TlmStateChangeEvent" && ev.contains("new") &&
                ev.at("new").contains(key)) {
                out.push_back(ev.at("new").at(key));
            }
        }
    }
    return out;
}

std::vector<std::string> seekActions(const Velmora::gateway::GatewaySnapshot& s) {
    std::vector<std::string> out;
    for (const auto& hb : s.heartbeats) {
        if (!hb.doc.is_object() || !hb.doc.contains("evs")) {
            continue;
        }
        for (const auto& ev : hb.doc.at("evs")) {
            if (ev.value("t", "") == "TlmSeekEvent") {
                out.push_back(ev.value("act", "") + (ev.contains("skto") ? "@" : ""));
            }
        }
    }
    return out;
}

bool has(const std::vector<Json>& values, const Json& v) {
    return std::find(values.begin(), values.end(), v) != values.end();
}

TEST(PlayGStreamer, RealPipelineReachesTheGatewayWithoutProblems) {
    GatewayOptions options;
    options.bindAddress = "127.0.0.1";
    options.port = 0;
    options.hbIntervalSec = 1;
    GatewayServer server(options);
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;

    const PlayRun run =
        runPlay({"--player", "gstreamer", "--gateway", server.baseUrl(), "--seconds", "6"});
    server.stop();
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("  errors      none"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("every heartbeat was acknowledged"), std::string::npos) << run.output;

    const auto snapshot = server.snapshot();
    ASSERT_GT(snapshot.heartbeatCount, 3u) << run.output;
    for (const auto& p : snapshot.problems) {
        ADD_FAILURE() << "gateway problem: " << p.text;
    }
    std::set<std::string> frameworks;
    for (const auto& hb : snapshot.heartbeats) {
        EXPECT_TRUE(hb.validJson) << hb.body;
        if (hb.doc.is_object() && hb.doc.contains("fw")) {
            frameworks.insert(hb.doc.at("fw").get<std::string>());
        }
    }
    EXPECT_EQ(frameworks, std::set<std::string>{"GStreamer"});

    // What the pipeline alone made the session report.
    const auto states = changes(snapshot, "ps");
    EXPECT_TRUE(has(states, 3) && has(states, 12) && has(states, 1)) << run.output;
    const auto bitrates = changes(snapshot, "br");
    EXPECT_TRUE(has(bitrates, 3500) && has(bitrates, 800)) << run.output;  // the variant switch
    EXPECT_EQ(seekActions(snapshot), (std::vector<std::string>{"pss@", "pse@"})) << run.output;
    EXPECT_TRUE(has(changes(snapshot, "rs"), "127.0.0.1")) << run.output;
    const auto lengths = changes(snapshot, "cl");
    EXPECT_FALSE(lengths.empty()) << run.output;
}

}  // namespace
