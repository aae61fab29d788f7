// SPDX-License-Identifier: Apache-2.0
// GatewayServer: the local development gateway as an embeddable object.
//
// It serves HTTP (or HTTPS with a certificate and key) on one address and port:
//   POST /0/wsg     a heartbeat: parsed strictly, checked, recorded, and answered in the
//                   gateway's reply form ("t", "err", "seq", "cfg", ...);
//   GET /ping.ping  a diagnostic ping: recorded and printed with its decoded "d";
//   GET /sessions   a JSON summary per session id;
//   GET /           the dashboard, a page that shows the sessions as heartbeats arrive
//                   (with its script, its style sheet and the JSON it polls under
//                   /dashboard/; see gateway_dashboard.cpp).
// Every heartbeat gives one readable line, every problem one more, through the line
// sink; a snapshot gives tests and embedding tools what was received.
//
// Threads: requests are served on the HTTP library's worker threads. start() and
// stop() belong to the owner's thread; every other public member may be called from
// any thread. The line sink is called on worker threads (and, for the "listening on"
// line, inside start()), one call at a time, with no server lock held; it may read
// snapshots but must not call stop() and should not block for long.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/gateway/heartbeat_check.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace Velmora::gateway {

// What the gateway serves and what its replies carry.
struct GatewayOptions {
    std::string bindAddress = "127.0.0.1";  // address to listen on
    int port = 0;                           // 0 picks a free port (see GatewayServer::port)
    std::string tlsCertFile;                // both set: serve HTTPS with this PEM pair
    std::string tlsKeyFile;
    bool assignClientId = false;         // answer "clid":"0" with a new client id
    int hbIntervalSec = 20;              // announced as "cfg"."hbi" in every reply
    std::optional<bool> sendLogs;        // when set, "cfg"."slg" is 1 or 0
    std::optional<int> maxHbInfos;       // when set, top-level "maxhbinfos"
    std::string gatewayUrl;              // when not empty, "cfg"."gw" (at most 1024 bytes)
    std::string recordFile;              // when not empty, every heartbeat is appended here
    std::string replayFile;              // when not empty, start() replays this record file
    std::size_t keepHeartbeats = 10000;  // heartbeats kept for snapshots (oldest dropped)
};

// What a line of output is about.
enum class LineKind { Info, Heartbeat, Problem, Ping };

// Receives each output line (without a line feed).
using LineSink = std::function<void(LineKind kind, const std::string& line)>;

// One heartbeat as received.
struct ReceivedHeartbeat {
    std::chrono::system_clock::time_point received;
    std::string body;            // the request body as it came
    bool validJson = false;      // the body parsed as JSON
    Json doc;                    // the parsed document (null when not JSON)
    std::optional<int64_t> sid;  // "sid" and "seq" when present as integers
    std::optional<int64_t> seq;
    std::vector<std::string> problems;  // what was wrong with it (empty: nothing)
    int status = 200;                   // HTTP status of the reply
    std::string reply;                  // the reply body sent back
    std::size_t number = 0;             // 1 for the first heartbeat received, and so on
};

// One problem, with the session and heartbeat it was found in when known.
struct Problem {
    std::optional<int64_t> sid;
    std::optional<int64_t> seq;
    std::string text;  // e.g. "missing member \"ct\""
};

// One diagnostic ping as received.
struct ReceivedPing {
    std::chrono::system_clock::time_point received;
    std::map<std::string, std::string> params;  // decoded query parameters
    std::string d;                              // the decoded "d" text
};

// A copy of what the gateway has received so far.
struct GatewaySnapshot {
    std::vector<ReceivedHeartbeat> heartbeats;  // oldest first (at most keepHeartbeats)
    std::vector<Problem> problems;              // every problem, oldest first
    std::vector<ReceivedPing> pings;            // oldest first
    std::size_t heartbeatCount = 0;             // heartbeats received in total
    std::size_t pingCount = 0;                  // pings received in total
};

class GatewayServer {
  public:
    // `sink` may be empty (no output). The options may be changed later through the
    // setters; the address, port, TLS files and record file are read by start().
    explicit GatewayServer(GatewayOptions options, LineSink sink = {});
    ~GatewayServer();  // stops the server

    GatewayServer(const GatewayServer&) = delete;
    GatewayServer& operator=(const GatewayServer&) = delete;

