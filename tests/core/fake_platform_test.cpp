// SPDX-License-Identifier: Apache-2.0
// FakePlatform: the contract of IPlatform as the core relies on it, and the
// test controls (manual clock and timers, recorded HTTP, storage, faults).
#include "vrl/fake_platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using Velmora::FakeHttpRequest;
using Velmora::FakePlatform;
using Velmora::FakeTimerInfo;

namespace {

// ---------------------------------------------------------------------------
// Timers
// ---------------------------------------------------------------------------

// Records which timer ticked at which time; tags are "a", "b", ...
struct TickLog {
    // Read for the stamp of each tick: the wall clock as the callback sees it, not the timer clock
    // that starts at 0.
    FakePlatform* platform = nullptr;
    std::vector<std::string> ticks;  // "tag@ms"
};

// Passed to createTimer as userData, so the timer holds its address and the record must outlive
// the last advance that can tick it.
struct Tagged {
    TickLog* log;
    std::string tag;
    // Optional action run inside the tick.
    void (*action)(Tagged*) = nullptr;
    uint32_t id = 0;          // own timer id, filled after createTimer
    uint32_t other = 0;       // a second id the action may use
    Tagged* child = nullptr;  // a record the action may start a timer for
};

// Logs first and acts second, so a tick that cancels its own timer still shows up in the log. The
// time is read inside the callback, which lets the tests see the due time of a tick rather than
// the end of the whole advance.
void recordTick(void* userData) {
    auto* t = static_cast<Tagged*>(userData);
    t->log->ticks.push_back(t->tag + "@" + std::to_string(t->log->platform->getEpochTimeMs()));
    if (t->action != nullptr) {
        t->action(t);
    }
}

// The wall clock starts at 1000 while the timer clock starts at 0, so a tick due after 30 ms is
// logged as "@1030" and a mix-up of the two clocks shows.
class FakeTimerTest : public ::testing::Test {
  protected:
    FakePlatform platform{1000};
    TickLog log{&platform, {}};

