// SPDX-License-Identifier: Apache-2.0
// FakePlatform: manual clock and timers, recorded HTTP, in-memory storage,
// scripted randoms and countdown faults. See fake_platform.h for the contract.
//
// Locking rule of this file: mutex_ guards every member; it is released before
// any callback of the caller runs and taken again afterwards.
#include "vrl/fake_platform.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <new>

namespace Velmora {

namespace {

// The object behind a lock handle.
struct FakeLock {
    // std::mutex is not recursive: a thread must release a handle before it acquires it again.
    std::mutex mutex;
};

// Callbacks take an int length, so a larger size is clamped instead of turning negative.
int lengthAsInt(size_t size) {
    return size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
}

std::string textOf(const char* text) {
    return text != nullptr ? std::string(text) : std::string();
}

}  // namespace

FakePlatform::FakePlatform(int64_t startEpochMs) : epochMs_(startEpochMs) {}

// Frees the handles never passed to destroyLock. None may still be held, since destroying a locked
// std::mutex is undefined.
FakePlatform::~FakePlatform() {
    for (void* handle : locks_) {
        delete static_cast<FakeLock*>(handle);
    }
}

// One-shot counter behind the save, post and lock faults; needs mutex_ held. Armed with 3, it
// steps to 2 and 1 returning false, then to 0 returning true, and stays disarmed until set again.
bool FakePlatform::countdownFires(int& countdown) {
    if (countdown <= 0) {
        return false;
    }
    --countdown;
    return countdown == 0;
}

// Returns the bytes copied without the terminator and cuts what does not fit: "wifi" into a buffer
// of 3 gives "wi" and 2. The cut counts bytes, so it can split a multi-byte character.
int32_t FakePlatform::copyText(const std::string& text, char* buffer, uint32_t bufferSize) {
    if (buffer == nullptr || bufferSize == 0) {
        return 0;
    }
    const size_t n = std::min(text.size(), static_cast<size_t>(bufferSize) - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return static_cast<int32_t>(n);
}

// ---------------------------------------------------------------------------
// Storage
// ---------------------------------------------------------------------------

void FakePlatform::save_data(SaveDataCallback callback, const char* data, int length) {
    std::string text;
    if (data != nullptr) {
        // A negative length means NUL-terminated data; otherwise exactly length bytes are kept,
        // embedded NULs included. Null data saves an empty text.
        text = length < 0 ? std::string(data) : std::string(data, static_cast<size_t>(length));
    }
    bool failed = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++saves_;
        // The countdown stands first so that it steps even while failSaves_ is on; swapped, the
        // short circuit would skip it. A failed save leaves the earlier stored_ in place.
        failed = countdownFires(saveCountdown_) || failSaves_;
        if (!failed) {
            stored_ = std::move(text);
        }
    }
    if (callback == nullptr) {
        return;
    }
    if (failed) {
        callback(kSaveFailureStatus, kSaveFailureMessage,
                 lengthAsInt(std::strlen(kSaveFailureMessage)));
    } else {
        callback(0, nullptr, 0);
    }
}

void FakePlatform::load_data(LoadDataCallback callback, void* userData) {
    std::string text;
    bool failed = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++loads_;
        failed = failLoads_;
        if (!failed) {
            // Copied because the callback reads it after the lock is gone, when a save may already
            // have replaced stored_. The pointer it gets is good only until it returns.
            text = stored_;
        }
    }
    if (callback == nullptr) {
        return;
    }
    if (failed) {
        callback(userData, -1, nullptr, 0);
    } else {
        callback(userData, 0, text.c_str(), lengthAsInt(text.size()));
    }
}

void FakePlatform::setFailSaves(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    failSaves_ = on;
}

void FakePlatform::setFailLoads(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    failLoads_ = on;
}

// Counts from this call on: 1 fails the next save, 2 the one after. Zero or less disarms, and a
// new call replaces the old count.
void FakePlatform::failNthSave(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    saveCountdown_ = std::max(n, 0);
}

std::string FakePlatform::storedText() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stored_;
}

