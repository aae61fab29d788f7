// SPDX-License-Identifier: Apache-2.0
// ConsoleWriter: the bounded line queue and the console thread's loop.
#include "platform/posix/console_writer.h"

#include <algorithm>
#include <utility>

#include "platform/common/thread_start.h"

namespace Velmora::posix {

ConsoleWriter::ConsoleWriter(Sink sink, std::size_t capacity)
    : sink_(std::move(sink)), capacity_(std::max<std::size_t>(capacity, 1)) {
    thread_ = common::startThreadWithSignalsBlocked([this] { loop(); });
}

ConsoleWriter::~ConsoleWriter() {
    finish();
}

void ConsoleWriter::pushDropNotice() {
    lines_.push_back(std::to_string(dropped_) + " console lines dropped\n");
    dropped_ = 0;
}

void ConsoleWriter::write(std::string line) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stopped_) {
            if (lines_.size() >= capacity_) {
                ++dropped_;
                return;
            }
            lines_.push_back(std::move(line));
            wake_.notify_one();
            return;
        }
    }
    std::lock_guard<std::mutex> lock(inlineMutex_);
    try {
        sink_(line);
    } catch (...) {
        // A sink that fails loses its line, nothing more.
    }
}

void ConsoleWriter::finish() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finishing_ = true;
        wake_.notify_one();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

void ConsoleWriter::loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return finishing_ || !lines_.empty(); });
        if (lines_.empty()) {
            stopped_ = true;  // finishing, and nothing left
            return;
        }
        std::string line = std::move(lines_.front());
        lines_.pop_front();
        if (dropped_ > 0) {
            // The room just made goes to the notice: it stands where the
            // dropped lines would have been.
            pushDropNotice();
        }
        lock.unlock();
        try {
            sink_(line);
        } catch (...) {
            // A sink that fails loses its line, nothing more.
        }
        lock.lock();
    }
}

}  // namespace Velmora::posix