    // The id is stored only after createTimer has returned. Actions can still rely on it, because
    // ticks run inside advance and no test advances before start is done.
    uint32_t start(Tagged& tagged, uint32_t periodMs) {
        tagged.id = platform.createTimer(recordTick, &tagged, 0, periodMs);
        return tagged.id;
    }
};

TEST_F(FakeTimerTest, IdsAreNeverZeroNorReused) {
    Tagged a{&log, "a"};
    std::vector<uint32_t> ids;
    for (int i = 0; i < 5; ++i) {
        const uint32_t id = start(a, 10);
        EXPECT_NE(id, 0u);
        for (uint32_t seen : ids) {
            EXPECT_NE(id, seen);
        }
        ids.push_back(id);
        // Cancelled before the next round creates its timer, so an id handed out again after its
        // timer is gone would be caught by the loop above.
        platform.cancelTimer(id);
    }
    EXPECT_EQ(platform.liveTimerCount(), 0u);
}

TEST_F(FakeTimerTest, FirstTickOnePeriodAfterCreationThenEveryPeriod) {
    Tagged a{&log, "a"};
    start(a, 100);
    // One millisecond short of the period: creation itself must not tick, nor may the timer run
    // early.
    EXPECT_EQ(platform.advance(99), 0u);
    EXPECT_TRUE(log.ticks.empty());
    EXPECT_EQ(platform.advance(1), 1u);
    // Several periods in one advance: one tick each, each seeing its due time.
    EXPECT_EQ(platform.advance(250), 2u);
    EXPECT_EQ(log.ticks, (std::vector<std::string>{"a@1100", "a@1200", "a@1300"}));
    // The clock moves on to the end of the advance, 50 ms past the last tick: 1000 + 100 + 250 =
    // 1350.
    EXPECT_EQ(platform.getEpochTimeMs(), 1350);
    EXPECT_EQ(platform.timerTimeMs(), 350);
}

TEST_F(FakeTimerTest, TicksRunByDueTimeThenCreationOrder) {
    Tagged a{&log, "a"}, b{&log, "b"}, c{&log, "c"};
    // Started with the longest period first, so creation order is the reverse of the order of
    // first ticks and the two sorting rules can be told apart. In 60 ms a ticks 2 times, b 3 times
    // and c 6 times, which gives the 11 entries below.
    start(a, 30);
    start(b, 20);
    start(c, 10);
    platform.advance(60);
    // At 20, 30 and 60 two timers fall due together: the older one goes first.
    EXPECT_EQ(log.ticks,
              (std::vector<std::string>{"c@1010", "b@1020", "c@1020", "a@1030", "c@1030", "b@1040",
                                        "c@1040", "c@1050", "a@1060", "b@1060", "c@1060"}));
}

TEST_F(FakeTimerTest, CancelWithUnknownOrCancelledIdLeavesOthersRunning) {
    Tagged a{&log, "a"}, b{&log, "b"};
    const uint32_t ida = start(a, 10);
    start(b, 10);
    platform.cancelTimer(ida);
    platform.cancelTimer(ida);
    platform.cancelTimer(0);
    platform.cancelTimer(12345);
    EXPECT_EQ(platform.liveTimerCount(), 1u);
    platform.advance(20);
    EXPECT_EQ(log.ticks, (std::vector<std::string>{"b@1010", "b@1020"}));
    // Of the four calls only the first hit a live timer. The repeated id, 0 and the unknown id are
    // not counted as cancellations.
    EXPECT_EQ(platform.timersCancelled(), 1u);
}

TEST_F(FakeTimerTest, CancelFromInsideOwnTickReturnsAndStopsFurtherTicks) {
    Tagged a{&log, "a"};
    // A cancel normally waits for a running tick to end; here the tick itself is the caller, so
    // waiting would hang. The advance of 100 ms has room for ten ticks, and only the first may
    // happen.
    a.action = [](Tagged* self) { self->log->platform->cancelTimer(self->id); };
    start(a, 10);
    EXPECT_EQ(platform.advance(100), 1u);
    EXPECT_EQ(log.ticks, (std::vector<std::string>{"a@1010"}));
    EXPECT_EQ(platform.liveTimerCount(), 0u);
}

TEST_F(FakeTimerTest, TickCancellingAnotherTimerDueAtTheSameTimeIsHonoured) {
    Tagged a{&log, "a"}, b{&log, "b"};
    // Being older, a ticks before b at 1010 and removes it while b is already due, so b must be
    // dropped from that same instant. On its later ticks a cancels an id that is already gone,
    // which has no effect.
    a.action = [](Tagged* self) { self->log->platform->cancelTimer(self->other); };
    start(a, 10);
    // Filled in after a was started, yet before the first advance, so the first tick already finds
    // the id.
    a.other = start(b, 10);
    platform.advance(30);
    EXPECT_EQ(log.ticks, (std::vector<std::string>{"a@1010", "a@1020", "a@1030"}));
}

TEST_F(FakeTimerTest, TimerCreatedByATickTicksWithinTheSameAdvance) {
    Tagged a{&log, "a"}, b{&log, "b"};
    a.child = &b;
    // Since ids are not zero, other == 0 means that the child has no timer yet; without this test
    // each tick of a would start one more. The child ticks at 25 and 40 on the timer clock, and at
    // 40 it follows a, the older timer.
    a.action = [](Tagged* self) {
        if (self->other == 0) {
            // Created during the tick at 1010: first tick due at 1025.
            self->other = self->log->platform->createTimer(recordTick, self->child, 0, 15);
        }
    };
    start(a, 10);
    platform.advance(40);
    EXPECT_EQ(log.ticks, (std::vector<std::string>{"a@1010", "a@1020", "b@1025", "a@1030", "a@1040",
                                                   "b@1040"}));
    EXPECT_EQ(platform.liveTimerCount(), 2u);
}

TEST_F(FakeTimerTest, ZeroPeriodOrNullCallbackMakesADormantTimer) {
    // recordTick would dereference this null userData, so a tick by mistake would not go
    // unnoticed.
    const uint32_t zero = platform.createTimer(recordTick, nullptr, 7, 0);
    const uint32_t none = platform.createTimer(nullptr, nullptr, 0, 10);
    EXPECT_NE(zero, 0u);
    EXPECT_NE(none, 0u);
    EXPECT_EQ(platform.advance(1000), 0u);
    // Dormant timers count as live until they are cancelled, so a caller still has to give their
    // ids back.
    EXPECT_EQ(platform.liveTimerCount(), 2u);
    FakeTimerInfo info;
    ASSERT_TRUE(platform.findTimer(zero, &info));
    EXPECT_EQ(info.periodMs, 0u);
    EXPECT_EQ(info.hint, 7);
    platform.cancelTimer(zero);
    platform.cancelTimer(none);
    EXPECT_EQ(platform.liveTimerCount(), 0u);
}

TEST_F(FakeTimerTest, TimersListPeriodsAndUserDataInCreationOrder) {
    Tagged a{&log, "a"}, b{&log, "b"};
    start(a, 20000);
    start(b, 200);
    const std::vector<FakeTimerInfo> timers = platform.timers();
    ASSERT_EQ(timers.size(), 2u);
    EXPECT_EQ(timers[0].periodMs, 20000u);
    EXPECT_EQ(timers[0].userData, &a);
    EXPECT_EQ(timers[1].periodMs, 200u);
    EXPECT_EQ(timers[1].userData, &b);
    // Due times are on the timer clock, which starts at 0: 0 + 200, not 1000 + 200.
    EXPECT_EQ(timers[1].nextDueMs, 200);
}

TEST_F(FakeTimerTest, SettingTheWallClockLeavesTheScheduleAlone) {
    Tagged a{&log, "a"};
    start(a, 100);
    // Moves only the time that callbacks read. The timer stays due at 100 on the timer clock, and
    // its tick then reads 5000000 + 100.
    platform.setEpochTimeMs(5000000);
    EXPECT_EQ(platform.advance(99), 0u);
    EXPECT_EQ(platform.advance(1), 1u);
    EXPECT_EQ(log.ticks, (std::vector<std::string>{"a@5000100"}));
    // A negative step runs no ticks and does not turn the clock back.
    EXPECT_EQ(platform.advance(-50), 0u);
    EXPECT_EQ(platform.getEpochTimeMs(), 5000100);
}

// A cancel from another thread waits for a tick in progress to finish.
TEST(FakeTimerThreads, CancelFromAnotherThreadWaitsForTheRunningTick) {
    FakePlatform platform;
    // Atomic because the ticking thread, the cancelling thread and the test thread share these
    // flags without a lock.
    struct State {
        std::atomic<bool> inTick{false};
        std::atomic<bool> release{false};
        std::atomic<bool> finished{false};
    } state;
    const uint32_t id = platform.createTimer(
        [](void* p) {
            auto* s = static_cast<State*>(p);
            s->inTick = true;
            // Keeps the tick in progress until the test thread lets it go, which gives the cancel
            // something to wait for.
            while (!s->release) {
                std::this_thread::yield();
            }
            s->finished = true;
        },
        &state, 0, 10);
    std::thread ticker([&] { platform.advance(10); });
    // The canceller may start only once the tick is running; earlier, it could remove the timer
    // before it ticked, and this loop would not end.
    while (!state.inTick) {
        std::this_thread::yield();
    }
    std::atomic<bool> cancelling{false};
    std::atomic<bool> cancelled{false};
    std::thread canceller([&] {
        cancelling = true;
        platform.cancelTimer(id);
        // The tick must be over by the time cancelTimer returns.
        EXPECT_TRUE(state.finished.load());
        cancelled = true;
    });
    // The flag is set just before cancelTimer is called, so the release below may come before or
    // during that call. The check in the canceller must hold in both orders.
    while (!cancelling) {
        std::this_thread::yield();
    }
    // Must come before the joins: the canceller waits for the tick, and the tick waits for this
    // flag.
    state.release = true;
    canceller.join();
    ticker.join();
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(platform.liveTimerCount(), 0u);
}

// Timer bookkeeping stays consistent when threads create and cancel at once.
TEST(FakeTimerThreads, ConcurrentCreateAndCancel) {
    FakePlatform platform;
    // Both threads share one platform, so an advance in one can tick or pass over a timer the
    // other is about to cancel. The callback is empty, as only the bookkeeping is under test.
    auto work = [&] {
        for (int i = 0; i < 500; ++i) {
            const uint32_t id = platform.createTimer([](void*) {}, nullptr, 0, 5);
            platform.advance(1);
            platform.cancelTimer(id);
        }
    };
    std::thread t1(work), t2(work);
    t1.join();
    t2.join();
    EXPECT_EQ(platform.liveTimerCount(), 0u);
    // Two threads with 500 rounds each; a lost update of the counter would leave it below 1000.
    EXPECT_EQ(platform.timersCreated(), 1000u);
}

// ---------------------------------------------------------------------------
// HTTP
// ---------------------------------------------------------------------------

struct Response {
    // Tells a callback with status 0 and an empty body apart from no callback at all, and reveals
    // a second delivery.
    int calls = 0;
    int status = 0;
    std::string body;
    void* userData = nullptr;
};

// Copies exactly length bytes instead of looking for a terminator. It writes through userData, so
// a request completed with this callback needs a Response there.
void onResponse(int status, void* userData, const char* body, int length) {
    auto* r = static_cast<Response*>(userData);
    ++r->calls;
    r->status = status;
    r->body.assign(body, static_cast<size_t>(length));
    r->userData = userData;
}

class FakeHttpTest : public ::testing::Test {
  protected:
    FakePlatform platform;
    Response first, second;

