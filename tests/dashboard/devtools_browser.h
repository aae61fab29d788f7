// SPDX-License-Identifier: Apache-2.0
// A headless Chromium driven through the DevTools protocol over its debugging pipe:
// the browser reads commands from its file descriptor 3 and writes answers and events
// to its descriptor 4, each message one JSON text ended by a NUL byte. One page
// target is attached ("flat" sessions), and what a person would see is read back with
// Runtime.evaluate. Console errors, uncaught exceptions and error log entries of the
// page are collected for the test to check.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace Velmora::dashboard::testing {

using Json = nlohmann::json;
using namespace std::chrono_literals;

class Browser {
  public:
    // Starts `program` with a new, empty profile in workDir/profile; its own output
    // goes to workDir/chromium.log. Throws std::runtime_error when it cannot start.
    Browser(const std::string& program, const std::string& workDir) : workDir_(workDir) {
        std::filesystem::remove_all(workDir_ + "/profile");
        std::filesystem::create_directories(workDir_ + "/profile");
        // The pipes: commands to the browser's fd 3, messages from its fd 4. Kept above
        // the low numbers so that the child's dup2 onto 3 and 4 never meets its source.
        int toBrowser[2];
        int fromBrowser[2];
        if (pipe(toBrowser) != 0 || pipe(fromBrowser) != 0)
            throw std::runtime_error("pipe failed");
        auto high = [](int fd) {
            const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 10);
            close(fd);
            return moved;
        };
        for (int* fd : {&toBrowser[0], &toBrowser[1], &fromBrowser[0], &fromBrowser[1]})
            *fd = high(*fd);
        const int log = ::open((workDir_ + "/chromium.log").c_str(),
                               O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);

        std::vector<std::string> args = {
            program,
            "--headless",
            "--disable-gpu",
            "--disable-quic",
            "--no-first-run",
            "--no-default-browser-check",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--disable-extensions",
            "--disable-dev-shm-usage",
            "--mute-audio",
            "--hide-scrollbars",
            "--lang=en-US",
            "--window-size=1280,900",
            "--user-data-dir=" + workDir_ + "/profile",
            "--remote-debugging-pipe",
        };
        // The sandbox needs an unprivileged user; as root the browser refuses to run.
        if (geteuid() == 0)
            args.push_back("--no-sandbox");
        args.push_back("about:blank");
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        if (log >= 0) {
            posix_spawn_file_actions_adddup2(&actions, log, STDOUT_FILENO);
            posix_spawn_file_actions_adddup2(&actions, log, STDERR_FILENO);
        }
        posix_spawn_file_actions_adddup2(&actions, toBrowser[0], 3);
        posix_spawn_file_actions_adddup2(&actions, fromBrowser[1], 4);
        const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(toBrowser[0]);
        close(fromBrowser[1]);
        if (log >= 0)
            close(log);
        out_ = toBrowser[1];
        in_ = fromBrowser[0];
        if (spawned != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start " + program);
        }

