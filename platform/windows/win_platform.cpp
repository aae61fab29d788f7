// SPDX-License-Identifier: Apache-2.0
// WinPlatform: storage in LocalSettings, HTTP through win_http, thread-pool
// timers with a cancel that waits, locks, texts and the device facts.
//
// Timers: each id has a slot shared by the table and the timer's handler. A
// tick enters the slot (unless it is cancelled) and leaves it when the
// callback returns; cancelTimer removes the id and cancels the thread-pool
// timer under the table lock, then, outside it, closes the slot and waits
// until no tick is inside on another thread. Thread-pool timers do not wait
// for a running handler on Cancel; the slot is what makes cancelTimer keep the
// contract of platform.h.
#include "platform/windows/win_platform.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/common/bounded_text.h"
#include "platform/common/mutex_lock.h"
#include "platform/windows/device_facts.h"
#include "platform/windows/network_texts.h"
#include "platform/windows/win_http.h"
#include "shim/Win32.h"
#include "shim/Windows.ApplicationModel.h"
#include "shim/Windows.Security.Cryptography.h"
#include "shim/Windows.Storage.h"
#include "winrt/base/strings.h"

namespace VelmoraUWP {

namespace {

using Platform::Ref;
using Platform::String;
using Windows::System::Threading::ThreadPoolTimer;
using Windows::System::Threading::TimerElapsedHandler;

constexpr uint32_t kLastTimerId = 0xFFFFFFFDu;

Ref<Windows::Foundation::Collections::IPropertySet> settingsValues() {
    return Windows::Storage::ApplicationData::Current()->LocalSettings()->Values();
}

}  // namespace

class WinPlatform::TimerSlot {
  public:
    TimerSlot(Velmora::TimerCallback callback, void* userData)
        : callback_(callback), userData_(userData) {}

    void tick() {
        const std::thread::id self = std::this_thread::get_id();
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (closed_) {
                return;
            }
            inside_.push_back(self);
        }
        if (callback_ != nullptr) {
            try {
                callback_(userData_);
            } catch (...) {
                // The core's callbacks catch their own failures; nothing may
                // escape into the thread pool.
            }
        }
        std::lock_guard<std::mutex> hold(lock_);
        inside_.erase(std::find(inside_.begin(), inside_.end(), self));
        left_.notify_all();
    }

    // No tick enters after this; waits for the ticks inside on other threads.
    void close() {
        const std::thread::id self = std::this_thread::get_id();
        std::unique_lock<std::mutex> lock(lock_);
        closed_ = true;
        left_.wait(lock, [&] {
            return std::all_of(inside_.begin(), inside_.end(),
                               [&](std::thread::id id) { return id == self; });
        });
    }

  private:
    const Velmora::TimerCallback callback_;
    void* const userData_;
    std::mutex lock_;
    std::condition_variable left_;
    bool closed_ = false;                  // guarded by lock_
    std::vector<std::thread::id> inside_;  // guarded by lock_: threads running a tick
};

WinPlatform& WinPlatform::instance() {
    static WinPlatform* platform = new WinPlatform();  // never destroyed
    return *platform;
}

WinPlatform::WinPlatform() : timers_(Platform::ref_new<TimerTable>()) {
    gatherDeviceFacts(metadata_);
}

WinPlatform::~WinPlatform() {
    std::unordered_map<uint32_t, std::shared_ptr<TimerSlot>> slots;
    {
        std::lock_guard<std::mutex> hold(timerLock_);
        for (auto pair : *timers_) {
            pair->Value()->Cancel();
        }
        timers_->Clear();
        slots.swap(slots_);
    }
    for (auto& entry : slots) {
        if (entry.second) {  // null: a dormant id
            entry.second->close();
        }
    }
}

void WinPlatform::save_data(Velmora::SaveDataCallback callback, const char* data, int) {
    bool stored = false;
    try {
        Ref<String> value = stringFromUtf8(data);
        settingsValues()->Insert(Ref<String>(kStorageKey), value);
        debugPrintObject(Ref<String>(u"STORAGE SAVE: "), value);
        stored = true;
    } catch (const Platform::Exception&) {
    }
    if (callback == nullptr) {
        return;
    }
    if (stored) {
        callback(0, nullptr, 0);
    } else {
        callback(1, "Something happened...", 0);
    }
}

void WinPlatform::load_data(Velmora::LoadDataCallback callback, void* userData) {
    bool read = false;
    std::string text;
    try {
        Ref<Platform::Object> value = settingsValues()->Lookup(Ref<String>(kStorageKey));
        debugPrintObject(Ref<String>(u"STORAGE LOAD: "), value);
        text = utf8FromString(value ? value->ToString() : Ref<String>());
        read = true;
    } catch (const Platform::Exception&) {
    }
    if (callback == nullptr) {
        return;
    }
    if (read) {
        callback(userData, 1, text.c_str(), 1);
    } else {
        // No data: the core ignores a callback without data, whatever its status.
        callback(userData, 0, nullptr, 0);
    }
}

void WinPlatform::httpPost(Velmora::HttpResponseCallback callback, const char* url,
                           const char* contentType, const char* body, int, int timeoutMs,
                           void* userData, int) {
    detail::HttpRequest request;
    request.callback = callback;
    request.userData = userData;
    request.post = true;
    request.url = url;
    request.contentType = contentType;
    request.body = body;
    request.timeoutMs = timeoutMs;
    detail::sendHttpRequest(request);
}