    // Leaves the post at index 0 answering into first and the get at index 1 answering into
    // second. Both stay pending until a test completes them.
    void postTwo() {
        platform.httpPost(onResponse, "https://gw/0/wsg", "application/json", "{\"a\":1}", 7, 3000,
                          &first, 0);
        platform.httpGet(onResponse, "https://ping/ping.ping?d=x", 5000, &second);
    }
};

TEST_F(FakeHttpTest, RequestsAreRecordedAsPending) {
    platform.httpPost(onResponse, "https://gw/0/wsg", "application/json", "{\"a\":1}xyz", 7, 3000,
                      &first, 1);
    // The null userData is only recorded: this test leaves the request pending, and onResponse
    // would write through the pointer.
    platform.httpGet(onResponse, "https://ping/ping.ping", 5000, nullptr);
    const std::vector<FakeHttpRequest> requests = platform.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, FakeHttpRequest::Method::Post);
    EXPECT_EQ(requests[0].url, "https://gw/0/wsg");
    EXPECT_EQ(requests[0].contentType, "application/json");
    EXPECT_EQ(requests[0].body, "{\"a\":1}");  // bodyLength bytes only
    EXPECT_EQ(requests[0].timeoutMs, 3000);
    EXPECT_EQ(requests[0].finalFlag, 1);
    EXPECT_EQ(requests[0].userData, &first);
    EXPECT_EQ(requests[0].callback, &onResponse);
    EXPECT_EQ(requests[1].method, FakeHttpRequest::Method::Get);
    EXPECT_EQ(requests[1].timeoutMs, 5000);
    EXPECT_EQ(platform.pendingCount(), 2u);
    EXPECT_EQ(first.calls, 0);
}

