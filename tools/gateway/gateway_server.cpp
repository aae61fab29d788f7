// SPDX-License-Identifier: Apache-2.0
// GatewayServer: the request handlers, the reply builder, the per-session bookkeeping
// behind GET /sessions, and the output lines. The dashboard's routes and the replay
// of a record file are in gateway_dashboard.cpp.
//
// Each request is handled in two steps under mutex_: first the checks that depend on
// what came before (the session's sequence numbers, assigned client ids) and the
// reply, then, after the lines have been written out under outputMutex_, the record
// that snapshots and waiters see. So a heartbeat a waiter has been told about has
// already been printed.
#include "tools/gateway/gateway_server.h"

#include <httplib.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <random>
#include <utility>

#include "tools/gateway/connection_threads.h"
#include "tools/gateway/gateway_session.h"
#include "tools/gateway/warmable_server.h"

namespace Velmora::gateway {
namespace {

constexpr std::size_t kMaxGatewayUrl = 1024;  // keeps every reply far below 2048 bytes
// Caps the problem texts kept per session and, separately, the list of problems that have no sid.
// A session's problemCount keeps counting past this cap.
constexpr std::size_t kSessionProblemsKept = 100;
constexpr const char* kJson = "application/json";

using Clock = std::chrono::system_clock;
using Lines = std::vector<std::pair<LineKind, std::string>>;

// "HH:MM:SS.mmm" in local time.
std::string timeText(Clock::time_point t) {
    // The result is built from two parts: whole seconds go through the calendar conversion, and
    // the milliseconds are taken from the raw time below.
    const std::time_t secs = Clock::to_time_t(t);
    std::tm tm{};
    // localtime_r fills the caller's own tm, so several worker threads can format times at once;
    // plain localtime would share one static buffer.
    localtime_r(&secs, &tm);
    // The remainder by 1000 is the part below one second: a count of 12345678 ms gives 678.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms));
    return buf;
}

// Received text made safe for one output line: control bytes become escapes.
std::string printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Plain char may be signed, which would make bytes from 0x80 up negative and send them
        // into the escape branch. As unsigned they fall through to the last branch, so UTF-8 text
        // stays as received.
        const auto u = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7f) {
            // An escape is four characters and a terminator, so 8 bytes are enough: byte 0x1B
            // becomes \x1B.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", u);
            out += buf;
        } else {
            out += c;
        }
    }
    return out;
}

std::string optText(std::optional<int64_t> v) {
    return v ? std::to_string(*v) : "?";
}

std::optional<int64_t> intMember(const Json& doc, const char* key) {
    if (!doc.is_object())
        return std::nullopt;
    auto it = doc.find(key);
    // Only a JSON integer counts: 5 is returned, while 5.0, "5" and null give nullopt, just like a
    // missing member. Callers can therefore pass any document, even the null one left by a failed
    // parse.
    if (it == doc.end() || !it->is_number_integer())
        return std::nullopt;
    return it->get<int64_t>();
}

std::string stringMember(const Json& doc, const char* key) {
    if (!doc.is_object())
        return {};
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string())
        return {};
    return it->get<std::string>();
}

// The parser's message without its "[json.exception...] " prefix.
std::string parseMessage(const std::exception& e) {
    std::string what = e.what();
    const auto close = what.find("] ");
    // The prefix is cut only when the text starts with '[' and a "] " follows; otherwise it is
    // returned whole. For "[x] y" close is 2, so the result starts at index 4 and is "y".
    return close != std::string::npos && what.rfind('[', 0) == 0 ? what.substr(close + 2) : what;
}