void WinPlatform::httpGet(Velmora::HttpResponseCallback callback, const char* url, int timeoutMs,
                          void* userData) {
    detail::HttpRequest request;
    request.callback = callback;
    request.userData = userData;
    request.url = url;
    request.timeoutMs = timeoutMs;
    detail::sendHttpRequest(request);
}

void WinPlatform::consoleLog(const char* text) {
    std::u16string line = u"WinPlatform::consoleLog ";
    if (text != nullptr && *text != '\0') {
        const int units = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
        if (units > 1) {
            std::u16string wide(static_cast<std::size_t>(units), u'\0');
            MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), units);
            wide.resize(static_cast<std::size_t>(units - 1));  // the NUL
            line += wide;
        }
    }
    line += u"\r\n";
    OutputDebugStringW(line.c_str());
}

int64_t WinPlatform::getEpochTimeMs() {
    using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
    const int64_t ticks =
        std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return ticks / 10000;
}

Velmora::PlatformMetadata* WinPlatform::getPlatformMetadata() {
    return &metadata_;
}

uint32_t WinPlatform::createTimer(Velmora::TimerCallback callback, void* userData, int,
                                  uint32_t periodMs) {
    std::shared_ptr<TimerSlot> slot;
    try {
        slot = std::make_shared<TimerSlot>(callback, userData);
    } catch (...) {
        slot = nullptr;  // the id below stays dormant
    }
    std::lock_guard<std::mutex> hold(timerLock_);
    uint32_t id = lastTimerId_;
    do {
        id = id + 1;
        if (id == 0 || id > kLastTimerId) {
            id = 1;
        }
    } while (slots_.count(id) != 0);
    lastTimerId_ = id;

    Ref<ThreadPoolTimer> timer;
    try {
        // A dormant id is taken in the slot table with no thread-pool timer
        // behind it: it never ticks and cancels silently.
        slots_[id] = nullptr;
        if (slot) {
            auto handler = Platform::ref_new<TimerElapsedHandler>(
                [slot](Ref<ThreadPoolTimer>) { slot->tick(); });
            const Windows::Foundation::TimeSpan period{static_cast<int64_t>(periodMs) * 10000};
            timer = ThreadPoolTimer::CreatePeriodicTimer(handler, period);
            timers_->Insert(id, timer);
            slots_[id] = slot;
        }
    } catch (...) {
        // Nothing may raise into the core (a period of 0 is refused by the
        // thread pool, for one): the caller gets a dormant id.
        if (timer) {
            timer->Cancel();
            if (timers_->HasKey(id)) {
                timers_->Remove(id);
            }
        }
    }
    return id;
}

void WinPlatform::cancelTimer(uint32_t id) {
    std::shared_ptr<TimerSlot> slot;
    {
        std::lock_guard<std::mutex> hold(timerLock_);
        auto found = slots_.find(id);
        if (found != slots_.end() && !found->second) {
            slots_.erase(found);  // dormant: nothing runs, nothing to stop
            return;
        }
        try {
            Ref<ThreadPoolTimer> timer = timers_->Lookup(id);
            timers_->Remove(id);
            timer->Cancel();
        } catch (const Platform::Exception& e) {
            OutputDebugStringW(u"The Exception occured while connecting \n");
            OutputDebugStringW(e.Message()->Data());
            return;
        }
        if (found != slots_.end()) {
            slot = std::move(found->second);
            slots_.erase(found);
        }
    }
    if (slot) {
        slot->close();
    }
}

void WinPlatform::setLastTimerIdForTesting(uint32_t lastId) {
    std::lock_guard<std::mutex> hold(timerLock_);
    lastTimerId_ = lastId;
}

uint32_t WinPlatform::getRandomNumber() {
    try {
        return Windows::Security::Cryptography::CryptographicBuffer::GenerateRandomNumber();
    } catch (...) {
        // Nothing may raise into the core: the standard library's source instead.
        static std::mutex lock;
        static std::mt19937 numbers{std::random_device{}()};
        std::lock_guard<std::mutex> hold(lock);
        return static_cast<uint32_t>(numbers());
    }
}

void* WinPlatform::createLock() {
    return Velmora::common::createMutexLock();
}

void WinPlatform::acquireLock(void* lock) {
    Velmora::common::acquireMutexLock(lock);
}

void WinPlatform::releaseLock(void* lock) {
    Velmora::common::releaseMutexLock(lock);
}

void WinPlatform::destroyLock(void* lock) {
    Velmora::common::destroyMutexLock(lock);
}

int32_t WinPlatform::getLinkEncryption(char* buffer, uint32_t bufferSize) {
    return Velmora::common::writeBoundedText(buffer, bufferSize,
                                             authenticationTypeText(authenticationType()));
}

int32_t WinPlatform::getConnectionType(char* buffer, uint32_t bufferSize) {
    return Velmora::common::writeBoundedText(buffer, bufferSize,
                                             connectionTypeText(isWiFi(), dataClass()));
}

int32_t WinPlatform::getAppVersion(char* buffer, uint32_t bufferSize) {
    char text[32];
    try {
        const Windows::ApplicationModel::PackageVersion version =
            Windows::ApplicationModel::Package::Current()->Id()->Version();
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", static_cast<unsigned>(version.Major),
                      static_cast<unsigned>(version.Minor), static_cast<unsigned>(version.Build),
                      static_cast<unsigned>(version.Revision));
    } catch (const Platform::Exception&) {
        return 0;
    }
    return Velmora::common::writeBoundedText(buffer, bufferSize, text);
}

}  // namespace VelmoraUWP
