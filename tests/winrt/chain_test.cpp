// SPDX-License-Identifier: Apache-2.0
// The whole player chain on the fake platform with the core monitor: a
// JSNotifier attached through the bridges drives a session whose heartbeats
// carry what it reported; detached, its calls succeed and change nothing; a
// closed bridge answers with the object-closed error; bridges and notifier go
// when their last holder lets go; and a run with the poll on a second thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/client.h"
#include "core/json.h"
#include "core/runtime.h"
#include "core/session.h"
#include "core/session_events.h"
#include "shim/Platform.h"
#include "shim/Testing.h"
#include "vrl/fake_platform.h"
#include "winrt/base/bridges.h"
#include "winrt/base/content_info.h"
#include "winrt/base/content_metadata.h"
#include "winrt/base/js_notifier.h"
#include "winrt/base/settings.h"

using Platform::Ref;
using Platform::ref_new;
using Platform::String;
using Velmora::FakeHttpRequest;
using Velmora::FakePlatform;
using VelmoraUWP::JSNotifier;
using VelmoraUWP::NotifierBridge;
using VelmoraUWP::ProxyBridge;
using VelmoraUWP::WinContentInfo;
using VelmoraUWP::WinSettings;

namespace {

constexpr const char16_t* kGateway = u"https://gateway.chain.example";
constexpr const char* kHeartbeatUrl = "https://gateway.chain.example/0/wsg";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A top-level integer member of a heartbeat; nullopt when absent.
std::optional<int32_t> topInt(const std::string& heartbeat, const char* key) {
    vrlDictionary* parsed = vrl_json_parse(heartbeat.c_str());
    int32_t value = 0;
    const bool found = parsed != nullptr && vrl_dict_get_int(parsed, key, &value);
    vrl_dict_destroy(parsed);
    return found ? std::optional<int32_t>(value) : std::nullopt;
}

// A top-level text member of a heartbeat; empty when absent.
std::string topText(const std::string& heartbeat, const char* key) {
    vrlDictionary* parsed = vrl_json_parse(heartbeat.c_str());
    const char* text = parsed != nullptr ? vrl_dict_get_string(parsed, key) : nullptr;
    std::string copy = text != nullptr ? text : "";
    vrl_dict_destroy(parsed);
    return copy;
}

// A client on the fake platform with one content session fed by a JSNotifier.
class ChainTest : public ::testing::Test {
  protected:
    void SetUp() override { shim::clearDebugOutput(); }

    void TearDown() override {
        vrl_client_cleanup();
        platform_.completeAll(0, "");  // lets the completions free their contexts
        bridges_.clear();
        metadata_.reset();
        js_ = nullptr;
        EXPECT_EQ(shim::liveCount<NotifierBridge>(), 0u);
        EXPECT_EQ(shim::liveCount<JSNotifier>(), 0u);
        shim::clearDebugOutput();
    }

    // Initialises the client with the settings of the application.
    void init(bool inference) {
        auto settings = ref_new<WinSettings>();
        settings->setGatewayURL(kGateway);
        settings->setEnablePlayerStateInference(inference);
        auto record = VelmoraUWP::settingsFromWinSettings(settings);
        ASSERT_EQ(vrl_client_init("customer", &platform_, record.get()), 0);
    }

    // Opens a content session with js attached as its player, as
    // WinClient.createSession does, and enables log sending on it.
    void open() {
        js_ = ref_new<JSNotifier>();
        auto info = ref_new<WinContentInfo>();
        info->setAssetName(u"Chain asset");
        info->setViewerId(u"viewer");
        info->setPlayerName(u"chain player");
        info->setIsLive(0);
        metadata_ = VelmoraUWP::metadataFromContentInfo(info);
        bridges_.push_back(ProxyBridge::attach(js_));
        key_ = vrl_session_create(metadata_.get(), bridges_.back().get(), 0);
        ASSERT_NE(key_, 0u);
        vrlSession* session = vrl_session_acquire(key_);
        ASSERT_NE(session, nullptr);
        sid_ = static_cast<int32_t>(session->sid);
        vrl_session_release(session);
        // The first heartbeat went out at once; the reply asks for log lines.
        std::vector<std::string> first = heartbeats();
        ASSERT_EQ(first.size(), 1u);
        answerAll("{\"t\":\"TlmServerResponse\",\"err\":\"ok\",\"seq\":0,\"cfg\":{\"slg\":1}}");
    }