TEST_F(FakeHttpTest, CompleteByIndexCallsBackOnceWithStatusAndBody) {
    postTwo();
    // Completes the newer request while the older one is still pending, which shows that the index
    // decides and not the age.
    EXPECT_TRUE(platform.completeRequest(1, 0, "pong"));
    EXPECT_EQ(second.calls, 1);
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.body, "pong");
    EXPECT_EQ(first.calls, 0);
    // A completed request cannot complete again; an unknown index is refused.
    EXPECT_FALSE(platform.completeRequest(1, 0, "again"));
    EXPECT_FALSE(platform.completeRequest(7, 0));
    EXPECT_EQ(second.calls, 1);
    // Starts at a value that is no index here, so the 0 expected below must have been written by
    // oldestPending.
    size_t oldest = 99;
    ASSERT_TRUE(platform.oldestPending(&oldest));
    EXPECT_EQ(oldest, 0u);
}

TEST_F(FakeHttpTest, FailOldestDeliversANonzeroStatus) {
    postTwo();
    EXPECT_TRUE(platform.failOldest(0, "timeout"));  // 0 is not a failure: sent as 1
    EXPECT_EQ(first.status, 1);
    EXPECT_EQ(first.body, "timeout");
    // The post is already completed, so the oldest pending request is now the get, and the default
    // status applies.
    EXPECT_TRUE(platform.failOldest());
    EXPECT_EQ(second.status, FakePlatform::kPostFailureStatus);
    EXPECT_FALSE(platform.failOldest());
    const auto requests = platform.requests();
    EXPECT_EQ(requests[0].state, FakeHttpRequest::State::Completed);
    EXPECT_EQ(requests[0].status, 1);
}

