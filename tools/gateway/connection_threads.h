// SPDX-License-Identifier: Apache-2.0
// The development gateway's connections: a thread for each one open, and a way
// to close the idle ones when the server stops.
//
// Idle keep-alive connections are kept open for longer than a heartbeat
// interval, so that a client reusing one never races the server closing it.
// The HTTP library gives every open connection a worker thread of its own,
// idle or not, and waits for each idle one to time out when it stops; hence a
// task queue that grows with the connections, and a stop that closes the read
// side of every connection still open.
#pragma once

#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace Velmora::gateway {

// Runs each task (one connection) on a worker thread, starting one more worker
// whenever the tasks waiting outnumber the idle workers, up to maxThreads.
class GrowingTaskQueue final : public httplib::TaskQueue {
  public:
    explicit GrowingTaskQueue(std::size_t maxThreads) : maxThreads_(maxThreads) {}
    ~GrowingTaskQueue() override { shutdown(); }

    GrowingTaskQueue(const GrowingTaskQueue&) = delete;
    GrowingTaskQueue& operator=(const GrowingTaskQueue&) = delete;

    void enqueue(std::function<void()> fn) override {
        std::unique_lock<std::mutex> lock(mutex_);
        tasks_.push_back(std::move(fn));
        if (tasks_.size() > idle_ && threads_.size() < maxThreads_) {
            try {
                threads_.emplace_back([this] { work(); });
                return;
            } catch (...) {
                // No thread to be had: the task waits for a worker, if any.
            }
        }
        if (threads_.empty()) {
            std::function<void()> task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            return;
        }
        wake_.notify_one();
    }

    // Runs the tasks still waiting, then joins every worker.
    void shutdown() override {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            threads.swap(threads_);
            wake_.notify_all();
        }
        for (std::thread& t : threads) {
            t.join();
        }
    }

  private:
    void work() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            ++idle_;
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            --idle_;
            if (tasks_.empty()) {
                return;  // stopping, and nothing left
            }
            std::function<void()> task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            task = nullptr;
            lock.lock();
        }
    }

    const std::size_t maxThreads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

// Shuts the read side of every connected TCP socket of this process whose
// local port is port: the server's accepted connections (a client's socket to
// the server has a port of its own). An idle connection then reads the end
// and closes; a reply being written is still sent. Linux (/proc/self/fd).
inline void shutDownConnectionsReading(int port) {
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) {
        return;
    }
    while (const dirent* entry = ::readdir(fds)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == ::dirfd(fds)) {
            continue;
        }
        const int sock = static_cast<int>(fd);
        sockaddr_storage local{};
        socklen_t size = sizeof local;
        if (::getsockname(sock, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
            continue;  // not a socket
        }
        int localPort = -1;
        if (local.ss_family == AF_INET) {
            localPort = ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
        } else if (local.ss_family == AF_INET6) {
            localPort = ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port);
        }
        sockaddr_storage peer{};
        socklen_t peerSize = sizeof peer;
        if (localPort == port &&
            ::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &peerSize) == 0) {
            ::shutdown(sock, SHUT_RD);
        }
    }
    ::closedir(fds);
}

}  // namespace Velmora::gateway
