// SPDX-License-Identifier: Apache-2.0
// The vrl-gateway program: it prints where it listens first, serves, writes a line per
// heartbeat, refuses bad arguments, and stops cleanly on SIGTERM and SIGINT.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/gateway/heartbeat_samples.h"

// POSIX leaves the declaration of this variable to the program; the spawn call passes it on, so
// the child gets the test's own environment.
extern char** environ;

namespace Velmora::gateway {
namespace {

// A running vrl-gateway with its standard output on a pipe.
class GatewayProcess {
  public:
    // Takes the arguments by value because argv points into these strings, so none may be added or
    // changed once the pointers are collected. If the pipe or the spawn fails, pid_ stays or
    // becomes -1 and running() says so.
    explicit GatewayProcess(std::vector<std::string> args) {
        args.insert(args.begin(), VRL_GATEWAY_BINARY);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int fds[2];
        if (pipe(fds) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child carries these actions out in the order added, so the copy onto standard output
        // has to precede the closing of fds[1]. Standard error is left alone and never reaches
        // readLine().
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // While the parent held a write end, read() would not report end of file after the child's
        // exit, and readLine() would wait out its full time.
        close(fds[1]);
        out_ = fds[0];
    }
    ~GatewayProcess() {
        // A child already reaped by waitExit() must not be signalled, since its process id may be
        // in use again.
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            close(out_);
    }

    bool running() const { return pid_ > 0; }

    // The next line of output, or nothing when none comes within 10 seconds.
    std::optional<std::string> readLine() {
        // One deadline covers the whole call, so output that trickles in without a line feed
        // cannot prolong the wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            // The buffer is searched before polling because one read may bring several lines; the
            // later ones are handed out by the next calls.
            const auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char chunk[512];
            const ssize_t n = read(out_, chunk, sizeof chunk);
            // Zero is end of file: the child is gone and the pipe is drained. A last piece without
            // a line feed is not returned.
            if (n <= 0)
                return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Sends `sig` and waits up to 10 seconds for the exit; the wait status or nothing.
    std::optional<int> stopWith(int sig) {
        // Needs a child that was started, because kill() with -1 addresses every process the user
        // may signal.
        kill(pid_, sig);
        return waitExit();
    }

    // Polls every 10 ms, as waitpid() has no time limit of its own. Call it once per child: after
    // a success there is nothing left to reap.
    std::optional<int> waitExit() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = status;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
    std::optional<int> status_;
};

// The port from "listening on http://127.0.0.1:PORT".
int portOf(const std::string& line) {
    const std::string prefix = "listening on http://127.0.0.1:";
    // rfind() from position 0 matches only at the very start of the line.
    if (line.rfind(prefix, 0) != 0)
        return -1;
    return std::stoi(line.substr(prefix.size()));
}

TEST(GatewayProgram, ServesAndStopsOnSigterm) {
    // Port 0 lets the system pick a free port, which the first output line then tells. The 7 must
    // come back as "hbi" in the reply.
    GatewayProcess gw({"--port", "0", "--hb-interval", "7"});
    ASSERT_TRUE(gw.running());
    const auto first = gw.readLine();
    ASSERT_TRUE(first);
    const int port = portOf(*first);
    ASSERT_GT(port, 0) << *first;

    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(10);
    auto res = client.Post("/0/wsg", testing::contentHeartbeat(3, 0).dump(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, R"({"t":"TlmServerResponse","err":"ok","seq":0,"cfg":{"hbi":7}})");
    const auto line = gw.readLine();
    ASSERT_TRUE(line);
    EXPECT_NE(line->find(" sid=3 seq=0 ps=PLAYING br=800 evs=-"), std::string::npos) << *line;

    const auto status = gw.stopWith(SIGTERM);
    ASSERT_TRUE(status) << "did not stop";
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    // Text written before the exit stays in the pipe, so it can still be read after the child is
    // reaped.
    EXPECT_EQ(gw.readLine(), "stopped on SIGTERM");
}

TEST(GatewayProgram, StopsOnSigintWithAConnectionOpen) {
    GatewayProcess gw({"--port=0"});
    const auto first = gw.readLine();
    ASSERT_TRUE(first);
    httplib::Client client("127.0.0.1", portOf(*first));
    // Keep-alive holds the connection open after the reply, and the client outlives the signal, so
    // the program has to stop with a peer still attached.
    client.set_keep_alive(true);
    ASSERT_TRUE(client.Get("/sessions"));
    const auto status = gw.stopWith(SIGINT);
    ASSERT_TRUE(status) << "did not stop";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST(GatewayProgram, RefusesBadArguments) {
    GatewayProcess gw({"--port", "http"});
    const auto status = gw.waitExit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2);
    EXPECT_EQ(gw.readLine(), std::nullopt) << "errors go to standard error";
}

}  // namespace
}  // namespace Velmora::gateway
