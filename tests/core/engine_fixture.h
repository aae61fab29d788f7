// SPDX-License-Identifier: Apache-2.0
// Shared test scaffolding for the client and session engine: a fake platform, a
// client initialised on it, and helpers that read what the engine wrote.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/client.h"
#include "core/containers.h"
#include "core/event_queue.h"
#include "core/heartbeat.h"
#include "core/log.h"
#include "core/protocol.h"
#include "core/session.h"
#include "core/session_events.h"
#include "vrl/fake_platform.h"

// 14 November 2023, 22:13:20 UTC.
constexpr int64_t kEngineEpochMs = 1700000000000;

class EngineTest : public ::testing::Test {
  protected:
    EngineTest() : platform(kEngineEpochMs) { settings.logLevel = 4; }

    void TearDown() override {
        vrl_client_cleanup();
        drainRequests();
    }

    // Initialises the client; fails the test when refused.
    void init(const char* key = "acme") {
        ASSERT_EQ(vrl_client_init(key, &platform, &settings), 0);
    }

    // Completes every pending request (and those their completions make) with a
    // failure, so that each request context goes back to the core.
    void drainRequests() {
        while (platform.pendingCount() > 0) {
            platform.failOldest(-1, "");
        }
    }

    // Empties the process-wide client-id buffer: a client whose storage holds an
    // empty "clid" copies it in.
    void resetClientIdBuffer() {
        const std::string kept = platform.storedText();
        platform.setStoredText("{\"clid\":\"\"}");
        ASSERT_EQ(vrl_client_init("reset", &platform, &settings), 0);
        ASSERT_EQ(vrl_client_cleanup(), 0);
        drainRequests();
        platform.setStoredText(kept);
        platform.clearConsole();
    }

    // Console lines whose text (after the prefix and time stamp) is text.
    size_t linesWithText(const std::string& text) const {
        const std::vector<std::string> lines = platform.consoleLines();
        return static_cast<size_t>(
            std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
                return l.size() >= text.size() + 2 &&
                       l.compare(l.size() - text.size(), text.size(), text) == 0 &&
                       l.compare(l.size() - text.size() - 2, 2, ": ") == 0;
            }));
    }

    // The whole line (prefix included) whose text is text, or "".
    std::string lineWithText(const std::string& text) const {
        for (const std::string& l : platform.consoleLines()) {
            if (l.size() >= text.size() + 2 &&
                l.compare(l.size() - text.size(), text.size(), text) == 0 &&
                l.compare(l.size() - text.size() - 2, 2, ": ") == 0) {
                return l;
            }
        }
        return std::string();
    }

    // Requests posted so far with the given final flag.
    std::vector<Velmora::FakeHttpRequest> posts() const {
        std::vector<Velmora::FakeHttpRequest> out;
        for (const auto& r : platform.requests()) {
            if (r.method == Velmora::FakeHttpRequest::Method::Post) {
                out.push_back(r);
            }
        }
        return out;
    }

    // Index of the last request posted, or -1.
    long lastRequestIndex() const { return static_cast<long>(platform.requestCount()) - 1; }

    // A custom event built by the session's protocol object.
    static vrlDictionary* customEvent(vrlSession* s, const char* name) {
        return s->protocol->makeCustomEvent(s, name, nullptr);
    }

    // The "seq" and "err" texts of the session's pending-heartbeat records,
    // oldest first.
    static std::vector<std::pair<int32_t, std::string>> pending(vrlSession* s) {
        std::vector<std::pair<int32_t, std::string>> out;
        s->platform->acquireLock(s->lock);
        int count = 0;
        void** items = vrl_queue_drain(s->pendingHeartbeats, &count);
        for (int i = 0; i < count; ++i) {
            auto* record = static_cast<vrlDictionary*>(items[i]);
            int32_t seq = -1;
            vrl_dict_get_int(record, "seq", &seq);
            const char* err = vrl_dict_get_string(record, "err");
            out.emplace_back(seq, err != nullptr ? err : "<none>");
            vrl_queue_push(s->pendingHeartbeats, record);
        }
        vrl_free(items);
        s->platform->releaseLock(s->lock);
        return out;
    }

    // The "rtt" of the session's oldest pending record.
    static int32_t oldestRtt(vrlSession* s) {
        int32_t rtt = 0;
        s->platform->acquireLock(s->lock);
        vrl_dict_get_int(static_cast<vrlDictionary*>(vrl_queue_peek(s->pendingHeartbeats)), "rtt",
                         &rtt);
        s->platform->releaseLock(s->lock);
        return rtt;
    }

    Velmora::FakePlatform platform;
    vrlSettings settings;
};
