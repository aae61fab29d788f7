// SPDX-License-Identifier: Apache-2.0
// TaskThread: the queue of tasks and the thread that runs them.
#include "platform/posix/task_thread.h"

#include <utility>

#include "platform/common/thread_start.h"

namespace Velmora::posix {

TaskThread::TaskThread() {
    thread_ = common::startThreadWithSignalsBlocked([this] { loop(); });
}

TaskThread::~TaskThread() {
    finish();
}

void TaskThread::run(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stopped_) {
            tasks_.push_back(std::move(task));
            wake_.notify_one();
            return;
        }
    }
    runGuarded(task);
}

void TaskThread::finish() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finishing_ = true;
        wake_.notify_one();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

void TaskThread::runGuarded(const std::function<void()>& task) {
    try {
        task();
    } catch (...) {
        // The task's failure is its own; the thread keeps running.
    }
}

void TaskThread::loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return finishing_ || !tasks_.empty(); });
        if (tasks_.empty()) {
            stopped_ = true;  // finishing, and nothing left
            return;
        }
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        runGuarded(task);
        task = nullptr;  // what it holds goes before the next one runs
        lock.lock();
    }
}

}  // namespace Velmora::posix
