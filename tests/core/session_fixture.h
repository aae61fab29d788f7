// SPDX-License-Identifier: Apache-2.0
// Scaffolding for the session-event, monitor and metadata tests: a client on the
// fake platform, content sessions with a scripted streamer proxy, and readers for
// what a session queued (events as JSON text without their header) and logged.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/containers.h"
#include "core/event_queue.h"
#include "core/json.h"
#include "core/monitor.h"
#include "core/runtime.h"
#include "core/session.h"
#include "core/session_log.h"
#include "engine_fixture.h"

// A player whose answers the test sets; any thread may change them.
class ScriptedProxy final : public Velmora::IVelmoraStreamerProxy {
  public:
    std::atomic<int32_t> playhead{-1};
    std::atomic<int32_t> buffer{-1};
    std::atomic<int32_t> minBuffer{0};
    std::atomic<double> frameRate{0.0};
    std::atomic<Velmora::IMonitorNotifier*> notifier{nullptr};
    std::atomic<int> notifierCalls{0};

    void setMonitoringNotifier(Velmora::IMonitorNotifier* n) override {
        notifier.store(n);
        notifierCalls.fetch_add(1);
    }
    int32_t getPlayheadTimeMs() override { return playhead.load(); }
    int32_t getBufferLengthMs() override { return buffer.load(); }
    double getRenderedFrameRate() override { return frameRate.load(); }
    int32_t getMinBufferLengthMs() override { return minBuffer.load(); }
    const char* getFrameworkName() override { return "ScriptedPlayer"; }
    const char* getFrameworkVersion() override { return "1.0"; }
};

// One queued event: its type and the JSON text of what follows the header.
struct QueuedEvent {
    std::string type;  // "t"
    std::string body;  // the event without "t", "st", "seq", "pht" and "bl"
};

// A test name made of the letters and digits of text, other characters as "_".
inline std::string testCaseName(const char* text) {
    std::string name;
    for (const char* p = text; *p != '\0'; ++p) {
        const char ch = *p;
        const bool word =
            (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
        name += word ? ch : '_';
    }
    return name;
}

inline std::string jsonText(const vrlDictionary* dict) {
    char* buffer = nullptr;
    uint32_t capacity = 0;
    uint32_t length = 0;
    std::string text;
    if (vrl_json_write(dict, &buffer, &capacity, &length) == 0 && buffer != nullptr) {
        text.assign(buffer, length);
    }
    vrl_free(buffer);
    return text;
}

class PlayerSessionTest : public EngineTest {
  protected:
    void SetUp() override { settings.enablePlayerStateInference = 1; }

    // Initialises the client and opens a content session for metadata (the
    // fixture's record by default) with the proxy (may be null); its first
    // heartbeat has taken what building it queued. The session sends its logs so
    // that logEntries can read them.
    vrlSession* open(vrlMetadata* md = nullptr, Velmora::IVelmoraStreamerProxy* player = nullptr) {
        if (!vrl_client_is_initialised()) {
            init();
        }
        const uint32_t key = vrl_session_create(md != nullptr ? md : &metadata, player, 0);
        vrlSession* s = vrl_session_find(key);
        if (s != nullptr) {
            s->sendLogs.store(true);
            take(s);
            logEntries(s);
        }
        platform.clearConsole();
        return s;
    }

    // A content session playing through the fixture's proxy.
    vrlSession* openWithProxy(vrlMetadata* md = nullptr) { return open(md, &proxy); }

    Velmora::IMonitorNotifier* notifier() const { return proxy.notifier.load(); }

    // Every event queued on s, oldest first; the queue is emptied.
    static std::vector<QueuedEvent> take(vrlSession* s) {
        std::vector<QueuedEvent> out;
        vrlDictionary** events = vrl_session_take_events(s);
        if (events == nullptr) {
            return out;
        }
        for (vrlDictionary** e = events; *e != nullptr; ++e) {
            QueuedEvent q;
            const char* type = vrl_dict_get_string(*e, "t");
            q.type = type != nullptr ? type : "";
            for (const char* key : {"t", "st", "seq", "pht", "bl"}) {
                vrl_dict_remove(*e, key);
            }
            q.body = jsonText(*e);
            out.push_back(q);
            vrl_dict_destroy(*e);
        }
        vrl_free(static_cast<void*>(events));
        return out;
    }

    // The bodies of the events queued on s.
    static std::vector<std::string> bodies(vrlSession* s) {
        std::vector<std::string> out;
        for (const QueuedEvent& e : take(s)) {
            out.push_back(e.body);
        }
        return out;
    }

    // The session log entries of s since the last call, without their time stamp
    // ("INFO: sid=5 text").
    static std::vector<std::string> logEntries(vrlSession* s) {
        std::vector<std::string> out;
        char** entries = vrl_session_take_logs(s);
        if (entries == nullptr) {
            return out;
        }
        for (char** e = entries; *e != nullptr; ++e) {
            const std::string entry(*e);
            const size_t cut = entry.find("] ");
            out.push_back(cut == std::string::npos ? entry : entry.substr(cut + 2));
            vrl_free(*e);
        }
        vrl_free(static_cast<void*>(entries));
        return out;
    }

    // The session log entry of s with label and text, as logEntries gives it.
    static std::string entry(const vrlSession* s, const std::string& label,
                             const std::string& text) {
        return label + " sid=" + std::to_string(static_cast<int32_t>(s->sid)) + " " + text;
    }

    // "sid=<sid>" as the console lines print it.
    static std::string sidText(const vrlSession* s) {
        return "sid=" + std::to_string(static_cast<int32_t>(s->sid));
    }

    static int32_t stateOf(vrlSession* s) {
        s->platform->acquireLock(s->lock);
        const int32_t state = s->monitor->playerState;
        s->platform->releaseLock(s->lock);
        return state;
    }

    // Players outlive the client's cleanup in TearDown, which still asks them.
    ScriptedProxy proxy;
    ScriptedProxy secondProxy;
    vrlMetadata metadata;
};
