// SPDX-License-Identifier: Apache-2.0
// A local gateway for the stress test: a small cpp-httplib server on 127.0.0.1 that
// records every heartbeat and answers it at random, the way a gateway under load
// and misconfiguration might:
//   - well-formed replies acknowledging the heartbeat, with a random "cfg": "slg",
//     "hbi" (the interval of the moment, 1 to 3 s, changed about every 1.2 s;
//     sometimes 0 or negative, which the client must ignore), "gw" pointing back at
//     this server (with and without a path, so posts keep reaching it), a new
//     "clid" (sometimes one too long to adopt) and "maxhbinfos";
//   - replies without "cfg", "err" other than ok, a foreign "t", bodies that are not
//     JSON, 500 pages, bodies over 2048 bytes (carrying an interval the client
//     must not adopt) and empty bodies;
//   - and, now and then, a delay before the reply.
// Any path ending in /0/wsg is a heartbeat; every other request is answered 404.
//
// check() then looks at what arrived, per session (sid): every heartbeat has the
// shape the development gateway expects; in the order the client numbered them
// (their "seq"), no "seq" repeats, the session time "st" never goes back, event
// "seq"s never repeat or go back, nothing follows the session-end heartbeat; and
// every acknowledged record in "hbinfos" answers a reply this server sent for
// that very session and sequence number, with the same "err".
//
// Threads: start() and stop() belong to the test's thread; requests are served on
// the server's worker threads; check() after stop().
#pragma once

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/gateway/heartbeat_check.h"
#include "tools/gateway/warmable_server.h"

namespace Velmora::stress {

using gateway::Json;

class StressGateway {
  public:
    // Intervals announced in "cfg"."hbi": the interval of the moment moves on to
    // the next of these every 2 s, starting at 1 s, so that ticks come early in
    // every run and a run of a few seconds changes the interval. (Delayed replies
    // still carry the interval of their moment: around a change the client is told
    // both for a while, and moves its timers each time.)
    static constexpr int kIntervals[] = {1, 2, 1, 3};
    // An interval only bodies over 2048 bytes carry: the client must never run
    // a timer with it.
    static constexpr int kOversizeInterval = 7;
    static constexpr std::chrono::seconds kIntervalPeriod{2};

    explicit StressGateway(uint32_t seed) : random_(seed) {}
    ~StressGateway() { stop(); }
    StressGateway(const StressGateway&) = delete;
    StressGateway& operator=(const StressGateway&) = delete;

