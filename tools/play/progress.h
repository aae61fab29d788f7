// SPDX-License-Identifier: Apache-2.0
// Progress: the lines vrl-play prints while it runs, from any thread.
//
// Every line starts with the seconds since the run began and a short tag saying what
// it is about ("step" for a scenario step, "gw" for a line of the bundled gateway,
// "ack" and "noack" for heartbeat outcomes, "core" for a console line of the library).
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

namespace Velmora::play {

class Progress {
  public:
    explicit Progress(std::FILE* out = stdout) : out_(out) {}

    // One line "[  1.23s] tag   text". Any thread; lines never interleave.
    void line(const char* tag, const std::string& text) {
        const double at = std::chrono::duration<double>(Clock::now() - start_).count();
        std::lock_guard<std::mutex> lock(mutex_);
        std::fprintf(out_, "[%7.2fs] %-5s %s\n", at, tag, text.c_str());
        std::fflush(out_);
    }

    // Text as it is, without the time and tag (the summary).
    void plain(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::fputs(text.c_str(), out_);
        std::fflush(out_);
    }

  private:
    using Clock = std::chrono::steady_clock;
    std::FILE* const out_;
    const Clock::time_point start_ = Clock::now();
    std::mutex mutex_;
};

}  // namespace Velmora::play