TEST_F(FakeHttpTest, CompleteAllLeavesRequestsMadeByCallbacksPending) {
    struct Chain {
        FakePlatform* platform;
        int calls = 0;
    } chain{&platform};
    // Each call posts one further request, this time with a null callback so that the chain ends
    // there. Had completeAll also taken requests added while it runs, it would return 4 here and
    // leave none pending.
    auto repost = [](int, void* userData, const char*, int) {
        auto* c = static_cast<Chain*>(userData);
        ++c->calls;
        c->platform->httpPost(nullptr, "https://gw/0/wsg", "application/json", "", 0, 1, nullptr,
                              0);
    };
    platform.httpPost(repost, "u", "application/json", "", 0, 1, &chain, 0);
    platform.httpPost(repost, "u", "application/json", "", 0, 1, &chain, 0);
    EXPECT_EQ(platform.completeAll(0, "{}"), 2u);
    EXPECT_EQ(chain.calls, 2);
    EXPECT_EQ(platform.pendingCount(), 2u);
    // Null callbacks are completed without a call.
    EXPECT_EQ(platform.completeAll(0), 2u);
    EXPECT_EQ(platform.pendingCount(), 0u);
}

TEST_F(FakeHttpTest, NthPostFailsWhateverTheTestDelivers) {
    // Counts posts only: the first post is number 1, the get is skipped, and the post at index 2
    // is number 2.
    platform.failNthPost(2);
    postTwo();  // a post and a get: the get does not count
    platform.httpPost(onResponse, "u", "application/json", "b", 1, 1, &second, 0);
    const auto requests = platform.requests();
    EXPECT_FALSE(requests[0].injectedFailure);
    EXPECT_TRUE(requests[2].injectedFailure);
    platform.completeAll(0, "ok");
    EXPECT_EQ(first.status, 0);
    // second receives both the get's answer and the failed post's. The post is completed after the
    // get, so its values are the ones left, and they replace the 0 and "ok" given to completeAll.
    EXPECT_EQ(second.status, FakePlatform::kPostFailureStatus);
    EXPECT_EQ(second.body, FakePlatform::kPostFailureBody);
}

// ---------------------------------------------------------------------------
// Storage
// ---------------------------------------------------------------------------

struct Loaded {
    int calls = 0;
    int status = 0;
    // Separates a null pointer from an empty text, since both leave data empty.
    bool dataNull = false;
    std::string data;
    int length = 0;
};

// Takes data as a terminated string and keeps length apart, so the tests check the terminator and
// the reported length independently.
void onLoad(void* userData, int status, const char* data, int length) {
    auto* l = static_cast<Loaded*>(userData);
    ++l->calls;
    l->status = status;
    l->dataNull = data == nullptr;
    l->length = length;
    if (data != nullptr) {
        l->data = data;
    }
}

// The save callback has no userData parameter, so its results go to globals. The value 99 stands
// for "not called yet".
int g_saveStatus = 99;
int g_saveCalls = 0;
void onSave(int status, const char*, int) {
    g_saveStatus = status;
    ++g_saveCalls;
}

class FakeStorageTest : public ::testing::Test {
  protected:
    // The globals outlive a single test; without this reset the call counts would depend on which
    // tests ran before.
    void SetUp() override {
        g_saveStatus = 99;
        g_saveCalls = 0;
    }
    FakePlatform platform;
    Loaded loaded;
};