    // Binds and starts serving on a background thread. Emits "listening on <url>" as
    // an Info line before the first request can be served. With a replay file, then
    // takes in every heartbeat of that file as if it had just been posted (not written
    // to the record file), with the time the heartbeat itself gives ("sst" + "st"); a
    // line that is not JSON is reported as a problem and skipped. Returns false with a
    // reason in `error` when the address cannot be bound, the TLS files do not load,
    // the record file cannot be opened, the replay file cannot be read or an option is
    // out of range. Call once.
    bool start(std::string* error = nullptr);

    // Stops serving and joins the server thread; idempotent. Replies being
    // written finish first; idle keep-alive connections are closed at once.
    void stop();

    // The bound port (the chosen one when the options asked for 0); 0 before start.
    int port() const;

    // "http://127.0.0.1:PORT" or "https://...", the base URL a client posts to.
    std::string baseUrl() const;

    GatewaySnapshot snapshot() const;

    // Waits until at least `count` heartbeats (pings) have been received in total.
    bool waitForHeartbeats(std::size_t count, std::chrono::milliseconds timeout) const;
    bool waitForPings(std::size_t count, std::chrono::milliseconds timeout) const;

    // The JSON summary served at GET /sessions.
    std::string sessionsSummary() const;

    // The dashboard's JSON: every session as the page lists it (GET /dashboard/sessions),
    // and one session with its kept heartbeats numbered above `after` (GET
    // /dashboard/session?sid=S&after=N); nothing when no heartbeat named that sid.
    std::string dashboardSessions() const;
    std::optional<std::string> dashboardSession(int64_t sid, std::size_t after) const;

    // Goes up by one whenever something the dashboard shows changes.
    uint64_t changeCount() const;

    // Reply settings for the heartbeats that come next.
    void setHbInterval(int seconds);
    void setSendLogs(std::optional<bool> sendLogs);
    void setMaxHbInfos(std::optional<int> maxHbInfos);
    void setAssignClientId(bool assign);
    bool setGatewayUrl(const std::string& url);  // false when longer than 1024 bytes

  private:
    struct Session;  // what is known about one sid

    void handleHeartbeat(const httplib::Request& req, httplib::Response& res);
    // Checks, answers, prints and keeps one heartbeat whose body has been parsed (or
    // failed to); the problems found so far come with it. Returns the HTTP status and
    // sets `reply`.
    int ingest(ReceivedHeartbeat hb, bool record, std::string& reply);
    void replay(const std::string& file);
    void addDashboardRoutes(httplib::Server& http);
    void keepOtherProblemLocked(const std::string& text);
    void reportOtherProblem(const std::string& text);  // printed and kept, without a sid
    std::string dashboardSessions(std::string* version) const;
    void handlePing(const httplib::Request& req, httplib::Response& res);
    void handleUnknown(const httplib::Request& req, httplib::Response& res);
    std::string assignClientIdLocked(int64_t sid, std::optional<int64_t> iid);
    std::string buildReplyLocked(std::optional<int64_t> seq, const std::string& clid) const;
    void emit(const std::vector<std::pair<LineKind, std::string>>& lines,
              const std::string& recordLine);

    const LineSink sink_;
    std::unique_ptr<httplib::Server> http_;
    std::thread thread_;
    std::atomic<bool> tls_{false};
    std::atomic<int> port_{0};
    bool started_ = false;  // owner thread only (start, stop)

    mutable std::mutex mutex_;  // guards everything below
    mutable std::condition_variable changed_;
    GatewayOptions options_;
    std::deque<ReceivedHeartbeat> heartbeats_;  // the newest keepHeartbeats
    std::size_t heartbeatCount_ = 0;            // answered and written out
    std::deque<Problem> problems_;              // the newest keepHeartbeats problems
    std::deque<ReceivedPing> pings_;            // the newest keepHeartbeats pings
    std::size_t pingCount_ = 0;                 // printed
    std::map<int64_t, std::unique_ptr<Session>> sessions_;
    uint64_t changes_ = 0;                          // see changeCount()
    std::deque<Problem> unattributed_;              // the newest problems without a sid
    std::map<int64_t, std::string> clientIdBySid_;  // assigned client ids
    std::map<int64_t, std::string> clientIdByIid_;
    uint64_t clientIdCounter_ = 0;
    uint64_t clientIdSalt_ = 0;  // random, so ids differ between gateway runs
    uint64_t runId_ = 0;         // random: tells this run's dashboard versions apart

    std::mutex outputMutex_;  // serialises the sink and the record file (after mutex_)
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> record_{nullptr, &std::fclose};
};

}  // namespace Velmora::gateway
