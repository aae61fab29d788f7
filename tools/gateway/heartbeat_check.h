// SPDX-License-Identifier: Apache-2.0
// What the development gateway checks in a received heartbeat.
//
// Two parts: checkHeartbeatShape looks at one parsed document on its own (required
// members, member types, the shape of "pm", "hbinfos" and every event), and
// SessionSequence follows one session's heartbeats in arrival order (the heartbeat
// "seq" must go up by one, the event "seq" must never go back). Every problem is one
// short line of text, without the session prefix the server adds.
#pragma once

#include <cstdint>
// False positive: GCC 12 -O2 sees null dereferences in json's iterators past its end() checks.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <nlohmann/json.hpp>
#pragma GCC diagnostic pop
#include <optional>
#include <string>
#include <vector>

namespace Velmora::gateway {

using Json = nlohmann::ordered_json;

// The name of a player state code ("PLAYING" for 3, ...); nullptr for a code the
// client does not send.
const char* playerStateName(int64_t code);

// The player state as text for output: the name, or "STATE(<code>)" for other codes.
std::string playerStateText(int64_t code);

// The event types a heartbeat may carry in "evs".
bool isKnownEventType(const std::string& type);

// Appends one line per problem found in the heartbeat document `hb` to `problems`.
// Checks only the document itself; ordering across heartbeats is SessionSequence's.
void checkHeartbeatShape(const Json& hb, std::vector<std::string>& problems);

// The ordering state of one session (one "sid"). Not thread-safe: the owner guards it.
class SessionSequence {
  public:
    // Checks the heartbeat "seq" and the "seq" of every event in `hb` against what
    // this session sent before, appends one line per problem, and remembers them.
    // Members that are missing or mistyped are skipped here (the shape check reports
    // them).
    void check(const Json& hb, std::vector<std::string>& problems);

    std::optional<int64_t> lastSeq() const { return lastSeq_; }
    std::optional<int64_t> lastEventSeq() const { return lastEventSeq_; }

  private:
    std::optional<int64_t> lastSeq_;       // "seq" of the newest heartbeat seen
    std::optional<int64_t> lastEventSeq_;  // "seq" of the newest event seen
};

}  // namespace Velmora::gateway
