// SPDX-License-Identifier: Apache-2.0
// End to end through WinClient only: init against a local development gateway,
// a content session fed by a JSNotifier, an ad break with its own ad session,
// events, errors, seeks and languages, then cleanup, on the stand-in's real
// thread pool and HTTP over 127.0.0.1. The gateway checks every heartbeat; the
// test asks that each one parsed and that no problem was found.
//
// The collection sessions probe the build's placeholder hosts; a proxy on a
// refused local port keeps those requests on this machine (the gateway itself
// is reached directly).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
// False positive: GCC 12 -O2 sees null dereferences in json's iterators past its end() checks.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <nlohmann/json.hpp>
#pragma GCC diagnostic pop
#include <string>
#include <thread>
#include <vector>

#include "core/monitor.h"
#include "shim/Platform.Collections.h"
#include "shim/Testing.h"
#include "tests/support/refused_port.h"
#include "tools/gateway/gateway_server.h"
#include "winrt/component/win_client.h"

using namespace std::chrono_literals;
using Platform::Ref;
using Platform::ref_new;
using Platform::String;
using Velmora::gateway::GatewayOptions;
using Velmora::gateway::GatewayServer;
using Velmora::gateway::GatewaySnapshot;
using VelmoraUWP::JSNotifier;
using VelmoraUWP::WinClient;
using VelmoraUWP::WinContentInfo;
using VelmoraUWP::WinSettings;

namespace {

constexpr auto kPatience = 20s;

Ref<String> text(const std::string& s) {
    const std::u16string wide(s.begin(), s.end());
    return ref_new<String>(wide.c_str());
}

Ref<WinContentInfo> content(const char16_t* assetName, int isLive) {
    Ref<WinContentInfo> info = ref_new<WinContentInfo>();
    info->setAssetName(assetName);
    info->setViewerId(u"viewer-e2e");
    info->setPlayerName(u"e2e player");
    info->setStreamURL(u"http://127.0.0.1/stream.m3u8");
    info->setDefaultResource(u"origin");
    info->setIsLive(isLive);
    info->setDuration(600);
    info->setTag(u"genre", u"test");
    return info;
}

// The player moves on: playhead and buffer as a playing player's would.
void play(const Ref<JSNotifier>& player, int& playheadMs, std::chrono::milliseconds forHowLong) {
    const auto end = std::chrono::steady_clock::now() + forHowLong;
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(50ms);
        playheadMs += 50;
        player->setPlayheadTime(playheadMs);
        player->setBufferLength(4000);
        player->setRenderedFrameRate(30);
    }
}

std::size_t postsTo(const std::string& baseUrl) {
    std::size_t count = 0;
    const std::u16string prefix(baseUrl.begin(), baseUrl.end());
    for (const shim::RecordedHttpRequest& r : shim::httpRequests()) {
        if (r.method == "POST" && r.uri.compare(0, prefix.size(), prefix) == 0) {
            ++count;
        }
    }
    return count;
}