void FakePlatform::setStoredText(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    stored_ = text;
}

size_t FakePlatform::saveCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return saves_;
}

size_t FakePlatform::loadCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return loads_;
}

// ---------------------------------------------------------------------------
// HTTP
// ---------------------------------------------------------------------------

void FakePlatform::httpPost(HttpResponseCallback callback, const char* url, const char* contentType,
                            const char* body, int bodyLength, int timeoutMs, void* userData,
                            int finalFlag) {
    // Only records the request: callback runs when a complete or fail call picks this entry. The
    // texts are copied, but userData is kept as a bare pointer and must stay valid until then.
    FakeHttpRequest request;
    request.method = FakeHttpRequest::Method::Post;
    request.url = textOf(url);
    request.contentType = textOf(contentType);
    if (body != nullptr) {
        request.body =
            bodyLength < 0 ? std::string(body) : std::string(body, static_cast<size_t>(bodyLength));
    }
    request.timeoutMs = timeoutMs;
    request.finalFlag = finalFlag;
    request.userData = userData;
    request.callback = callback;
    std::lock_guard<std::mutex> lock(mutex_);
    // The fault is fixed when the post is queued, so the nth post fails in whatever order requests
    // are finished. httpGet does not step this count.
    request.injectedFailure = countdownFires(postCountdown_);
    requests_.push_back(std::move(request));
}

void FakePlatform::httpGet(HttpResponseCallback callback, const char* url, int timeoutMs,
                           void* userData) {
    FakeHttpRequest request;
    request.method = FakeHttpRequest::Method::Get;
    request.url = textOf(url);
    request.timeoutMs = timeoutMs;
    request.userData = userData;
    request.callback = callback;
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(std::move(request));
}

// Delivers the response for the complete and fail calls; lock must already hold mutex_. An index
// out of range or a request already completed returns false without a callback.
bool FakePlatform::finish(std::unique_lock<std::mutex> lock, size_t index, int status,
                          const std::string& body) {
    if (index >= requests_.size() || requests_[index].state != FakeHttpRequest::State::Pending) {
        return false;
    }
    FakeHttpRequest& request = requests_[index];
    // Marked before the callback runs, so a second completion of this index, even from inside the
    // callback, is refused.
    request.state = FakeHttpRequest::State::Completed;
    // An injected failure overrides the caller: completing such a post with 200 still delivers
    // kPostFailureStatus and kPostFailureBody.
    request.status = request.injectedFailure ? kPostFailureStatus : status;
    request.response = request.injectedFailure ? std::string(kPostFailureBody) : body;
    const HttpResponseCallback callback = request.callback;
    void* const userData = request.userData;
    const int delivered = request.status;
    const std::string text = request.response;  // requests_ may grow during the call
    lock.unlock();
    if (callback != nullptr) {
        callback(delivered, userData, text.c_str(), lengthAsInt(text.size()));
    }
    return true;
}

bool FakePlatform::completeRequest(size_t index, int status, const std::string& body) {
    return finish(std::unique_lock<std::mutex>(mutex_), index, status, body);
}

bool FakePlatform::failRequest(size_t index, int status, const std::string& message) {
    // Status 0 becomes 1, so a fail call does not hand 0 on; other values pass unchanged.
    return completeRequest(index, status != 0 ? status : 1, message);
}

bool FakePlatform::completeOldest(int status, const std::string& body) {
    std::unique_lock<std::mutex> lock(mutex_);
    size_t index = 0;
    while (index < requests_.size() && requests_[index].state != FakeHttpRequest::State::Pending) {
        ++index;
    }
    if (index == requests_.size()) {
        return false;
    }
    // The lock travels with the index; if it were dropped between the search and finish, another
    // thread could complete this request first.
    return finish(std::move(lock), index, status, body);
}

bool FakePlatform::failOldest(int status, const std::string& message) {
    return completeOldest(status != 0 ? status : 1, message);
}

