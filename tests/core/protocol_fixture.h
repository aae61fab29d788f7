// SPDX-License-Identifier: Apache-2.0
// Test fixture for the wire protocol: the fake platform with a fixed clock,
// network texts and device facts, a client record, one protocol24 object and
// session records built by hand, so that whole documents come out as stable text.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/client.h"
#include "core/client_records.h"
#include "core/containers.h"
#include "core/json.h"
#include "core/log.h"
#include "core/monitor.h"
#include "core/protocol.h"
#include "core/session.h"
#include "platform/platform.h"
#include "vrl/fake_platform.h"

namespace vrl_test {

// Start of every session of the fixture: 2023-11-14 22:13:20 UTC.
constexpr int64_t kStart = 1700000000000;

// What a scripted streamer proxy reports; fields may be changed between calls.
class ScriptProxy final : public Velmora::IVelmoraStreamerProxy {
  public:
    std::atomic<int32_t> playhead{5000};
    std::atomic<int32_t> buffer{2000};
    std::atomic<double> fps{29.97};
    std::string frameworkName = "TestFW";
    std::string frameworkVersion = "3.2";

    void setMonitoringNotifier(Velmora::IMonitorNotifier*) override {}
    int32_t getPlayheadTimeMs() override { return playhead.load(); }
    int32_t getBufferLengthMs() override { return buffer.load(); }
    double getRenderedFrameRate() override { return fps.load(); }
    int32_t getMinBufferLengthMs() override { return 0; }
    const char* getFrameworkName() override { return frameworkName.c_str(); }
    const char* getFrameworkVersion() override { return frameworkVersion.c_str(); }
};

// The device facts every golden document carries in "pm".
inline void setDeviceFacts(Velmora::PlatformMetadata& md) {
    md.deviceType = Velmora::DEVICE_TYPE_DESKTOP;
    md.deviceBrand = "Brnd";
    md.deviceManufacturer = "Mfr";
    md.deviceModel = "Mdl";
    md.deviceVersion = "10";
    md.operatingSystemName = "Linux";
    md.operatingSystemVersion = "6.1";
    md.screenWidth = 1920;
    md.screenHeight = 1080;
    md.screenScaleFactor = 1.5;
}

// A dictionary written as compact JSON text.
inline std::string toJson(const vrlDictionary* dict) {
    char* text = nullptr;
    uint32_t capacity = 0;
    uint32_t length = 0;
    EXPECT_EQ(0, vrl_json_write(dict, &text, &capacity, &length));
    std::string out = text != nullptr ? text : "";
    vrl_free(text);
    return out;
}

// Writes and destroys an event (null gives "null").
inline std::string eventJson(vrlDictionary* event) {
    if (event == nullptr) {
        return "null";
    }
    std::string out = toJson(event);
    vrl_dict_destroy(event);
    return out;
}

// A pending-heartbeat record as the heartbeat cycle queues it.
inline vrlDictionary* pendingRecord(int32_t seq, int32_t rtt, const char* err) {
    vrlDictionary* record = vrl_dict_create();
    vrl_dict_put_int(record, "seq", seq);
    vrl_dict_put_int(record, "rtt", rtt);
    vrl_dict_put_string(record, "err", err);
    return record;
}

// Releases what a hand-built session owns.
inline void destroySession(vrlSession* s, Velmora::IPlatform* platform) {
    if (s->eventQueue != nullptr) {
        while (void* item = vrl_queue_pop(s->eventQueue)) {
            vrl_dict_destroy(static_cast<vrlDictionary*>(item));
        }
        vrl_queue_destroy(s->eventQueue);
    }
    if (s->logQueue != nullptr) {
        while (void* item = vrl_queue_pop(s->logQueue)) {
            vrl_free(item);
        }
        vrl_queue_destroy(s->logQueue);
    }
    if (s->pendingHeartbeats != nullptr) {
        while (void* item = vrl_queue_pop(s->pendingHeartbeats)) {
            vrl_dict_destroy(static_cast<vrlDictionary*>(item));
        }
        vrl_queue_destroy(s->pendingHeartbeats);
    }
    vrl_dict_destroy(s->tags);
    delete s->monitor;
    delete s->logger;
    platform->destroyLock(s->lock);
    platform->destroyLock(s->traceLock);
    delete s;
}

struct SessionDeleter {
    Velmora::IPlatform* platform;
    void operator()(vrlSession* s) const { destroySession(s, platform); }
};
using SessionPtr = std::unique_ptr<vrlSession, SessionDeleter>;

// A platform, a client and the protocol object, with sessions built by hand.
class ProtocolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setDeviceFacts(platform.metadata());
        platform.setConnectionType("WIFI");
        platform.setLinkEncryption("TLS");
        vrl_dict_set_platform(&platform);
        vrl_queue_set_platform(&platform);
        client.settings = std::make_unique<vrlSettings>();
        client.settings->gatewayURL = "https://gw.velmora.example";
        client.settings->logLevel = 4;
        client.customerKey = "acme";
        client.instanceId = 4242;
        client.platform = &platform;
        client.logger = std::make_unique<vrlLogger>(vrlLogger{&platform, &client});
        vrl_log_reset_threshold();
        protocol = std::make_unique<protocol24>(&platform, &client);
    }

    void TearDown() override {
        sessions.clear();
        protocol.reset();
        vrl_dict_set_platform(nullptr);
        vrl_queue_set_platform(nullptr);
    }

    // A session of kind with the fixture's start time; content and ad kinds get a
    // monitor (state UNKNOWN) without a proxy.
    vrlSession* makeSession(int32_t kind, uint32_t sid) {
        auto* s = new vrlSession();
        s->sid = sid;
        s->kind = kind;
        s->startTime = static_cast<uint64_t>(kStart);
        s->platform = &platform;
        s->client = &client;
        s->protocol = protocol.get();
        s->logger = new vrlLogger{&platform, &client};
        s->lock = platform.createLock();
        s->traceLock = platform.createLock();
        s->tags = vrl_dict_create();
        vrl_queue_create(&s->eventQueue, VRL_EVENT_QUEUE_CAPACITY);
        vrl_queue_create(&s->logQueue, VRL_LOG_QUEUE_CAPACITY);
        vrl_queue_create(&s->pendingHeartbeats, VRL_PENDING_QUEUE_CAPACITY);
        if (kind == VRL_SESSION_CONTENT || kind == VRL_SESSION_AD) {
            s->monitor = new vrlMonitor();
            s->monitor->session = s;
            s->monitor->platform = &platform;
        }
        sessions.emplace_back(s, SessionDeleter{&platform});
        return s;
    }

    // The heartbeat text of s (empty when none was built).
    std::string heartbeat(vrlSession* s) {
        char* text = protocol->buildHeartbeat(s);
        std::string out = text != nullptr ? text : "";
        vrl_free(text);
        return out;
    }

    // Queues an event straight onto the session's event queue.
    static void queueEvent(vrlSession* s, vrlDictionary* event) {
        ASSERT_NE(nullptr, event);
        ASSERT_EQ(VRL_QUEUE_OK, vrl_queue_push(s->eventQueue, event));
    }

    Velmora::FakePlatform platform{kStart};
    vrlClient client;
    std::unique_ptr<IProtocol> protocol;
    std::vector<SessionPtr> sessions;
};

}  // namespace vrl_test
