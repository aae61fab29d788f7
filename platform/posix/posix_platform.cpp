// SPDX-License-Identifier: Apache-2.0
// PosixPlatform: the IPlatform operations, delegating HTTP to HttpWorker,
// timers to TimerScheduler and storage to the file store.
#include "vrl/posix_platform.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "platform/common/bounded_text.h"
#include "platform/common/mutex_lock.h"
#include "platform/posix/console_writer.h"
#include "platform/posix/file_store.h"
#include "platform/posix/http_worker.h"
#include "platform/posix/storage_writer.h"
#include "platform/posix/system_facts.h"
#include "platform/posix/timer_scheduler.h"

#if defined(__linux__) && __has_include(<sys/random.h>)
#include <sys/random.h>
// Set only on Linux with the header present. Elsewhere getRandomNumber() compiles without the
// system call and uses std::random_device alone.
#define VRL_HAVE_GETRANDOM 1
#endif

namespace Velmora {

namespace {

// The stored value is one small JSON object; anything far larger is not ours.
constexpr std::size_t kMaxStoredBytes = 1024 * 1024;

// Prefers HOME and falls back to the user's entry in the password database. Only absolute paths
// count, since a relative one would make the storage place depend on the working directory.
// Returns an empty string when neither gives one.
std::string homeDirectory() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return home;
    }
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf() returns -1 when it has no size to suggest, and 16384 bytes are used then. The
    // strings of entry point into this buffer, so it must live until pw_dir has been copied into
    // the returned string.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r() also returns 0 when the user has no entry and tells that only by a null found,
    // so both are checked.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return found->pw_dir;
    }
    return {};
}

std::string resolveStorageDirectory(const std::string& configured) {
    return configured.empty() ? PosixPlatform::defaultStorageDirectory() : configured;
}

// An empty directory gives an empty path rather than a file directly under the root. load_data()
// takes the empty path as storage that is not available.
std::string storagePathIn(const std::string& directory) {
    return directory.empty() ? std::string() : directory + "/" + PosixPlatform::kStorageFileName;
}

void writeToStandardError(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

// storageDirectory_ is computed from options_ and storagePath_ from storageDirectory_, so the
// members have to be declared in that order.
PosixPlatform::PosixPlatform(PosixPlatformOptions options)
    : options_(std::move(options)),
      storageDirectory_(resolveStorageDirectory(options_.storageDirectory)),
      storagePath_(storagePathIn(storageDirectory_)) {
    metadata_.deviceType = options_.deviceType;
    posix::fillOperatingSystem(metadata_);
    posix::fillDeviceFacts(posix::kDmiDirectory, metadata_);
    // The explicit Sink gives both branches of the conditional one type.
    console_ = std::make_unique<posix::ConsoleWriter>(
        options_.consoleSink ? options_.consoleSink
                             : posix::ConsoleWriter::Sink(writeToStandardError));
    storage_ = std::make_unique<posix::StorageWriter>(
        [this](const std::string& value, std::string& error) {
            // Runs on the storage thread without a lock, so storageDirectory_ must not change
            // after construction.
            return posix::saveFileAtomically(storageDirectory_, kStorageFileName, value.data(),
                                             value.size(), error);
        });
    timers_ = std::make_unique<posix::TimerScheduler>();
    http_ = std::make_unique<posix::HttpWorker>(options_.http, options_.caBundleFile);
}

PosixPlatform::~PosixPlatform() {
    // Timers keep ticking during the HTTP grace; what they post is refused on
    // the worker thread, which outlives the scheduler so it can deliver that.
    // Saves are taken until every other thread has stopped, the last one
    // written when its write can start within the same grace.
    storage_->beginShutdown(std::chrono::steady_clock::now() + options_.http.shutdownGrace);
    // The storage deadline is already running while the HTTP requests drain. With a grace of 2 s
    // and a drain that takes 1.5 s, a waiting save has at most 0.5 s left in which its write can
    // start.
    http_->beginShutdown();
    http_->waitDrained();
    timers_->stop();
    http_->finish();
    storage_->finish();
    console_->finish();  // last: everything before may log
}

// XDG_STATE_HOME=/s gives /s/velmora; when it is unset or relative, a home of /h gives
// /h/.local/state/velmora. Without either the result is empty.
std::string PosixPlatform::defaultStorageDirectory() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') {
        return std::string(state) + "/velmora";
    }
    const std::string home = homeDirectory();
    return home.empty() ? std::string() : home + "/.local/state/velmora";
}

void PosixPlatform::save_data(SaveDataCallback callback, const char* data, int length) {
    std::size_t size = 0;
    if (data != nullptr) {
        // A negative length means that data ends at its first NUL. Null data counts as an empty
        // value whatever the length says.
        size = length >= 0 ? static_cast<std::size_t>(length) : std::strlen(data);
    }
    // The value is copied here because the write happens later on the storage thread, when the
    // caller's buffer may be gone.
    storage_->save(callback, std::string(data != nullptr ? data : "", size));
}

