// SPDX-License-Identifier: Apache-2.0
// FakePlatform: a deterministic IPlatform for unit tests of the core and of
// applications that embed it.
//
// Nothing happens on its own. The clock moves only when the test moves it;
// timers tick only inside advance(), on the thread that calls it; HTTP requests
// wait in a list until the test completes or fails them; storage is a string in
// memory; random numbers come from a script, then from a seeded generator.
// Faults can be switched on (every save or load fails) or armed on a countdown
// (the Nth save, post or lock creation from now fails).
//
// Threads: every IPlatform operation and every test control may be called from
// any thread. The bookkeeping is guarded by one internal mutex, which is never
// held while a callback of the core runs (timer ticks, HTTP completions, save
// and load callbacks), so callbacks may call back into the platform freely.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "vrl/platform.h"

namespace Velmora {

// One timer as the test sees it.
struct FakeTimerInfo {
    uint32_t id = 0;                   // the id createTimer returned
    uint32_t periodMs = 0;             // 0 = dormant (never ticks, see createTimer)
    int hint = 0;                      // as passed to createTimer
    void* userData = nullptr;          // as passed to createTimer
    int64_t nextDueMs = 0;             // timer time of the next tick
    uint64_t ticks = 0;                // ticks started so far
    TimerCallback callback = nullptr;  // as passed to createTimer
};

// One HTTP request as the test sees it.
struct FakeHttpRequest {
    enum class Method { Post, Get };
    enum class State { Pending, Completed };

    Method method = Method::Post;
    std::string url;
    std::string contentType;  // empty for GET
    std::string body;         // empty for GET
    int timeoutMs = 0;
    int finalFlag = 0;  // 0 for GET
    void* userData = nullptr;
    HttpResponseCallback callback = nullptr;

    State state = State::Pending;
    bool injectedFailure = false;  // armed by failNthPost: completes as a failure
    int status = 0;                // delivered status, once completed
    std::string response;          // delivered body, once completed
};

class VRL_API FakePlatform final : public IPlatform {
  public:
    // Status and text delivered by injected failures.
    static constexpr int kSaveFailureStatus = 1;
    static constexpr const char* kSaveFailureMessage = "injected save failure";
    static constexpr int kPostFailureStatus = -1;
    static constexpr const char* kPostFailureBody = "injected post failure";
    // Seed of the random generator that follows the scripted numbers.
    static constexpr uint32_t kDefaultSeed = 20240611u;

    // The clock starts at startEpochMs; timer time starts at 0.
    explicit FakePlatform(int64_t startEpochMs = 0);
    // Frees the locks the core did not destroy (liveLocks() still reports them
    // until then). Pending requests are dropped without calling back: complete
    // or fail them first when their userData must be released.
    ~FakePlatform();

    FakePlatform(const FakePlatform&) = delete;
    FakePlatform& operator=(const FakePlatform&) = delete;

    // -----------------------------------------------------------------------
    // IPlatform
    // -----------------------------------------------------------------------