    bool start() {
        auto server = std::make_unique<gateway::WarmableServer<httplib::Server>>();
        server->new_task_queue = [] { return new httplib::ThreadPool(64); };
        server->set_keep_alive_timeout(1);
        server->set_tcp_nodelay(true);
        server->Post(R"((/[A-Za-z0-9_/]*)?/0/wsg)",
                     [this](const httplib::Request& req, httplib::Response& res) {
                         handleHeartbeat(req, res);
                     });
        auto unknown = [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> hold(mutex_);
            if (++otherRequests_ <= 5) {
                otherPaths_.push_back(req.method + " " + req.path);
            }
            res.status = 404;
            res.set_content("not found", "text/plain");
        };
        server->Get("/warm-up",
                    [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
        server->Get(".*", unknown);
        server->Post(".*", unknown);
        port_ = server->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) {
            return false;
        }
        // The library is prebuilt without sanitizers: one request served here, on
        // the starting thread, builds its lazily made tables before any worker
        // thread reads them.
        server->warmUp("/warm-up");
        server_ = std::move(server);
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!server_->is_running() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        started_ = std::chrono::steady_clock::now();
        return server_->is_running();
    }

    void stop() {
        if (server_ && thread_.joinable()) {
            server_->stop();
            thread_.join();
        }
    }

    // A client id the client may start with (the one it kept from an earlier run).
    void acceptClientId(const std::string& clid) {
        std::lock_guard<std::mutex> hold(mutex_);
        offeredClientIds_.insert(clid);
    }

    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // The gateways a reply may point the client to: all of them this server.
    std::vector<std::string> gatewayVariants() const {
        const std::string base = baseUrl();
        return {base, base + "/", base + "/alt", base + "/alt/deeper_path"};
    }

    struct Totals {
        std::size_t heartbeats = 0;
        std::size_t sessions = 0;
        std::size_t withEvents = 0;
        std::size_t sessionEnds = 0;
        std::size_t ticked = 0;  // heartbeats neither first nor final of their session
        std::size_t delayed = 0;
        std::size_t otherRequests = 0;
        std::map<std::string, std::size_t> replies;  // by kind
    };

    Totals totals() const {
        std::lock_guard<std::mutex> hold(mutex_);
        Totals t;
        t.heartbeats = received_.size();
        t.delayed = delayed_;
        t.otherRequests = otherRequests_;
        t.replies = replyKinds_;
        std::set<int64_t> sids;
        for (const Received& r : received_) {
            if (r.sid) {
                sids.insert(*r.sid);
            }
            t.withEvents += r.events > 0 ? 1 : 0;
            t.sessionEnds += r.sessionEnd ? 1 : 0;
            t.ticked += r.seq && *r.seq > 0 && !r.sessionEnd ? 1 : 0;
        }
        t.sessions = sids.size();
        return t;
    }

    // The sids that sent a session-end heartbeat.
    std::set<int64_t> endedSessions() const {
        std::lock_guard<std::mutex> hold(mutex_);
        std::set<int64_t> ended;
        for (const Received& r : received_) {
            if (r.sid && r.sessionEnd) {
                ended.insert(*r.sid);
            }
        }
        return ended;
    }

    struct Findings {
        std::vector<std::string> problems;  // one line each, "sid=N: ..."
        // Events numbered on two threads at once and queued in the other order:
        // an event "seq" below one sent before it.
        std::vector<std::string> eventOrder;
    };

    Findings check() const {
        std::lock_guard<std::mutex> hold(mutex_);
        Findings findings;
        findings.problems = shapeProblems_;
        if (otherRequests_ != 0) {
            std::string paths;
            for (const std::string& path : otherPaths_) {
                paths += " " + path;
            }
            findings.problems.push_back(std::to_string(otherRequests_) +
                                        " request(s) to a path that is no gateway's:" + paths);
        }
        for (const Received& r : received_) {
            // The client id is "0" until the client adopts one this server offered.
            auto clid = r.doc.is_object() ? r.doc.find("clid") : r.doc.end();
            if (clid != r.doc.end() && clid->is_string() && *clid != "0" &&
                offeredClientIds_.count(clid->get<std::string>()) == 0) {
                findings.problems.push_back(prefix(r) + "client id " + clid->dump() +
                                            " was never offered");
            }
        }
        std::map<int64_t, std::vector<const Received*>> bySid;
        for (const Received& r : received_) {
            if (r.sid && r.seq) {
                bySid[*r.sid].push_back(&r);
            }
        }
        for (auto& [sid, list] : bySid) {
            checkSession(sid, list, findings.problems, findings.eventOrder);
        }
        return findings;
    }

  private:
    // One heartbeat as received, and what the reply to it acknowledged.
    struct Received {
        std::optional<int64_t> sid;
        std::optional<int64_t> seq;
        std::optional<int64_t> st;
        std::size_t events = 0;
        bool sessionEnd = false;
        Json doc;
    };

    // What a reply acknowledges: the heartbeat's seq with this "err" (absent:
    // no "err" member).
    struct Ack {
        std::optional<std::string> err;
    };

    struct Reply {
        int status = 200;
        std::string body;
        std::string contentType = "application/json";
        std::string kind;
        std::optional<Ack> ack;  // set when the client is expected to take it
    };

    void handleHeartbeat(const httplib::Request& req, httplib::Response& res) {
        Received r;
        r.doc = Json::parse(req.body, nullptr, false);
        std::vector<std::string> problems;
        if (r.doc.is_discarded()) {
            problems.push_back("heartbeat is not JSON: " + req.body.substr(0, 200));
        } else {
            gateway::checkHeartbeatShape(r.doc, problems);
            if (r.doc.is_object()) {
                r.sid = integer(r.doc, "sid");
                r.seq = integer(r.doc, "seq");
                r.st = integer(r.doc, "st");
                auto evs = r.doc.find("evs");
                if (evs != r.doc.end() && evs->is_array()) {
                    r.events = evs->size();
                    for (const Json& ev : *evs) {
                        if (ev.is_object() && ev.value("t", "") == "TlmSessionEndEvent") {
                            r.sessionEnd = true;
                        }
                    }
                }
            }
        }
        int delayMs = 0;
        Reply reply;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            for (const std::string& p : problems) {
                shapeProblems_.push_back(prefix(r) + p);
            }
            reply = chooseReplyLocked(r.seq);
            if (reply.ack && r.sid && r.seq) {
                acks_[{*r.sid, *r.seq}] = *reply.ack;
            }
            replyKinds_[reply.kind] += 1;
            if (uniform(100) < 15) {
                delayMs = 20 + uniform(600);
                ++delayed_;
            }
            received_.push_back(std::move(r));
        }
        if (delayMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        }
        res.status = reply.status;
        res.set_content(reply.body, reply.contentType);
    }