// Works on the caller's thread and calls back before it returns. A value still waiting in the
// storage writer wins over the file, so a load right after a save sees the new value. After a
// failed write the writer no longer holds the value, and the load falls back to what the file has.
void PosixPlatform::load_data(LoadDataCallback callback, void* userData) {
    std::string text;
    std::string error;
    // Stays kFailed when there is no storage path, so the callback gets -1.
    posix::LoadResult result = posix::LoadResult::kFailed;
    if (!storagePath_.empty()) {
        if (std::optional<std::string> unwritten = storage_->unwritten()) {
            text = std::move(*unwritten);
            result = posix::LoadResult::kLoaded;
        } else {
            result = posix::loadFile(storagePath_, kMaxStoredBytes, text, error);
        }
    }
    if (callback == nullptr) {
        return;
    }
    switch (result) {
        case posix::LoadResult::kLoaded:
            callback(userData, 0, text.c_str(), static_cast<int>(text.size()));
            break;
        case posix::LoadResult::kMissing:
            // Nothing stored yet counts as success, and the callback cannot tell it from a stored
            // empty value.
            callback(userData, 0, "", 0);
            break;
        case posix::LoadResult::kFailed:
            callback(userData, -1, nullptr, 0);
            break;
    }
}

// Copies the strings into the request, so the caller may release its buffers as soon as this
// returns. A null URL leaves request.url as constructed, and the request is still submitted so
// that its callback is answered through the usual path.
void PosixPlatform::startHttp(HttpResponseCallback callback, const char* url,
                              const char* contentType, const char* body, int bodyLength, bool post,
                              int timeoutMs, void* userData) {
    curl::Request request;
    request.post = post;
    request.timeoutMs = timeoutMs;
    if (url != nullptr) {
        request.url = url;
    }
    if (post) {
        if (contentType != nullptr) {
            request.contentType = contentType;
        }
        if (body != nullptr) {
            // With the body "a=1", a length of -1 sends all 3 bytes and a length of 2 sends "a=".
            request.body.assign(
                body, bodyLength >= 0 ? static_cast<std::size_t>(bodyLength) : std::strlen(body));
        }
    }
    http_->submit(callback, userData, std::move(request));
}

void PosixPlatform::httpPost(HttpResponseCallback callback, const char* url,
                             const char* contentType, const char* body, int bodyLength,
                             int timeoutMs, void* userData, int /*finalFlag*/) {
    startHttp(callback, url, contentType, body, bodyLength, true, timeoutMs, userData);
}

void PosixPlatform::httpGet(HttpResponseCallback callback, const char* url, int timeoutMs,
                            void* userData) {
    startHttp(callback, url, nullptr, nullptr, 0, false, timeoutMs, userData);
}

uint64_t PosixPlatform::httpRefusals() const {
    return http_->refusals();
}

void PosixPlatform::consoleLog(const char* text) {
    std::string line = text != nullptr ? text : "";
    // Ends each entry with a newline without doubling one: "ok" and "ok\n" both become "ok\n", and
    // null or empty text becomes an empty line.
    if (line.empty() || line.back() != '\n') {
        line.push_back('\n');
    }
    console_->write(std::move(line));
}

int64_t PosixPlatform::getEpochTimeMs() {
    using namespace std::chrono;
    // This is wall clock time, which can jump when the system clock is set, so it does not suit
    // measuring intervals.
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

PlatformMetadata* PosixPlatform::getPlatformMetadata() {
    // The caller gets the platform's own object, filled in the constructor. The pointer is good
    // only while the platform lives.
    return &metadata_;
}

uint32_t PosixPlatform::createTimer(TimerCallback callback, void* userData, int /*hint*/,
                                    uint32_t periodMs) {
    return timers_->create(callback, userData, periodMs);
}

void PosixPlatform::cancelTimer(uint32_t id) {
    timers_->cancel(id);
}

uint32_t PosixPlatform::getRandomNumber() {
    uint32_t value = 0;
#ifdef VRL_HAVE_GETRANDOM
    char* out = reinterpret_cast<char*>(&value);
    std::size_t filled = 0;
    // The call may return fewer bytes than asked for or be interrupted by a signal. If it gives 3
    // of the 4 bytes, the next round asks for 1 byte at out + 3.
    while (filled < sizeof value) {
        const ssize_t got = ::getrandom(out + filled, sizeof value - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;  // no such system call: fall back below
        }
        filled += static_cast<std::size_t>(got);
    }
    if (filled == sizeof value) {
        return value;
    }
#endif
    // One device per thread, because a std::random_device shared between threads would need a
    // lock. Bytes already filled in above are dropped.
    thread_local std::random_device device;
    return static_cast<uint32_t>(device());
}

void* PosixPlatform::createLock() {
    return common::createMutexLock();
}

void PosixPlatform::acquireLock(void* lock) {
    common::acquireMutexLock(lock);
}

void PosixPlatform::releaseLock(void* lock) {
    common::releaseMutexLock(lock);
}

void PosixPlatform::destroyLock(void* lock) {
    common::destroyMutexLock(lock);
}

int32_t PosixPlatform::getLinkEncryption(char* buffer, uint32_t bufferSize) {
    // Nothing on this system tells the link's encryption in a portable way.
    return common::writeBoundedText(buffer, bufferSize, "None");
}

int32_t PosixPlatform::getConnectionType(char* buffer, uint32_t bufferSize) {
    // Reads the route table on each call, so the answer follows a change of network.
    return common::writeBoundedText(
        buffer, bufferSize,
        posix::connectionTypeText(posix::kRouteFile, posix::kNetClassDirectory));
}

int32_t PosixPlatform::getAppVersion(char* buffer, uint32_t bufferSize) {
    // Without a configured version the result is 0. The buffer is still terminated when it has
    // room for one byte, so the caller never reads old content.
    if (options_.appVersion.empty()) {
        if (buffer != nullptr && bufferSize > 0) {
            buffer[0] = '\0';
        }
        return 0;
    }
    return common::writeBoundedText(buffer, bufferSize, options_.appVersion);
}

}  // namespace Velmora
