// SPDX-License-Identifier: Apache-2.0
// WinPlatform: the IPlatform of the Windows Runtime component.
//
// Storage is one value in the application's local settings, HTTP runs on
// HttpClient with continuations on the thread pool, timers are thread-pool
// timers, and the device facts come from the system's profile services (see
// device_facts.h). The network facts are written by the network status
// watcher through the setters below.
//
// The component keeps one WinPlatform per process (instance()): every
// initialisation of the client hands the core that same platform, so no
// platform, timer table or watcher is left behind by a refused or repeated
// initialisation.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/platform.h"
#include "shim/Platform.Collections.h"
#include "shim/Platform.h"
#include "shim/Windows.System.Threading.h"

namespace VelmoraUWP {

class WinPlatform final : public Velmora::IPlatform {
  public:
    // The key of the stored value in LocalSettings.
    static constexpr const char16_t* kStorageKey = u"VelmoraStuff";

    // The process's platform, made by the first call (which gathers the device
    // facts on its thread: the screen size is known only on a thread with a
    // window) and never destroyed. Any thread; concurrent first calls make one.
    // Raises what the constructor raises, and then the next call tries again.
    static WinPlatform& instance();

    // Gathers the device facts on the calling thread. Raises a
    // Platform::Exception only when the timer table cannot be made.
    WinPlatform();
    // Cancels the timers still running and waits for their ticks on other
    // threads. Requests in flight do not refer to the platform: they finish
    // and reach their callbacks on their own. No other call may run during
    // destruction, nor may it run inside one of the platform's callbacks. The
    // component never destroys instance(); tests destroy platforms they made.
    ~WinPlatform();

    WinPlatform(const WinPlatform&) = delete;
    WinPlatform& operator=(const WinPlatform&) = delete;

    // Synchronous: the callback runs before return. save_data stores the text
    // up to its NUL (length is not used); a failure calls back (1, "Something
    // happened...", 0). load_data calls back (1, text, 1) (the length position
    // holds 1 whatever the text's length; a missing value gives ""), or (0,
    // null, 0) when the settings cannot be read.
    void save_data(Velmora::SaveDataCallback callback, const char* data, int length) override;
    void load_data(Velmora::LoadDataCallback callback, void* userData) override;

    // Return before any network activity; the callback runs exactly once on a
    // thread-pool thread: status 0 with the body of any response, or a nonzero
    // HRESULT and the failure's text (see win_http.h). timeoutMs > 0 bounds the
    // whole request. bodyLength and finalFlag are not used.
    void httpPost(Velmora::HttpResponseCallback callback, const char* url, const char* contentType,
                  const char* body, int bodyLength, int timeoutMs, void* userData,
                  int finalFlag) override;
    void httpGet(Velmora::HttpResponseCallback callback, const char* url, int timeoutMs,
                 void* userData) override;

    // Writes "WinPlatform::consoleLog " + text + CR LF to the debugger output.
    void consoleLog(const char* text) override;
    int64_t getEpochTimeMs() override;
    Velmora::PlatformMetadata* getPlatformMetadata() override;

    // Ids run 2, 3, ... 0xFFFFFFFD, then 1, 2, ...; an id still in use is
    // skipped. Never raises: when the thread-pool timer cannot be made (it
    // refuses a period of 0, for one) the id is dormant: it never ticks and
    // cancels silently. Ticks run on thread-pool threads.
    uint32_t createTimer(Velmora::TimerCallback callback, void* userData, int hint,
                         uint32_t periodMs) override;
    // Returns once no tick of id runs on another thread, and none will start;
    // inside the timer's own tick it returns at once. An unknown id writes
    // "The Exception occured while connecting \n" and the lookup's message to
    // the debugger output and changes nothing.
    void cancelTimer(uint32_t id) override;

    // The system's random number; should it fail, the standard library's.
    uint32_t getRandomNumber() override;

    // A heap std::mutex (null when out of memory); acquire and release raise
    // std::system_error when the runtime reports a failure. Null handles do
    // nothing.
    void* createLock() override;
    void acquireLock(void* lock) override;
    void releaseLock(void* lock) override;
    void destroyLock(void* lock) override;

    // A text that does not fit the buffer is not cut: the buffer is left empty
    // (when it has room for that) and the result is -1. getAppVersion gives 0
    // and writes nothing when the package version cannot be read.
    int32_t getLinkEncryption(char* buffer, uint32_t bufferSize) override;
    int32_t getConnectionType(char* buffer, uint32_t bufferSize) override;
    int32_t getAppVersion(char* buffer, uint32_t bufferSize) override;

    // The network facts, written by the network status watcher on any thread
    // and read by getConnectionType and getLinkEncryption: whether the link is
    // Wi-Fi, its NetworkAuthenticationType value, and its WwanDataClass value.
    // A new platform starts with false, 0 and 0 ("Other", "None").
    void setWiFi(bool isWiFi) noexcept { isWiFi_.store(isWiFi, std::memory_order_relaxed); }
    void setAuthenticationType(int32_t type) noexcept {
        authenticationType_.store(type, std::memory_order_relaxed);
    }
    void setDataClass(uint32_t dataClass) noexcept {
        dataClass_.store(dataClass, std::memory_order_relaxed);
    }
    bool isWiFi() const noexcept { return isWiFi_.load(std::memory_order_relaxed); }
    int32_t authenticationType() const noexcept {
        return authenticationType_.load(std::memory_order_relaxed);
    }
    uint32_t dataClass() const noexcept { return dataClass_.load(std::memory_order_relaxed); }

    // For tests of the id wrap: the counter as if lastId had just been handed out.
    void setLastTimerIdForTesting(uint32_t lastId);

  private:
    class TimerSlot;
    using TimerTable =
        Platform::Collections::Map<uint32_t,
                                   Platform::Ref<Windows::System::Threading::ThreadPoolTimer>>;

    Velmora::PlatformMetadata metadata_;
    std::atomic<bool> isWiFi_{false};
    std::atomic<int32_t> authenticationType_{0};
    std::atomic<uint32_t> dataClass_{0};

    std::mutex timerLock_;  // held for the whole of createTimer and of cancelTimer's table work
    uint32_t lastTimerId_ = 1;
    Platform::Ref<TimerTable> timers_;
    std::unordered_map<uint32_t, std::shared_ptr<TimerSlot>> slots_;  // by id, as timers_
};

}  // namespace VelmoraUWP
