// SPDX-License-Identifier: Apache-2.0
// HeartbeatTraffic and ObservingPlatform: reading heartbeat bodies and gateway
// replies for the totals, and relaying each response callback to the core.
#include "tools/play/traffic.h"

#include <cctype>
#include <cstring>
#include <nlohmann/json.hpp>

namespace Velmora::play {
namespace {

using Json = nlohmann::json;

// A null or empty body gives a null Json and malformed text gives a discarded one, neither of
// which throws. Both fail is_object(), the single test callers make before looking up members.
Json parseText(const char* text, int length) {
    if (text == nullptr || length <= 0)
        return Json();
    return Json::parse(text, text + length, nullptr, /*allow_exceptions=*/false);
}

// Both strings must end together: "OK" matches "ok", but "okay" stops the loop at i = 2 with size
// 4 and fails. The casts matter because tolower is undefined for negative char values.
bool equalsIgnoringCase(const std::string& a, const char* b) {
    std::size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return i == a.size() && b[i] == '\0';
}

// The failure text the platform delivered, on one short line.
std::string failureText(int status, const char* body, int length) {
    std::string text = "no response (status " + std::to_string(status) + ")";
    if (body != nullptr && length > 0) {
        // The length bounds the copy, so the body needs no terminating zero. Status -1 with
        // "timed\nout" becomes "no response (status -1): timed out"; this text later serves as a
        // key in the problems map.
        std::string why(body, static_cast<std::size_t>(length));
        for (char& c : why) {
            if (c == '\n' || c == '\r')
                c = ' ';
        }
        text += ": " + why;
    }
    return text;
}

// Carries one post's callback through the platform.
struct Relay {
    HeartbeatTraffic* traffic;
    uint64_t ticket;
    HttpResponseCallback callback;
    void* userData;
};

void relayResponse(int status, void* userData, const char* body, int length) {
    auto* relay = static_cast<Relay*>(userData);
    // The core's callback runs first, with its own userData, so it is not delayed by the parsing
    // and the listener. The body is still readable for answered() because the platform's callback
    // has not returned yet. The relay frees itself here, so the platform must call back once per
    // post.
    if (relay->callback != nullptr)
        relay->callback(status, relay->userData, body, length);
    relay->traffic->answered(relay->ticket, status, body, length);
    delete relay;
}

}  // namespace

HeartbeatTraffic::HeartbeatTraffic(Listener listener) : listener_(std::move(listener)) {}

// The linear search keeps the list in first-seen order: a, b, a gives {a, 2}, {b, 1}. Callers hold
// mutex_, since the lists belong to totals_.
void HeartbeatTraffic::countInto(std::vector<std::pair<std::string, std::size_t>>& list,
                                 const std::string& name) {
    for (auto& entry : list) {
        if (entry.first == name) {
            ++entry.second;
            return;
        }
    }
    list.emplace_back(name, 1);
}

uint64_t HeartbeatTraffic::posted(const char* url, const char* body, int length, int finalFlag) {
    Post post;
    post.outcome.url = url != nullptr ? url : "";
    post.sentAt = std::chrono::steady_clock::now();
    post.outcome.final = finalFlag != 0;
    // Parsing happens before the lock is taken, so a long body does not hold up callbacks and
    // readers of the totals. A body that is not an object still counts as a post, with the default
    // sid 0 and seq -1.
    const Json doc = parseText(body, length);
    std::vector<std::string> types;
    std::vector<std::string> changed;
    if (doc.is_object()) {
        if (auto it = doc.find("sid"); it != doc.end() && it->is_number_integer())
            post.outcome.sid = it->get<int64_t>();
        if (auto it = doc.find("seq"); it != doc.end() && it->is_number_integer())
            post.outcome.seq = it->get<int64_t>();
        if (auto it = doc.find("ad"); it != doc.end() && it->is_boolean())
            post.outcome.adSession = it->get<bool>();
        if (auto it = doc.find("tags"); it != doc.end() && it->is_object())
            post.outcome.probe = it->contains("q7.IPV4IPV6Collection");
        // The events of a probe are skipped, so they never mix with the event totals of the
        // gateway's heartbeats. This test therefore has to follow the tag lookup that sets probe.
        if (auto evs = doc.find("evs");
            !post.outcome.probe && evs != doc.end() && evs->is_array()) {
            for (const Json& ev : *evs) {
                if (!ev.is_object())
                    continue;
                auto t = ev.find("t");
                // An event without a string type is counted as "?", so the event counts still add
                // up to the number of event objects.
                types.push_back(t != ev.end() && t->is_string() ? t->get<std::string>() : "?");
                auto n = ev.find("new");
                if (n != ev.end() && n->is_object()) {
                    for (auto member = n->begin(); member != n->end(); ++member)
                        changed.push_back(member.key());
                }
            }
        }
    }

    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t ticket = nextTicket_++;
    if (post.outcome.probe) {
        ++totals_.probesSent;
    } else {
        ++totals_.sent;
        for (const auto& t : types)
            countInto(totals_.events, t);
        for (const auto& c : changed)
            countInto(totals_.changes, c);
    }
    // The post is counted and stored before the caller hands it to the platform, so a callback
    // that runs at once finds its ticket and waitIdle cannot miss the request.
    ++totals_.inFlight;
    inFlight_.emplace(ticket, std::move(post));
    return ticket;
}

void HeartbeatTraffic::answered(uint64_t ticket, int status, const char* body, int length) {
    HeartbeatOutcome outcome;
    std::chrono::steady_clock::time_point sentAt;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = inFlight_.find(ticket);
        // An unknown or already answered ticket changes nothing. Erasing the entry below makes a
        // second answer end here, so inFlight is lowered once per ticket.
        if (it == inFlight_.end())
            return;
        outcome = it->second.outcome;
        sentAt = it->second.sentAt;
        inFlight_.erase(it);
    }
    outcome.status = status;
    outcome.roundTrip = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - sentAt);
    // The checks run from the outside in and the first one that fails supplies the detail. A
    // missing "t" or "err" is accepted, a missing "seq" is not. For a post with seq 7, {"seq":7}
    // is acknowledged, {"seq":6} is not, and {"seq":7,"err":"busy"} is reported as err="busy".
    if (status != 0) {
        outcome.detail = failureText(status, body, length);
    } else {
        const Json reply = parseText(body, length);
        if (!reply.is_object()) {
            outcome.detail = "the reply is not a JSON object";
        } else if (auto t = reply.find("t");
                   t != reply.end() &&
                   (!t->is_string() ||
                    !equalsIgnoringCase(t->get<std::string>(), "TlmServerResponse"))) {
            outcome.detail = "the reply is not a server response";
        } else if (auto err = reply.find("err");
                   err != reply.end() &&
                   (!err->is_string() || !equalsIgnoringCase(err->get<std::string>(), "ok"))) {
            outcome.detail = "the gateway answered err=" + err->dump();
        } else if (auto seq = reply.find("seq"); seq == reply.end() || !seq->is_number_integer() ||
                                                 seq->get<int64_t>() != outcome.seq) {
            outcome.detail = "the reply does not acknowledge this heartbeat";
        } else {
            outcome.acknowledged = true;
        }
    }

    // Once the post stops counting as in flight, waitIdle may return and the run end,
    // taking this object and the listener's target with it: the listener runs first, and
    // the waiters are woken under the lock, the last use of this object here.
    if (listener_)
        listener_(outcome);
    std::lock_guard<std::mutex> lock(mutex_);
    --totals_.inFlight;
    // For a probe any answer with status 0 counts, whatever its body says, and its detail stays
    // out of problems. A heartbeat lands in exactly one of acknowledged, failed and rejected.
    if (outcome.probe) {
        if (status == 0)
            ++totals_.probesAnswered;
    } else if (outcome.acknowledged) {
        ++totals_.acknowledged;
    } else {
        if (status != 0)
            ++totals_.failed;
        else
            ++totals_.rejected;
        ++totals_.problems[outcome.detail];
    }
    idle_.notify_all();
}