TEST_F(FakeStorageTest, FreshLoadDeliversEmptyTextWithASuccessStatus) {
    platform.load_data(onLoad, &loaded);
    // Checked right after load_data, as the fake calls back before it returns.
    EXPECT_EQ(loaded.calls, 1);
    // A fresh store is not an error: -1 is the status of a failed load, tested further down.
    EXPECT_NE(loaded.status, -1);
    EXPECT_FALSE(loaded.dataNull);
    EXPECT_EQ(loaded.data, "");
    EXPECT_EQ(loaded.length, 0);
}

TEST_F(FakeStorageTest, SaveThenLoadDeliversTheText) {
    const std::string text = "{\"clid\":\"12.34.56\"}";
    platform.save_data(onSave, text.c_str(), static_cast<int>(text.size()));
    EXPECT_EQ(g_saveCalls, 1);
    EXPECT_EQ(g_saveStatus, 0);
    platform.load_data(onLoad, &loaded);
    EXPECT_EQ(loaded.status, 0);
    EXPECT_EQ(loaded.data, text);
    EXPECT_EQ(loaded.length, static_cast<int>(text.size()));
    EXPECT_EQ(platform.storedText(), text);
    EXPECT_EQ(platform.saveCount(), 1u);
    EXPECT_EQ(platform.loadCount(), 1u);
}

TEST_F(FakeStorageTest, FailureSwitchesAndCountdown) {
    platform.setStoredText("old");
    platform.setFailSaves(true);
    platform.save_data(onSave, "new", 3);
    EXPECT_EQ(g_saveStatus, FakePlatform::kSaveFailureStatus);
    // A failed save reports its status and leaves the earlier text in place.
    EXPECT_EQ(platform.storedText(), "old");
    platform.setFailSaves(false);

    // The count starts at this call, so the failed save above does not matter: "one" passes, "two"
    // fails, and "three" passes because the fault is used up after one hit.
    platform.failNthSave(2);
    platform.save_data(onSave, "one", 3);
    EXPECT_EQ(g_saveStatus, 0);
    platform.save_data(onSave, "two", 3);
    EXPECT_NE(g_saveStatus, 0);
    platform.save_data(onSave, "three", 5);
    EXPECT_EQ(g_saveStatus, 0);
    EXPECT_EQ(platform.storedText(), "three");
    // One callback for each of the four saves, the two failed ones included.
    EXPECT_EQ(g_saveCalls, 4);

    platform.setFailLoads(true);
    platform.load_data(onLoad, &loaded);
    EXPECT_EQ(loaded.calls, 1);
    EXPECT_EQ(loaded.status, -1);
    // A failed load passes a null pointer, unlike the fresh load, which passes an empty text.
    EXPECT_TRUE(loaded.dataNull);
}

// ---------------------------------------------------------------------------
// Locks, randoms, texts, console
// ---------------------------------------------------------------------------

TEST(FakeLocks, NullHandlesDoNothing) {
    FakePlatform platform;
    platform.acquireLock(nullptr);
    platform.releaseLock(nullptr);
    platform.destroyLock(nullptr);
    EXPECT_EQ(platform.lockErrors(), 0u);
    EXPECT_EQ(platform.liveLocks(), 0u);
}

TEST(FakeLocks, CountsLiveLocksAndMisuse) {
    FakePlatform platform;
    void* a = platform.createLock();
    void* b = platform.createLock();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    platform.acquireLock(a);
    platform.releaseLock(a);
    platform.destroyLock(a);
    platform.destroyLock(a);  // a second destroy is counted, not executed
    EXPECT_EQ(platform.locksCreated(), 2u);
    EXPECT_EQ(platform.locksDestroyed(), 1u);
    EXPECT_EQ(platform.liveLocks(), 1u);
    EXPECT_EQ(platform.lockErrors(), 1u);
    // Counted from here, not from the first lock: the next createLock returns null, and the one
    // after it works again.
    platform.failNthLock(1);
    EXPECT_EQ(platform.createLock(), nullptr);
    void* c = platform.createLock();
    EXPECT_NE(c, nullptr);
    platform.destroyLock(c);
    platform.destroyLock(b);
    EXPECT_EQ(platform.liveLocks(), 0u);
}