    static std::optional<int64_t> integer(const Json& doc, const char* key) {
        auto it = doc.find(key);
        if (it == doc.end() || !it->is_number_integer()) {
            return std::nullopt;
        }
        return it->get<int64_t>();
    }

    static std::string text(const std::optional<int64_t>& value) {
        return value ? std::to_string(*value) : std::string("?");
    }

    static std::string prefix(const Received& r) {
        return "sid=" + text(r.sid) + " seq=" + text(r.seq) + ": ";
    }

    int uniform(int bound) { return std::uniform_int_distribution<int>(0, bound - 1)(random_); }

    // The interval of the moment, with mutex_ held.
    int currentIntervalLocked() {
        const auto now = std::chrono::steady_clock::now();
        if (!nextIntervalChange_) {
            nextIntervalChange_ = now + kIntervalPeriod;
        } else if (now >= *nextIntervalChange_) {
            intervalIndex_ = (intervalIndex_ + 1) % std::size(kIntervals);
            *nextIntervalChange_ += kIntervalPeriod;
        }
        return kIntervals[intervalIndex_];
    }

    Reply chooseReplyLocked(const std::optional<int64_t>& seq) {
        Reply reply;
        const int64_t answered = seq.value_or(-1);
        const int pick = uniform(100);
        if (pick < 55) {
            Json body = Json::object();
            // "t" and "err" are optional, and compared without regard to case.
            const int form = uniform(4);
            if (form != 0) {
                body["t"] = form == 1 ? "TlmServerResponse" : "tlmserverresponse";
            }
            std::optional<std::string> err;
            if (form != 3) {
                err = uniform(2) == 0 ? "ok" : "OK";
                body["err"] = *err;
            }
            body["seq"] = answered;
            if (uniform(100) < 15) {
                // One in five is a byte too long to adopt.
                const std::string clid = uniform(5) == 0
                                             ? std::string(49, 'c')
                                             : "stress-" + std::to_string(uniform(1000000));
                body["clid"] = clid;
                if (clid.size() <= 48) {
                    offeredClientIds_.insert(clid);
                }
            }
            Json cfg = Json::object();
            cfg["slg"] = uniform(2);
            const int wrong = uniform(100);
            cfg["hbi"] = wrong < 8 ? 0 : wrong < 14 ? -1 - uniform(30) : currentIntervalLocked();
            if (uniform(100) < 20) {
                const std::vector<std::string> variants = gatewayVariants();
                cfg["gw"] = variants[static_cast<std::size_t>(uniform(4))];
            }
            body["cfg"] = cfg;
            if (uniform(100) < 30) {
                body["maxhbinfos"] = uniform(6);
            }
            reply.body = body.dump();
            reply.kind = "ok";
            if (answered >= 0) {
                reply.ack = Ack{err};
            }
        } else if (pick < 62) {
            reply.body = "{\"seq\":" + std::to_string(answered) + "}";
            reply.kind = "no-config";
            if (answered >= 0) {
                reply.ack = Ack{std::nullopt};
            }
        } else if (pick < 69) {
            reply.body = Json{{"t", "TlmServerResponse"},
                              {"err", uniform(2) == 0 ? "busy" : "invalid session"},
                              {"seq", answered},
                              {"cfg", {{"hbi", kOversizeInterval}}}}
                             .dump();
            reply.kind = "err";
        } else if (pick < 73) {
            reply.body = Json{{"t", "SomethingElse"}, {"seq", answered}}.dump();
            reply.kind = "foreign-t";
        } else if (pick < 79) {
            reply.body = "<html><body>bad gateway</body></html>";
            reply.contentType = "text/html";
            reply.kind = "not-json";
        } else if (pick < 85) {
            reply.status = 500;
            reply.body = "<html><body><h1>500 Internal Server Error</h1></body></html>";
            reply.contentType = "text/html";
            reply.kind = "500";
        } else if (pick < 93) {
            Json body{{"t", "TlmServerResponse"},
                      {"err", "ok"},
                      {"seq", answered},
                      {"cfg", {{"hbi", kOversizeInterval}, {"slg", 1}}},
                      {"pad", std::string(2100 + static_cast<std::size_t>(uniform(500)), 'x')}};
            reply.body = body.dump();
            reply.kind = "oversize";
        } else {
            static const char* const kOdd[] = {"", "null", "[]", "\"text\"", "{", "42"};
            reply.body = kOdd[uniform(static_cast<int>(std::size(kOdd)))];
            reply.kind = "odd";
        }
        return reply;
    }