// The event types of a heartbeat with their counts, in order of first appearance.
std::vector<std::pair<std::string, int>> eventCounts(const Json& doc) {
    // A vector searched in order, not a map, because the output line shows the types as they first
    // came: events A, B, A give A:2, B:1.
    std::vector<std::pair<std::string, int>> counts;
    if (!doc.is_object())
        return counts;
    auto evs = doc.find("evs");
    if (evs == doc.end() || !evs->is_array())
        return counts;
    for (const Json& ev : *evs) {
        // An event that is no object or has no string "t" is counted under "?", so the counts
        // still add up to the length of the array.
        std::string type = "?";
        if (ev.is_object() && ev.contains("t") && ev.at("t").is_string()) {
            type = ev.at("t").get<std::string>();
        }
        bool found = false;
        for (auto& c : counts) {
            if (c.first == type) {
                ++c.second;
                found = true;
            }
        }
        if (!found)
            counts.emplace_back(type, 1);
    }
    return counts;
}

std::string problemPrefix(std::optional<int64_t> sid, std::optional<int64_t> seq) {
    return "sid=" + optText(sid) + " seq=" + optText(seq) + ": ";
}

// The string member `key` of the object member `parent` ("" when either is missing).
std::string nestedString(const Json& doc, const char* parent, const char* key) {
    if (!doc.is_object())
        return {};
    auto it = doc.find(parent);
    // stringMember() makes its own object check, so a parent that is a string or a number also
    // gives "".
    return it == doc.end() ? std::string() : stringMember(*it, key);
}

// Idle connections stay open this long at least, and this much longer than the
// interval announced at start.
constexpr int kMinKeepAliveSec = 60;
// With an announced interval of 20 s the timeout is max(20, 60) + 5 = 65 s; with 90 s it is 95 s.
constexpr int kKeepAliveMarginSec = 5;
// Connections served at once (a thread each, started as they come).
constexpr std::size_t kMaxConnectionThreads = 1024;
// Connections waiting to be accepted; the library's own backlog (5) overflows
// when many clients connect at once, and each connection refused that way
// comes a second later, when its client sends the connection request again.
constexpr int kListenBacklog = 512;

}  // namespace

GatewayServer::GatewayServer(GatewayOptions options, LineSink sink)
    : sink_(std::move(sink)), options_(std::move(options)) {
    std::random_device rd;
    // Each rd() call gives 32 bits. The first is shifted to the upper half and the second fills
    // the lower half, so the XOR joins them without overlap.
    clientIdSalt_ = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    runId_ = (static_cast<uint64_t>(rd()) << 32) ^ rd();
}

GatewayServer::~GatewayServer() {
    // The serving thread and the handlers use this object's members, so they must have ended
    // before those go. Destroying a thread that is still joinable would also end the process.
    stop();
}

