// SPDX-License-Identifier: Apache-2.0
// Sessions: building, registering and starting, ad sessions linked to a content
// session, cleanup with its session-end event and final heartbeat, the reserved
// application-version tag, the network texts queued at creation, the shared
// locks, the session log queue and its exception lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/monitor.h"
#include "core/runtime.h"
#include "core/session_log.h"
#include "engine_fixture.h"

namespace {

// Adds one formatting helper to the engine fixture. The tests call init themselves, so that
// settings and platform values can be put in place beforehand, then look a session up by its key
// and judge the outcome from its record and from what the fake platform captured.
class SessionTest : public EngineTest {
  protected:
    // The format must hold exactly one %d, which takes the sid as a signed int, so a sid above
    // 2147483647 is expected in its negative form. Text beyond 127 characters would be cut off.
    std::string sidText(const char* format, const vrlSession* s) const {
        char line[128];
        std::snprintf(line, sizeof line, format, static_cast<int>(s->sid));
        return line;
    }
};

// Expects key 3 because init has already used keys 1 and 2 for sessions of its own.
TEST_F(SessionTest, CreateRegistersAndStartsWithTheFirstHeartbeat) {
    // The interval is in seconds: 15 here becomes the timer period of 15000 ms checked below.
    settings.hbInterval = 15;
    init();
    platform.clearConsole();
    // Counted after init, so requests sent by init stay out of the comparison and the one extra
    // request is the session's first heartbeat.
    const size_t before = platform.requestCount();
    vrlMetadata metadata;
    // The last argument, 1, comes back as suppressPlayerErrors in the record.
    const uint32_t key = vrl_session_create(&metadata, nullptr, 1);
    ASSERT_EQ(key, 3u);
    vrlSession* s = vrl_session_find(key);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->key, key);
    EXPECT_EQ(s->kind, VRL_SESSION_CONTENT);
    EXPECT_TRUE(s->suppressPlayerErrors);
    ASSERT_NE(s->monitor, nullptr);
    EXPECT_EQ(s->monitor->active.load(), 0);  // no proxy given
    EXPECT_EQ(s->startTime, static_cast<uint64_t>(kEngineEpochMs));

    ASSERT_EQ(platform.requestCount(), before + 1);
    const Velmora::FakeHttpRequest first = platform.requests().back();
    // An opening heartbeat is not marked final; the cleanup test expects 1 on the last one.
    EXPECT_EQ(first.finalFlag, 0);
    EXPECT_EQ(first.contentType, "application/json");

    Velmora::FakeTimerInfo timer;
    ASSERT_TRUE(platform.findTimer(static_cast<uint32_t>(s->timerId), &timer));
    EXPECT_EQ(timer.periodMs, 15000u);
    EXPECT_EQ(timer.hint, 0);
    EXPECT_EQ(timer.userData, vrl_heartbeat_timer_context(key));

    EXPECT_EQ(linesWithText(sidText("sid=%d session started", s)), 1u);
    EXPECT_EQ(linesWithText("vrlSessionStart"), 1u);
}

// An ad session is refused with key 0 unless its parent key belongs to an open content session.
// Three parents fail here: a key that was not handed out, a session of another kind, and an ad
// session.
TEST_F(SessionTest, AdSessionNeedsAnOpenContentSession) {
    init();
    vrlMetadata content;
    vrlMetadata ad;
    const uint32_t contentKey = vrl_session_create(&content, nullptr, 0);
    EXPECT_EQ(vrl_adsession_create(999, &ad, nullptr, 0), 0u);
    EXPECT_EQ(vrl_adsession_create(1, &ad, nullptr, 0), 0u);  // the IPv4 collection session

    const uint32_t adKey = vrl_adsession_create(contentKey, &ad, nullptr, 0);
    // The two refused calls used up no key, so the ad session gets the number right after its
    // content session.
    ASSERT_EQ(adKey, contentKey + 1);
    EXPECT_EQ(vrl_adsession_create(adKey, &ad, nullptr, 0), 0u);  // an ad session is no content
    vrlSession* c = vrl_session_find(contentKey);
    vrlSession* a = vrl_session_find(adKey);
    EXPECT_EQ(a->kind, VRL_SESSION_AD);
    // The link runs both ways: the content record holds the ad session's key, while the ad session
    // carries the content's sid as a tag.
    EXPECT_EQ(c->linkedAdKey.load(), adKey);
    char csid[16];
    std::snprintf(csid, sizeof csid, "%d", static_cast<int32_t>(c->sid));  // as "sid" is sent
    EXPECT_STREQ(vrl_dict_get_string(a->tags, "q7.csid"), csid);
}

