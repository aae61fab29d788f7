// SPDX-License-Identifier: Apache-2.0
// ForwardingPlatform: an IPlatform that hands every operation to the platform
// it wraps. A decorator (of a test, a benchmark or a tool) derives from it and
// overrides only the operations it watches, calling inner() for the rest of
// their work. Internal to the project: not installed.
//
// The wrapped platform must outlive the decorator and every callback it runs.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace Velmora {

class ForwardingPlatform : public IPlatform {
  public:
    explicit ForwardingPlatform(IPlatform& inner) : inner_(inner) {}

    ForwardingPlatform(const ForwardingPlatform&) = delete;
    ForwardingPlatform& operator=(const ForwardingPlatform&) = delete;

    void save_data(SaveDataCallback callback, const char* data, int length) override {
        inner_.save_data(callback, data, length);
    }
    void load_data(LoadDataCallback callback, void* userData) override {
        inner_.load_data(callback, userData);
    }
    void httpPost(HttpResponseCallback callback, const char* url, const char* contentType,
                  const char* body, int bodyLength, int timeoutMs, void* userData,
                  int finalFlag) override {
        inner_.httpPost(callback, url, contentType, body, bodyLength, timeoutMs, userData,
                        finalFlag);
    }
    void httpGet(HttpResponseCallback callback, const char* url, int timeoutMs,
                 void* userData) override {
        inner_.httpGet(callback, url, timeoutMs, userData);
    }
    void consoleLog(const char* text) override { inner_.consoleLog(text); }
    int64_t getEpochTimeMs() override { return inner_.getEpochTimeMs(); }
    PlatformMetadata* getPlatformMetadata() override { return inner_.getPlatformMetadata(); }
    uint32_t createTimer(TimerCallback callback, void* userData, int hint,
                         uint32_t periodMs) override {
        return inner_.createTimer(callback, userData, hint, periodMs);
    }
    void cancelTimer(uint32_t id) override { inner_.cancelTimer(id); }
    uint32_t getRandomNumber() override { return inner_.getRandomNumber(); }
    void* createLock() override { return inner_.createLock(); }
    void acquireLock(void* lock) override { inner_.acquireLock(lock); }
    void releaseLock(void* lock) override { inner_.releaseLock(lock); }
    void destroyLock(void* lock) override { inner_.destroyLock(lock); }
    int32_t getLinkEncryption(char* buffer, uint32_t bufferSize) override {
        return inner_.getLinkEncryption(buffer, bufferSize);
    }
    int32_t getConnectionType(char* buffer, uint32_t bufferSize) override {
        return inner_.getConnectionType(buffer, bufferSize);
    }
    int32_t getAppVersion(char* buffer, uint32_t bufferSize) override {
        return inner_.getAppVersion(buffer, bufferSize);
    }

  protected:
    // Like IPlatform, never destroyed through a pointer to this base.
    ~ForwardingPlatform() = default;

    IPlatform& inner() const { return inner_; }

  private:
    IPlatform& inner_;
};

}  // namespace Velmora
