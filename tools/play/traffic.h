// SPDX-License-Identifier: Apache-2.0
// What vrl-play sees of the heartbeat traffic, and the platform wrapper that sees it.
//
// ObservingPlatform passes every IPlatform call through to the real platform; for each
// heartbeat post it also tells HeartbeatTraffic what was sent and, when the response
// callback comes, what came back, after the core has had it. HeartbeatTraffic keeps the
// totals for the summary and hands each outcome to a listener for the progress lines.
// The core sees the same calls and callbacks as without the wrapper.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/forwarding_platform.h"

namespace Velmora::play {

// One heartbeat post and how it ended.
struct HeartbeatOutcome {
    std::string url;  // where it was posted
    int64_t sid = 0;
    int64_t seq = -1;
    bool adSession = false;  // "ad": true
    bool probe = false;      // a reachability probe of the collection sessions
    bool final = false;      // the session's last heartbeat
    int status = 0;          // the response callback's status (0 = a body was read)
    bool acknowledged = false;
    std::string detail;  // why not acknowledged: the failure text or the reply's error
    std::chrono::milliseconds roundTrip{0};
};

// Totals so far. Probes are counted apart: they go to the collection hosts, not to
// the gateway the run was given.
struct TrafficTotals {
    std::size_t sent = 0;          // heartbeats posted to the gateway
    std::size_t acknowledged = 0;  // answered with their own "seq" and no error
    std::size_t failed = 0;        // no response was read (connection, TLS, timeout)
    std::size_t rejected = 0;      // answered, but not as an acknowledgement
    std::size_t inFlight = 0;      // posted, callback not yet run (probes included)
    std::size_t probesSent = 0;
    std::size_t probesAnswered = 0;
    std::size_t pings = 0;  // diagnostic pings (GET requests)
    // Event types in the order first seen, with their counts.
    std::vector<std::pair<std::string, std::size_t>> events;
    // Changed values of the state-change events ("ps", "br", ...), in the order first seen.
    std::vector<std::pair<std::string, std::size_t>> changes;
    // Why heartbeats were not acknowledged, with counts.
    std::map<std::string, std::size_t> problems;
};

class HeartbeatTraffic {
  public:
    using Listener = std::function<void(const HeartbeatOutcome&)>;

    // `listener` (may be empty) is called for every outcome, on the thread of the
    // response callback, with no lock of this object held.
    explicit HeartbeatTraffic(Listener listener = {});

    // A heartbeat body is being posted to url; returns the ticket that answered() takes.
    uint64_t posted(const char* url, const char* body, int length, int finalFlag);
    // The response callback for ticket ran with status and body.
    void answered(uint64_t ticket, int status, const char* body, int length);
    // A diagnostic ping was sent.
    void pinged();

    TrafficTotals totals() const;

    // Waits until no post is in flight; false when some still were after timeout. A post
    // stops counting once the listener has had its outcome: when this returns true no
    // callback uses this object or the listener any more.
    bool waitIdle(std::chrono::milliseconds timeout) const;

  private:
    struct Post {
        HeartbeatOutcome outcome;
        std::chrono::steady_clock::time_point sentAt;
    };
    static void countInto(std::vector<std::pair<std::string, std::size_t>>& list,
                          const std::string& name);

    const Listener listener_;
    mutable std::mutex mutex_;
    mutable std::condition_variable idle_;
    uint64_t nextTicket_ = 1;
    std::map<uint64_t, Post> inFlight_;
    TrafficTotals totals_;
};

// IPlatform that forwards to `inner` and reports heartbeat posts to `traffic`. Both must
// outlive every callback of inner (destroy inner first).
class ObservingPlatform final : public ForwardingPlatform {
  public:
    ObservingPlatform(IPlatform& inner, HeartbeatTraffic& traffic);
    ~ObservingPlatform() = default;

    void httpPost(HttpResponseCallback callback, const char* url, const char* contentType,
                  const char* body, int bodyLength, int timeoutMs, void* userData,
                  int finalFlag) override;
    void httpGet(HttpResponseCallback callback, const char* url, int timeoutMs,
                 void* userData) override;

  private:
    HeartbeatTraffic& traffic_;
};

}  // namespace Velmora::play