size_t FakePlatform::completeAll(int status, const std::string& body) {
    // The pending indexes are collected first because completeRequest takes mutex_ itself. A
    // request posted by a callback meanwhile is not in the list and stays pending, so callbacks
    // that post again cannot make this loop endless.
    std::vector<size_t> pending;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < requests_.size(); ++i) {
            if (requests_[i].state == FakeHttpRequest::State::Pending) {
                pending.push_back(i);
            }
        }
    }
    size_t completed = 0;
    for (size_t index : pending) {
        // False when a callback or another thread finished this entry first; such entries are not
        // counted.
        if (completeRequest(index, status, body)) {
            ++completed;
        }
    }
    return completed;
}

std::vector<FakeHttpRequest> FakePlatform::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

size_t FakePlatform::requestCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
}

size_t FakePlatform::pendingCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count_if(
        requests_.begin(), requests_.end(),
        [](const FakeHttpRequest& r) { return r.state == FakeHttpRequest::State::Pending; }));
}

bool FakePlatform::oldestPending(size_t* index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < requests_.size(); ++i) {
        if (requests_[i].state == FakeHttpRequest::State::Pending) {
            if (index != nullptr) {
                *index = i;
            }
            return true;
        }
    }
    return false;
}

void FakePlatform::failNthPost(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    postCountdown_ = std::max(n, 0);
}

// ---------------------------------------------------------------------------
// Console
// ---------------------------------------------------------------------------

void FakePlatform::consoleLog(const char* text) {
    std::string line = textOf(text);
    std::lock_guard<std::mutex> lock(mutex_);
    console_.push_back(std::move(line));
}

std::vector<std::string> FakePlatform::consoleLines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return console_;
}

void FakePlatform::clearConsole() {
    std::lock_guard<std::mutex> lock(mutex_);
    console_.clear();
}

// ---------------------------------------------------------------------------
// Clock and timers
// ---------------------------------------------------------------------------

int64_t FakePlatform::getEpochTimeMs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return epochMs_;
}

void FakePlatform::setEpochTimeMs(int64_t epochMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Moves the wall clock alone. Due times are measured on timerTimeMs_, so a jump here in either
    // direction neither fires nor delays a timer.
    epochMs_ = epochMs;
}

int64_t FakePlatform::timerTimeMs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return timerTimeMs_;
}

uint32_t FakePlatform::createTimer(TimerCallback callback, void* userData, int hint,
                                   uint32_t periodMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint32_t id = nextTimerId_;
    // Ids count up from 1; they could repeat only after 2^32 - 1 timers.
    nextTimerId_ = nextTimerId_ == std::numeric_limits<uint32_t>::max() ? 1 : nextTimerId_ + 1;
    // Without a callback the period becomes 0, which advance skips: the timer gets an id and is
    // listed but does not tick.
    const uint32_t period = callback != nullptr ? periodMs : 0;
    // The first tick comes one full period after creation: made at 100 with period 50, it is due
    // at 150.
    timers_[id] = Timer{callback, userData, hint, period, timerTimeMs_ + period, 0};
    ++timersCreated_;
    return id;
}

bool FakePlatform::tickRunningElsewhere(uint32_t id) const {
    const std::thread::id self = std::this_thread::get_id();
    return std::any_of(running_.begin(), running_.end(), [&](const RunningTick& tick) {
        return tick.id == id && tick.thread != self;
    });
}

void FakePlatform::cancelTimer(uint32_t id) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Erased before the wait so that advance cannot start it again. The wait gives up mutex_,
    // which the ending tick needs to clear its mark.
    if (timers_.erase(id) > 0) {
        ++timersCancelled_;
    }
    // A tick already started on another thread finishes before we return; our
    // own tick (a cancel from inside it) does not hold us up.
    tickDone_.wait(lock, [&] { return !tickRunningElsewhere(id); });
}

