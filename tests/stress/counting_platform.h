// SPDX-License-Identifier: Apache-2.0
// A decorator IPlatform for the stress test: it forwards every operation to the
// platform it wraps and keeps count of what the core made and gave back.
//
// - Locks: createLock and destroyLock are counted, so a test can tell that every
//   lock the core made was destroyed.
// - Timers: live timers are tracked by id; a tick that starts after its timer was
//   cancelled is counted as a violation of the platform contract, and every period
//   the core asked for is remembered.
// - HTTP: every request and every completion is counted (the platform promises
//   exactly one completion per request); the final heartbeat of each session is
//   remembered by sid with the status its completion brought.
// - Requests stay on this machine: a URL whose host is not 127.0.0.1 (the
//   collection sessions post to hosts of the build) is handed on empty, which the
//   wrapped platform refuses on its worker thread without any traffic.
//
// Every member is safe from any thread. The counters are relaxed atomics, read once
// the threads that count are gone: the decorator adds no ordering between the
// core's threads that could hide a missing one in the core.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/forwarding_platform.h"

namespace Velmora::stress {

class CountingPlatform final : public ForwardingPlatform {
  public:
    // What happened to one session's final heartbeat.
    struct FinalPost {
        int posts = 0;           // final posts made for the sid
        int completions = 0;     // completions delivered for them
        int lastStatus = -1000;  // status of the newest completion
    };

    explicit CountingPlatform(IPlatform& inner) : ForwardingPlatform(inner) {}
    ~CountingPlatform() = default;
    CountingPlatform(const CountingPlatform&) = delete;
    CountingPlatform& operator=(const CountingPlatform&) = delete;

    // Locks made and not yet destroyed.
    int liveLocks() const { return locksCreated_.load() - locksDestroyed_.load(); }
    int locksCreated() const { return locksCreated_.load(); }

    // Timers made and not yet cancelled.
    std::size_t liveTimers() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return timers_.size();
    }
    int ticksAfterCancel() const { return ticksAfterCancel_.load(); }
    int ticks() const { return ticks_.load(); }

