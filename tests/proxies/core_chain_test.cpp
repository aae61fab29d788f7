// SPDX-License-Identifier: Apache-2.0
// Each proxy attached through ProxyBridge and NotifierBridge to a real content
// session of the core on the fake platform: what the player reports reaches
// the heartbeat ("ps", "fw", "br", "cl", "pht") and its error events.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/client.h"
#include "core/session.h"
#include "proxies/windows/media_element_proxy.h"
#include "proxies/windows/media_player_proxy.h"
#include "proxy_test_support.h"
#include "shim/Testing.h"
#include "vrl/fake_platform.h"
#include "winrt/base/bridges.h"

namespace {

using namespace proxytest;
using Platform::Ref;
using Platform::ref_new;
using Windows::Media::Playback::MediaPlaybackState;
using Windows::Media::Playback::MediaPlayer;
using Windows::Media::Playback::MediaPlayerError;
using Windows::Media::Streaming::Adaptive::AdaptiveMediaSource;
using Windows::UI::Xaml::Controls::MediaElement;
using Windows::UI::Xaml::Media::MediaElementState;

class CoreChainTest : public ProxyTest {
  protected:
    CoreChainTest() : platform(1700000000000) {}

    void SetUp() override {
        ProxyTest::SetUp();
        ASSERT_EQ(vrl_client_init("acme", &platform, &settings), 0);
        shim::AdaptiveMediaSourceScript(source).setCurrentPlaybackBitrate(1500000);
    }

    void TearDown() override {
        vrl_client_cleanup();
        while (platform.pendingCount() > 0) {
            platform.failOldest(-1, "");
        }
        bridge.reset();  // the core never destroys a proxy: its owner does, after the core
        ProxyTest::TearDown();
    }

    // Opens a content session monitoring the proxy; its key.
    uint32_t open(Ref<VelmoraUWP::IWinVelmoraStreamerProxy> proxy) {
        bridge = VelmoraUWP::ProxyBridge::attach(proxy);
        vrlMetadata metadata;
        metadata.assetName = "Chain";
        return vrl_session_create(&metadata, bridge.get(), 0);
    }

    // The body of the next heartbeat of the session: one heartbeat interval on
    // the fake platform (whose monitor polls the proxy on the way), with the
    // proxy's own polls on the stand-in's clock first.
    std::string nextHeartbeat() {
        poll(3);
        const std::size_t before = platform.requestCount();
        platform.advance(20000);
        EXPECT_GT(platform.requestCount(), before);
        return platform.requests().back().body;
    }

    static bool has(const std::string& body, const std::string& member) {
        return body.find(member) != std::string::npos;
    }
    static std::size_t count(const std::string& body, const std::string& member) {
        std::size_t n = 0;
        for (auto at = body.find(member); at != std::string::npos; at = body.find(member, at + 1)) {
            ++n;
        }
        return n;
    }

    Velmora::FakePlatform platform;
    vrlSettings settings;
    std::unique_ptr<VelmoraUWP::ProxyBridge> bridge;
    Ref<AdaptiveMediaSource> source = ref_new<AdaptiveMediaSource>();
};

TEST_F(CoreChainTest, MediaElementReportsReachTheHeartbeat) {
    auto element = ref_new<MediaElement>();
    shim::MediaElementScript script(element);
    script.setCurrentState(MediaElementState::Playing);
    script.setNaturalDuration(600 * kSecond);
    script.setPosition(12500 * kMs);
    Ref<VelmoraUWP::MediaElementProxy> proxy = ref_new<VelmoraUWP::MediaElementProxy>(element);
    proxy->setAdaptiveMediaSource(source);
    ASSERT_NE(open(proxy), 0u);

    std::string body = nextHeartbeat();
    EXPECT_TRUE(has(body, "\"ps\":3")) << body;
    EXPECT_TRUE(has(body, "\"fw\":\"UWPMediaElement\"")) << body;
    EXPECT_TRUE(has(body, "\"br\":1500")) << body;
    EXPECT_TRUE(has(body, "\"cl\":600")) << body;
    EXPECT_TRUE(has(body, "\"pht\":12500")) << body;  // pulled through the bridge

    script.raiseMediaFailed(ref_new<Platform::String>(u"Decoder gave up"));
    body = nextHeartbeat();
    EXPECT_TRUE(has(body, "\"ps\":1")) << body;
    EXPECT_EQ(count(body, "\"TlmErrorEvent\""), 1u) << body;
    EXPECT_TRUE(has(body, "\"ft\":true")) << body;
    EXPECT_TRUE(has(body, "\"err\":\"Decoder gave up\"")) << body;
}

TEST_F(CoreChainTest, MediaPlayerReportsReachTheHeartbeat) {
    auto player = ref_new<MediaPlayer>();
    shim::MediaPlayerScript script(player);
    script.setPlaybackState(MediaPlaybackState::Playing);
    script.setNaturalDuration(600 * kSecond);
    script.setPosition(12500 * kMs);
    Ref<VelmoraUWP::MediaPlayerProxy> proxy = ref_new<VelmoraUWP::MediaPlayerProxy>(player);
    proxy->setAdaptiveMediaSource(source);
    ASSERT_NE(open(proxy), 0u);
    shim::pumpDispatcher();  // the notifier is handed over on the dispatcher

    std::string body = nextHeartbeat();
    EXPECT_TRUE(has(body, "\"ps\":3")) << body;
    EXPECT_TRUE(has(body, "\"fw\":\"UWPMediaPlayer\"")) << body;
    EXPECT_TRUE(has(body, "\"br\":1500")) << body;
    EXPECT_TRUE(has(body, "\"cl\":600")) << body;
    EXPECT_TRUE(has(body, "\"pht\":12500")) << body;  // pulled through the bridge

    // A stall, then a failed download (fatal while buffering), then the player
    // gives up.
    script.changeState(MediaPlaybackState::Buffering);
    shim::pumpDispatcher();
    shim::AdaptiveMediaSourceScript(source).raiseDownloadFailed();
    script.raiseMediaFailed(MediaPlayerError::NetworkError);
    body = nextHeartbeat();
    EXPECT_TRUE(has(body, "\"ps\":1")) << body;
    EXPECT_TRUE(has(body, "\"err\":\"Download Failed\"")) << body;
    EXPECT_TRUE(has(body, "\"err\":\"A network error occurred.\"")) << body;
    EXPECT_EQ(count(body, "\"ft\":true"), 2u) << body;  // both fatal
    EXPECT_EQ(count(body, "\"ft\":"), 2u) << body;
}

}  // namespace
