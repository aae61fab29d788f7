// SPDX-License-Identifier: Apache-2.0
// The heartbeat cycle: what a tick sends and where, the timeout rule, the
// request log line, pending-heartbeat records and their acknowledgement, reply
// bodies and HTTP errors, and the interval change.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/client_records.h"
#include "core/runtime.h"
#include "engine_fixture.h"

namespace {

// Drives a client on a fake platform: a test opens a session, moves the clock with
// platform.advance() so that heartbeat timers fire, then may answer or fail a recorded request.
// Results are read back from the platform's requests, timers and console lines and from the
// session's pending records. Settings have to be changed before init(), which openSession() and
// openThree() call. Opening a content session already sends heartbeat 0, so a test that counts
// requests takes its baseline after that. IntervalTest reuses the fixture with three content
// sessions and the collection sessions removed.
class HeartbeatTest : public EngineTest {
  protected:
    // A content session of a fresh client; its key.
    uint32_t openSession() {
        init();
        return vrl_session_create(&metadata_, nullptr, 0);
    }
    vrlMetadata metadata_;
};

TEST_F(HeartbeatTest, TimeoutRule) {
    struct Case {
        int32_t interval;
        int timeout;
    };
    // The expected timeout is half the interval's number, but at least 5000: 9999 halves to 4999
    // and is raised to 5000, 10000 meets the floor exactly, and 10002 is the first row above it
    // with 5001.
    const Case cases[] = {{1, 5000},     {20, 5000},    {9999, 5000},
                          {10000, 5000}, {10002, 5001}, {20000, 10000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interval);
        EXPECT_EQ(vrl_heartbeat_timeout_ms(c.interval), c.timeout);
    }
    // The same rule seen on a real request, once at the floor (20) and once above it (20000).
    // Creating the session sends a heartbeat at once, so the last request is the one to look at
    // without moving the clock.
    for (const Case& c : {cases[1], cases[5]}) {
        SCOPED_TRACE(c.interval);
        settings.hbInterval = c.interval;
        vrlMetadata metadata;
        init();
        vrl_session_create(&metadata, nullptr, 0);
        EXPECT_EQ(platform.requests().back().timeoutMs, c.timeout);
        // The client has to be gone before the next round, whose init() must pick up a different
        // interval.
        ASSERT_EQ(vrl_client_cleanup(), 0);
        drainRequests();
    }
}

TEST_F(HeartbeatTest, PeriodIsClampedToThirtyTwoBits) {
    EXPECT_EQ(vrl_heartbeat_period_ms(20), 20000u);
    // 5000000 seconds are 5000000000 ms, more than the 4294967295 that 32 bits hold, so the result
    // stays at the maximum instead of wrapping to a short period.
    EXPECT_EQ(vrl_heartbeat_period_ms(5000000), UINT32_MAX);
    EXPECT_EQ(vrl_heartbeat_period_ms(0), 0u);
}

TEST_F(HeartbeatTest, TickSendsToTheGatewayWithTheRequestLogLine) {
    settings.gatewayURL = "https://collector.local";
    const uint32_t key = openSession();
    vrlSession* s = vrl_session_find(key);
    // Taken after the session's opening heartbeat, so that the tick below accounts for exactly one
    // more request.
    const size_t before = platform.requestCount();
    platform.clearConsole();
    platform.advance(20000);  // the collection sessions tick too, with nothing to send
    ASSERT_EQ(platform.requestCount(), before + 1);
    const Velmora::FakeHttpRequest r = platform.requests().back();
    EXPECT_EQ(r.url, "https://collector.local/0/wsg");
    EXPECT_EQ(r.contentType, "application/json");
    EXPECT_EQ(r.finalFlag, 0);
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "sid=%d request=\"", static_cast<int>(s->sid));
    // The body follows the opening quote directly, so the line must hold the session id and the
    // unaltered body together, and must appear once.
    EXPECT_EQ(linesWithText(prefix + r.body), 1u);
}

