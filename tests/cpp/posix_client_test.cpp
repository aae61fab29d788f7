// SPDX-License-Identifier: Apache-2.0
// A Client on the PosixPlatform it owns, against the development gateway on
// 127.0.0.1: a player fed from its own thread while the platform's timer thread
// polls it and posts heartbeats, reports, an ad break with an ad session, and the
// cleanup that lets the heartbeats finish before the platform goes. The gateway
// checks every heartbeat.
//
// The collection sessions probe the build's placeholder hosts; a proxy on a
// refused local port keeps those requests on this machine.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/session.h"
#include "tests/posix/test_support.h"
#include "tests/support/refused_port.h"
#include "tools/gateway/gateway_server.h"
#include "vrl/client.h"
#include "vrl/vrl.hpp"

namespace {

using namespace std::chrono_literals;
using Velmora::gateway::GatewayOptions;
using Velmora::gateway::GatewayServer;
using Velmora::gateway::GatewaySnapshot;

// The events of sid's heartbeats, described as "type" or "type name".
std::vector<std::string> eventsOf(const GatewaySnapshot& snapshot, int64_t sid) {
    std::vector<std::string> out;
    for (const auto& hb : snapshot.heartbeats) {
        // The JSON flag is tested before doc is looked into, and a heartbeat without an event list
        // adds nothing. The events that remain keep the order of the snapshot.
        if (hb.sid != sid || !hb.validJson || !hb.doc.contains("evs")) {
            continue;
        }
        for (const auto& ev : hb.doc["evs"]) {
            const std::string type = ev.value("t", "");
            // Custom events share one type, so the name is needed to tell them apart: the event
            // sent below becomes "TlmCustomEvent chapter", while an error stays "TlmErrorEvent".
            out.push_back(type == "TlmCustomEvent" ? type + " " + ev.value("name", "") : type);
        }
    }
    return out;
}

// Whole strings are compared, so "TlmCustomEvent" alone does not match "TlmCustomEvent chapter".
bool has(const std::vector<std::string>& events, const std::string& event) {
    for (const std::string& e : events) {
        if (e == event) {
            return true;
        }
    }
    return false;
}

TEST(PosixClient, PlaysAgainstTheGatewayOnItsOwnPlatform) {
    RefusedPort refused;
    ASSERT_NE(refused.port(), 0);
    const std::string proxy = "http://127.0.0.1:" + std::to_string(refused.port());
    // Both spellings are set because HTTP clients differ in which they read, and the last argument
    // replaces values inherited from the shell. This comes before the gateway and the client
    // start, since changing the environment while other threads read it is a data race.
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"}) {
        ::setenv(name, proxy.c_str(), 1);
    }
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);

    GatewayOptions gatewayOptions;
    // Matches the client's one-second heartbeatInterval below.
    gatewayOptions.hbIntervalSec = 1;
    GatewayServer gateway(gatewayOptions);
    std::string error;
    ASSERT_TRUE(gateway.start(&error)) << error;
    // Declared outside the inner block, so the directory outlives the client that stores into it.
    Velmora::testing::TempDir storage;

    vrl::ClientOptions options;
    options.customerKey = "cpp-posix";
    options.gatewayUrl = gateway.baseUrl();
    options.heartbeatInterval = 1s;
    options.pollInterval = 50ms;
    options.posix.storageDirectory = storage.path();
    options.posix.consoleSink = [](const std::string&) {};
    // The ids are kept out here because the sessions are gone by the time the snapshot is searched
    // for their events.
    int64_t sid = 0;
    int64_t adSid = 0;
    {
        vrl::ManualPlayer player("PosixClientTest", "1.0");  // outlives the client
        vrl::Client client(std::move(options));
        ASSERT_NE(client.platform(), nullptr);
        vrl::ContentInfo info;
        info.assetName = "Night Train";
        info.viewerId = "viewer-posix";
        info.playerName = "posix client test";
        info.streamUrl = "http://127.0.0.1/night-train.m3u8";
        info.defaultResource = "origin";
        info.live = false;
        info.durationSeconds = 300;
        vrl::SessionOptions sessionOptions;
        sessionOptions.player = &player;
        vrl::Session session = client.openSession(info, sessionOptions);
        // Looked up while the session is open. The id passes through a signed 32-bit value, the
        // form heartbeats carry: the bits 0xFFFFFFFF give -1, not 4294967295.
        sid = static_cast<int32_t>(vrl_session_find(session.key())->sid);

        std::atomic<bool> stop{false};
        std::thread feeder([&] {
            // The playhead is 0 in the first round only, then 20, 40 and so on, so a later
            // heartbeat has a positive position to report.
            for (int32_t ms = 0; !stop.load(); ms += 20) {
                player.setPlayhead(ms);
                player.setBufferLength(4000);
                player.setRenderedFrameRate(30.0);
                std::this_thread::sleep_for(20ms);
            }
        });
        player.setStreamInfo(1200, "edge-a", "origin");
        player.setState(vrl::PlayerState::playing);
        EXPECT_EQ(session.sendEvent("chapter", {{"number", "1"}}), std::error_code());
        // The target is relative to the count at this moment, so earlier heartbeats do not satisfy
        // it. At one per second, two more normally take about two seconds; 20s is only the limit.
        ASSERT_TRUE(gateway.waitForHeartbeats(gateway.snapshot().heartbeatCount + 2, 20s));

        // The ad session is opened and closed inside the break: adStart and adEnd on the content
        // session account for the PodStart and PodEnd events expected below.
        ASSERT_EQ(session.adStart(vrl::AdType::client_side), std::error_code());
        vrl::ContentInfo adInfo;
        adInfo.assetName = "Ad 1";
        vrl::Session ad = session.openAdSession(adInfo);
        adSid = static_cast<int32_t>(vrl_session_find(ad.key())->sid);
        EXPECT_EQ(ad.setPlayerState(vrl::PlayerState::playing), std::error_code());
        ASSERT_TRUE(gateway.waitForHeartbeats(gateway.snapshot().heartbeatCount + 2, 20s));
        EXPECT_EQ(ad.close(), std::error_code());
        ASSERT_EQ(session.adEnd(), std::error_code());
        EXPECT_EQ(session.reportError("segment 7 timed out"), std::error_code());
        ASSERT_TRUE(gateway.waitForHeartbeats(gateway.snapshot().heartbeatCount + 2, 20s));
        // The feeder uses player and stop by reference, so it has to be joined before the block
        // destroys them.
        stop.store(true);
        feeder.join();
    }  // the session closes, then the client cleans up and destroys its platform

    // Taken only after the block, because the content session is closed by its destructor and its
    // TlmSessionEndEvent goes out during that cleanup.
    const GatewaySnapshot snapshot = gateway.snapshot();
    for (const auto& problem : snapshot.problems) {
        // Non-fatal, so every problem is listed and the event checks still run.
        ADD_FAILURE() << "gateway problem: " << problem.text;
    }
    const std::vector<std::string> events = eventsOf(snapshot, sid);
    for (const char* expected :
         {"TlmCustomEvent chapter", "TlmCustomEvent Velmora.PodStart",
          "TlmCustomEvent Velmora.PodEnd", "TlmErrorEvent", "TlmSessionEndEvent"}) {
        EXPECT_TRUE(has(events, expected)) << expected;
    }
    EXPECT_TRUE(has(eventsOf(snapshot, adSid), "TlmSessionEndEvent"));
    bool playheadSeen = false;
    for (const auto& hb : snapshot.heartbeats) {
        // One positive playhead from the content session is enough; a heartbeat without "pht"
        // reads as 0 and does not count.
        playheadSeen = playheadSeen || (hb.sid == sid && hb.doc.value("pht", 0) > 0);
    }
    EXPECT_TRUE(playheadSeen);
}

}  // namespace
