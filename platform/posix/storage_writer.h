// SPDX-License-Identifier: Apache-2.0
// StorageWriter: PosixPlatform's saves, written on a storage thread of their own.
//
// save() hands the value over and returns; the thread writes it and calls the
// callback there. Values that arrive while a write runs are coalesced: only
// the latest is written next, and the callbacks of every value it replaced
// get that write's result (the write that carried their value or a newer
// one). Every save gets exactly one callback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace Velmora::posix {

class StorageWriter {
  public:
    using Clock = std::chrono::steady_clock;
    // Writes value where it is stored; false with error on failure.
    using Write = std::function<bool(const std::string& value, std::string& error)>;

    static constexpr const char* kShutdownText =
        "not saved: the platform shut down before the value could be written";

    // Starts the storage thread (asynchronous signals blocked); throws what
    // std::thread throws.
    explicit StorageWriter(Write write);
    // beginShutdown(now), finish().
    ~StorageWriter();

    StorageWriter(const StorageWriter&) = delete;
    StorageWriter& operator=(const StorageWriter&) = delete;

    // Any thread: value is written next (replacing a value still waiting);
    // callback (may be null) runs once on the storage thread with the result.
    // Once the thread has finished, the value is not written and callback
    // runs at once with kShutdownText.
    void save(SaveDataCallback callback, std::string value);

    // Any thread: the latest value saved and not yet fully written (waiting
    // or being written), if any.
    std::optional<std::string> unwritten();

    // The owner's thread. A value waiting is still written when its write can
    // start before deadline; otherwise its callbacks get kShutdownText. A
    // write already running is never cut short.
    void beginShutdown(Clock::time_point deadline);
    // Writes or fails what is left (see beginShutdown) and joins the thread.
    void finish();

  private:
    void loop();

    const Write write_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<std::string> next_;          // the value to write next
    std::vector<SaveDataCallback> nextCalls_;  // the callbacks it answers
    std::optional<std::string> writing_;       // the value being written
    bool shuttingDown_ = false;
    bool finishing_ = false;
    bool stopped_ = false;
    Clock::time_point deadline_;
    std::thread thread_;
};

}  // namespace Velmora::posix