    // Stores the text (data null stores an empty text; length < 0 measures it)
    // and calls back with 0, or with kSaveFailureStatus when a fault applies.
    // The callback runs before save_data returns; a null callback is skipped.
    void save_data(SaveDataCallback callback, const char* data, int length) override;
    // Calls back before returning: (userData, 0, text, length) with the stored
    // text (empty and length 0 when nothing is stored), or (userData, -1, null, 0)
    // while failLoads is on.
    void load_data(LoadDataCallback callback, void* userData) override;
    // Records the request as pending and returns; nothing is called back until
    // the test completes it. Null texts are recorded as empty.
    void httpPost(HttpResponseCallback callback, const char* url, const char* contentType,
                  const char* body, int bodyLength, int timeoutMs, void* userData,
                  int finalFlag) override;
    void httpGet(HttpResponseCallback callback, const char* url, int timeoutMs,
                 void* userData) override;
    // Appends the text (null as empty) to consoleLines().
    void consoleLog(const char* text) override;
    int64_t getEpochTimeMs() override;
    // Always &metadata().
    PlatformMetadata* getPlatformMetadata() override;
    // Creates a timer whose first tick is due one period from the current timer
    // time. Ids start at 1 and are never reused. A period of 0 or a null
    // callback makes a dormant timer: it gets an id, is listed and can be
    // cancelled, but never ticks (so advance() can never spin on it).
    uint32_t createTimer(TimerCallback callback, void* userData, int hint,
                         uint32_t periodMs) override;
    // Removes the timer. From another thread while its tick runs, waits until the
    // tick has finished; from inside its own tick returns at once. Unknown or
    // cancelled ids are harmless.
    void cancelTimer(uint32_t id) override;
    // The scripted numbers first, then the seeded generator.
    uint32_t getRandomNumber() override;
    // A new std::mutex behind an opaque handle, or null when failNthLock fires.
    void* createLock() override;
    // Null handles do nothing. destroyLock of a handle that is not live is
    // ignored and counted in lockErrors().
    void acquireLock(void* lock) override;
    void releaseLock(void* lock) override;
    void destroyLock(void* lock) override;
    // Copy the set text into buffer (cut to bufferSize - 1 bytes, terminated)
    // and return its length; 0 (and an empty buffer) when the text is empty,
    // 0 when buffer is null or bufferSize is 0.
    int32_t getLinkEncryption(char* buffer, uint32_t bufferSize) override;
    int32_t getConnectionType(char* buffer, uint32_t bufferSize) override;
    int32_t getAppVersion(char* buffer, uint32_t bufferSize) override;

    // -----------------------------------------------------------------------
    // Clock and timers
    // -----------------------------------------------------------------------

    // Sets the wall clock only; timers keep their schedule (like a real periodic
    // timer when the system clock is adjusted).
    void setEpochTimeMs(int64_t epochMs);
    // Moves wall clock and timer time forward by ms (negative values are
    // ignored) and runs every tick that falls due on the way, on this thread,
    // ordered by due time and then by creation. During a tick the clock reads
    // the tick's due time. A timer that ticks several periods within the advance
    // ticks once per period. Timers created or cancelled by a tick are honoured:
    // a new timer ticks within the same advance if its first tick falls due in
    // it. Returns the number of ticks run.
    size_t advance(int64_t ms);
    // Timer time: the sum of all advances.
    int64_t timerTimeMs() const;

    // Number of live timers (dormant ones included).
    size_t liveTimerCount() const;
    // Live timers in creation order.
    std::vector<FakeTimerInfo> timers() const;
    // True (and *out filled, when given) if id is a live timer.
    bool findTimer(uint32_t id, FakeTimerInfo* out = nullptr) const;
    // Counters since construction.
    size_t timersCreated() const;
    size_t timersCancelled() const;  // cancelTimer calls that removed a live timer

    // -----------------------------------------------------------------------
    // HTTP
    // -----------------------------------------------------------------------

    // All requests so far, oldest first; an index into this list names a request.
    std::vector<FakeHttpRequest> requests() const;
    size_t requestCount() const;
    // Number of requests still pending.
    size_t pendingCount() const;
    // Index of the oldest pending request; false when none is pending.
    bool oldestPending(size_t* index) const;
    // Completes request index with (status, body), calling its callback on this
    // thread (body valid during the call, length = body size). A request armed
    // by failNthPost completes with kPostFailureStatus and kPostFailureBody
    // whatever is passed. False (nothing called) when index is out of range or
    // the request is no longer pending.
    bool completeRequest(size_t index, int status, const std::string& body = std::string());
    // As completeRequest with a nonzero status (a status of 0 is sent as 1): no
    // response was read.
    bool failRequest(size_t index, int status = kPostFailureStatus,
                     const std::string& message = std::string());
    // The same for the oldest pending request; false when none is pending.
    bool completeOldest(int status, const std::string& body = std::string());
    bool failOldest(int status = kPostFailureStatus, const std::string& message = std::string());
    // Completes, oldest first, every request pending when called (requests made
    // by these callbacks stay pending). Returns how many were completed.
    size_t completeAll(int status, const std::string& body = std::string());