TEST_F(HeartbeatTest, RequestLogLineIsCutAt2047Bytes) {
    const uint32_t key = openSession();
    vrlSession* s = vrl_session_find(key);
    // A 3000-character event makes the next heartbeat's body longer than a log line may be. The
    // assertion on the body size below keeps the test from passing with a body that needed no cut.
    vrl_session_enqueue(s, "custom", customEvent(s, std::string(3000, 'n').c_str()));
    platform.clearConsole();
    platform.advance(20000);
    const std::string body = platform.requests().back().body;
    ASSERT_GT(body.size(), 2100u);
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "sid=%d request=\"", static_cast<int>(s->sid));
    bool found = false;
    for (const std::string& line : platform.consoleLines()) {
        const size_t at = line.find(prefix);
        if (at != std::string::npos) {
            found = true;
            EXPECT_LE(line.size(), 2047u);
            // What follows the prefix must be the start of the body, byte for byte. If the body
            // began at offset 47 of a 2047-byte line, its first 2000 bytes would be compared.
            EXPECT_EQ(line.substr(at + std::strlen(prefix)),
                      body.substr(0, line.size() - at - std::strlen(prefix)));
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(HeartbeatTest, CollectionSessionsUseTheirOwnBaseUrls) {
    platform.setConnectionType("WiFi");  // gives both a first event to send
    init();
    const std::vector<Velmora::FakeHttpRequest> sent = posts();
    ASSERT_EQ(sent.size(), 2u);
    const vrlSettings& s = *vrl_client_current()->settings;
    EXPECT_EQ(sent[0].url, s.ipv4GatewayURL + "/0/wsg");
    EXPECT_EQ(sent[1].url, s.ipv6GatewayURL + "/0/wsg");
}

TEST_F(HeartbeatTest, GlobalKindSendsOnlyWithEvents) {
    init();
    // The only event at the start is each collection session's metadata (its tags).
    EXPECT_EQ(platform.requestCount(), 2u);
    // advance() returns the number of timer callbacks that ran, which shows that the two sessions
    // did tick and chose not to send.
    EXPECT_EQ(platform.advance(20000), 2u);  // both collection sessions tick
    EXPECT_EQ(platform.requestCount(), 2u);

    // The collection sessions are created by init() and hold keys 1 and 2; key 1 is the IPv4 one.
    vrlSession* ipv4 = vrl_session_find(1);
    vrl_session_enqueue(ipv4, "custom", customEvent(ipv4, "probe"));
    platform.advance(20000);
    ASSERT_EQ(platform.requestCount(), 3u);
    EXPECT_EQ(platform.requests()[2].url,
              vrl_client_current()->settings->ipv4GatewayURL + "/0/wsg");
    // One record from the metadata heartbeat at the start and one from the probe. The idle tick in
    // between must not have left a record.
    EXPECT_EQ(pending(ipv4).size(), 2u);
}

TEST_F(HeartbeatTest, ThreeSendsWithoutRepliesKeepTheTwoNewest) {
    vrlSession* s = vrl_session_find(openSession());  // first send: seq 0
    platform.advance(20000);                          // seq 1
    platform.advance(20000);                          // seq 2
    const std::vector<std::pair<int32_t, std::string>> expected = {{1, "pending"}, {2, "pending"}};
    EXPECT_EQ(pending(s), expected);
}

TEST_F(HeartbeatTest, AcknowledgementDropsOlderAndKeepsNewerRecords) {
    vrlSession* s = vrl_session_find(openSession());
    // Raises the limit from the default of two, so that seven sends (seq 0 to 6) leave the four
    // newest, 3 to 6.
    s->maxHbInfos.store(4);
    for (int i = 0; i < 6; ++i) {
        platform.advance(20000);  // seq 1 to 6
    }
    std::vector<std::pair<int32_t, std::string>> expected = {
        {3, "pending"}, {4, "pending"}, {5, "pending"}, {6, "pending"}};
    ASSERT_EQ(pending(s), expected);

    // Record 5 was sent at the start plus 5 periods; it is answered 345 ms later.
    const uint64_t sent = static_cast<uint64_t>(kEngineEpochMs) + 5 * 20000;
    vrl_session_ack_heartbeat(s, 5, "ok", sent + 345);
    // Answering 5 removes the older 3 and 4 even though they never got a reply, keeps 5 with its
    // result, and leaves the newer 6 waiting.
    expected = {{5, "ok"}, {6, "pending"}};
    EXPECT_EQ(pending(s), expected);
    // Record 5 is now the oldest one left. Its round trip is the reply time minus its own send
    // time, 345 ms.
    EXPECT_EQ(oldestRtt(s), 345);

    // Seq 6 went out one period (20000 ms) after seq 5 and is answered 10 ms later, which also
    // drops record 5.
    vrl_session_ack_heartbeat(s, 6, nullptr, sent + 20000 + 10);
    expected = {{6, "<none>"}};  // a reply without "err" leaves none
    EXPECT_EQ(pending(s), expected);
    EXPECT_EQ(oldestRtt(s), 10);

    // A second reply for seq 6 changes nothing: the record was answered.
    vrl_session_ack_heartbeat(s, 6, "ok", sent + 20000 + 900);
    EXPECT_EQ(pending(s), expected);
    EXPECT_EQ(oldestRtt(s), 10);
}

TEST_F(HeartbeatTest, NoRecordsWithAMaximumOfZero) {
    vrlSession* s = vrl_session_find(openSession());
    ASSERT_EQ(pending(s).size(), 1u);
    // Lowering the limit to zero must also clear the record already held from the opening
    // heartbeat, not just stop new ones.
    s->maxHbInfos.store(0);
    platform.advance(20000);
    EXPECT_TRUE(pending(s).empty());
}

TEST_F(HeartbeatTest, ReplyBodyOf2048BytesIsHandledAnd2049Ignored) {
    for (size_t size : {size_t{2048}, size_t{2049}}) {
        SCOPED_TRACE(size);
        vrlSession* s = vrl_session_find(openSession());
        std::string body = "{\"err\":\"ok\",\"seq\":0,\"pad\":\"";
        // The text so far has 27 bytes and the closing quote and brace need 2, so 2019 pad
        // characters give 2048 bytes and 2020 give 2049.
        body += std::string(size - body.size() - 2, 'x') + "\"}";
        ASSERT_EQ(body.size(), size);
        ASSERT_TRUE(platform.completeRequest(static_cast<size_t>(lastRequestIndex()), 0, body));
        // Every round starts with a fresh client, so the reply names the opening heartbeat, seq 0.
        // A reply that is too long leaves that record as it was.
        EXPECT_EQ(pending(s)[0].second, size == 2048 ? "ok" : "pending");
        ASSERT_EQ(vrl_client_cleanup(), 0);
        drainRequests();
    }
}

TEST_F(HeartbeatTest, HttpErrorIsLoggedAndNotHandedOn) {
    vrlSession* s = vrl_session_find(openSession());
    platform.clearConsole();
    ASSERT_TRUE(platform.failRequest(static_cast<size_t>(lastRequestIndex()), 7, "{\"seq\":0}"));
    // rfind() with position 0 matches at the start of the line only, so this checks the log level
    // as well as the text.
    EXPECT_EQ(lineWithText("HTTP ERROR:: 7:{\"seq\":0}").rfind("libvrl:INFO:", 0), 0u);
    // The error body names seq 0, yet the record must not count as answered.
    EXPECT_EQ(pending(s)[0].second, "pending");
}

TEST_F(HeartbeatTest, NegativeLengthAndNullBodyAreReadAsEmpty) {
    vrlSession* s = vrl_session_find(openSession());
    platform.clearConsole();
    // As a platform would call back; the completion frees the context.
    vrl_heartbeat_http_callback(3, new vrlHeartbeatContext{s->key, s->generation}, nullptr, -4);
    EXPECT_EQ(linesWithText("HTTP ERROR:: 3:"), 1u);
    // The error must not remove the opening heartbeat's record.
    EXPECT_EQ(pending(s).size(), 1u);
    vrl_heartbeat_http_callback(0, nullptr, "{}", 2);  // no context: nothing
}

// ---------------------------------------------------------------------------
// Interval changes
// ---------------------------------------------------------------------------

class IntervalTest : public HeartbeatTest {
  protected:
    // Three content sessions and no collection sessions.
    void openThree() {
        init();
        // Removes the two collection sessions so that the timer and request counts in these tests
        // come from the three content sessions alone.
        ASSERT_EQ(vrl_session_cleanup(1), 0);
        ASSERT_EQ(vrl_session_cleanup(2), 0);
        for (auto& m : metadata) {
            keys.push_back(vrl_session_create(&m, nullptr, 0));
        }
    }
    // One metadata object per session, kept in the fixture so that they outlive openThree().
    vrlMetadata metadata[3];
    std::vector<uint32_t> keys;
};

TEST_F(IntervalTest, ReplyReplacesEveryTimerAndLogsOnce) {
    openThree();
    const size_t created = platform.timersCreated();
    const size_t cancelled = platform.timersCancelled();
    platform.clearConsole();
    // The last request belongs to the third session, yet its reply changes the interval for the
    // whole client.
    ASSERT_TRUE(platform.completeRequest(static_cast<size_t>(lastRequestIndex()), 0,
                                         "{\"seq\":0,\"cfg\":{\"hbi\":30}}"));
    EXPECT_EQ(platform.timersCreated(), created + 3);
    EXPECT_EQ(platform.timersCancelled(), cancelled + 3);
    EXPECT_EQ(linesWithText("update the hearbeat interval=30(sec)"), 1u);
    for (uint32_t key : keys) {
        Velmora::FakeTimerInfo timer;
        ASSERT_TRUE(
            platform.findTimer(static_cast<uint32_t>(vrl_session_find(key)->timerId), &timer));
        EXPECT_EQ(timer.periodMs, 30000u);
        EXPECT_EQ(timer.hint, 30);
        EXPECT_EQ(timer.userData, vrl_heartbeat_timer_context(key));
    }
    // Three live timers, not six: the old ones are really gone.
    EXPECT_EQ(platform.liveTimerCount(), 3u);
    // No heartbeat from the change itself; the next comes one new period later.
    const size_t requests = platform.requestCount();
    // One millisecond short of the new 30000 ms period, so nothing may be sent yet; the next
    // millisecond brings one heartbeat from each of the three sessions.
    platform.advance(29999);
    EXPECT_EQ(platform.requestCount(), requests);
    platform.advance(1);
    EXPECT_EQ(platform.requestCount(), requests + 3);
    // A session created now runs with the new interval and its timeout rule.
    vrlMetadata later;
    vrlSession* s = vrl_session_find(vrl_session_create(&later, nullptr, 0));
    Velmora::FakeTimerInfo timer;
    ASSERT_TRUE(platform.findTimer(static_cast<uint32_t>(s->timerId), &timer));
    EXPECT_EQ(timer.periodMs, 30000u);
}

TEST_F(IntervalTest, IntervalOfZeroOrBelowNeverReachesCreateTimer) {
    openThree();
    vrlSession* s = vrl_session_find(keys[0]);
    for (int32_t seconds : {0, -1}) {
        SCOPED_TRACE(seconds);
        const size_t created = platform.timersCreated();
        platform.clearConsole();
        vrl_client_set_hb_interval(s, seconds);
        // Neither created nor cancelled: the existing timers stay, and the interval remains at 20.
        EXPECT_EQ(platform.timersCreated(), created);
        EXPECT_EQ(platform.liveTimerCount(), 3u);
        char line[64];
        std::snprintf(line, sizeof line, "ignore heartbeat interval=%d(sec)", seconds);
        EXPECT_EQ(lineWithText(line).rfind("libvrl:DEBUG:", 0), 0u);
        EXPECT_EQ(vrl_client_hb_interval(), 20);
    }
}

TEST_F(IntervalTest, StoppedSessionGetsNoNewTimer) {
    openThree();
    vrlSession* stopped = vrl_session_find(keys[1]);
    vrl_session_stop(stopped);
    // A timerId of 0 marks a session without a timer.
    ASSERT_EQ(stopped->timerId, 0u);
    vrl_client_set_hb_interval(vrl_session_find(keys[0]), 40);
    EXPECT_EQ(stopped->timerId, 0u);
    // The two running sessions got replacement timers; the stopped one must not be revived by a
    // change made through another session.
    EXPECT_EQ(platform.liveTimerCount(), 2u);
}

}  // namespace
