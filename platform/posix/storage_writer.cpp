// SPDX-License-Identifier: Apache-2.0
// StorageWriter: the coalescing hand-over and the storage thread's loop.
#include "platform/posix/storage_writer.h"

#include <cstring>
#include <utility>

#include "platform/common/thread_start.h"

namespace Velmora::posix {

namespace {

// Call this without mutex_ held: a callback may call save() or load data, which locks that mutex
// again and would deadlock.
void answer(const std::vector<SaveDataCallback>& callbacks, bool saved, const std::string& error) {
    for (SaveDataCallback callback : callbacks) {
        if (saved) {
            callback(0, nullptr, 0);
        } else {
            callback(1, error.c_str(), static_cast<int>(error.size()));
        }
    }
}

}  // namespace

StorageWriter::StorageWriter(Write write) : write_(std::move(write)) {
    thread_ = common::startThreadWithSignalsBlocked([this] { loop(); });
}

StorageWriter::~StorageWriter() {
    beginShutdown(Clock::now());
    finish();
}

void StorageWriter::save(SaveDataCallback callback, std::string value) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // loop() sets stopped_ under this mutex and only with next_ empty, so a value accepted
        // here is always picked up.
        if (!stopped_) {
            next_ = std::move(value);
            if (callback != nullptr) {
                // Callbacks of a replaced value stay in the list. If B and then C arrive while A
                // is written, only C is written and both callbacks get its result.
                nextCalls_.push_back(callback);
            }
            wake_.notify_one();
            return;
        }
    }
    if (callback != nullptr) {
        answer({callback}, false, kShutdownText);
    }
}

std::optional<std::string> StorageWriter::unwritten() {
    std::lock_guard<std::mutex> lock(mutex_);
    // next_ is newer than writing_, so it goes first.
    return next_ ? next_ : writing_;
}

void StorageWriter::beginShutdown(Clock::time_point deadline) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first deadline stands, so the destructor's own call does not shorten it.
    if (!shuttingDown_) {
        shuttingDown_ = true;
        deadline_ = deadline;
    }
}

void StorageWriter::finish() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finishing_ = true;
        wake_.notify_one();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

void StorageWriter::loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return finishing_ || next_.has_value(); });
        if (!next_) {
            stopped_ = true;  // finishing, and nothing left
            return;
        }
        std::vector<SaveDataCallback> callbacks;
        callbacks.swap(nextCalls_);
        if (shuttingDown_ && Clock::now() >= deadline_) {
            next_.reset();
            lock.unlock();
            answer(callbacks, false, kShutdownText);
            lock.lock();
            continue;
        }
        writing_ = std::move(next_);
        // A moved-from optional still holds a value. Without the reset the loop would write again.
        next_.reset();
        lock.unlock();
        std::string error;
        // Reading writing_ unlocked works because only this thread changes it. save() and
        // unwritten() stay quick during a slow write.
        const bool saved = write_(*writing_, error);
        lock.lock();
        writing_.reset();
        lock.unlock();
        answer(callbacks, saved, error);
        lock.lock();
    }
}

}  // namespace Velmora::posix