void HeartbeatTraffic::pinged() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++totals_.pings;
}

TrafficTotals HeartbeatTraffic::totals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The copy is made under the lock, so the counts in one snapshot belong together.
    return totals_;
}

bool HeartbeatTraffic::waitIdle(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before waiting, so this returns true at once when nothing is in
    // flight, and a zero timeout merely polls.
    return idle_.wait_for(lock, timeout, [this] { return totals_.inFlight == 0; });
}

ObservingPlatform::ObservingPlatform(IPlatform& inner, HeartbeatTraffic& traffic)
    : ForwardingPlatform(inner), traffic_(traffic) {}

void ObservingPlatform::httpPost(HttpResponseCallback callback, const char* url,
                                 const char* contentType, const char* body, int bodyLength,
                                 int timeoutMs, void* userData, int finalFlag) {
    Relay* relay = nullptr;
    try {
        int length = 0;
        // A negative bodyLength means a zero-terminated body, measured here for the observer only;
        // the platform still receives the original value.
        if (body != nullptr)
            length = bodyLength >= 0 ? bodyLength : static_cast<int>(std::strlen(body));
        // The memory is allocated before posted() is evaluated, so a failed allocation leaves no
        // ticket in flight that nobody would answer.
        relay =
            new Relay{&traffic_, traffic_.posted(url, body, length, finalFlag), callback, userData};
    } catch (...) {
        // Unobserved rather than lost: the core still gets its callback.
        inner().httpPost(callback, url, contentType, body, bodyLength, timeoutMs, userData,
                         finalFlag);
        return;
    }
    // The relay travels in place of the core's userData, which relayResponse restores. It must not
    // be touched after this call, as the callback may already have deleted it.
    inner().httpPost(&relayResponse, url, contentType, body, bodyLength, timeoutMs, relay,
                     finalFlag);
}

void ObservingPlatform::httpGet(HttpResponseCallback callback, const char* url, int timeoutMs,
                                void* userData) {
    // Only the sending is counted. The callback goes straight to the core, so waitIdle does not
    // wait for pings.
    traffic_.pinged();
    inner().httpGet(callback, url, timeoutMs, userData);
}

}  // namespace Velmora::play