bool hasEvent(const GatewaySnapshot& snapshot, const std::string& type, const std::string& name) {
    for (const auto& hb : snapshot.heartbeats) {
        if (!hb.validJson || !hb.doc.contains("evs")) {
            continue;
        }
        for (const auto& ev : hb.doc["evs"]) {
            if (ev.value("t", "") == type && (name.empty() || ev.value("name", "") == name)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

TEST(WinClientEndToEnd, StaticsOnlyAgainstALocalGateway) {
    RefusedPort refused;
    ASSERT_NE(refused.port(), 0);
    const std::string proxy = "http://127.0.0.1:" + std::to_string(refused.port());
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"}) {
        ::setenv(name, proxy.c_str(), 1);
    }
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);

    GatewayOptions options;
    options.hbIntervalSec = 1;
    GatewayServer gateway(options);
    std::string error;
    ASSERT_TRUE(gateway.start(&error)) << error;

    Ref<WinSettings> settings = ref_new<WinSettings>();
    settings->setGatewayURL(text(gateway.baseUrl()));
    settings->setHbInterval(1);
    settings->setPollInterval(100);
    settings->setLogLevel(2);
    ASSERT_EQ(WinClient::init(u"e2e-customer", settings), 0);

    Ref<JSNotifier> player = ref_new<JSNotifier>();
    player->setFrameworkName(u"hand-fed");
    player->setFrameworkVersion(u"1.0");
    player->setMinBufferLength(1000);
    const std::int32_t key = WinClient::createSession(content(u"e2e movie", 0));
    ASSERT_GT(key, 0);
    ASSERT_EQ(WinClient::attachJSNotifier(key, player), 0);
    int playheadMs = 0;
    player->setDuration(600);
    player->setEncodedFrameRate(30);
    player->setStreamInfo(2500, u"cdn-a", u"origin");
    player->setPlayerState(VRL_STATE_PLAYING);
    EXPECT_EQ(WinClient::setBitrate(key, 2500), 0);
    EXPECT_EQ(WinClient::setCDNServerIP(key, u"127.0.0.1"), 0);
    EXPECT_EQ(WinClient::reportLanguage(key, 0, u"en"), 0);
    play(player, playheadMs, 1500ms);

    // A client-side ad break with its own ad session and player.
    EXPECT_EQ(WinClient::adStart(key, 0), 0);
    Ref<JSNotifier> adPlayer = ref_new<JSNotifier>();
    const std::int32_t adKey = WinClient::createAdSession(key, content(u"e2e ad", 0), adPlayer);
    ASSERT_GT(adKey, 0);
    int adPlayheadMs = 0;
    adPlayer->setPlayerState(VRL_STATE_PLAYING);
    play(adPlayer, adPlayheadMs, 1200ms);
    adPlayer->setPlayerState(VRL_STATE_STOPPED);
    EXPECT_EQ(WinClient::cleanupSession(adKey), 0);
    EXPECT_EQ(WinClient::adEnd(key), 0);

    Ref<Platform::Collections::Map<Ref<String>, Ref<String>>> attributes =
        ref_new<Platform::Collections::Map<Ref<String>, Ref<String>>>();
    attributes->Insert(u"chapter", u"2");
    EXPECT_EQ(WinClient::sendEvent(key, u"chapter start", attributes), 0);
    EXPECT_EQ(WinClient::setSeekStart(key, playheadMs), 0);
    playheadMs += 30000;
    player->setPlayheadTime(playheadMs);
    EXPECT_EQ(WinClient::setSeekEnd(key), 0);
    EXPECT_EQ(WinClient::reportError(key, u"a recoverable glitch", 0), 0);
    EXPECT_EQ(WinClient::setDroppedFrameCount(key, 3), 0);
    EXPECT_EQ(WinClient::updateContentInfo(key, content(u"e2e movie, part 2", 0)), 0);
    play(player, playheadMs, 1200ms);
    player->setPlayerState(VRL_STATE_STOPPED);

    EXPECT_EQ(WinClient::cleanupSession(key), 0);
    EXPECT_EQ(WinClient::cleanup(), 0);

    // Every heartbeat the gateway was sent has arrived (requests finish on their own).
    const std::size_t posted = postsTo(gateway.baseUrl());
    EXPECT_GE(posted, 6u);
    ASSERT_TRUE(gateway.waitForHeartbeats(posted, kPatience))
        << gateway.snapshot().heartbeatCount << " of " << posted;
    const auto settled = std::chrono::steady_clock::now() + kPatience;
    while (shim::httpRequestsInFlight() > 0 && std::chrono::steady_clock::now() < settled) {
        std::this_thread::sleep_for(10ms);
    }
    gateway.stop();

    const GatewaySnapshot snapshot = gateway.snapshot();
    for (const auto& hb : snapshot.heartbeats) {
        EXPECT_TRUE(hb.validJson) << hb.body;
        EXPECT_TRUE(hb.problems.empty()) << hb.body;
    }
    for (const auto& problem : snapshot.problems) {
        ADD_FAILURE() << problem.text;
    }
    EXPECT_TRUE(hasEvent(snapshot, "TlmCustomEvent", "Velmora.PodStart"));
    EXPECT_TRUE(hasEvent(snapshot, "TlmCustomEvent", "Velmora.PodEnd"));
    EXPECT_TRUE(hasEvent(snapshot, "TlmCustomEvent", "chapter start"));
    EXPECT_TRUE(hasEvent(snapshot, "TlmSeekEvent", ""));
    EXPECT_TRUE(hasEvent(snapshot, "TlmErrorEvent", ""));
    EXPECT_EQ(shim::liveCount<JSNotifier>(), 2u);  // only the test's own handles
}