// Runs the due ticks on the calling thread in time order. With timers of period 10 and 15 created
// at 0, advance(30) ticks at 10, 15, 20, 30 and 30 and returns 5.
size_t FakePlatform::advance(int64_t ms) {
    if (ms <= 0) {
        return 0;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // Capped at the largest int64_t, since signed overflow would be undefined.
    const int64_t target = timerTimeMs_ > std::numeric_limits<int64_t>::max() - ms
                               ? std::numeric_limits<int64_t>::max()
                               : timerTimeMs_ + ms;
    // Moves forward only: a tick that itself calls advance may have taken the clock past this
    // point. The wall clock moves by the same step, so an epoch set during a tick keeps its
    // offset.
    const auto moveTo = [this](int64_t when) {
        if (when > timerTimeMs_) {
            epochMs_ += when - timerTimeMs_;
            timerTimeMs_ = when;
        }
    };
    const auto isRunning = [this](uint32_t id) {
        return std::any_of(running_.begin(), running_.end(),
                           [id](const RunningTick& tick) { return tick.id == id; });
    };
    size_t ticks = 0;
    for (;;) {
        // The next tick due by target: earliest due time, then lowest id (the
        // older timer). A timer whose tick is still running is not started again.
        auto next = timers_.end();
        for (auto it = timers_.begin(); it != timers_.end(); ++it) {
            const Timer& timer = it->second;
            if (timer.periodMs == 0 || timer.dueMs > target || isRunning(it->first)) {
                continue;
            }
            // Strictly less keeps the timer met first on equal due times, so the tie rule rests on
            // timers_ being walked in id order.
            if (next == timers_.end() || timer.dueMs < next->second.dueMs) {
                next = it;
            }
        }
        if (next == timers_.end()) {
            break;
        }
        const uint32_t id = next->first;
        Timer& timer = next->second;
        // The clock stops at the due time rather than at target, so the callback reads the moment
        // its tick was due, unless the clock is already past it.
        moveTo(timer.dueMs);
        // Rescheduled from the old due time, not from the end of the callback: due at 10 with
        // period 10, the next is 20. This and the copies below come before the unlock because a
        // cancel during the callback erases the timer and leaves the reference dangling.
        timer.dueMs += timer.periodMs;
        ++timer.ticks;
        const TimerCallback callback = timer.callback;
        void* const userData = timer.userData;
        // This mark makes cancelTimer on other threads wait and keeps a nested advance from
        // starting the same timer again.
        running_.push_back(RunningTick{id, std::this_thread::get_id()});

        // Runs the tick unlocked; the guard relocks and clears the running mark
        // even when the callback throws.
        struct Relock {
            FakePlatform* self;
            std::unique_lock<std::mutex>& lock;
            uint32_t id;
            ~Relock() {
                lock.lock();
                const std::thread::id me = std::this_thread::get_id();
                auto& running = self->running_;
                auto it = std::find_if(running.begin(), running.end(), [&](const RunningTick& t) {
                    return t.id == id && t.thread == me;
                });
                if (it != running.end()) {
                    running.erase(it);
                }
                // Wakes every waiter, since cancels of different ids share tickDone_ and each
                // rechecks its own.
                self->tickDone_.notify_all();
            }
        };
        {
            lock.unlock();
            Relock relock{this, lock, id};
            callback(userData);
        }
        ++ticks;
    }
    // Covers the time left after the last tick, or all of it when none was due.
    moveTo(target);
    return ticks;
}

FakeTimerInfo FakePlatform::infoOf(uint32_t id, const Timer& timer) const {
    FakeTimerInfo info;
    info.id = id;
    info.periodMs = timer.periodMs;
    info.hint = timer.hint;
    info.userData = timer.userData;
    info.nextDueMs = timer.dueMs;
    info.ticks = timer.ticks;
    info.callback = timer.callback;
    return info;
}

size_t FakePlatform::liveTimerCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return timers_.size();
}

std::vector<FakeTimerInfo> FakePlatform::timers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<FakeTimerInfo> out;
    out.reserve(timers_.size());
    for (const auto& entry : timers_) {
        out.push_back(infoOf(entry.first, entry.second));
    }
    return out;
}

