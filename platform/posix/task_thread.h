// SPDX-License-Identifier: Apache-2.0
// TaskThread: one thread of the platform that runs the tasks handed to it,
// one at a time, oldest first.
//
// The HTTP worker hands it each request's callback so that a slow callback
// never holds back the thread that drives the network.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace Velmora::posix {

class TaskThread {
  public:
    // Starts the thread (asynchronous signals blocked); throws what std::thread throws.
    TaskThread();
    // finish().
    ~TaskThread();

    TaskThread(const TaskThread&) = delete;
    TaskThread& operator=(const TaskThread&) = delete;

    // Any thread: queues task for the thread, or, once finish() has stopped
    // it, runs it at once on the caller's thread. What a task raises is dropped.
    void run(std::function<void()> task);

    // The owner's thread, never a task: runs what is queued, also what those
    // tasks queue in turn, then joins the thread. Idempotent.
    void finish();

  private:
    void loop();
    static void runGuarded(const std::function<void()>& task);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool finishing_ = false;
    bool stopped_ = false;  // the thread has left its loop: run() runs inline
    std::thread thread_;
};

}  // namespace Velmora::posix