// Works from the cheap checks to the lasting effects: options, files, server and routes, binding,
// then the thread and the replay. http_ is set only once binding has succeeded.
bool GatewayServer::start(std::string* error) {
    auto fail = [error](const std::string& why) {
        if (error != nullptr)
            *error = why;
        return false;
    };
    // stop() clears started_ but leaves http_ in place, so a server that has been stopped is
    // refused here too.
    if (started_ || http_)
        return fail("already started");
    GatewayOptions o;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The rest of start() reads this copy, so a setter called on another thread cannot change
        // an option between its check and its use.
        o = options_;
    }
    // True when exactly one of the two names is given; both empty means plain HTTP.
    if (o.tlsCertFile.empty() != o.tlsKeyFile.empty()) {
        return fail("HTTPS needs both a certificate and a key");
    }
    if (o.gatewayUrl.size() > kMaxGatewayUrl)
        return fail("the gateway URL is too long");
    if (o.port < 0 || o.port > 65535)
        return fail("port out of range: " + std::to_string(o.port));
    // ingest() and handlePing() add an entry and then drop the oldest while over the limit. With a
    // limit of 0 they would drop the entry just added.
    if (o.keepHeartbeats == 0)
        return fail("keepHeartbeats must be at least 1");
    // Opened here only to see that it can be read, so a wrong name fails before the port is bound.
    // The replay itself comes at the very end.
    if (!o.replayFile.empty() && !std::ifstream(o.replayFile)) {
        return fail("cannot read the replay file " + o.replayFile);
    }
    if (!o.recordFile.empty()) {
        // Append mode keeps what earlier runs have recorded.
        record_.reset(std::fopen(o.recordFile.c_str(), "a"));
        if (!record_)
            return fail("cannot open the record file " + o.recordFile);
    }

    const bool tls = !o.tlsCertFile.empty();
    std::unique_ptr<httplib::Server> http;
    // After binding: the parsing tables built, and room for a burst of
    // connections while the accepting thread starts their threads.
    std::function<void()> afterBind;
    if (tls) {
        auto https = std::make_unique<WarmableServer<httplib::SSLServer>>(o.tlsCertFile.c_str(),
                                                                          o.tlsKeyFile.c_str());
        // warmUp() and setListenBacklog() are called through the concrete type, which is lost once
        // the pointer is moved into `http`. The raw pointer stays good, since moving a unique_ptr
        // does not move the server it owns.
        afterBind = [server = https.get()] {
            server->warmUp("/sessions");
            server->setListenBacklog(kListenBacklog);
        };
        http = std::move(https);
    } else {
        auto plain = std::make_unique<WarmableServer<httplib::Server>>();
        afterBind = [server = plain.get()] {
            server->warmUp("/sessions");
            server->setListenBacklog(kListenBacklog);
        };
        http = std::move(plain);
    }
    if (!http->is_valid())
        return fail("cannot load the TLS certificate or key");

    // The library takes the first registered pattern that matches, so the order counts: the
    // specific routes and the dashboard's must come before the ".*" ones, which would otherwise
    // answer everything with 404.
    http->Post("/0/wsg", [this](const httplib::Request& req, httplib::Response& res) {
        handleHeartbeat(req, res);
    });
    // Paths are regular expressions, hence the escaped dot: a bare one would let "/pingXping" in
    // as well.
    http->Get("/ping\\.ping", [this](const httplib::Request& req, httplib::Response& res) {
        handlePing(req, res);
    });
    http->Get("/sessions", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(sessionsSummary(), kJson);
    });
    addDashboardRoutes(*http);
    auto unknown = [this](const httplib::Request& req, httplib::Response& res) {
        handleUnknown(req, res);
    };
    http->Get(".*", unknown);
    http->Post(".*", unknown);
    http->Put(".*", unknown);
    http->Delete(".*", unknown);
    // An idle connection stays open for longer than the heartbeat interval
    // announced (also one set later, up to a minute), so a client reusing it
    // never races its closing. Each open connection holds a worker thread;
    // stop() closes the idle ones.
    http->set_keep_alive_timeout(static_cast<time_t>(std::max(o.hbIntervalSec, kMinKeepAliveSec)) +
                                 kKeepAliveMarginSec);
    // The library calls this when it begins to listen, and takes ownership of the queue returned.
    http->new_task_queue = [] { return new GrowingTaskQueue(kMaxConnectionThreads); };
    // The library's default also sets SO_REUSEPORT, which would let a second gateway
    // share the port and take half the heartbeats. A busy port must fail instead.
    http->set_socket_options([](int sock) {
        // Allows binding again soon after a restart, while connections of the previous run still
        // linger in TIME_WAIT.
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });

    int port = o.port;
    if (port == 0) {
        port = http->bind_to_any_port(o.bindAddress);
        if (port < 0)
            return fail("cannot bind " + o.bindAddress);
    } else if (!http->bind_to_port(o.bindAddress, port)) {
        return fail("cannot bind " + o.bindAddress + ":" + std::to_string(port));
    }
    afterBind();
    // tls_, port_ and http_ must be set before the next steps: baseUrl() builds the announced
    // address from the first two, and the serving thread calls through http_.
    tls_ = tls;
    port_ = port;
    http_ = std::move(http);
    // Emitted before the serving thread exists, so no heartbeat line can come ahead of it. A
    // client that connects already waits in the listen queue.
    emit({{LineKind::Info, "listening on " + baseUrl()}}, {});

    thread_ = std::thread([this] { http_->listen_after_bind(); });
    // stop() only works on a running server: wait until the loop has begun.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!http_->is_running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Set before the check that follows, because stop() returns at once while started_ is false
    // and would leave the thread unjoined on the failure path.
    started_ = true;
    if (!http_->is_running()) {
        stop();
        return fail("the server did not start");
    }
    // The server is already answering at this point, so heartbeats posted by clients can mix with
    // the replayed ones.
    if (!o.replayFile.empty())
        replay(o.replayFile);
    return true;
}

