// SPDX-License-Identifier: Apache-2.0
// GatewayServer: the dashboard and the replay of a record file.
//
// The page, its script and its style sheet are built into the program (see
// dashboard/embed.cmake) and served from GET /, /dashboard.js and /dashboard.css. The
// page polls GET /dashboard/sessions once a second with the ETag of the answer it has:
// the answer is 304 with no body until something changed. It polls rather than
// holding a Server-Sent Events stream open because every open stream would keep one of
// the HTTP library's few worker threads for as long as the page is open (a few tabs
// could starve the heartbeats) and stop() would have to wait for each stream to notice;
// a poll is a short request like any other, a replay looks the same to it, and a page
// left open across a restart of the gateway simply picks up the new run.
#include <httplib.h>

#include <cmath>
#include <fstream>
#include <string>
#include <utility>

#include "tools/gateway/dashboard_assets.h"
#include "tools/gateway/gateway_server.h"
#include "tools/gateway/gateway_session.h"

namespace Velmora::gateway {
namespace {

using Clock = std::chrono::system_clock;

constexpr const char* kJson = "application/json";

// Heartbeat-derived text may hold bytes that are not UTF-8 (a parse error quotes what
// it read); those are replaced rather than failing the whole answer.
std::string dumpJson(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

int64_t epochMs(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The time a heartbeat gives for itself: its session's start ("sst", ms since the
// epoch) plus its session time ("st", ms); nothing when either is missing or absurd.
std::optional<Clock::time_point> heartbeatTime(const Json& doc) {
    if (!doc.is_object() || !doc.contains("sst") || !doc.contains("st"))
        return std::nullopt;
    const Json& sst = doc.at("sst");
    const Json& st = doc.at("st");
    if (!sst.is_number() || !st.is_number_integer())
        return std::nullopt;
    const double ms = sst.get<double>() + static_cast<double>(st.get<int64_t>());
    // Up to the year 5000: far inside what a time_point holds.
    if (!std::isfinite(ms) || ms < 0 || ms > 95617584000000.0)
        return std::nullopt;
    return Clock::time_point(std::chrono::milliseconds(std::llround(ms)));
}

// Like printable() in gateway_server.cpp, for the one line of a replay problem.
std::string oneLine(const std::string& text) {
    std::string out;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        out += (u < 0x20 || u == 0x7f) ? '?' : c;
    }
    return out;
}

std::string parseMessage(const std::exception& e) {
    std::string what = e.what();
    const auto close = what.find("] ");
    return close != std::string::npos && what.rfind('[', 0) == 0 ? what.substr(close + 2) : what;
}

// A whole decimal integer (an optional minus, then digits only).
std::optional<int64_t> parseInteger(const std::string& text) {
    if (text.empty() || text.size() > 20)
        return std::nullopt;
    std::size_t used = 0;
    try {
        const long long v = std::stoll(text, &used, 10);
        if (used != text.size() || text.front() == '+' || text.front() == ' ')
            return std::nullopt;
        return static_cast<int64_t>(v);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void noStore(httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
}

void serveAsset(httplib::Response& res, const char* data, std::size_t size, const char* type) {
    noStore(res);
    // Everything the page uses comes from here; no inline script, nothing from elsewhere.
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'self'; style-src 'self'; "
                   "connect-src 'self'; img-src 'self' data:; base-uri 'none'; "
                   "form-action 'none'; frame-ancestors 'none'");
    res.set_content(data, size, type);
}

void jsonError(httplib::Response& res, int status, const std::string& text) {
    noStore(res);
    res.status = status;
    Json j = Json::object();
    j["error"] = text;
    res.set_content(dumpJson(j), kJson);
}

}  // namespace

Json GatewayServer::Session::dashboardJson(int64_t sid) const {
    Json j = Json::object();
    j["sid"] = sid;
    j["kind"] = kind();
    j["contentSid"] = ad && !contentSid.empty() ? Json(contentSid) : Json(nullptr);
    j["customerKey"] = customerKey;
    j["clientId"] = clid;
    j["assetName"] = assetName;
    j["first"] = epochMs(first);
    j["last"] = epochMs(last);
    j["heartbeats"] = heartbeats;
    j["events"] = eventTotal;
    j["state"] = lastState ? Json(playerStateText(*lastState)) : Json(nullptr);
    j["bitrate"] = lastBitrate ? Json(*lastBitrate) : Json(nullptr);
    j["ended"] = ended;
    j["problems"] = problemCount;
    j["sst"] = sst ? Json(*sst) : Json(nullptr);
    j["firstSt"] = firstSt ? Json(*firstSt) : Json(nullptr);
    j["lastSt"] = lastSt ? Json(*lastSt) : Json(nullptr);
    return j;
}

uint64_t GatewayServer::changeCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return changes_;
}

std::string GatewayServer::dashboardSessions() const {
    return dashboardSessions(nullptr);
}

std::string GatewayServer::dashboardSessions(std::string* version) const {
    std::lock_guard<std::mutex> lock(mutex_);
    Json out = Json::object();
    out["version"] = std::to_string(runId_) + "." + std::to_string(changes_);
    if (version != nullptr)
        *version = out["version"].get<std::string>();
    out["replay"] = options_.replayFile.empty() ? Json(nullptr) : Json(options_.replayFile);
    out["heartbeats"] = heartbeatCount_;
    out["pings"] = pingCount_;
    Json list = Json::array();
    for (const auto& entry : sessions_)
        list.push_back(entry.second->dashboardJson(entry.first));
    out["sessions"] = std::move(list);
    Json other = Json::array();
    for (const auto& p : unattributed_)
        other.push_back(p.text);
    out["otherProblems"] = std::move(other);
    return dumpJson(out);
}

std::optional<std::string> GatewayServer::dashboardSession(int64_t sid, std::size_t after) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = sessions_.find(sid);
    if (found == sessions_.end())
        return std::nullopt;
    const Session& s = *found->second;
    Json out = Json::object();
    out["version"] = std::to_string(runId_) + "." + std::to_string(changes_);
    out["session"] = s.dashboardJson(sid);
    Json list = Json::array();
    std::size_t kept = 0;
    for (const ReceivedHeartbeat& hb : heartbeats_) {
        if (hb.sid != sid)
            continue;
        ++kept;
        if (hb.number <= after)
            continue;
        Json j = Json::object();
        j["n"] = hb.number;
        j["received"] = epochMs(hb.received);
        j["seq"] = hb.seq ? Json(*hb.seq) : Json(nullptr);
        j["status"] = hb.status;
        j["problems"] = Json(hb.problems);
        j["doc"] = hb.doc;
        list.push_back(std::move(j));
    }
    out["heartbeats"] = std::move(list);
    // Heartbeats of this session that are no longer kept (keepHeartbeats).
    out["dropped"] = s.heartbeats > kept ? s.heartbeats - kept : 0;
    return dumpJson(out);
}

void GatewayServer::addDashboardRoutes(httplib::Server& http) {
    using dashboard_assets::kDashboardCss;
    using dashboard_assets::kDashboardJs;
    using dashboard_assets::kIndexHtml;
    http.Get("/", [](const httplib::Request&, httplib::Response& res) {
        serveAsset(res, kIndexHtml, sizeof kIndexHtml - 1, "text/html; charset=utf-8");
    });
    http.Get("/dashboard\\.js", [](const httplib::Request&, httplib::Response& res) {
        serveAsset(res, kDashboardJs, sizeof kDashboardJs - 1, "text/javascript; charset=utf-8");
    });
    http.Get("/dashboard\\.css", [](const httplib::Request&, httplib::Response& res) {
        serveAsset(res, kDashboardCss, sizeof kDashboardCss - 1, "text/css; charset=utf-8");
    });
    http.Get("/dashboard/sessions", [this](const httplib::Request& req, httplib::Response& res) {
        noStore(res);
        std::string version;
        const std::string body = dashboardSessions(&version);
        const std::string etag = "\"" + version + "\"";
        res.set_header("ETag", etag);
        if (req.get_header_value("If-None-Match") == etag) {
            res.status = 304;
            return;
        }
        res.set_content(body, kJson);
    });
    http.Get("/dashboard/session", [this](const httplib::Request& req, httplib::Response& res) {
        const auto sid = parseInteger(req.get_param_value("sid"));
        if (!sid)
            return jsonError(res, 400, "sid: not a whole number");
        std::size_t after = 0;
        if (req.has_param("after")) {
            const auto n = parseInteger(req.get_param_value("after"));
            if (!n || *n < 0)
                return jsonError(res, 400, "after: not a heartbeat number");
            after = static_cast<std::size_t>(*n);
        }
        auto body = dashboardSession(*sid, after);
        if (!body)
            return jsonError(res, 404, "no heartbeat with sid " + std::to_string(*sid));
        noStore(res);
        res.set_content(*body, kJson);
    });
}

void GatewayServer::replay(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::size_t number = 0;
    std::size_t taken = 0;
    std::size_t skipped = 0;
    auto previous = Clock::now();
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        ReceivedHeartbeat hb;
        hb.body = line;
        try {
            hb.doc = Json::parse(line);
            hb.validJson = true;
        } catch (const Json::parse_error& e) {
            ++skipped;
            reportOtherProblem("replay " + file + " line " + std::to_string(number) +
                               ": not valid JSON, skipped: " + oneLine(parseMessage(e)));
            continue;
        }
        // A line without its own time keeps the order, at the time of the one before.
        hb.received = heartbeatTime(hb.doc).value_or(previous);
        previous = hb.received;
        std::string reply;
        ingest(std::move(hb), false, reply);
        ++taken;
    }
    std::string done = "replayed " + std::to_string(taken) + " heartbeats from " + file;
    if (skipped > 0)
        done += ", " + std::to_string(skipped) + " lines skipped";
    emit({{LineKind::Info, done}}, {});
}

}  // namespace Velmora::gateway