    // Bodies of this session's heartbeats posted since the last call.
    std::vector<std::string> heartbeats() {
        std::vector<FakeHttpRequest> requests = platform_.requests();
        std::vector<std::string> bodies;
        const std::string sid = "\"sid\":" + std::to_string(sid_) + ",";
        for (; seen_ < requests.size(); ++seen_) {
            const FakeHttpRequest& r = requests[seen_];
            if (r.url == kHeartbeatUrl && contains(r.body, sid)) {
                bodies.push_back(r.body);
            }
        }
        return bodies;
    }

    // The one heartbeat of the next interval.
    std::string nextHeartbeat() {
        platform_.advance(20000);
        std::vector<std::string> bodies = heartbeats();
        EXPECT_EQ(bodies.size(), 1u);
        answerAll("{\"t\":\"TlmServerResponse\",\"err\":\"ok\"}");
        return bodies.empty() ? std::string() : bodies.back();
    }

    void answerAll(const std::string& reply) { platform_.completeAll(0, reply); }

    FakePlatform platform_{1700000000000};
    Ref<JSNotifier> js_;
    std::unique_ptr<vrlMetadata> metadata_;  // kept while its session lives
    std::vector<std::unique_ptr<ProxyBridge>> bridges_;
    uint32_t key_ = 0;
    int32_t sid_ = 0;
    std::size_t seen_ = 0;
};

}  // namespace

TEST_F(ChainTest, JSNotifierDrivesTheSession) {
    init(false);
    open();
    ASSERT_NE(bridges_[0]->notifierBridge()->monitor(), nullptr);  // resumed: attached

    js_->setFrameworkName(u"Chain framework");
    js_->setFrameworkVersion(u"3.1");
    js_->setPlayheadTime(1000);
    js_->setPlayerState(3);
    js_->setBitrate(1500);
    js_->reportSeek(0, 5000);
    js_->reportPlayerError(u"boom", 1);
    js_->setDuration(600);
    js_->logMessage(u"INFO:", u"hello from js");

    const std::string hb = nextHeartbeat();
    SCOPED_TRACE(hb);
    EXPECT_TRUE(contains(hb, "\"new\":{\"ps\":3}"));
    EXPECT_TRUE(contains(hb, "\"new\":{\"br\":1500}"));
    EXPECT_TRUE(contains(hb, "\"t\":\"TlmSeekEvent\""));
    EXPECT_TRUE(contains(hb, "\"act\":\"pss\""));
    EXPECT_TRUE(contains(hb, "\"skto\":5000"));
    EXPECT_TRUE(contains(hb, "\"t\":\"TlmErrorEvent\""));
    EXPECT_TRUE(contains(hb, "\"err\":\"boom\""));
    EXPECT_TRUE(contains(hb, "\"ft\":true"));
    EXPECT_TRUE(contains(hb, "\"new\":{\"cl\":600}"));
    EXPECT_EQ(topInt(hb, "cl"), 600);
    EXPECT_TRUE(contains(hb, "INFO: sid=" + std::to_string(sid_) + " hello from js"));
    EXPECT_EQ(topText(hb, "fw"), "Chain framework");
    EXPECT_EQ(topText(hb, "fwv"), "3.1");
    EXPECT_EQ(topInt(hb, "ps"), 3);
    EXPECT_EQ(topInt(hb, "br"), 1500);
    EXPECT_TRUE(contains(hb, "\"pht\":1000"));
}

TEST_F(ChainTest, AfterDetachTheNotifierChangesNothing) {
    init(false);
    open();
    js_->setPlayerState(3);
    js_->setBitrate(1500);
    nextHeartbeat();

    ASSERT_EQ(vrl_monitor_suspend(key_), 0);
    EXPECT_EQ(bridges_[0]->notifierBridge()->monitor(), nullptr);
    EXPECT_NO_THROW(js_->setPlayerState(12));
    EXPECT_NO_THROW(js_->setBitrate(3000));
    EXPECT_NO_THROW(js_->reportSeek(1, -1));
    EXPECT_NO_THROW(js_->reportPlayerError(u"late", 1));
    EXPECT_NO_THROW(js_->setDuration(900));
    EXPECT_NO_THROW(js_->setEncodedFrameRate(25));
    EXPECT_NO_THROW(js_->logMessage(u"INFO:", u"after detach"));

    const std::string hb = nextHeartbeat();
    SCOPED_TRACE(hb);
    EXPECT_TRUE(contains(hb, "\"new\":{\"ps\":98}"));  // the suspend itself
    EXPECT_EQ(topInt(hb, "ps"), 98);
    EXPECT_FALSE(contains(hb, "\"ps\":12"));
    EXPECT_FALSE(contains(hb, "\"br\":3000"));
    EXPECT_FALSE(contains(hb, "TlmSeekEvent"));
    EXPECT_FALSE(contains(hb, "\"err\":\"late\""));
    EXPECT_FALSE(contains(hb, "\"cl\":900"));
    EXPECT_EQ(topInt(hb, "cl"), std::nullopt);
    EXPECT_EQ(topInt(hb, "efps"), std::nullopt);
    EXPECT_FALSE(contains(hb, "after detach"));
    EXPECT_EQ(topInt(hb, "br"), 1500);
}