void GatewayServer::stop() {
    // Makes a second call, such as the destructor's after an explicit stop(), do nothing.
    if (!started_)
        return;
    started_ = false;
    http_->stop();
    // The listening socket is closed: no connection comes after these. The
    // server waits for the idle ones to end; end them, again until it has
    // (one may have been accepted just as the listening socket closed).
    while (http_->is_running()) {
        shutDownConnectionsReading(port_);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (thread_.joinable())
        thread_.join();
}

int GatewayServer::port() const {
    return port_;
}

std::string GatewayServer::baseUrl() const {
    std::string host;
    {
        // Takes mutex_ for the address, so it must not be called with that lock held; tls_ and
        // port_ are atomics and need none.
        std::lock_guard<std::mutex> lock(mutex_);
        host = options_.bindAddress;
    }
    if (host.find(':') != std::string::npos)
        host = "[" + host + "]";
    return std::string(tls_ ? "https" : "http") + "://" + host + ":" + std::to_string(port_);
}

void GatewayServer::handleHeartbeat(const httplib::Request& req, httplib::Response& res) {
    ReceivedHeartbeat hb;
    hb.received = Clock::now();
    hb.body = req.body;

    std::string type = req.get_header_value("Content-Type");
    // Parameters are dropped: "application/json; charset=utf-8" is compared as "application/json".
    // Without a ';' find() returns npos and substr() keeps the whole text.
    type = type.substr(0, type.find(';'));
    while (!type.empty() && type.back() == ' ')
        type.pop_back();
    if (type != kJson) {
        // A wrong content type is only noted. The body is still parsed, and it alone decides
        // between a normal reply and a 400.
        hb.problems.push_back("content type \"" + printable(type) + "\", not \"application/json\"");
    }
    try {
        // When parse() throws, neither this assignment nor the next one happens: doc stays null
        // and validJson false, which ingest() relies on to choose its answer.
        hb.doc = Json::parse(hb.body);
        hb.validJson = true;
    } catch (const Json::parse_error& e) {
        hb.problems.push_back("not valid JSON: " + parseMessage(e));
    }
    std::string reply;
    // hb is given away here, so ingest() hands the reply text back through `reply`. The `true` has
    // the body written to the record file, if there is one.
    res.status = ingest(std::move(hb), true, reply);
    res.set_content(reply, kJson);
}

// mutex_ is released between the two steps, so heartbeats on different threads may be checked in
// one order and numbered in another; `number` follows the second step. The caller must not hold
// mutex_.
int GatewayServer::ingest(ReceivedHeartbeat hb, bool record, std::string& reply) {
    // An alias, so the checks below add to the problems the caller has already found. It must not
    // be used after hb is moved into heartbeats_.
    std::vector<std::string>& problems = hb.problems;
    if (hb.validJson)
        checkHeartbeatShape(hb.doc, problems);
    hb.sid = intMember(hb.doc, "sid");
    hb.seq = intMember(hb.doc, "seq");
    const auto iid = intMember(hb.doc, "iid");
    const std::string clid = stringMember(hb.doc, "clid");
    const auto state = intMember(hb.doc, "ps");
    const auto bitrate = intMember(hb.doc, "br");
    const auto events = eventCounts(hb.doc);

    {
        std::lock_guard<std::mutex> lock(mutex_);
        Session* session = nullptr;
        if (hb.sid) {
            // operator[] leaves an empty pointer for a sid not seen before, and the next lines
            // fill it. A session therefore begins with the first heartbeat that names it.
            auto& slot = sessions_[*hb.sid];
            if (!slot)
                slot = std::make_unique<Session>();
            session = slot.get();
            // Compares with what earlier heartbeats of this session left behind, hence the lock.
            // It must run before the problems are counted below, so that its own findings are
            // included.
            session->sequence.check(hb.doc, problems);
            ++session->heartbeats;
            // This field and those below change only when the heartbeat carries them, so a
            // heartbeat that leaves one out keeps the last known value.
            if (iid)
                session->iid = iid;
            if (!clid.empty())
                session->clid = clid;
            if (auto sf = intMember(hb.doc, "sf"))
                session->sf = sf;
            if (state)
                session->lastState = state;
            if (bitrate)
                session->lastBitrate = bitrate;
            for (const auto& e : events) {
                session->events[e.first] += static_cast<std::size_t>(e.second);
                session->eventTotal += static_cast<std::size_t>(e.second);
                // No branch here clears the flag, so a heartbeat that arrives after the end event
                // leaves the session marked as ended.
                if (e.first == "TlmSessionEndEvent")
                    session->ended = true;
            }
            const std::string cid = stringMember(hb.doc, "cid");
            if (!cid.empty())
                session->customerKey = cid;
            const std::string an = stringMember(hb.doc, "an");
            if (!an.empty())
                session->assetName = an;
            // find() needs no object check here: hb.sid is set only when doc is an object.
            if (auto ad = hb.doc.find("ad"); ad != hb.doc.end() && ad->is_boolean())
                session->ad = ad->get<bool>();
            const std::string csid = nestedString(hb.doc, "tags", "q7.csid");
            if (!csid.empty())
                session->contentSid = csid;
            if (nestedString(hb.doc, "tags", "q7.IPV4IPV6Collection") == "T")
                session->collection = true;
            if (auto sst = hb.doc.find("sst"); sst != hb.doc.end() && sst->is_number())
                session->sst = sst->get<double>();
            // firstSt keeps the first value and lastSt follows each new one: 100, 250, 400 leave
            // 100 and 400. lastSt is the latest to arrive, not the largest.
            if (auto st = intMember(hb.doc, "st")) {
                if (!session->firstSt)
                    session->firstSt = st;
                session->lastSt = st;
            }
            if (session->heartbeats == 1)
                session->first = hb.received;
            // The time is stamped before the lock is taken, so a heartbeat with an earlier time
            // can get here second. The maximum keeps `last` from going back.
            session->last = std::max(session->last, hb.received);
            // The total is not capped, but the texts are: after 130 problems problemCount is 130
            // and the list holds the newest 100.
            session->problemCount += problems.size();
            for (const auto& p : problems) {
                session->problems.push_back(p);
                if (session->problems.size() > kSessionProblemsKept)
                    session->problems.pop_front();
            }
        } else {
            // Without a sid there is no session to attach these to, yet the seq may still be known
            // and is kept with them.
            for (const auto& p : problems) {
                unattributed_.push_back({std::nullopt, hb.seq, p});
                if (unattributed_.size() > kSessionProblemsKept)
                    unattributed_.pop_front();
            }
        }
        // Only a body that is no JSON object gets a 400. An object with problems is still answered
        // with "ok" and the default status 200; its problems show in the output and the summaries.
        if (!hb.doc.is_object()) {
            hb.status = 400;
            Json answer = Json::object();
            answer["t"] = "TlmServerResponse";
            answer["err"] = hb.validJson ? "not a heartbeat object" : "not valid JSON";
            hb.reply = answer.dump();
        } else {
            std::string assigned;
            // The string "0" is the client's request for an id. Without a sid there is nothing to
            // remember the id under, so none is given and the reply has no "clid".
            if (options_.assignClientId && clid == "0" && hb.sid) {
                assigned = assignClientIdLocked(*hb.sid, iid);
            }
            hb.reply = buildReplyLocked(hb.seq, assigned);
        }
    }

    Lines lines;
    // The heartbeat's line and its problem lines all carry this one time, so they can be matched
    // in the output.
    const std::string when = timeText(hb.received);
    std::string line = when + " sid=" + optText(hb.sid) + " seq=" + optText(hb.seq);
    if (!hb.validJson) {
        line += " (not JSON, " + std::to_string(hb.body.size()) + " bytes)";
    } else {
        line += " ps=" + (state ? playerStateText(*state) : std::string("-"));
        line += " br=" + (bitrate ? std::to_string(*bitrate) : std::string("-"));
        line += " evs=";
        // Two A events and one B give "evs=A:2,B:1"; no events give "evs=-".
        if (events.empty())
            line += "-";
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (i > 0)
                line += ",";
            line += printable(events[i].first) + ":" + std::to_string(events[i].second);
        }
    }
    lines.emplace_back(LineKind::Heartbeat, line);
    for (const auto& p : problems) {
        lines.emplace_back(LineKind::Problem,
                           when + " PROBLEM " + problemPrefix(hb.sid, hb.seq) + p);
    }
    // Left empty when nothing is to be recorded; emit() then does not touch the record file.
    std::string recordLine;
    if (record && hb.validJson) {
        // Valid JSON has line breaks only between tokens, so this keeps the document.
        recordLine = hb.body;
        for (char& c : recordLine) {
            if (c == '\n' || c == '\r')
                c = ' ';
        }
    }
    // Called without mutex_, because the sink may call snapshot(), which locks it.
    emit(lines, recordLine);

    // Both are copied out now, since hb is moved into heartbeats_ below.
    const int status = hb.status;
    reply = hb.reply;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& p : hb.problems) {
            problems_.push_back({hb.sid, hb.seq, p});
            if (problems_.size() > options_.keepHeartbeats)
                problems_.pop_front();
        }
        // The count, the number and the stored heartbeat change under one lock, so a waiter that
        // sees the new count also finds the heartbeat in a snapshot. The increment comes first,
        // which makes the first number 1.
        ++heartbeatCount_;
        ++changes_;
        hb.number = heartbeatCount_;
        heartbeats_.push_back(std::move(hb));
        if (heartbeats_.size() > options_.keepHeartbeats)
            heartbeats_.pop_front();
    }
    // The reply goes back to the HTTP library only after this, so a client that has its answer can
    // rely on its heartbeat being in the snapshots.
    changed_.notify_all();
    return status;
}