TEST_F(SessionTest, CleanupSendsTheSessionEndAndLeavesTheAdSession) {
    init();
    vrlMetadata content;
    vrlMetadata ad;
    const uint32_t contentKey = vrl_session_create(&content, nullptr, 0);
    const uint32_t adKey = vrl_adsession_create(contentKey, &ad, nullptr, 0);
    vrlSession* s = vrl_session_find(contentKey);
    // The timer id and the expected log line are read now, because the record can no longer be
    // found once cleanup has run.
    const uint32_t timer = static_cast<uint32_t>(s->timerId);
    const std::string stopLine = "vrl_session_stop";
    const std::string endLine = sidText("sid=%d session_end_event:", s);

    ASSERT_EQ(vrl_session_cleanup(contentKey), 0);
    EXPECT_FALSE(platform.findTimer(timer));
    const Velmora::FakeHttpRequest last = platform.requests().back();
    EXPECT_EQ(last.finalFlag, 1);
    EXPECT_NE(last.body.find("TlmSessionEndEvent"), std::string::npos);
    EXPECT_EQ(linesWithText(stopLine), 1u);
    EXPECT_EQ(linesWithText(endLine), 1u);

    EXPECT_EQ(vrl_session_find(contentKey), nullptr);
    // A second cleanup of the same key finds no session and reports 1 instead of 0.
    EXPECT_EQ(vrl_session_cleanup(contentKey), 1);
    // Closing the content session does not close the ad session linked to it, which must still be
    // found under its own key.
    ASSERT_NE(vrl_session_find(adKey), nullptr);
    EXPECT_EQ(vrl_session_find(adKey)->key, adKey);
}

