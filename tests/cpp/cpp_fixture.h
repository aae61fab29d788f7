// SPDX-License-Identifier: Apache-2.0
// Scaffolding of the C++ interface's tests on FakePlatform: a Client on the fake
// platform, content sessions opened with a ManualPlayer, and readers for the
// heartbeats the sessions posted (as JSON) and the events they carried.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/session.h"
#include "vrl/client.h"
#include "vrl/fake_platform.h"
#include "vrl/vrl.hpp"

using Json = nlohmann::json;

// True when every member of expected is in actual with the same value (objects
// compared member by member, the same way).
inline bool containsJson(const Json& actual, const Json& expected) {
    if (!expected.is_object()) {
        return actual == expected;
    }
    if (!actual.is_object()) {
        return false;
    }
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        if (!actual.contains(it.key()) || !containsJson(actual[it.key()], it.value())) {
            return false;
        }
    }
    return true;
}

// An event in one line: "ps=3" (a state change, each new value), "custom NAME
// {attributes}", or the event type.
inline std::string describe(const Json& event) {
    const std::string type = event.value("t", "");
    if (type == "TlmStateChangeEvent" && event.contains("new")) {
        std::string text;
        for (auto it = event["new"].begin(); it != event["new"].end(); ++it) {
            text += (text.empty() ? "" : " ") + it.key() + "=" + it.value().dump();
        }
        return text;
    }
    if (type == "TlmCustomEvent") {
        return "custom " + event.value("name", "") + " " +
               event.value("attr", Json::object()).dump();
    }
    return type;
}

// Public: the tables' rows work on the fixture.
class CppTest : public ::testing::Test {
  public:
    static constexpr int64_t kEpochMs = 1700000000000;
    static constexpr int64_t kHeartbeatMs = 20000;

    CppTest() : platform(kEpochMs) {
        client = vrl::Client(options());
        player.setPlayhead(5000);
        player.setBufferLength(3000);
    }

    ~CppTest() override {
        client = vrl::Client();
        completeRequests();
    }

    vrl::ClientOptions options() {
        vrl::ClientOptions o;
        o.customerKey = "acme";
        o.platform = &platform;
        return o;
    }

    static vrl::ContentInfo content() {
        vrl::ContentInfo info;
        info.assetName = "Harbour Lights";
        info.viewerId = "viewer-7";
        info.playerName = "cpp test";
        info.live = false;
        info.durationSeconds = 600;
        info.tags = {{"genre", "drama"}};
        return info;
    }

    // A content session of content() with player attached (null: none).
    vrl::Session open(Velmora::IVelmoraStreamerProxy* with) {
        vrl::SessionOptions o;
        o.player = with;
        std::error_code ec;
        vrl::Session s = client.openSession(content(), o, ec);
        EXPECT_FALSE(ec) << ec.message();
        return s;
    }
    vrl::Session open() { return open(&player); }

    // The sid the heartbeats of an open session carry.
    static int64_t sidOf(const vrl::Session& s) {
        const vrlSession* record = vrl_session_find(s.key());
        return record != nullptr ? static_cast<int32_t>(record->sid) : 0;
    }

    // One heartbeat interval on: every open session posts a heartbeat.
    void tick() {
        platform.advance(kHeartbeatMs);
        completeRequests();
    }

    // Completes every pending request as failed, so each request context goes
    // back to the core.
    void completeRequests() {
        while (platform.pendingCount() > 0) {
            platform.failOldest(-1, "");
        }
    }

    std::vector<Json> heartbeatsOf(int64_t sid) const {
        std::vector<Json> out;
        for (const Velmora::FakeHttpRequest& r : platform.requests()) {
            if (r.method != Velmora::FakeHttpRequest::Method::Post) {
                continue;
            }
            Json hb = Json::parse(r.body);
            if (hb.value("sid", int64_t{0}) == sid) {
                out.push_back(std::move(hb));
            }
        }
        return out;
    }

    // Every event of sid posted so far, oldest first.
    std::vector<Json> eventsOf(int64_t sid) const {
        std::vector<Json> out;
        for (const Json& hb : heartbeatsOf(sid)) {
            for (const Json& ev : hb.value("evs", Json::array())) {
                out.push_back(ev);
            }
        }
        return out;
    }

    // describe() of the events of sid after the first `skip`.
    std::vector<std::string> describedEventsOf(int64_t sid, size_t skip = 0) const {
        std::vector<std::string> out;
        const std::vector<Json> events = eventsOf(sid);
        for (size_t i = skip; i < events.size(); ++i) {
            out.push_back(describe(events[i]));
        }
        return out;
    }

    Velmora::FakePlatform platform;
    vrl::ManualPlayer player{"CppTestPlayer", "1.0"};
    vrl::Client client;
};