// Looks up the sid first, then the iid. If sid 7 with iid 3 was given an id, sid 8 with iid 3 gets
// the same one, which is then also stored under sid 8. The caller holds mutex_.
std::string GatewayServer::assignClientIdLocked(int64_t sid, std::optional<int64_t> iid) {
    auto bySid = clientIdBySid_.find(sid);
    if (bySid != clientIdBySid_.end())
        return bySid->second;
    if (iid) {
        auto byIid = clientIdByIid_.find(*iid);
        if (byIid != clientIdByIid_.end()) {
            clientIdBySid_[sid] = byIid->second;
            return byIid->second;
        }
    }
    // Digits and dots only: the client stores the id in a JSON text without escaping.
    // At most 20 + 1 + 20 characters, within the client's 48-byte limit.
    ++clientIdCounter_;
    // The salt and the counter seed a generator used for a single number. The counter is also
    // appended after the dot, so two ids of one run differ even if their mixed numbers were equal.
    std::mt19937_64 mix(clientIdSalt_ ^ clientIdCounter_);
    const std::string id = std::to_string(mix()) + "." + std::to_string(clientIdCounter_);
    clientIdBySid_[sid] = id;
    if (iid)
        clientIdByIid_[*iid] = id;
    return id;
}

// Needs mutex_ held, as it reads options_ at the moment of the reply; that is how a setter takes
// effect from the next heartbeat on. An empty clid leaves that member out.
std::string GatewayServer::buildReplyLocked(std::optional<int64_t> seq,
                                            const std::string& clid) const {
    Json reply = Json::object();
    reply["t"] = "TlmServerResponse";
    reply["err"] = "ok";
    if (seq)
        reply["seq"] = *seq;
    if (!clid.empty())
        reply["clid"] = clid;
    Json cfg = Json::object();
    cfg["hbi"] = options_.hbIntervalSec;
    // Three cases: unset leaves "slg" out, false sends 0, true sends 1.
    if (options_.sendLogs)
        cfg["slg"] = *options_.sendLogs ? 1 : 0;
    if (!options_.gatewayUrl.empty())
        cfg["gw"] = options_.gatewayUrl;
    reply["cfg"] = std::move(cfg);
    if (options_.maxHbInfos)
        reply["maxhbinfos"] = *options_.maxHbInfos;
    return reply.dump();
}

