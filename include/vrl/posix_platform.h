// SPDX-License-Identifier: Apache-2.0
// PosixPlatform: the IPlatform for Linux and other POSIX systems.
//
// HTTP runs on one worker thread that drives a libcurl multi handle and hands
// each result to a delivery thread that calls the callbacks, timers on one
// scheduler thread, storage is one file written atomically on a storage
// thread, and the device facts come from uname and sysfs. The application creates one
// PosixPlatform, hands it to the core and destroys it only after the core has let go of it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "vrl/platform.h"

namespace Velmora {

namespace posix {
class ConsoleWriter;
class HttpWorker;
class StorageWriter;
class TimerScheduler;
}  // namespace posix

// Limits of the HTTP worker.
struct PosixHttpLimits {
    // Requests sent at a time, each on a connection of its own; the next ones
    // wait in the queue (maxQueued).
    std::size_t maxInFlight = 32;
    // The longest response body delivered; a longer one is cut to this size,
    // its transfer stopped, and delivered as a response (status 0).
    std::size_t maxBodyBytes = 64 * 1024;
    // How long the destructor lets requests in flight finish before it aborts
    // them; a value saved and still waiting is written if its write can start
    // within the same time.
    std::chrono::milliseconds shutdownGrace{2000};
    // Requests waiting, oldest first, for one of the maxInFlight places; one
    // more is refused with PosixPlatform::kHttpTooManyRequests.
    std::size_t maxQueued = 1024;
};

// Everything a PosixPlatform needs, given once at construction.
struct PosixPlatformOptions {
    // Directory of the stored value; empty = PosixPlatform::defaultStorageDirectory().
    // Created with mode 0700 (and its missing parents too) on the first save.
    std::string storageDirectory;
    // getAppVersion's text; empty = not known.
    std::string appVersion;
    // PEM file of trusted certificate authorities; empty = the system's bundle.
    std::string caBundleFile;
    // PlatformMetadata::deviceType (a DeviceType code).
    int32_t deviceType = DEVICE_TYPE_UNKNOWN;
    // Receives each console line, ending in exactly the line feeds the text had
    // or one added. Called one line at a time (never concurrently), in order,
    // on the platform's console thread, so that logging never waits for it; it
    // must not log through the same platform. Lines logged while 1024 wait are
    // dropped and counted, and the sink later gets one line "N console lines
    // dropped" in their place. Empty = standard error.
    std::function<void(const std::string& line)> consoleSink;
    PosixHttpLimits http;
};

class VRL_API PosixPlatform final : public IPlatform {
  public:
    // Failure statuses of the HTTP callback for requests the platform refuses
    // itself; a failure that libcurl reports carries its (positive) CURLcode.
    // In every failure the body is a short error text.
    static constexpr int kHttpTooManyRequests = -1;  // the queue (maxQueued) is full
    static constexpr int kHttpUrlRefused = -2;       // no URL, or not http:// or https://
    static constexpr int kHttpShutdown = -3;         // refused or aborted by the destructor

    // The stored value's file name inside the storage directory.
    static constexpr const char* kStorageFileName = "VelmoraStuff";

    // Starts the HTTP worker and the timer scheduler and gathers the device
    // facts. Throws std::runtime_error (or std::system_error) when libcurl or
    // a thread cannot be set up.
    explicit PosixPlatform(PosixPlatformOptions options = {});

    // Refuses new requests, gives those in flight the shutdown grace, aborts the
    // rest with their failure callback, stops the timers, writes the value last
    // saved (when its write can start within the grace; otherwise its callback
    // reports the failure), hands the console lines still queued to the sink
    // and joins every thread of the platform: no callback of this platform
    // runs after it returns. Must not run inside
    // one of the platform's own callbacks.
    ~PosixPlatform();

    PosixPlatform(const PosixPlatform&) = delete;
    PosixPlatform& operator=(const PosixPlatform&) = delete;

    // $XDG_STATE_HOME/velmora when that variable holds an absolute path, else
    // $HOME/.local/state/velmora (the home directory from the user database
    // when HOME is unset); empty when neither is known. Reads the environment.
    static std::string defaultStorageDirectory();

    // The directory in use (after the default was applied) and the stored file.
    const std::string& storageDirectory() const { return storageDirectory_; }
    const std::string& storagePath() const { return storagePath_; }

    // Copies the value and returns at once; the storage thread replaces the
    // file (atomically, flushed to disk) and calls the callback there. Values
    // saved while a write runs are coalesced: only the latest is written next,
    // and the callback of each value it replaced gets that write's result. The
    // callback runs exactly once per call.
    void save_data(SaveDataCallback callback, const char* data, int length) override;
    // Synchronous: the callback runs on the caller's thread before return. A
    // value saved and not yet written is delivered as the stored one.
    void load_data(LoadDataCallback callback, void* userData) override;

    // Copy their arguments and return at once. The callback runs exactly once,
    // on the HTTP delivery thread (never the one driving the network, so a slow
    // callback delays only the callbacks after it), also for requests refused
    // at once; only after both have stopped (during destruction) does a
    // refusal run inline.
    // timeoutMs bounds the whole request (30 s when not positive), connecting
    // takes at most 10 s of it. bodyLength counts the bytes sent (strlen(body)
    // when negative). Proxies named in the environment are used as libcurl
    // uses them. finalFlag changes nothing here.
    void httpPost(HttpResponseCallback callback, const char* url, const char* contentType,
                  const char* body, int bodyLength, int timeoutMs, void* userData,
                  int finalFlag) override;
    void httpGet(HttpResponseCallback callback, const char* url, int timeoutMs,
                 void* userData) override;

    // Requests refused by the platform itself, without being sent: a full
    // queue, a URL refused, or the platform shutting down. Any thread.
    uint64_t httpRefusals() const;

    void consoleLog(const char* text) override;
    int64_t getEpochTimeMs() override;
    PlatformMetadata* getPlatformMetadata() override;

    // Ticks run on the scheduler thread. A zero period or a null callback
    // yields a valid id whose timer never fires; so does a timer created while
    // the platform is being destroyed.
    uint32_t createTimer(TimerCallback callback, void* userData, int hint,
                         uint32_t periodMs) override;
    void cancelTimer(uint32_t id) override;

    uint32_t getRandomNumber() override;

    // Handles are heap-allocated std::mutex objects owned by the caller until
    // destroyLock; createLock returns null (and raises nothing) when no lock
    // can be made.
    void* createLock() override;
    void acquireLock(void* lock) override;
    void releaseLock(void* lock) override;
    void destroyLock(void* lock) override;

    // A text that does not fit the buffer is not cut: the buffer is left
    // empty (when it has room for that) and the result is -1.
    int32_t getLinkEncryption(char* buffer, uint32_t bufferSize) override;
    int32_t getConnectionType(char* buffer, uint32_t bufferSize) override;
    int32_t getAppVersion(char* buffer, uint32_t bufferSize) override;

  private:
    void startHttp(HttpResponseCallback callback, const char* url, const char* contentType,
                   const char* body, int bodyLength, bool post, int timeoutMs, void* userData);

    const PosixPlatformOptions options_;
    const std::string storageDirectory_;
    const std::string storagePath_;
    PlatformMetadata metadata_;
    // Declared last: destroyed first, while everything above still exists.
    std::unique_ptr<posix::ConsoleWriter> console_;
    std::unique_ptr<posix::StorageWriter> storage_;
    std::unique_ptr<posix::TimerScheduler> timers_;
    std::unique_ptr<posix::HttpWorker> http_;
};

}  // namespace Velmora
