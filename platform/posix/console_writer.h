// SPDX-License-Identifier: Apache-2.0
// ConsoleWriter: PosixPlatform's console lines, handed to the sink on a
// console thread of their own.
//
// write() queues the line and returns: it never waits for the sink (a slow or
// full standard error, or an application's slow sink). When the queue is full
// the line is dropped and counted; the first room made again takes one line
// "N console lines dropped", where the dropped lines would have been.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace Velmora::posix {

class ConsoleWriter {
  public:
    using Sink = std::function<void(const std::string& line)>;
    static constexpr std::size_t kDefaultCapacity = 1024;

    // Starts the console thread (asynchronous signals blocked); throws what
    // std::thread throws. capacity lines may wait at a time (at least 1).
    ConsoleWriter(Sink sink, std::size_t capacity = kDefaultCapacity);
    // finish().
    ~ConsoleWriter();

    ConsoleWriter(const ConsoleWriter&) = delete;
    ConsoleWriter& operator=(const ConsoleWriter&) = delete;

    // Any thread. The sink gets line on the console thread, one line at a
    // time; once finish() has stopped the thread, at once on the caller's.
    void write(std::string line);

    // The owner's thread: hands every queued line to the sink, then joins.
    void finish();

  private:
    void loop();
    void pushDropNotice();  // under the lock

    const Sink sink_;
    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> lines_;
    std::size_t dropped_ = 0;  // since the last notice
    bool finishing_ = false;
    bool stopped_ = false;
    std::mutex inlineMutex_;  // one sink call at a time after the thread stopped
    std::thread thread_;
};

}  // namespace Velmora::posix