    // Every period createTimer was called with, and how often; and how many
    // timers were made with a positive hint (the heartbeat interval changes pass
    // the new interval there, a session start passes 0).
    std::map<uint32_t, int> periods() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return periods_;
    }
    int intervalTimers() const { return intervalTimers_.load(); }

    int requests() const { return requests_.load(); }
    int completions() const { return completions_.load(); }
    int offsiteRequests() const { return offsite_.load(); }

    // The final heartbeats by sid.
    std::map<int64_t, FinalPost> finals() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return finals_;
    }

    // The operations watched; the others are forwarded as they are. --------

    void httpPost(HttpResponseCallback callback, const char* url, const char* contentType,
                  const char* body, int bodyLength, int timeoutMs, void* userData,
                  int finalFlag) override {
        auto* request = new Request{this, callback, userData, std::nullopt};
        if (finalFlag != 0) {
            request->finalSid = sidOf(body, bodyLength);
            if (request->finalSid) {
                std::lock_guard<std::mutex> hold(mutex_);
                finals_[*request->finalSid].posts += 1;
            }
        }
        requests_.fetch_add(1, std::memory_order_relaxed);
        inner().httpPost(&CountingPlatform::complete, onMachine(url), contentType, body, bodyLength,
                         timeoutMs, request, finalFlag);
    }
    void httpGet(HttpResponseCallback callback, const char* url, int timeoutMs,
                 void* userData) override {
        auto* request = new Request{this, callback, userData, std::nullopt};
        requests_.fetch_add(1, std::memory_order_relaxed);
        inner().httpGet(&CountingPlatform::complete, onMachine(url), timeoutMs, request);
    }

    uint32_t createTimer(TimerCallback callback, void* userData, int hint,
                         uint32_t periodMs) override {
        auto timer = std::make_unique<Timer>();
        timer->owner = this;
        timer->callback = callback;
        timer->userData = userData;
        Timer* raw = timer.get();
        {
            std::lock_guard<std::mutex> hold(mutex_);
            periods_[periodMs] += 1;
            // Kept until the decorator goes: a tick may still be running when its
            // timer is cancelled from inside that tick.
            allTimers_.push_back(std::move(timer));
        }
        if (hint > 0 && periodMs % 1000 == 0) {
            intervalTimers_.fetch_add(1, std::memory_order_relaxed);
        }
        // The first tick comes one period after creation: long after the id is
        // recorded below.
        const uint32_t id = inner().createTimer(&CountingPlatform::tick, raw, hint, periodMs);
        std::lock_guard<std::mutex> hold(mutex_);
        timers_[id] = raw;
        return id;
    }

    void cancelTimer(uint32_t id) override {
        Timer* timer = nullptr;
        {
            // Taken out before the wrapped platform lets the id go, so that a timer
            // made meanwhile under the same id is not mistaken for this one.
            std::lock_guard<std::mutex> hold(mutex_);
            auto it = timers_.find(id);
            if (it != timers_.end()) {
                timer = it->second;
                timers_.erase(it);
            }
        }
        inner().cancelTimer(id);
        if (timer != nullptr) {
            timer->cancelled.store(true);
        }
    }

    void* createLock() override {
        void* lock = inner().createLock();
        if (lock != nullptr) {
            locksCreated_.fetch_add(1, std::memory_order_relaxed);
        }
        return lock;
    }
    void destroyLock(void* lock) override {
        if (lock != nullptr) {
            locksDestroyed_.fetch_add(1, std::memory_order_relaxed);
        }
        inner().destroyLock(lock);
    }

  private:
    struct Timer {
        CountingPlatform* owner = nullptr;
        TimerCallback callback = nullptr;
        void* userData = nullptr;
        std::atomic<bool> cancelled{false};
    };

    struct Request {
        CountingPlatform* owner;
        HttpResponseCallback callback;
        void* userData;
        std::optional<int64_t> finalSid;
    };

    static void tick(void* context) {
        auto* timer = static_cast<Timer*>(context);
        if (timer->cancelled.load()) {
            timer->owner->ticksAfterCancel_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        timer->owner->ticks_.fetch_add(1, std::memory_order_relaxed);
        timer->callback(timer->userData);
    }

    static void complete(int status, void* context, const char* body, int length) {
        std::unique_ptr<Request> request(static_cast<Request*>(context));
        CountingPlatform* self = request->owner;
        if (request->finalSid) {
            std::lock_guard<std::mutex> hold(self->mutex_);
            FinalPost& post = self->finals_[*request->finalSid];
            post.completions += 1;
            post.lastStatus = status;
        }
        // Counted before the core sees it: the core may be gone right after.
        self->completions_.fetch_add(1, std::memory_order_relaxed);
        if (request->callback != nullptr) {
            request->callback(status, request->userData, body, length);
        }
    }

    // The heartbeat's "sid", when the body is a JSON object that has one.
    static std::optional<int64_t> sidOf(const char* body, int length) {
        if (body == nullptr) {
            return std::nullopt;
        }
        const std::size_t size = length >= 0 ? static_cast<std::size_t>(length) : std::strlen(body);
        const auto doc = nlohmann::json::parse(body, body + size, nullptr, false);
        if (!doc.is_object() || !doc.contains("sid") || !doc["sid"].is_number_integer()) {
            return std::nullopt;
        }
        return doc["sid"].get<int64_t>();
    }

    // The URL itself when it addresses 127.0.0.1, else an empty one.
    const char* onMachine(const char* url) {
        if (url != nullptr && (std::strncmp(url, "http://127.0.0.1:", 17) == 0 ||
                               std::strncmp(url, "https://127.0.0.1:", 18) == 0)) {
            return url;
        }
        offsite_.fetch_add(1, std::memory_order_relaxed);
        return "";
    }

    std::atomic<int> locksCreated_{0};
    std::atomic<int> locksDestroyed_{0};
    std::atomic<int> ticks_{0};
    std::atomic<int> ticksAfterCancel_{0};
    std::atomic<int> intervalTimers_{0};
    std::atomic<int> requests_{0};
    std::atomic<int> completions_{0};
    std::atomic<int> offsite_{0};

    mutable std::mutex mutex_;  // guards everything below
    std::unordered_map<uint32_t, Timer*> timers_;
    std::vector<std::unique_ptr<Timer>> allTimers_;
    std::map<uint32_t, int> periods_;
    std::map<int64_t, FinalPost> finals_;
};

}  // namespace Velmora::stress
