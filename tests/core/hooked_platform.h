// SPDX-License-Identifier: Apache-2.0
// An IPlatform that forwards to a FakePlatform and lets a test run code at three
// points a platform thread passes: right before a post is recorded, right
// before a console line is written, and right after a lock is released. Tests
// use them to hold a tick or a completion at a known step while another thread
// tears things down, or to run a step of another thread inside an operation.
#pragma once

#include <atomic>
#include <functional>

#include "platform/forwarding_platform.h"
#include "vrl/fake_platform.h"

class HookedPlatform final : public Velmora::ForwardingPlatform {
  public:
    explicit HookedPlatform(Velmora::FakePlatform& fake) : ForwardingPlatform(fake) {}

    // Set before any thread runs; each fires once, on whichever thread gets there
    // first while armed.
    std::function<void(const char* url)> beforePost;
    std::function<void(const char* text)> beforeConsole;
    std::atomic<bool> postArmed{false};
    std::atomic<bool> consoleArmed{false};
    std::function<void()> afterRelease;
    std::atomic<bool> releaseArmed{false};

    void httpPost(Velmora::HttpResponseCallback cb, const char* url, const char* contentType,
                  const char* body, int bodyLength, int timeoutMs, void* userData,
                  int finalFlag) override {
        if (beforePost && postArmed.exchange(false)) {
            beforePost(url);
        }
        ForwardingPlatform::httpPost(cb, url, contentType, body, bodyLength, timeoutMs, userData,
                                     finalFlag);
    }
    void consoleLog(const char* text) override {
        if (beforeConsole && consoleArmed.exchange(false)) {
            beforeConsole(text);
        }
        ForwardingPlatform::consoleLog(text);
    }
    void releaseLock(void* lock) override {
        ForwardingPlatform::releaseLock(lock);
        if (afterRelease && releaseArmed.exchange(false)) {
            afterRelease();
        }
    }
};