TEST(FakeLocks, LocksExcludeEachOther) {
    FakePlatform platform;
    void* lock = platform.createLock();
    // Deliberately not atomic: the lock alone must keep increments from being lost, or the sum
    // falls short of 2 x 10000.
    int counter = 0;
    auto work = [&] {
        for (int i = 0; i < 10000; ++i) {
            platform.acquireLock(lock);
            ++counter;
            platform.releaseLock(lock);
        }
    };
    std::thread t1(work), t2(work);
    t1.join();
    t2.join();
    EXPECT_EQ(counter, 20000);
    platform.destroyLock(lock);
}

TEST(FakeRandom, ScriptFirstThenSeededGenerator) {
    FakePlatform platform, other;
    platform.setRandomSequence({7, 0, 0xFFFFFFFFu});
    EXPECT_EQ(platform.getRandomNumber(), 7u);
    EXPECT_EQ(platform.getRandomNumber(), 0u);
    EXPECT_EQ(platform.getRandomNumber(), 0xFFFFFFFFu);
    // Afterwards both platforms run the same seeded sequence.
    for (int i = 0; i < 3; ++i) {
        // other has drawn nothing so far, so equal values also show that the three scripted
        // numbers did not use up any of the seeded sequence.
        EXPECT_EQ(platform.getRandomNumber(), other.getRandomNumber());
    }
    platform.seedRandom(5);
    other.seedRandom(5);
    EXPECT_EQ(platform.getRandomNumber(), other.getRandomNumber());
}

TEST(FakeTexts, SetTextsAreCopiedAndCut) {
    FakePlatform platform;
    // Filled beforehand so that the empty text expected below must have been written by the
    // getter. In later rounds the cut text of the round before plays that part.
    char buffer[8] = "garbage";
    // Pairs each getter with its setter through member pointers, so the three texts go through the
    // same checks.
    struct Case {
        const char* name;
        int32_t (FakePlatform::*get)(char*, uint32_t);
        void (FakePlatform::*set)(const std::string&);
    };
    const Case cases[] = {
        {"link encryption", &FakePlatform::getLinkEncryption, &FakePlatform::setLinkEncryption},
        {"connection type", &FakePlatform::getConnectionType, &FakePlatform::setConnectionType},
        {"app version", &FakePlatform::getAppVersion, &FakePlatform::setAppVersion},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Nothing known: below 1 and an empty text.
        EXPECT_LT((platform.*c.get)(buffer, sizeof buffer), 1);
        EXPECT_STREQ(buffer, "");
        (platform.*c.set)("WiFi");
        EXPECT_EQ((platform.*c.get)(buffer, sizeof buffer), 4);
        EXPECT_STREQ(buffer, "WiFi");
        (platform.*c.set)("much too long");
        // Eight bytes hold seven characters and the terminator; the result counts the characters
        // written, not the full length of the text.
        EXPECT_EQ((platform.*c.get)(buffer, sizeof buffer), 7);
        EXPECT_STREQ(buffer, "much to");
        // With no room even for a terminator, the getters return 0 despite the text being set.
        EXPECT_EQ((platform.*c.get)(nullptr, 10), 0);
        EXPECT_EQ((platform.*c.get)(buffer, 0), 0);
    }
}

TEST(FakeConsole, RecordsLinesAndClears) {
    FakePlatform platform;
    platform.consoleLog("one");
    // A null line is recorded as an empty one, so it still counts as a line.
    platform.consoleLog(nullptr);
    EXPECT_EQ(platform.consoleLines(), (std::vector<std::string>{"one", ""}));
    platform.clearConsole();
    EXPECT_TRUE(platform.consoleLines().empty());
}

TEST(FakeMetadata, SamePointerTheTestCanFill) {
    FakePlatform platform;
    platform.metadata().deviceModel = "Model X";
    Velmora::PlatformMetadata* md = platform.getPlatformMetadata();
    // Repeated calls hand out the same object, so what a test fills in through metadata() is
    // visible to holders of the pointer.
    EXPECT_EQ(md, platform.getPlatformMetadata());
    EXPECT_EQ(md->deviceModel, "Model X");
    // A field the test has not set keeps its default of -1.
    EXPECT_EQ(md->screenWidth, -1);
}

}  // namespace
