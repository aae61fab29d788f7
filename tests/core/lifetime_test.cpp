// SPDX-License-Identifier: Apache-2.0
// Lifetimes: completions and ticks that arrive after their session or the whole
// client is gone, references held by callbacks across cleanup, the client
// generation in request contexts, every lock and timer given back, and an
// application thread racing a platform thread that completes requests and fires
// ticks.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/runtime.h"
#include "engine_fixture.h"
#include "hooked_platform.h"

namespace {

using LifetimeTest = EngineTest;

TEST_F(LifetimeTest, CompletionAfterSessionCleanupFindsNothing) {
    init();
    vrlMetadata metadata;
    const uint32_t key = vrl_session_create(&metadata, nullptr, 0);
    const size_t first = static_cast<size_t>(lastRequestIndex());
    ASSERT_EQ(vrl_session_cleanup(key), 0);
    const size_t final = static_cast<size_t>(lastRequestIndex());
    ASSERT_EQ(platform.requests()[final].finalFlag, 1);
    platform.clearConsole();
    EXPECT_TRUE(platform.completeRequest(first, 0, "{\"seq\":0,\"cfg\":{\"hbi\":40}}"));
    EXPECT_TRUE(platform.failRequest(final, 5, "late"));
    EXPECT_TRUE(platform.consoleLines().empty());
    EXPECT_EQ(vrl_client_hb_interval(), 20);
}

TEST_F(LifetimeTest, CompletionsAfterClientCleanupOnlyFreeTheirContext) {
    init();
    vrlMetadata content;
    vrlMetadata ad;
    const uint32_t key = vrl_session_create(&content, nullptr, 0);
    vrl_adsession_create(key, &ad, nullptr, 0);
    platform.advance(20000);
    ASSERT_EQ(vrl_client_cleanup(), 0);
    size_t finals = 0;
    for (const auto& r : platform.requests()) {
        finals += r.finalFlag == 1 ? 1 : 0;
    }
    EXPECT_EQ(finals, 4u);  // both collection sessions, the content and the ad session
    EXPECT_EQ(vrl_session_lock_a(), nullptr);
    platform.clearConsole();
    EXPECT_GT(platform.completeAll(0, "{\"seq\":0,\"cfg\":{\"slg\":1,\"hbi\":5}}"), 0u);
    EXPECT_TRUE(platform.consoleLines().empty());
    EXPECT_EQ(platform.pendingCount(), 0u);
}

TEST_F(LifetimeTest, TicksWhoseSessionIsGoneDoNothing) {
    init();
    vrlMetadata metadata;
    const uint32_t key = vrl_session_create(&metadata, nullptr, 0);
    ASSERT_EQ(vrl_session_cleanup(key), 0);
    size_t requests = platform.requestCount();
    vrl_heartbeat_timer_callback(vrl_heartbeat_timer_context(key));
    vrl_heartbeat_timer_callback(vrl_heartbeat_timer_context(999));
    EXPECT_EQ(platform.requestCount(), requests);
    ASSERT_EQ(vrl_client_cleanup(), 0);
    requests = platform.requestCount();
    vrl_heartbeat_timer_callback(vrl_heartbeat_timer_context(1));
    EXPECT_EQ(platform.requestCount(), requests);
}

TEST_F(LifetimeTest, CompletionOfAnEarlierClientNeverReachesALaterSession) {
    init();
    vrlMetadata metadata;
    ASSERT_EQ(vrl_session_create(&metadata, nullptr, 0), 3u);
    const size_t old = static_cast<size_t>(lastRequestIndex());
    ASSERT_EQ(vrl_client_cleanup(), 0);
    init();
    ASSERT_EQ(vrl_session_create(&metadata, nullptr, 0), 3u);
    vrlSession* s = vrl_session_find(3);
    EXPECT_TRUE(platform.completeRequest(old, 0, "{\"err\":\"ok\",\"seq\":0,\"cfg\":{\"slg\":1}}"));
    EXPECT_FALSE(s->sendLogs.load());
    EXPECT_EQ(pending(s)[0].second, "pending");
}

TEST_F(LifetimeTest, EveryLockAndTimerIsGivenBack) {
    platform.setConnectionType("WiFi");
    platform.setLinkEncryption("WPA2");
    platform.setAppVersion("1.0");
    init();
    {
        vrlMetadata content;
        vrlMetadata ad;
        const uint32_t key = vrl_session_create(&content, nullptr, 0);
        vrl_adsession_create(key, &ad, nullptr, 0);
        vrlSession* s = vrl_session_find(key);
        s->sendLogs.store(true);
        vrl_session_enqueue(s, "custom", customEvent(s, "left in the queue"));
        platform.advance(20000);
        platform.completeOldest(0, "{\"err\":\"ok\",\"seq\":0}");
        ASSERT_EQ(vrl_session_cleanup(key), 0);
        ASSERT_EQ(vrl_client_cleanup(), 0);
    }  // the application's records go after cleanup, as a late caller would do
    drainRequests();
    EXPECT_EQ(vrl_session_live_count(), 0);
    EXPECT_EQ(platform.liveTimerCount(), 0u);
    EXPECT_EQ(platform.lockErrors(), 0u);
    // The tag dictionaries of the two application records were made while the
    // client ran and went after its cleanup: their locks went back to the
    // platform that made them all the same.
    EXPECT_EQ(platform.liveLocks(), 0u);
}

TEST_F(LifetimeTest, SessionTableLocksReturnToZero) {
    init();
    const size_t sessionsAndTable = platform.liveLocks();
    EXPECT_GT(sessionsAndTable, 0u);
    {
        vrlMetadata metadata;
        vrl_session_create(&metadata, nullptr, 0);
        platform.advance(20000);
        ASSERT_EQ(vrl_session_cleanup(3), 0);
    }
    ASSERT_EQ(vrl_client_cleanup(), 0);
    drainRequests();
    EXPECT_EQ(platform.liveLocks(), 0u);
    EXPECT_EQ(platform.lockErrors(), 0u);
}

TEST_F(LifetimeTest, ReferenceHeldByACallbackOutlivesSessionCleanup) {
    init();
    vrlMetadata metadata;
    const uint32_t key = vrl_session_create(&metadata, nullptr, 0);
    const int32_t live = vrl_session_live_count();
    vrlSession* held = vrl_session_acquire(key);  // as a completion in progress does
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(vrl_session_cleanup(key), 0);
    EXPECT_EQ(vrl_session_acquire(key), nullptr);
    EXPECT_EQ(vrl_session_live_count(), live);
    EXPECT_TRUE(held->closing.load());
    // Still usable: the completion logs and acknowledges on it.
    vrl_session_ack_heartbeat(held, 0, "ok", static_cast<uint64_t>(kEngineEpochMs));
    EXPECT_NE(vrl_session_lock_a(), nullptr);
    vrl_session_release(held);
    EXPECT_EQ(vrl_session_live_count(), live - 1);
}

TEST_F(LifetimeTest, ClientCleanupWaitsForHeldReferences) {
    init();
    vrlMetadata metadata;
    const uint32_t key = vrl_session_create(&metadata, nullptr, 0);
    vrlSession* held = vrl_session_acquire(key);
    ASSERT_NE(held, nullptr);
    std::atomic<bool> done{false};
    std::thread cleaner([&done] {
        EXPECT_EQ(vrl_client_cleanup(), 0);
        done.store(true);
    });
    while (!held->closing.load()) {
        std::this_thread::yield();
    }
    // The cleaner cannot get past the wait while this reference is held.
    EXPECT_FALSE(done.load());
    EXPECT_NE(vrl_client_current(), nullptr);
    vrl_session_ack_heartbeat(held, 0, "ok", static_cast<uint64_t>(kEngineEpochMs));
    vrl_session_release(held);
    cleaner.join();
    EXPECT_TRUE(done.load());
    EXPECT_FALSE(vrl_client_is_initialised());
}

// Spins until flag is set (another thread sets it while this one is held).
void waitFor(const std::atomic<bool>& flag) {
    while (!flag.load()) {
        std::this_thread::yield();
    }
}

class HeldCallbackTest : public LifetimeTest {
  protected:
    HeldCallbackTest() : hooked(platform) {}
    void initHooked() { ASSERT_EQ(vrl_client_init("acme", &hooked, &settings), 0); }
    HookedPlatform hooked;
};

TEST_F(HeldCallbackTest, StopWaitsForARunningTick) {
    initHooked();
    vrlMetadata metadata;
    const uint32_t key = vrl_session_create(&metadata, nullptr, 0);
    vrlSession* s = vrl_session_find(key);
    std::atomic<bool> inTick{false};
    hooked.beforePost = [&](const char*) {
        inTick.store(true);
        waitFor(s->stopped);  // held inside the tick until the session is stopped
    };
    hooked.postArmed.store(true);
    const size_t before = platform.requestCount();
    std::thread timerThread([this] { platform.advance(20000); });
    waitFor(inTick);
    ASSERT_EQ(vrl_session_cleanup(key), 0);  // returns only after the tick finished
    timerThread.join();
    const std::vector<Velmora::FakeHttpRequest> all = platform.requests();
    ASSERT_EQ(all.size(), before + 2);
    EXPECT_EQ(all[before].finalFlag, 0);  // the tick's heartbeat went out first
    EXPECT_EQ(all[before + 1].finalFlag, 1);
    EXPECT_EQ(platform.liveTimerCount(), 2u);  // the collection sessions' timers
}

TEST_F(HeldCallbackTest, CompletionInProgressKeepsItsSessionThroughCleanup) {
    initHooked();
    vrlMetadata metadata;
    const uint32_t key = vrl_session_create(&metadata, nullptr, 0);
    vrlSession* s = vrl_session_find(key);
    const size_t request = static_cast<size_t>(lastRequestIndex());
    const int32_t live = vrl_session_live_count();
    std::atomic<bool> inCompletion{false};
    std::atomic<bool> cleaned{false};
    hooked.beforeConsole = [&](const char*) {
        inCompletion.store(true);
        waitFor(cleaned);  // the session is cleaned up meanwhile
    };
    hooked.consoleArmed.store(true);
    std::thread httpThread([&] { platform.failRequest(request, 3, "down"); });
    waitFor(inCompletion);
    EXPECT_TRUE(s->refs.load() >= 2);  // the completion holds its own reference
    ASSERT_EQ(vrl_session_cleanup(key), 0);
    EXPECT_EQ(vrl_session_live_count(), live);  // not freed under the completion
    cleaned.store(true);
    httpThread.join();  // the completion logged on it, then released the record
    EXPECT_EQ(vrl_session_live_count(), live - 1);
}

TEST_F(HeldCallbackTest, ClientCleanupWaitsForACompletionInProgress) {
    initHooked();
    vrlMetadata metadata;
    const uint32_t key = vrl_session_create(&metadata, nullptr, 0);
    vrlSession* s = vrl_session_find(key);
    const size_t request = static_cast<size_t>(lastRequestIndex());
    std::atomic<bool> inCompletion{false};
    std::atomic<bool> cleanupDone{false};
    hooked.beforeConsole = [&](const char*) {
        inCompletion.store(true);
        waitFor(s->closing);
        // The client and the protocol object must still be there.
        EXPECT_FALSE(cleanupDone.load());
        EXPECT_NE(vrl_client_protocol(), nullptr);
    };
    hooked.consoleArmed.store(true);
    std::thread httpThread([&] { platform.failRequest(request, 3, "down"); });
    waitFor(inCompletion);
    ASSERT_EQ(vrl_client_cleanup(), 0);
    cleanupDone.store(true);
    httpThread.join();
    EXPECT_EQ(vrl_session_live_count(), 0);
    EXPECT_EQ(vrl_client_protocol(), nullptr);
}

// The application thread opens and closes sessions while a platform thread
// fires ticks and completes requests with replies that change the interval.
TEST_F(LifetimeTest, ApplicationAndPlatformThreadsRace) {
    settings.logLevel = 0;
    init();
    std::atomic<bool> stop{false};
    std::thread platformThread([this, &stop] {
        int round = 0;
        while (!stop.load()) {
            platform.advance(10000);
            size_t index = 0;
            for (int i = 0; i < 4 && platform.oldestPending(&index); ++i) {
                const int hbi = 20 + (round % 3) * 10;
                const std::string body = "{\"err\":\"ok\",\"seq\":" + std::to_string(round % 4) +
                                         ",\"cfg\":{\"slg\":1,\"hbi\":" + std::to_string(hbi) +
                                         "},\"maxhbinfos\":3}";
                if (round % 5 == 0) {
                    platform.failRequest(index, 2, "down");
                } else {
                    platform.completeRequest(index, 0, body);
                }
            }
            int count = 0;
            vrlSession** sessions = vrl_client_sessions(&count);
            for (int i = 0; i < count; ++i) {
                vrl_session_set_connection_type(sessions[i], round % 2 ? "WiFi" : "Ethernet",
                                                nullptr);
            }
            vrl_client_sessions_release(sessions, count);
            ++round;
        }
    });
    for (int i = 0; i < 150; ++i) {
        vrlMetadata content;
        vrlMetadata ad;
        const uint32_t key = vrl_session_create(&content, nullptr, 0);
        ASSERT_NE(key, 0u);
        const uint32_t adKey = vrl_adsession_create(key, &ad, nullptr, 0);
        if (vrlSession* s = vrl_session_find(key)) {
            vrl_session_enqueue(s, "custom", customEvent(s, "race"));
        }
        ASSERT_EQ(vrl_session_cleanup(adKey), 0);
        ASSERT_EQ(vrl_session_cleanup(key), 0);
        if (i % 50 == 49) {
            ASSERT_EQ(vrl_client_cleanup(), 0);
            init();
        }
    }
    stop.store(true);
    platformThread.join();
    ASSERT_EQ(vrl_client_cleanup(), 0);
    drainRequests();
    EXPECT_EQ(vrl_session_live_count(), 0);
    EXPECT_EQ(platform.liveTimerCount(), 0u);
    EXPECT_EQ(platform.lockErrors(), 0u);
}

}  // namespace
