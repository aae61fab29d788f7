// SPDX-License-Identifier: Apache-2.0
// The client lifecycle: refusals, the gateway rules, the collection sessions and
// their keys, re-initialisation, the client id kept in storage, the registry's
// snapshots and the frame of key-addressed operations.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/client_records.h"
#include "core/frame.h"
#include "core/runtime.h"
#include "engine_fixture.h"

namespace {

using ClientTest = EngineTest;

// The expected addresses are built from the library's own host names, so a changed host needs no
// change in the tables below.
const std::string kHost = vrl_default_gateway_host();
const std::string kTestHost = vrl_test_gateway_host();

TEST_F(ClientTest, RefusalsWriteTheirLineAndChangeNothing) {
    // One byte over the longest accepted key. The table below borrows its characters, so the
    // string has to outlive the table.
    const std::string longKey(49, 'k');
    struct Case {
        const char* name;
        const char* key;
        bool withSettings;
        const char* line;
    };
    const Case cases[] = {
        {"null key", nullptr, true, "client init: customer_key is NULL\n"},
        {"null settings", "acme", false, "client init: settings is NULL\n"},
        {"key of 49 bytes", longKey.c_str(), true,
         "client init: customer_key not found or invalid\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, because the whole console is compared with the one expected line.
        platform.clearConsole();
        EXPECT_EQ(vrl_client_init(c.key, &platform, c.withSettings ? &settings : nullptr), 1);
        EXPECT_EQ(platform.consoleLines(), std::vector<std::string>{c.line});
        EXPECT_FALSE(vrl_client_is_initialised());
        EXPECT_EQ(platform.liveLocks(), 0u);
    }
    // A null platform leaves no console to write to, so just the answer and the unchanged state
    // are checked.
    EXPECT_EQ(vrl_client_init("acme", nullptr, &settings), 1);
    EXPECT_FALSE(vrl_client_is_initialised());
}

// While a client exists, a second init answers 1 and leaves the first client with its key in
// place. Unlike the refusals for bad arguments, it writes no line.
TEST_F(ClientTest, SecondInitIsRefusedSilently) {
    init();
    platform.clearConsole();
    EXPECT_EQ(vrl_client_init("other", &platform, &settings), 1);
    EXPECT_TRUE(platform.consoleLines().empty());
    EXPECT_EQ(vrl_client_current()->customerKey, "acme");
}

// Both ends of the accepted range. An empty key is valid, whereas a null one is refused; 49 bytes
// fail in the test above.
TEST_F(ClientTest, KeysOfLengthZeroAndFortyEightAreAccepted) {
    for (const std::string& key : {std::string(), std::string(48, 'k')}) {
        SCOPED_TRACE(key.size());
        ASSERT_EQ(vrl_client_init(key.c_str(), &platform, &settings), 0);
        EXPECT_EQ(vrl_client_current()->customerKey, key);
        EXPECT_EQ(vrl_client_cleanup(), 0);
    }
}

// With the default host, the customer key becomes the first label, and port and path are dropped.
// A custom gateway is kept as given, port included, and its two probe addresses move to the test
// host. The probes use https even when the gateway was given with http.
TEST_F(ClientTest, GatewayRules) {
    struct Case {
        const char* name;
        std::string given;
        std::string gateway;
        std::string ipv4;
        std::string ipv6;
    };
    const Case cases[] = {
        {"empty means the default", "", "https://acme." + kHost, "https://acme.ipv4." + kHost,
         "https://acme.ipv6." + kHost},
        {"the default with a port and path", "https://" + kHost + ":8443/x",
         "https://acme." + kHost, "https://acme.ipv4." + kHost, "https://acme.ipv6." + kHost},
        {"the http form keeps http, drops the path", "http://" + kHost + "/some/path",
         "http://acme." + kHost, "https://acme.ipv4." + kHost, "https://acme.ipv6." + kHost},
        {"a custom gateway stays", "https://collector.local:9000", "https://collector.local:9000",
         "https://acme.ipv4." + kTestHost, "https://acme.ipv6." + kTestHost},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings.gatewayURL = c.given;
        init();
        const vrlSettings& s = *vrl_client_current()->settings;
        EXPECT_EQ(s.gatewayURL, c.gateway);
        EXPECT_EQ(s.ipv4GatewayURL, c.ipv4);
        EXPECT_EQ(s.ipv6GatewayURL, c.ipv6);
        // rfind with position 0 can match only at the start of the line, so this is a test of the
        // level prefix.
        EXPECT_EQ(lineWithText("gateway=" + c.gateway).rfind("libvrl:INFO:", 0), 0u);
        // Without the cleanup, the init of the next case would be refused as a second one.
        EXPECT_EQ(vrl_client_cleanup(), 0);
        drainRequests();
    }
}

// The line is matched literally, so its spelling and its units are part of what the test holds
// fixed.
TEST_F(ClientTest, InitLogsTheIntervals) {
    settings.hbInterval = 30;
    settings.pollInterval = 250;
    settings.enablePlayerStateInference = 1;
    init();
    EXPECT_EQ(linesWithText("hearbeat=30(ms), monitor=250(ms), pht monitoring=true"), 1u);
}

// Init itself creates the two collection sessions, in the order IPv4, IPv6. They use up keys 1 and
// 2, which is why the first session a caller creates gets key 3.
TEST_F(ClientTest, CollectionSessionsTakeKeysOneAndTwo) {
    settings.gatewayURL = "https://collector.local";
    init();
    EXPECT_EQ(vrl_client_ipv4_key(), 1);
    EXPECT_EQ(vrl_client_ipv6_key(), 2);
    vrlSession* ipv4 = vrl_session_find(1);
    vrlSession* ipv6 = vrl_session_find(2);
    ASSERT_NE(ipv4, nullptr);
    ASSERT_NE(ipv6, nullptr);
    EXPECT_EQ(ipv4->kind, VRL_SESSION_GLOBAL_IPV4);
    EXPECT_EQ(ipv6->kind, VRL_SESSION_GLOBAL_IPV6);
    EXPECT_STREQ(vrl_dict_get_string(ipv4->tags, "q7.IPV4IPV6Collection"), "T");
    // The right side is a std::string, so this compares the texts and not the pointers.
    EXPECT_EQ(vrl_dict_get_string(ipv4->tags, "q7.domain"), "ipv4." + kTestHost);
    EXPECT_EQ(vrl_dict_get_string(ipv6->tags, "q7.domain"), "ipv6." + kTestHost);
    EXPECT_EQ(ipv4->creatorMetadata, nullptr);  // destroyed right after the start
    char line[64];
    // The sid is known only at run time, so the expected line is formatted from the record.
    std::snprintf(line, sizeof line, "sid=%d global IPv4 session started",
                  static_cast<int>(ipv4->sid));
    EXPECT_EQ(linesWithText(line), 1u);

    vrlMetadata metadata;
    EXPECT_EQ(vrl_session_create(&metadata, nullptr, 0), 3u);
}

// The tag names the probe host without the customer key: "ipv4." and the host, where the gateway
// address has "acme.ipv4." and the host.
TEST_F(ClientTest, DefaultGatewayProbesTheDefaultHost) {
    init();
    EXPECT_EQ(vrl_dict_get_string(vrl_session_find(1)->tags, "q7.domain"), "ipv4." + kHost);
}

// Cleanup removes the sessions and resets the key counter. The second cleanup answers 1 because no
// client is left, and after a new init the caller's first key is 3 again, not 5.
TEST_F(ClientTest, ReinitRestartsKeysAndCollectionSessions) {
    init();
    vrlMetadata metadata;
    EXPECT_EQ(vrl_session_create(&metadata, nullptr, 0), 3u);
    EXPECT_EQ(vrl_session_create(&metadata, nullptr, 0), 4u);
    EXPECT_EQ(vrl_client_cleanup(), 0);
    EXPECT_EQ(vrl_client_cleanup(), 1);
    EXPECT_EQ(vrl_session_find(3), nullptr);
    EXPECT_EQ(vrl_client_ipv4_key(), -1);

    init();
    EXPECT_EQ(vrl_client_ipv4_key(), 1);
    EXPECT_EQ(vrl_client_ipv6_key(), 2);
    EXPECT_EQ(vrl_session_create(&metadata, nullptr, 0), 3u);
}

TEST_F(ClientTest, NotInitialisedAnswersWithoutTouchingAnything) {
    vrlMetadata metadata;
    // Starts at 7 to show that the call writes 0 even when it returns null.
    int count = 7;
    EXPECT_EQ(vrl_client_sessions(&count), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(vrl_session_find(1), nullptr);
    // Key 0 is the answer for a session that could not be created; real keys start at 1.
    EXPECT_EQ(vrl_session_create(&metadata, nullptr, 0), 0u);
    EXPECT_EQ(vrl_adsession_create(1, &metadata, nullptr, 0), 0u);
    EXPECT_EQ(vrl_session_cleanup(1), 1);
    EXPECT_EQ(platform.requestCount(), 0u);
    EXPECT_TRUE(platform.consoleLines().empty());
}

TEST_F(ClientTest, ThresholdIsReloadedByEveryInit) {
    // The first init runs at level 4 and the second at 1. If the level were read just once, the
    // debug line and the gateway line, which is logged at INFO, would appear after the second
    // init.
    settings.logLevel = 4;
    init();
    EXPECT_EQ(vrl_client_cleanup(), 0);
    settings.logLevel = 1;
    // Removes the lines of the first init, which would otherwise be counted below.
    platform.clearConsole();
    init();
    vrl_log(vrl_client_current()->logger.get(), VRL_LOG_DEBUG, "debug after re-init");
    EXPECT_EQ(linesWithText("debug after re-init"), 0u);
    EXPECT_EQ(linesWithText("gateway=https://acme." + kHost), 0u);
}

TEST_F(ClientTest, IntervalOfZeroOrBelowKeepsTheDefault) {
    for (int32_t interval : {0, -5}) {
        SCOPED_TRACE(interval);
        settings.hbInterval = interval;
        init();
        // Zero and negative values fall back to 20. The timer takes milliseconds, so its period is
        // 20 * 1000 = 20000.
        EXPECT_EQ(vrl_client_current()->settings->hbInterval, 20);
        vrlMetadata metadata;
        const uint32_t key = vrl_session_create(&metadata, nullptr, 0);
        Velmora::FakeTimerInfo timer;
        ASSERT_TRUE(
            platform.findTimer(static_cast<uint32_t>(vrl_session_find(key)->timerId), &timer));
        EXPECT_EQ(timer.periodMs, 20000u);
        EXPECT_EQ(vrl_client_cleanup(), 0);
        drainRequests();
    }
}

// ---------------------------------------------------------------------------
// The client id in storage
// ---------------------------------------------------------------------------

TEST_F(ClientTest, ClientIdLoadedFromStorage) {
    // 48 bytes is the longest id taken from storage. The 49-byte one is dropped whole and not
    // shortened, which leaves the client id empty.
    const std::string id48(48, 'c');
    struct Case {
        const char* name;
        std::string stored;
        std::string clientId;
        std::string line;    // expected line, "" for none
        const char* prefix;  // its level prefix
    };
    const Case cases[] = {
        {"48 bytes", "{\"clid\":\"" + id48 + "\"}", id48, "", ""},
        {"49 bytes", "{\"clid\":\"" + id48 + "d\"}", "", "ignore clientId: too long",
         "libvrl:ERROR:"},
        {"no clid", "{\"other\":\"x\"}", "", "clientId not found in storage", "libvrl:DEBUG:"},
        {"not JSON", "garbage", "", "", ""},
        {"nothing stored", "", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer survives a cleanup, so without this reset the id of one case would show up in
        // the next.
        resetClientIdBuffer();
        // Has to come before init, which is when the stored text is loaded.
        platform.setStoredText(c.stored);
        init();
        EXPECT_EQ(vrl_client_current()->clientId, c.clientId);
        EXPECT_EQ(vrl_client_id_buffer(), c.clientId);
        if (!c.line.empty()) {
            EXPECT_EQ(lineWithText(c.line).rfind(c.prefix, 0), 0u);
        }
        EXPECT_EQ(vrl_client_cleanup(), 0);
        drainRequests();
    }
}

TEST_F(ClientTest, FailedLoadKeepsTheClientIdEmpty) {
    resetClientIdBuffer();
    platform.setFailLoads(true);
    init();
    EXPECT_EQ(vrl_client_current()->clientId, "");
}

TEST_F(ClientTest, ClientIdOutlivesCleanup) {
    resetClientIdBuffer();
    platform.setStoredText("{\"clid\":\"kept\"}");
    init();
    ASSERT_EQ(vrl_client_cleanup(), 0);
    // Storage is emptied before the second init, so "kept" can come only from the buffer that
    // outlived the client.
    platform.setStoredText("");
    init();
    EXPECT_EQ(vrl_client_current()->clientId, "kept");
}

TEST_F(ClientTest, SavedClientIdIsStoredAndBuffered) {
    init();
    vrlClient* client = vrl_client_current();
    vrl_client_set_id(client, "fresh-id");
    vrl_client_save_client_id(client);
    EXPECT_EQ(platform.storedText(), "{\"clid\":\"fresh-id\"}");
    EXPECT_STREQ(vrl_client_id_buffer(), "fresh-id");
    EXPECT_EQ(lineWithText("save_data() in the platform interface returns success")
                  .rfind("libvrl:INFO:", 0),
              0u);

    // The same client saves again, now with the fake platform failing; the platform's own message
    // is logged at ERROR.
    platform.setFailSaves(true);
    vrl_client_save_client_id(client);
    EXPECT_EQ(lineWithText(Velmora::FakePlatform::kSaveFailureMessage).rfind("libvrl:ERROR:", 0),
              0u);
}

TEST_F(ClientTest, StorageCallbacksReportWhatThePlatformSaid) {
    init();
    struct Case {
        const char* name;
        bool save;  // the save callback, else the load callback
        int status;
        const char* text;
        int length;
        const char* line;
        const char* prefix;
    };
    // The length decides how the text is read: 4 cuts "disk full" to "disk", -1 takes the text up
    // to its terminator, and 0 ignores it in favour of the standard line. A status other than 0 is
    // a failure.
    const Case cases[] = {
        {"save ok", true, 0, nullptr, 0, "save_data() in the platform interface returns success",
         "libvrl:INFO:"},
        {"save failed with a message", true, 1, "disk full", 9, "disk full", "libvrl:ERROR:"},
        {"save message cut to its length", true, 1, "disk full", 4, "disk", "libvrl:ERROR:"},
        {"save message without a length", true, 1, "no room", -1, "no room", "libvrl:ERROR:"},
        {"save failed silently", true, 1, "ignored", 0,
         "Error: save_data() in the platform interface returns an error", "libvrl:ERROR:"},
        {"load failed with a message", false, -1, "locked", 6, "locked", "libvrl:ERROR:"},
        {"load failed silently", false, -1, "", 0,
         "Error: load_data() in the platform interface returns an error", "libvrl:ERROR:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform.clearConsole();
        if (c.save) {
            vrl_client_save_callback(c.status, c.text, c.length);
        } else {
            vrl_client_load_callback(nullptr, c.status, c.text, c.length);
        }
        EXPECT_EQ(linesWithText(c.line), 1u);
        EXPECT_EQ(lineWithText(c.line).rfind(c.prefix, 0), 0u);
    }
}

TEST_F(ClientTest, ClientIdFromAReplyIsSaved) {
    init();
    vrlMetadata metadata;
    ASSERT_EQ(vrl_session_create(&metadata, nullptr, 0), 3u);
    // The "clid" of the reply takes the whole path: into the client, then to storage as JSON and
    // into the buffer.
    ASSERT_TRUE(platform.completeRequest(static_cast<size_t>(lastRequestIndex()), 0,
                                         "{\"clid\":\"from-gateway\",\"seq\":0}"));
    EXPECT_EQ(vrl_client_copy_id(vrl_client_current()), "from-gateway");
    EXPECT_EQ(platform.storedText(), "{\"clid\":\"from-gateway\"}");
    EXPECT_STREQ(vrl_client_id_buffer(), "from-gateway");
}

// ---------------------------------------------------------------------------
// Snapshots and the frame
// ---------------------------------------------------------------------------

TEST_F(ClientTest, SnapshotRecordsStayValidUntilGivenBack) {
    init();
    vrlMetadata metadata;
    const uint32_t key = vrl_session_create(&metadata, nullptr, 0);
    int count = 0;
    vrlSession** sessions = vrl_client_sessions(&count);
    // The two collection sessions and the one created above.
    ASSERT_EQ(count, 3);
    // Read before the cleanup, as the base for the two counts below.
    const int32_t live = vrl_session_live_count();

    ASSERT_EQ(vrl_session_cleanup(key), 0);
    EXPECT_EQ(vrl_session_live_count(), live);  // the snapshot still holds it
    bool sawClosed = false;
    // Looks for the closed record by its flag, so the test does not depend on the order of the
    // snapshot.
    for (int i = 0; i < count; ++i) {
        if (sessions[i]->closing.load()) {
            sawClosed = true;
            EXPECT_TRUE(sessions[i]->stopped.load());
            EXPECT_EQ(sessions[i]->timerId, 0u);
        }
    }
    EXPECT_TRUE(sawClosed);
    // Gives back the last hold on the closed session, so the live count drops by one here and not
    // at the cleanup.
    vrl_client_sessions_release(sessions, count);
    EXPECT_EQ(vrl_session_live_count(), live - 1);
}

TEST_F(ClientTest, FrameAnswersAndMirrorsOntoTheLinkedAdSession) {
    std::vector<std::pair<uint32_t, uint32_t>> calls;  // (target key, origin key or 0)
    // Notes each run of the operation. A null origin is written as 0, which cannot be mistaken for
    // a session because keys start at 1.
    auto record = [&calls](vrlSession* target, vrlSession* origin) {
        calls.emplace_back(target->key, origin != nullptr ? origin->key : 0);
    };
    EXPECT_EQ(vrl_session_frame(3, true, record), 1);  // not initialised

    init();
    vrlMetadata content;
    vrlMetadata ad;
    const uint32_t contentKey = vrl_session_create(&content, nullptr, 0);
    const uint32_t adKey = vrl_adsession_create(contentKey, &ad, nullptr, 0);
    // An unknown key answers 1 and the operation is not run.
    EXPECT_EQ(vrl_session_frame(999, true, record), 1);
    EXPECT_TRUE(calls.empty());

    EXPECT_EQ(vrl_session_frame(contentKey, true, record), 0);  // client side: no mirror
    // Set directly on the live record: mirroring needs a server-side ad type as well as the flag
    // passed to the frame.
    vrl_session_find(contentKey)->adType.store(VRL_AD_SERVER_SIDE);
    EXPECT_EQ(vrl_session_frame(contentKey, false, record), 0);  // not a mirrored operation
    EXPECT_EQ(vrl_session_frame(contentKey, true, record), 0);
    ASSERT_EQ(vrl_session_cleanup(adKey), 0);
    EXPECT_EQ(vrl_session_frame(contentKey, true, record), 0);  // mirror skipped silently

    // The successful calls in order: client side, not mirrored, mirrored (the content session,
    // then the ad session with the content as its origin), and the last one after the ad session
    // was closed.
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {
        {contentKey, 0}, {contentKey, 0}, {contentKey, 0}, {adKey, contentKey}, {contentKey, 0}};
    EXPECT_EQ(calls, expected);

    // An exception from the operation does not leave the frame; it becomes the answer 1.
    EXPECT_EQ(vrl_session_frame(contentKey, false, [](vrlSession*, vrlSession*) { throw 1; }), 1);
}

}  // namespace