void GatewayServer::handlePing(const httplib::Request& req, httplib::Response& res) {
    ReceivedPing ping;
    ping.received = Clock::now();
    // emplace() does not overwrite, so one value is kept when a name is repeated in the query.
    for (const auto& p : req.params)
        ping.params.emplace(p.first, p.second);
    std::vector<std::string> problems;
    // "cid" is optional: it is missing from this list but accepted by the check for unexpected
    // names below.
    for (const char* key : {"comp", "clv", "sch", "d"}) {
        if (ping.params.count(key) == 0)
            problems.push_back(std::string("ping without \"") + key + "\"");
    }
    for (const auto& p : ping.params) {
        if (p.first != "comp" && p.first != "clv" && p.first != "cid" && p.first != "sch" &&
            p.first != "d") {
            problems.push_back("unexpected ping parameter \"" + printable(p.first) + "\"");
        }
    }
    auto d = ping.params.find("d");
    if (d != ping.params.end())
        ping.d = d->second;

    const std::string when = timeText(ping.received);
    std::string line = when + " PING";
    for (const char* key : {"comp", "clv", "cid", "sch"}) {
        auto it = ping.params.find(key);
        if (it != ping.params.end())
            line += std::string(" ") + key + "=" + printable(it->second);
    }
    line += " d=" + printable(ping.d);
    Lines lines{{LineKind::Ping, line}};
    for (const auto& p : problems)
        lines.emplace_back(LineKind::Problem, when + " PROBLEM " + p);
    // Printed before the ping is stored and counted, so a waiter released by pingCount_ can expect
    // its line to be out.
    emit(lines, {});
    res.set_content("", "text/plain");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& p : problems)
            keepOtherProblemLocked(p);
        ++changes_;
        pings_.push_back(std::move(ping));
        if (pings_.size() > options_.keepHeartbeats)
            pings_.pop_front();
        ++pingCount_;
    }
    changed_.notify_all();
}

