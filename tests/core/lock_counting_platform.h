// SPDX-License-Identifier: Apache-2.0
// A minimal IPlatform for container and JSON tests: real mutexes as locks,
// counted so a test can assert that every lock made was destroyed, and an
// optional countdown that makes the Nth createLock fail. Everything else is inert.
#pragma once

#include <atomic>
#include <mutex>

#include "platform/platform.h"

class LockCountingPlatform final : public Velmora::IPlatform {
  public:
    // Locks made and destroyed so far.
    std::atomic<int> created{0};
    std::atomic<int> destroyed{0};
    // When positive, the createLock call with this number (1-based, counted from
    // now on) returns null.
    std::atomic<int> failLockAt{0};

    int live() const { return created.load() - destroyed.load(); }

    void* createLock() override {
        if (failLockAt.load() > 0 && failLockAt.fetch_sub(1) == 1) {
            return nullptr;
        }
        created.fetch_add(1);
        return new std::mutex;
    }
    void acquireLock(void* lock) override {
        if (lock != nullptr) {
            static_cast<std::mutex*>(lock)->lock();
        }
    }
    void releaseLock(void* lock) override {
        if (lock != nullptr) {
            static_cast<std::mutex*>(lock)->unlock();
        }
    }
    void destroyLock(void* lock) override {
        if (lock != nullptr) {
            destroyed.fetch_add(1);
            delete static_cast<std::mutex*>(lock);
        }
    }

    void save_data(Velmora::SaveDataCallback, const char*, int) override {}
    void load_data(Velmora::LoadDataCallback, void*) override {}
    void httpPost(Velmora::HttpResponseCallback, const char*, const char*, const char*, int, int,
                  void*, int) override {}
    void httpGet(Velmora::HttpResponseCallback, const char*, int, void*) override {}
    void consoleLog(const char*) override {}
    int64_t getEpochTimeMs() override { return 0; }
    Velmora::PlatformMetadata* getPlatformMetadata() override { return &metadata_; }
    uint32_t createTimer(Velmora::TimerCallback, void*, int, uint32_t) override { return 1; }
    void cancelTimer(uint32_t) override {}
    uint32_t getRandomNumber() override { return 4; }
    int32_t getLinkEncryption(char*, uint32_t) override { return 0; }
    int32_t getConnectionType(char*, uint32_t) override { return 0; }
    int32_t getAppVersion(char*, uint32_t) override { return 0; }

  private:
    Velmora::PlatformMetadata metadata_;
};
