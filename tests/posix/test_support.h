// SPDX-License-Identifier: Apache-2.0
// Helpers shared by the PosixPlatform tests: a temporary directory and a
// condition to wait for with a generous timeout.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace Velmora::testing {

// Waits long enough for a loaded machine under sanitizers, and no longer.
inline constexpr std::chrono::seconds kPatience{20};

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
  public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") +
                              "/vrl-posix-test-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (::mkdtemp(buffer.data()) != nullptr) {
            path_ = buffer.data();
        }
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// A mutex-guarded state with a condition variable; every change notifies.
template <typename State>
class Guarded {
  public:
    template <typename Fn>
    auto update(Fn&& fn) {
        std::lock_guard<std::mutex> lock(mutex_);
        struct Notify {
            std::condition_variable& cv;
            ~Notify() { cv.notify_all(); }
        } notify{changed_};
        return fn(state_);
    }

    template <typename Fn>
    auto read(Fn&& fn) {
        std::lock_guard<std::mutex> lock(mutex_);
        return fn(state_);
    }

    // True when pred(state) held before the timeout.
    template <typename Pred>
    bool waitFor(Pred&& pred, std::chrono::milliseconds timeout = kPatience) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return pred(state_); });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    State state_{};
};

}  // namespace Velmora::testing