void GatewayServer::handleUnknown(const httplib::Request& req, httplib::Response& res) {
    reportOtherProblem("unexpected request " + req.method + " " + printable(req.path));
    res.status = 404;
    res.set_content("not found\n", "text/plain");
}

// Must be called without mutex_, which is locked below and which the sink may need during emit().
// No waiter is notified, because the waits depend only on the heartbeat and ping counts.
void GatewayServer::reportOtherProblem(const std::string& text) {
    emit({{LineKind::Problem, timeText(Clock::now()) + " PROBLEM " + text}}, {});
    std::lock_guard<std::mutex> lock(mutex_);
    keepOtherProblemLocked(text);
    ++changes_;
}

// Stores the text twice, for two readers with their own limits: problems_ feeds snapshot() and
// unattributed_ feeds the "otherProblems" of sessionsSummary(). The caller holds mutex_.
void GatewayServer::keepOtherProblemLocked(const std::string& text) {
    problems_.push_back({std::nullopt, std::nullopt, text});
    unattributed_.push_back({std::nullopt, std::nullopt, text});
    if (problems_.size() > options_.keepHeartbeats)
        problems_.pop_front();
    if (unattributed_.size() > kSessionProblemsKept)
        unattributed_.pop_front();
}

void GatewayServer::emit(const Lines& lines, const std::string& recordLine) {
    // Held for the whole call, so the lines of one heartbeat stay together and sink calls never
    // overlap.
    std::lock_guard<std::mutex> lock(outputMutex_);
    if (record_ && !recordLine.empty()) {
        std::fputs(recordLine.c_str(), record_.get());
        std::fputc('\n', record_.get());
        // Flushed after each heartbeat, so a finished line is not lost in the stdio buffer if the
        // process dies.
        std::fflush(record_.get());
    }
    // Tested only after the record is written: recording works without a sink.
    if (!sink_)
        return;
    for (const auto& l : lines)
        sink_(l.first, l.second);
}