bool FakePlatform::findTimer(uint32_t id, FakeTimerInfo* out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = timers_.find(id);
    if (it == timers_.end()) {
        return false;
    }
    if (out != nullptr) {
        *out = infoOf(it->first, it->second);
    }
    return true;
}

size_t FakePlatform::timersCreated() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return timersCreated_;
}

size_t FakePlatform::timersCancelled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return timersCancelled_;
}

// ---------------------------------------------------------------------------
// Random numbers
// ---------------------------------------------------------------------------

uint32_t FakePlatform::getRandomNumber() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The script is used up first, without stepping the generator. Setting a new script starts
    // from its first number, and an empty one goes straight to the generator.
    if (scriptPos_ < script_.size()) {
        return script_[scriptPos_++];
    }
    return static_cast<uint32_t>(generator_());
}

void FakePlatform::setRandomSequence(const std::vector<uint32_t>& numbers) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = numbers;
    scriptPos_ = 0;
}

void FakePlatform::seedRandom(uint32_t seed) {
    std::lock_guard<std::mutex> lock(mutex_);
    generator_.seed(seed);
}

// ---------------------------------------------------------------------------
// Device and network facts
// ---------------------------------------------------------------------------

PlatformMetadata* FakePlatform::getPlatformMetadata() {
    return &metadata_;
}

PlatformMetadata& FakePlatform::metadata() {
    return metadata_;
}

void FakePlatform::setLinkEncryption(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    linkEncryption_ = text;
}

void FakePlatform::setConnectionType(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    connectionType_ = text;
}

void FakePlatform::setAppVersion(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    appVersion_ = text;
}

int32_t FakePlatform::getLinkEncryption(char* buffer, uint32_t bufferSize) {
    std::lock_guard<std::mutex> lock(mutex_);
    return copyText(linkEncryption_, buffer, bufferSize);
}

int32_t FakePlatform::getConnectionType(char* buffer, uint32_t bufferSize) {
    std::lock_guard<std::mutex> lock(mutex_);
    return copyText(connectionType_, buffer, bufferSize);
}

int32_t FakePlatform::getAppVersion(char* buffer, uint32_t bufferSize) {
    std::lock_guard<std::mutex> lock(mutex_);
    return copyText(appVersion_, buffer, bufferSize);
}

// ---------------------------------------------------------------------------
// Locks
// ---------------------------------------------------------------------------

void* FakePlatform::createLock() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A null handle comes from an injected fault or a failed allocation, and is not counted in
    // locksCreated_.
    if (countdownFires(lockCountdown_)) {
        return nullptr;
    }
    FakeLock* handle = new (std::nothrow) FakeLock;
    if (handle == nullptr) {
        return nullptr;
    }
    locks_.insert(handle);
    ++locksCreated_;
    return handle;
}

// Waits on the handle's own mutex without taking mutex_; holding both would block most other calls
// here while the owner works. A null handle is ignored, so a failed createLock passes through.
void FakePlatform::acquireLock(void* lock) {
    if (lock != nullptr) {
        static_cast<FakeLock*>(lock)->mutex.lock();
    }
}

void FakePlatform::releaseLock(void* lock) {
    if (lock != nullptr) {
        static_cast<FakeLock*>(lock)->mutex.unlock();
    }
}

void FakePlatform::destroyLock(void* lock) {
    if (lock == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Erasing first makes a second destroy, or a foreign handle, count as an error instead of
        // a double delete.
        if (locks_.erase(lock) == 0) {
            ++lockErrors_;
            return;
        }
        ++locksDestroyed_;
    }
    delete static_cast<FakeLock*>(lock);
}

size_t FakePlatform::locksCreated() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return locksCreated_;
}

size_t FakePlatform::locksDestroyed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return locksDestroyed_;
}

size_t FakePlatform::liveLocks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Equals locksCreated_ minus locksDestroyed_, so anything above 0 at the end of a run is a
    // lock not destroyed.
    return locks_.size();
}

size_t FakePlatform::lockErrors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lockErrors_;
}

void FakePlatform::failNthLock(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    lockCountdown_ = std::max(n, 0);
}

}  // namespace Velmora