TEST_F(ChainTest, AttachingAgainMakesANewPairOfBridges) {
    init(false);
    open();
    ASSERT_EQ(vrl_monitor_suspend(key_), 0);
    bridges_.push_back(ProxyBridge::attach(js_));
    ASSERT_EQ(vrl_monitor_attach(key_, bridges_.back().get()), 0);  // resumes the monitor
    EXPECT_EQ(bridges_[0]->notifierBridge()->monitor(), nullptr);
    EXPECT_NE(bridges_[1]->notifierBridge()->monitor(), nullptr);
    js_->setBitrate(2200);
    const std::string hb = nextHeartbeat();
    SCOPED_TRACE(hb);
    EXPECT_TRUE(contains(hb, "\"new\":{\"br\":2200}"));
}

TEST_F(ChainTest, ClosedBridgeAnswersWithObjectClosed) {
    init(false);
    open();
    bridges_[0]->notifierBridge()->Close();
    try {
        js_->setPlayerState(3);
        FAIL() << "nothing raised";
    } catch (const Platform::ObjectDisposedException& e) {
        EXPECT_EQ(e.HResult(), RO_E_CLOSED);
    }
    const std::string hb = nextHeartbeat();
    EXPECT_FALSE(contains(hb, "\"new\":{\"ps\":3}"));
}

TEST_F(ChainTest, BridgesAndNotifierGoWithTheirLastHolder) {
    init(false);
    open();
    EXPECT_EQ(shim::liveCount<NotifierBridge>(), 1u);
    ASSERT_EQ(vrl_session_cleanup(key_), 0);
    bridges_.clear();  // the session is gone; its ProxyBridge may go
    EXPECT_EQ(shim::liveCount<NotifierBridge>(), 1u);  // the JSNotifier still holds it
    EXPECT_NO_THROW(js_->setPlayerState(3));
    js_ = nullptr;
    EXPECT_EQ(shim::liveCount<JSNotifier>(), 0u);
    EXPECT_EQ(shim::liveCount<NotifierBridge>(), 0u);
}

TEST_F(ChainTest, ApplicationThreadFeedsWhileThePollRunsOnATimerThread) {
    init(true);
    open();
    std::atomic<bool> stop{false};
    std::thread timers([&] {
        while (!stop.load()) {
            platform_.advance(200);  // polls, and a heartbeat every 20 s
            platform_.completeAll(0, "{\"t\":\"TlmServerResponse\",\"err\":\"ok\"}");
        }
    });
    // Until both sides have done enough: 3000 rounds here, two heartbeat periods there.
    for (int32_t i = 1; i <= 3000 || platform_.timerTimeMs() < 40000; ++i) {
        js_->setPlayheadTime((i % 100000) * 200);
        js_->setBufferLength(i % 7 == 0 ? -1 : 4000);
        js_->setMinBufferLength(1000);
        js_->setRenderedFrameRate(i % 2 == 0 ? 30 : 0);
        js_->setFrameworkName(i % 2 == 0 ? Ref<String>(u"Chain framework") : nullptr);
        js_->setFrameworkVersion(u"3.1");
        js_->setPlayerState(i % 5 == 0 ? 12 : 3);
        js_->setBitrate(1000 + i % 10);
        if (i % 50 == 0) {
            js_->reportSeek(0, (i % 100000) * 200);
            js_->logMessage(u"INFO:", u"tick");
        }
    }
    stop = true;
    timers.join();
    // The poll read the values all along, and the heartbeats went out.
    std::size_t pollTicks = 0;
    for (const Velmora::FakeTimerInfo& timer : platform_.timers()) {
        if (timer.periodMs == 200) {
            pollTicks = timer.ticks;
        }
    }
    EXPECT_GE(pollTicks, 200u);
    const std::vector<std::string> bodies = heartbeats();
    ASSERT_GE(bodies.size(), 2u);
    EXPECT_EQ(topText(bodies.back(), "fwv"), "3.1");
    ASSERT_EQ(vrl_monitor_suspend(key_), 0);
    js_->setPlayerState(3);  // dropped
    EXPECT_EQ(bridges_[0]->notifierBridge()->monitor(), nullptr);
}