GatewaySnapshot GatewayServer::snapshot() const {
    // Everything is copied under one lock, so the lists and totals fit together and the caller can
    // read them without locking. The cost grows with the number of heartbeats kept.
    std::lock_guard<std::mutex> lock(mutex_);
    GatewaySnapshot snap;
    snap.heartbeats.assign(heartbeats_.begin(), heartbeats_.end());
    snap.problems.assign(problems_.begin(), problems_.end());
    snap.pings.assign(pings_.begin(), pings_.end());
    snap.heartbeatCount = heartbeatCount_;
    snap.pingCount = pingCount_;
    return snap;
}

bool GatewayServer::waitForHeartbeats(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // Tests the running total, not the number still kept, so it also works for counts beyond
    // keepHeartbeats. It returns true at once if the count is already reached and false on
    // timeout.
    return changed_.wait_for(lock, timeout, [&] { return heartbeatCount_ >= count; });
}

bool GatewayServer::waitForPings(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pingCount_ >= count; });
}

std::string GatewayServer::sessionsSummary() const {
    std::lock_guard<std::mutex> lock(mutex_);
    Json out = Json::object();
    Json list = Json::array();
    // The map is ordered, so sessions are listed by ascending sid. Most unknown values are left
    // out of an entry, but "lastState" is then written as null.
    for (const auto& entry : sessions_) {
        const Session& s = *entry.second;
        Json j = Json::object();
        j["sid"] = entry.first;
        if (s.iid)
            j["iid"] = *s.iid;
        if (!s.clid.empty())
            j["clid"] = s.clid;
        if (s.sf)
            j["sf"] = *s.sf;
        j["heartbeats"] = s.heartbeats;
        if (auto seq = s.sequence.lastSeq())
            j["lastSeq"] = *seq;
        if (auto seq = s.sequence.lastEventSeq())
            j["lastEventSeq"] = *seq;
        if (s.lastState) {
            j["lastState"] = playerStateText(*s.lastState);
        } else {
            j["lastState"] = nullptr;
        }
        if (s.lastBitrate)
            j["lastBitrate"] = *s.lastBitrate;
        Json events = Json::object();
        for (const auto& e : s.events)
            events[e.first] = e.second;
        j["events"] = std::move(events);
        j["problemCount"] = s.problemCount;
        j["problems"] = Json(s.problems);
        list.push_back(std::move(j));
    }
    out["sessions"] = std::move(list);
    // The total includes heartbeats without a sid, so it can exceed the sum over the sessions. It
    // can also lag behind briefly, since ingest() raises a session's count in its first step and
    // this one in its second.
    out["heartbeats"] = heartbeatCount_;
    out["pings"] = pingCount_;
    Json other = Json::array();
    for (const auto& p : unattributed_)
        other.push_back(p.text);
    out["otherProblems"] = std::move(other);
    // A problem text can quote received bytes that are not UTF-8: replace, not throw.
    return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void GatewayServer::setHbInterval(int seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Changes only the replies that follow. The keep-alive timeout was fixed in start(): a server
    // started with 20 s goes on holding idle connections for 65 s.
    options_.hbIntervalSec = seconds;
}

void GatewayServer::setSendLogs(std::optional<bool> sendLogs) {
    std::lock_guard<std::mutex> lock(mutex_);
    options_.sendLogs = sendLogs;
}

void GatewayServer::setMaxHbInfos(std::optional<int> maxHbInfos) {
    std::lock_guard<std::mutex> lock(mutex_);
    options_.maxHbInfos = maxHbInfos;
}

void GatewayServer::setAssignClientId(bool assign) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Ids already given stay stored while this is off, so turning it on again gives a known sid
    // the same id as before.
    options_.assignClientId = assign;
}

bool GatewayServer::setGatewayUrl(const std::string& url) {
    // A URL of exactly 1024 bytes is accepted. A longer one leaves the previous URL in force, and
    // an empty one removes "gw" from the replies.
    if (url.size() > kMaxGatewayUrl)
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    options_.gatewayUrl = url;
    return true;
}

}  // namespace Velmora::gateway