        const Json target = call("Target.createTarget", {{"url", "about:blank"}});
        const Json attached =
            call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}});
        session_ = attached["sessionId"].get<std::string>();
        for (const char* domain : {"Page.enable", "Runtime.enable", "Log.enable"})
            page(domain);
    }

    ~Browser() {
        if (pid_ > 0) {
            // Closing asks the browser to end; a browser that does not is killed.
            try {
                send("Browser.close", Json::object(), "");
            } catch (const std::exception&) {
            }
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            int status = 0;
            while (waitpid(pid_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    kill(pid_, SIGKILL);
                    waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(20ms);
            }
        }
        if (out_ >= 0)
            close(out_);
        if (in_ >= 0)
            close(in_);
    }

    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    // A command to the browser itself, or (page) to the attached page; the result, or
    // std::runtime_error with the protocol's error.
    Json call(const std::string& method, const Json& params = Json::object(),
              const std::string& session = "") {
        const int id = send(method, params, session);
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            Json message = next(deadline);
            if (message.value("id", -1) != id) {
                noteEvent(message);
                continue;
            }
            if (message.contains("error"))
                throw std::runtime_error(method + ": " + message["error"].dump());
            return message.value("result", Json::object());
        }
    }

    Json page(const std::string& method, const Json& params = Json::object()) {
        return call(method, params, session_);
    }

    // The value of a script expression in the page (promises are awaited).
    Json evaluate(const std::string& expression) {
        const Json r =
            page("Runtime.evaluate",
                 {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
        if (r.contains("exceptionDetails"))
            throw std::runtime_error("script failed: " + r["exceptionDetails"].dump());
        return r["result"].value("value", Json());
    }

    // Evaluates `expression` until it is truthy; false at the deadline. Between tries
    // the page's own timers run: the wait is for what the page does, never a guess.
    bool waitFor(const std::string& expression, std::chrono::milliseconds within = 15s) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        for (;;) {
            const Json v = evaluate("Boolean(" + expression + ")");
            if (v.is_boolean() && v.get<bool>())
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(50ms);
        }
    }

    void navigate(const std::string& url) { page("Page.navigate", {{"url", url}}); }

    // The viewport in CSS pixels; `mobile` as a phone's browser lays pages out.
    void viewport(int width, int height, bool mobile = false) {
        page("Emulation.setDeviceMetricsOverride",
             {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", mobile}});
    }

    // A key press as a keyboard sends it: "Enter", " ", "Tab", "Escape".
    void press(const std::string& key) {
        struct Key {
            const char* key;
            const char* code;
            int vk;
            const char* text;
        };
        static const Key keys[] = {{"Enter", "Enter", 13, "\r"},
                                   {" ", "Space", 32, " "},
                                   {"Tab", "Tab", 9, ""},
                                   {"Escape", "Escape", 27, ""}};
        for (const Key& k : keys) {
            if (key != k.key)
                continue;
            Json down = {{"type", std::string(k.text).empty() ? "rawKeyDown" : "keyDown"},
                         {"key", k.key},
                         {"code", k.code},
                         {"windowsVirtualKeyCode", k.vk}};
            if (!std::string(k.text).empty())
                down["text"] = k.text;
            page("Input.dispatchKeyEvent", down);
            page("Input.dispatchKeyEvent", {{"type", "keyUp"},
                                            {"key", k.key},
                                            {"code", k.code},
                                            {"windowsVirtualKeyCode", k.vk}});
            return;
        }
        throw std::runtime_error("no such key in the table: " + key);
    }

    // A PNG of the whole page at the current viewport width, written to `file`.
    void screenshot(const std::string& file) {
        const Json r =
            page("Page.captureScreenshot", {{"format", "png"}, {"captureBeyondViewport", true}});
        const std::string png = base64Decode(r["data"].get<std::string>());
        std::ofstream(file, std::ios::binary)
            .write(png.data(), static_cast<std::streamsize>(png.size()));
    }

    // What went wrong in the page since the last call: console errors, uncaught
    // exceptions, error log entries (failed loads, refused content).
    std::vector<std::string> takeProblems() {
        // Events that came after the last answer are read in by one more round trip.
        evaluate("0");
        return std::exchange(problems_, {});
    }

  private:
    int send(const std::string& method, const Json& params, const std::string& session) {
        Json message = {{"id", ++lastId_}, {"method", method}, {"params", params}};
        if (!session.empty())
            message["sessionId"] = session;
        std::string text = message.dump();
        text.push_back('\0');
        std::size_t written = 0;
        while (written < text.size()) {
            const ssize_t n = ::write(out_, text.data() + written, text.size() - written);
            if (n <= 0)
                throw std::runtime_error("the browser's pipe is closed");
            written += static_cast<std::size_t>(n);
        }
        return lastId_;
    }

    Json next(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            const auto end = buffer_.find('\0');
            if (end != std::string::npos) {
                Json message = Json::parse(buffer_.substr(0, end), nullptr, false);
                buffer_.erase(0, end + 1);
                if (!message.is_discarded())
                    return message;
                continue;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                throw std::runtime_error("the browser did not answer in time");
            pollfd p{in_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char chunk[65536];
            const ssize_t n = ::read(in_, chunk, sizeof chunk);
            if (n <= 0)
                throw std::runtime_error("the browser ended (see chromium.log in " + workDir_ +
                                         ")");
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    void noteEvent(const Json& message) {
        const std::string method = message.value("method", "");
        const Json& params = message.contains("params") ? message["params"] : Json::object();
        if (method == "Runtime.exceptionThrown") {
            problems_.push_back("exception: " + params["exceptionDetails"].dump());
        } else if (method == "Runtime.consoleAPICalled") {
            const std::string type = params.value("type", "");
            if (type == "error" || type == "assert" || type == "warning")
                problems_.push_back("console." + type + ": " + params["args"].dump());
        } else if (method == "Log.entryAdded") {
            const Json& entry = params["entry"];
            if (entry.value("level", "") == "error" || entry.value("level", "") == "warning")
                problems_.push_back("log: " + entry.value("text", "") + " " +
                                    entry.value("url", ""));
        }
    }

    static std::string base64Decode(const std::string& in) {
        std::string out;
        uint32_t bits = 0;
        int count = 0;
        for (char c : in) {
            int v;
            if (c >= 'A' && c <= 'Z')
                v = c - 'A';
            else if (c >= 'a' && c <= 'z')
                v = c - 'a' + 26;
            else if (c >= '0' && c <= '9')
                v = c - '0' + 52;
            else if (c == '+')
                v = 62;
            else if (c == '/')
                v = 63;
            else
                continue;  // padding
            bits = (bits << 6) | static_cast<uint32_t>(v);
            count += 6;
            if (count >= 8) {
                count -= 8;
                out.push_back(static_cast<char>((bits >> count) & 0xff));
            }
        }
        return out;
    }

    std::string workDir_;
    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
    std::string buffer_;
    std::string session_;
    int lastId_ = 0;
    std::vector<std::string> problems_;
};

}  // namespace Velmora::dashboard::testing