    // The ordering and acknowledgement checks of one session.
    void checkSession(int64_t sid, std::vector<const Received*>& list,
                      std::vector<std::string>& problems,
                      std::vector<std::string>& eventOrder) const {
        std::stable_sort(list.begin(), list.end(),
                         [](const Received* a, const Received* b) { return *a->seq < *b->seq; });
        const std::string who = "sid=" + std::to_string(sid) + ": ";
        gateway::SessionSequence sequence;
        const Received* previous = nullptr;
        const Received* end = nullptr;
        for (const Received* r : list) {
            std::vector<std::string> found;
            sequence.check(r->doc, found);
            for (const std::string& p : found) {
                // Heartbeats whose post failed never arrive: gaps are no fault.
                if (p.find(" skips ") != std::string::npos) {
                    continue;
                }
                if (p.rfind("event seq ", 0) == 0 &&
                    p.find(" goes backwards ") != std::string::npos) {
                    eventOrder.push_back(who + p);
                } else {
                    problems.push_back(who + p);
                }
            }
            if (previous != nullptr && previous->st && r->st && *r->st < *previous->st) {
                problems.push_back(who + "seq " + std::to_string(*r->seq) + " has st " +
                                   std::to_string(*r->st) + ", before st " +
                                   std::to_string(*previous->st) + " of seq " +
                                   std::to_string(*previous->seq));
            }
            if (end != nullptr) {
                problems.push_back(who + "seq " + std::to_string(*r->seq) +
                                   " follows the session-end heartbeat seq " +
                                   std::to_string(*end->seq));
            }
            if (r->sessionEnd) {
                end = r;
            }
            checkAcknowledged(sid, *r, who, problems);
            previous = r;
        }
    }

    // Every "hbinfos" record that is no longer pending must answer a reply of
    // this server for this session and seq, with the same "err".
    void checkAcknowledged(int64_t sid, const Received& r, const std::string& who,
                           std::vector<std::string>& problems) const {
        auto infos = r.doc.find("hbinfos");
        if (infos == r.doc.end() || !infos->is_array()) {
            return;
        }
        for (const Json& info : *infos) {
            if (!info.is_object() || !info.contains("seq") || !info["seq"].is_number_integer()) {
                continue;
            }
            const int64_t seq = info["seq"].get<int64_t>();
            std::optional<std::string> err;
            if (info.contains("err") && info["err"].is_string()) {
                err = info["err"].get<std::string>();
            }
            if (err && *err == "pending") {
                continue;
            }
            auto ack = acks_.find({sid, seq});
            const std::string where = who + "seq " + std::to_string(*r.seq) + " reports seq " +
                                      std::to_string(seq) + " answered with err " +
                                      (err ? "\"" + *err + "\"" : std::string("absent"));
            if (ack == acks_.end()) {
                problems.push_back(where + ", but no reply acknowledged it");
            } else if (ack->second.err != err) {
                problems.push_back(
                    where + ", but the reply had err " +
                    (ack->second.err ? "\"" + *ack->second.err + "\"" : std::string("absent")));
            }
        }
    }

    std::unique_ptr<gateway::WarmableServer<httplib::Server>> server_;
    std::thread thread_;
    int port_ = 0;
    std::chrono::steady_clock::time_point started_;

    mutable std::mutex mutex_;  // guards everything below
    std::mt19937 random_;
    std::size_t intervalIndex_ = 0;  // into kIntervals
    std::optional<std::chrono::steady_clock::time_point>
        nextIntervalChange_;  // from the first reply
    std::vector<Received> received_;
    std::vector<std::string> shapeProblems_;
    std::map<std::pair<int64_t, int64_t>, Ack> acks_;
    std::map<std::string, std::size_t> replyKinds_;
    std::size_t delayed_ = 0;
    std::size_t otherRequests_ = 0;
    std::vector<std::string> otherPaths_;     // the first few of them
    std::set<std::string> offeredClientIds_;  // in accepted replies, at most 48 bytes
};

}  // namespace Velmora::stress
