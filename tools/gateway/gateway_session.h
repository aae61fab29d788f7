// SPDX-License-Identifier: Apache-2.0
// What the development gateway knows about one session (one "sid"): the ordering state
// its heartbeats are checked against, and the summary behind GET /sessions and the
// dashboard. Internal to the gateway's sources; every member is guarded by the
// server's mutex.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "tools/gateway/gateway_server.h"
#include "tools/gateway/heartbeat_check.h"

namespace Velmora::gateway {

struct GatewayServer::Session {
    SessionSequence sequence;
    std::size_t heartbeats = 0;
    std::optional<int64_t> iid;
    std::string clid;
    std::optional<int64_t> sf;
    std::optional<int64_t> lastState;           // the newest "ps"
    std::optional<int64_t> lastBitrate;         // the newest "br"
    std::map<std::string, std::size_t> events;  // events by type
    std::size_t problemCount = 0;
    std::deque<std::string> problems;  // the newest problems (see kSessionProblemsKept)

    // For the dashboard.
    std::string customerKey;         // the newest "cid"
    std::string assetName;           // the newest "an"
    bool ad = false;                 // the newest "ad"
    std::string contentSid;          // an ad session's "tags"."q7.csid": its content session
    bool collection = false;         // "tags"."q7.IPV4IPV6Collection" is "T"
    std::optional<double> sst;       // the session's start as the client sent it (ms)
    std::optional<int64_t> firstSt;  // "st" of the first and newest heartbeat
    std::optional<int64_t> lastSt;
    std::chrono::system_clock::time_point first;  // first and newest heartbeat received
    std::chrono::system_clock::time_point last;
    std::size_t eventTotal = 0;
    bool ended = false;  // a TlmSessionEndEvent came

    // "content", "ad", "global" or "collection".
    const char* kind() const {
        if (collection)
            return "collection";
        if (sf && *sf == 0)
            return "global";
        return ad ? "ad" : "content";
    }

    // The session as the dashboard lists it (gateway_dashboard.cpp).
    Json dashboardJson(int64_t sid) const;
};

}  // namespace Velmora::gateway