    // Arms a countdown: the nth post from now (1 = the next one) is recorded as
    // an injected failure; 0 disarms. Like any request it stays pending (a
    // callback from inside httpPost would reach the core before it has booked
    // the request); whenever the test completes it, it reports
    // kPostFailureStatus with kPostFailureBody. GETs do not count.
    void failNthPost(int n);

    // -----------------------------------------------------------------------
    // Storage
    // -----------------------------------------------------------------------

    // While on, every save calls back with kSaveFailureStatus and stores nothing.
    void setFailSaves(bool on);
    // While on, every load calls back with status -1 and null data.
    void setFailLoads(bool on);
    // Arms a countdown: the nth save from now fails; 0 disarms.
    void failNthSave(int n);
    // The stored text, and a way to preset it.
    std::string storedText() const;
    void setStoredText(const std::string& text);
    // save_data and load_data calls, failed ones included.
    size_t saveCount() const;
    size_t loadCount() const;

    // -----------------------------------------------------------------------
    // Console
    // -----------------------------------------------------------------------

    std::vector<std::string> consoleLines() const;
    void clearConsole();

    // -----------------------------------------------------------------------
    // Random numbers
    // -----------------------------------------------------------------------

    // Replaces the scripted numbers; they are handed out first, in order.
    void setRandomSequence(const std::vector<uint32_t>& numbers);
    // Restarts the generator that follows the script.
    void seedRandom(uint32_t seed);

    // -----------------------------------------------------------------------
    // Device and network facts
    // -----------------------------------------------------------------------

    void setLinkEncryption(const std::string& text);
    void setConnectionType(const std::string& text);
    void setAppVersion(const std::string& text);
    // The record getPlatformMetadata hands out; fill it before the core reads it.
    PlatformMetadata& metadata();

    // -----------------------------------------------------------------------
    // Locks
    // -----------------------------------------------------------------------

    size_t locksCreated() const;    // handles handed out
    size_t locksDestroyed() const;  // handles destroyed
    size_t liveLocks() const;       // created and not yet destroyed
    size_t lockErrors() const;      // destroyLock calls with a handle that was not live
    // Arms a countdown: the nth createLock from now returns null; 0 disarms.
    void failNthLock(int n);

  private:
    struct Timer {
        TimerCallback callback;
        void* userData;
        int hint;
        uint32_t periodMs;
        int64_t dueMs;
        uint64_t ticks;
    };
    struct RunningTick {
        uint32_t id;
        std::thread::id thread;
    };

    // Countdown step: true when this call is the armed one (and disarms).
    static bool countdownFires(int& countdown);
    static int32_t copyText(const std::string& text, char* buffer, uint32_t bufferSize);
    // Completes request index if pending; releases lock before calling back.
    bool finish(std::unique_lock<std::mutex> lock, size_t index, int status,
                const std::string& body);
    FakeTimerInfo infoOf(uint32_t id, const Timer& timer) const;
    bool tickRunningElsewhere(uint32_t id) const;

    mutable std::mutex mutex_;
    std::condition_variable tickDone_;

    int64_t epochMs_;
    int64_t timerTimeMs_ = 0;
    std::map<uint32_t, Timer> timers_;  // by id, which is also creation order
    std::vector<RunningTick> running_;
    uint32_t nextTimerId_ = 1;
    size_t timersCreated_ = 0;
    size_t timersCancelled_ = 0;

    std::vector<FakeHttpRequest> requests_;
    int postCountdown_ = 0;

    std::string stored_;
    bool failSaves_ = false;
    bool failLoads_ = false;
    int saveCountdown_ = 0;
    size_t saves_ = 0;
    size_t loads_ = 0;

    std::vector<std::string> console_;

    std::vector<uint32_t> script_;
    size_t scriptPos_ = 0;
    std::mt19937 generator_{kDefaultSeed};

    std::string linkEncryption_;
    std::string connectionType_;
    std::string appVersion_;
    PlatformMetadata metadata_;

    std::unordered_set<void*> locks_;
    size_t locksCreated_ = 0;
    size_t locksDestroyed_ = 0;
    size_t lockErrors_ = 0;
    int lockCountdown_ = 0;
};

}  // namespace Velmora
