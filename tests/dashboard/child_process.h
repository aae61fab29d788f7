// SPDX-License-Identifier: Apache-2.0
// A child process of the dashboard tests (vrl-play, vrl-gateway) with its standard
// output and error on one pipe, read line by line under deadlines. Killed and reaped
// when the object goes while it still runs, so no test can leave one behind.
#pragma once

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

extern char** environ;

namespace Velmora::dashboard::testing {

using namespace std::chrono_literals;

// A child process with its output (standard output and error) on a pipe.
class Child {
  public:
    explicit Child(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // Name lookups of the client's probe hosts are bounded to a second.
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::string(*e).rfind("RES_OPTIONS=", 0) != 0)
                env.emplace_back(*e);
        }
        env.emplace_back("RES_OPTIONS=timeout:1 attempts:1");
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        int fds[2];
        if (pipe(fds) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out_ = fds[0];
    }
    ~Child() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The next line, or nothing at the end of the output or after `within`.
    std::optional<std::string> readLine(std::chrono::milliseconds within = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        for (;;) {
            const auto nl = pending_.find('\n');
            if (nl != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                all_ += line + "\n";
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char chunk[4096];
            const ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0)
                return std::nullopt;
            pending_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // The first line that contains `text`, reading on; nothing when none comes.
    std::optional<std::string> lineWith(const std::string& text) {
        while (auto line = readLine()) {
            if (line->find(text) != std::string::npos)
                return line;
        }
        return std::nullopt;
    }

    // Reads the output to its end and waits for the exit: the exit code, or nothing
    // when the child did not end within `within` (it is killed then).
    std::optional<int> finish(std::chrono::seconds within = 120s) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        auto left = [deadline] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
        };
        while (left().count() > 0 && readLine(left())) {
        }
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    void signal(int sig) { kill(pid_, sig); }
    bool started() const { return pid_ > 0; }
    const std::string& output() const { return all_; }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool exited_ = false;
    std::string pending_;
    std::string all_;
};

}  // namespace Velmora::dashboard::testing
