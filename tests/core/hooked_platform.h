// An IPlatform that forwards to a FakePlatform and lets a test run code at three
// points a platform thread passes: right before a post is recorded, right
// before a console line is written, and right after a lock is released. Tests
// use them to hold a tick or a completion at a known step while another thread
// tears things down, or to run a step of another thread inside an operation.
#pragma once

#include <atomic>
#include <functional>

#include "vrl/fake_platform.h"

class HookedPlatform final : public Velmora::IPlatform {
  public:
    explicit HookedPlatform(Velmora::FakePlatform& fake) : fake_(fake) {}

    // Set before any thread runs; each fires once, on whichever thread gets there
    // first while armed.
    std::function<void(const char* url)> beforePost;
    std::function<void(const char* text)> beforeConsole;
    std::atomic<bool> postArmed{false};
    std::atomic<bool> consoleArmed{false};
    std::function<void()> afterRelease;
    std::atomic<bool> releaseArmed{false};

    void save_data(Velmora::SaveDataCallback cb, const char* data, int length) override {
        fake_.save_data(cb, data, length);
    }
    void load_data(Velmora::LoadDataCallback cb, void* userData) override {
        fake_.load_data(cb, userData);
    }
    void httpPost(Velmora::HttpResponseCallback cb, const char* url, const char* contentType,
                  const char* body, int bodyLength, int timeoutMs, void* userData,
                  int finalFlag) override {
        if (beforePost && postArmed.exchange(false)) {
            beforePost(url);
        }
        fake_.httpPost(cb, url, contentType, body, bodyLength, timeoutMs, userData, finalFlag);
    }
    void httpGet(Velmora::HttpResponseCallback cb, const char* url, int timeoutMs,
                 void* userData) override {
        fake_.httpGet(cb, url, timeoutMs, userData);
    }
    void consoleLog(const char* text) override {
        if (beforeConsole && consoleArmed.exchange(false)) {
            beforeConsole(text);
        }
        fake_.consoleLog(text);
    }
    int64_t getEpochTimeMs() override { return fake_.getEpochTimeMs(); }
    Velmora::PlatformMetadata* getPlatformMetadata() override {
        return fake_.getPlatformMetadata();
    }
    uint32_t createTimer(Velmora::TimerCallback cb, void* userData, int hint,
                         uint32_t periodMs) override {
        return fake_.createTimer(cb, userData, hint, periodMs);
    }
    void cancelTimer(uint32_t id) override { fake_.cancelTimer(id); }
    uint32_t getRandomNumber() override { return fake_.getRandomNumber(); }
    void* createLock() override { return fake_.createLock(); }
    void acquireLock(void* lock) override { fake_.acquireLock(lock); }
    void releaseLock(void* lock) override {
        fake_.releaseLock(lock);
        if (afterRelease && releaseArmed.exchange(false)) {
            afterRelease();
        }
    }
    void destroyLock(void* lock) override { fake_.destroyLock(lock); }
    int32_t getLinkEncryption(char* buffer, uint32_t size) override {
        return fake_.getLinkEncryption(buffer, size);
    }
    int32_t getConnectionType(char* buffer, uint32_t size) override {
        return fake_.getConnectionType(buffer, size);
    }
    int32_t getAppVersion(char* buffer, uint32_t size) override {
        return fake_.getAppVersion(buffer, size);
    }

  private:
    Velmora::FakePlatform& fake_;
};