// Runs a whole client life per case, from init to client cleanup, since the platform version is
// set before init. A version set by the application wins over the platform's, and an empty
// platform version adds no tag.
TEST_F(SessionTest, ApplicationVersionTag) {
    struct Case {
        const char* name;
        const char* platformVersion;
        const char* given;  // tag the application set, or null
        const char* expected;
    };
    const Case cases[] = {
        {"taken from the platform", "4.2.1", nullptr, "4.2.1"},
        {"the application's value stays", "4.2.1", "9.9", "9.9"},
        {"an empty version sets nothing", "", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform.setAppVersion(c.platformVersion);
        init();
        vrlMetadata metadata;
        if (c.given != nullptr) {
            metadata.tags = vrl_dict_create();
            vrl_dict_put_string(metadata.tags, "q7.app.version", c.given);
        }
        const uint32_t key = vrl_session_create(&metadata, nullptr, 0);
        // Looks at the caller's own metadata too: creation writes the version back into it, making
        // the dictionary if there was none. In the last case tags may still be null, hence the
        // guard.
        const char* tag =
            metadata.tags ? vrl_dict_get_string(metadata.tags, "q7.app.version") : nullptr;
        const char* sessionTag = vrl_dict_get_string(vrl_session_find(key)->tags, "q7.app.version");
        if (c.expected == nullptr) {
            EXPECT_EQ(tag, nullptr);
            EXPECT_EQ(sessionTag, nullptr);
        } else {
            EXPECT_STREQ(tag, c.expected);
            EXPECT_STREQ(sessionTag, c.expected);
        }
        ASSERT_EQ(vrl_session_cleanup(key), 0);
        ASSERT_EQ(vrl_client_cleanup(), 0);
        // Empties the request record so that the next case starts without this one's traffic.
        drainRequests();
    }
}

TEST_F(SessionTest, NetworkTextsAreQueuedUnlessTheyAreTheDefaults) {
    struct Case {
        const char* name;
        const char* connection;
        const char* encryption;
        bool connectionQueued;
        bool encryptionQueued;
    };
    const Case cases[] = {
        {"both reported", "WiFi", "WPA2", true, true},
        {"the neutral values", "Other", "None", false, false},
        {"nothing known", "", "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform.setConnectionType(c.connection);
        platform.setLinkEncryption(c.encryption);
        init();
        platform.clearConsole();
        vrlMetadata metadata;
        // Builds the record without starting it. A started session sends a first heartbeat, which
        // would take the queued events before they could be counted.
        vrlSession* s =
            vrl_session_build(VRL_SESSION_CONTENT, &metadata, &platform, vrl_client_current());
        ASSERT_NE(s, nullptr);
        // One event per reported text: 2 for WiFi with WPA2, 0 for the neutral or empty values.
        EXPECT_EQ(vrl_queue_count(s->eventQueue),
                  (c.connectionQueued ? 1 : 0) + (c.encryptionQueued ? 1 : 0));
        // With an empty connection text the search is for the bare prefix, so the third case fails
        // on a change line with whatever value.
        EXPECT_EQ(
            linesWithText(sidText("sid=%d connectiontype_change_event:newtype=", s) + c.connection),
            c.connectionQueued ? 1u : 0u);
        EXPECT_EQ(linesWithText(sidText("sid=%d linkenc_change_event:newenc=", s) + c.encryption),
                  c.encryptionQueued ? 1u : 0u);
        // This session was built directly, so it is released through its pointer rather than
        // cleaned up by key.
        vrl_session_release(s);
        ASSERT_EQ(vrl_client_cleanup(), 0);
        drainRequests();
    }
}

// The two shared locks exist while at least one session record lives. Closing the last record
// drops them, and the next session makes new ones.
TEST_F(SessionTest, SharedLocksLiveExactlyAsLongAsTheRecords) {
    init();
    ASSERT_NE(vrl_session_lock_a(), nullptr);
    ASSERT_NE(vrl_session_lock_b(), nullptr);
    // The two records are the sessions init opened; the test has created none yet.
    EXPECT_EQ(vrl_session_live_count(), 2);
    const size_t locksBefore = platform.locksCreated();

    ASSERT_EQ(vrl_session_cleanup(1), 0);
    ASSERT_EQ(vrl_session_cleanup(2), 0);
    EXPECT_EQ(vrl_session_live_count(), 0);
    EXPECT_EQ(vrl_session_lock_a(), nullptr);
    EXPECT_EQ(vrl_session_lock_b(), nullptr);

    vrlMetadata metadata;
    // Keys are not reused: with no record left, the next one is still 3.
    ASSERT_EQ(vrl_session_create(&metadata, nullptr, 0), 3u);
    EXPECT_NE(vrl_session_lock_a(), nullptr);
    EXPECT_NE(vrl_session_lock_b(), nullptr);
    EXPECT_GT(platform.locksCreated(), locksBefore);
    EXPECT_EQ(platform.lockErrors(), 0u);
}

// The values are placed on the content session before the ad session is created, because creation
// is when they are carried over.
TEST_F(SessionTest, ServerSideAdSessionTakesTheContentBitrate) {
    init();
    vrlMetadata content;
    vrlMetadata ad;
    const uint32_t contentKey = vrl_session_create(&content, nullptr, 0);
    vrlSession* c = vrl_session_find(contentKey);
    c->monitor->bitrate = 800;
    c->monitor->cdnServerIp = std::string("10.0.0.7");
    // Marks the ads as server side, the case in which the ad session takes over the content's
    // bitrate.
    c->adType.store(VRL_AD_SERVER_SIDE);
    const uint32_t adKey = vrl_adsession_create(contentKey, &ad, nullptr, 0);
    vrlSession* a = vrl_session_find(adKey);
    EXPECT_EQ(a->monitor->cdnServerIp, std::optional<std::string>("10.0.0.7"));
    // The "br" change went out with the ad session's first heartbeat.
    EXPECT_NE(platform.requests().back().body.find("\"br\":800"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Session log entries
// ---------------------------------------------------------------------------

TEST_F(SessionTest, SessionLogKeepsTheNewestSixtyFourEntries) {
    init();
    vrlMetadata metadata;
    vrlSession* s = vrl_session_find(vrl_session_create(&metadata, nullptr, 0));
    // With sendLogs off, taking the log returns null and leaves the entries queued, so the flag
    // must be on before the queue can be emptied.
    s->sendLogs.store(true);  // take the entries of the start first
    char** start = vrl_session_take_logs(s);
    for (char** p = start; p != nullptr && *p != nullptr; ++p) {
        vrl_free(*p);
    }
    vrl_free(start);

    // One more than the queue holds: entry 1 is pushed out, leaving entries 2 to 65, which makes
    // 64.
    for (int i = 1; i <= 65; ++i) {
        vrl_session_log(s, "INFO:", ("entry " + std::to_string(i)).c_str());
    }
    s->sendLogs.store(false);
    EXPECT_EQ(vrl_session_take_logs(s), nullptr);  // not asked for: they stay
    s->sendLogs.store(true);
    char** entries = vrl_session_take_logs(s);
    ASSERT_NE(entries, nullptr);
    int n = 0;
    for (; entries[n] != nullptr; ++n) {
    }
    EXPECT_EQ(n, 64);
    const std::string first = entries[0];
    const std::string last = entries[63];
    EXPECT_NE(first.find("INFO: sid="), std::string::npos);
    // Compares the last 8 characters, the length of " entry 2"; the leading space and the end of
    // the string keep entries such as 12 or 20 from matching.
    EXPECT_EQ(first.substr(first.size() - 8), " entry 2");
    EXPECT_EQ(last.substr(last.size() - 9), " entry 65");
    for (int i = 0; i < n; ++i) {
        vrl_free(entries[i]);
    }
    vrl_free(entries);
    // Taking the entries emptied the queue, and an empty queue gives null rather than an empty
    // array.
    EXPECT_EQ(vrl_session_take_logs(s), nullptr);
}

TEST_F(SessionTest, SessionLogLabelDoesNotChooseTheConsoleLevel) {
    init();
    vrlMetadata metadata;
    vrlSession* s = vrl_session_find(vrl_session_create(&metadata, nullptr, 0));
    vrl_session_log(s, "WARNING:", "a warning");
    // A match of rfind at position 0 means the line starts with this prefix: the label is just
    // text, and the console level stays INFO.
    EXPECT_EQ(lineWithText("a warning").rfind("libvrl:INFO:", 0), 0u);
}

// The line a callback writes for an exception it keeps in: what ran, then what()
// of a standard exception or "unknown exception".
TEST_F(SessionTest, ExceptionLinesNameWhatRanAndWhatWasThrown) {
    init();
    vrlMetadata metadata;
    vrlSession* s = vrl_session_find(vrl_session_create(&metadata, nullptr, 0));
    // The second case throws an int, which has no what(), and so must give the fallback text.
    const struct {
        std::exception_ptr error;
        const char* line;
    } cases[] = {
        {std::make_exception_ptr(std::runtime_error("boom")), "Exception while monitorPoll :boom"},
        {std::make_exception_ptr(7), "Exception while monitorPoll :unknown exception"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        platform.clearConsole();
        vrl_session_log_exception(s, "monitorPoll", c.error);
        EXPECT_EQ(lineWithText(c.line).rfind("libvrl:INFO:", 0), 0u);
    }
    platform.clearConsole();
    // Without a session the call must return without writing a console line.
    vrl_session_log_exception(nullptr, "monitorPoll", cases[0].error);
    EXPECT_TRUE(platform.consoleLines().empty());
}

// ---------------------------------------------------------------------------
// The event queue and its trace
// ---------------------------------------------------------------------------

TEST_F(SessionTest, FullQueueDropsTheOldestAndTracesIt) {
    init();
    vrlMetadata metadata;
    vrlSession* s = vrl_session_find(vrl_session_create(&metadata, nullptr, 0));
    vrl_session_trace_clear(s);
    vrlDictionary* firstEvent = nullptr;
    for (int i = 0; i < 513; ++i) {
        vrlDictionary* event = customEvent(s, "e");
        // Kept for its address alone, which is printed into the expected trace text below.
        if (i == 0) {
            firstEvent = event;
        }
        vrl_session_enqueue(s, "custom", event);
    }
    EXPECT_EQ(vrl_queue_count(s->eventQueue), 512);
    const std::string trace = vrl_session_trace(s);
    char deleted[64];
    std::snprintf(deleted, sizeof deleted, " Delete 0 %p, ", static_cast<void*>(firstEvent));
    EXPECT_NE(trace.find(deleted), std::string::npos);
    // Unbounded, 513 enqueue entries of at least 11 characters plus an address would pass 5600, so
    // older text must have been dropped.
    EXPECT_LE(trace.size(), 2048u + 64u);  // enqueue entries keep it bounded

    vrlDictionary** events = vrl_session_take_events(s);
    ASSERT_NE(events, nullptr);
    int n = 0;
    // The caller owns both the taken events and the array, which ends with a null pointer.
    for (; events[n] != nullptr; ++n) {
        vrl_dict_destroy(events[n]);
    }
    vrl_free(events);
    EXPECT_EQ(n, 512);
    // The drain entry shows 0 elapsed because the fake clock has not moved since the session
    // started.
    EXPECT_NE(vrl_session_trace(s).find(" EventQueue- 0: "), std::string::npos);
    EXPECT_EQ(vrl_session_take_events(s), nullptr);
}

TEST_F(SessionTest, TraceEntriesCarryTheElapsedTimeAndKey) {
    init();
    vrlMetadata metadata;
    vrlSession* s = vrl_session_find(vrl_session_create(&metadata, nullptr, 0));
    vrl_session_trace_clear(s);
    // Moves the clock 1234 ms past the session's start, the number that must open the trace entry.
    platform.setEpochTimeMs(kEngineEpochMs + 1234);
    vrlDictionary* event = customEvent(s, "e");
    vrl_session_enqueue(s, "custom", event);
    char expected[64];
    std::snprintf(expected, sizeof expected, "1234 custom-%p, ", static_cast<void*>(event));
    // Compared before the null event is enqueued, since that call adds an entry as well.
    EXPECT_EQ(vrl_session_trace(s), expected);
    vrl_session_enqueue(s, "custom", nullptr);  // nothing queued, but traced
    EXPECT_EQ(vrl_queue_count(s->eventQueue), 1);
}

TEST_F(SessionTest, DrainTraceNamesEveryTakenEventAsPrintfWritesIt) {
    init();
    vrlMetadata metadata;
    vrlSession* s = vrl_session_find(vrl_session_create(&metadata, nullptr, 0));
    // Emptied first, or these events would appear in the drain entry ahead of the three added
    // below.
    vrlDictionary** queued = vrl_session_take_events(s);  // what creation queued
    for (vrlDictionary** e = queued; e != nullptr && *e != nullptr; ++e) {
        vrl_dict_destroy(*e);
    }
    vrl_free(queued);
    platform.setEpochTimeMs(kEngineEpochMs + 77);
    std::vector<vrlDictionary*> events;
    for (int i = 0; i < 3; ++i) {
        events.push_back(customEvent(s, "e"));
        vrl_session_enqueue(s, "custom", events.back());
    }
    // Cleared after the enqueues, so that the drain entry is the whole trace and can be compared
    // exactly.
    vrl_session_trace_clear(s);

    vrlDictionary** taken = vrl_session_take_events(s);
    ASSERT_NE(taken, nullptr);
    // The expected text is a header with the 77 ms elapsed, then the addresses in the order the
    // events were queued. It is built with the same %p at run time because the printed form of a
    // pointer differs between platforms.
    std::string expected = " EventQueue- 77: ";
    for (vrlDictionary* event : events) {
        char entry[64];
        std::snprintf(entry, sizeof entry, " %p-", static_cast<void*>(event));
        expected += entry;
    }
    EXPECT_EQ(vrl_session_trace(s), expected);
    for (vrlDictionary** e = taken; *e != nullptr; ++e) {
        vrl_dict_destroy(*e);
    }
    vrl_free(taken);
}

}  // namespace
