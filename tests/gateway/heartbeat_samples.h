// SPDX-License-Identifier: Apache-2.0
// Well-formed heartbeats and events as the client writes them, for the gateway tests
// to post as they are or to spoil one member at a time.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "tools/gateway/heartbeat_check.h"

namespace Velmora::gateway::testing {

// A content-session heartbeat with every member a playing session sends.
inline Json contentHeartbeat(int64_t sid, int64_t seq) {
    Json hb = Json::parse(R"({"clid":"0","pm":{"sh":1080,"scf":1.0,"sch":"gen1","os":"Linux",
        "dvm":"Box","sw":1920,"dvt":"DESKTOP","osv":"6.1"},"pver":"2.6","pn":"Sim","sid":0,
        "lv":false,"sdk":false,"ps":3,"pt":"Cpp","rs":"res-1","ad":false,"clv":"2.180.0.3",
        "caps":0,"st":20000,"hbinfos":[{"seq":0,"err":"ok","rtt":12},{"seq":1,"err":"pending",
        "rtt":-1}],"seq":0,"afps":30,"pht":15000,"al":"en","efps":30,"bl":4000,"cl":600,
        "an":"Asset","dfcnt":0,"cid":"customer-key","avgbr":900,"url":"http://media/x.m3u8",
        "br":800,"t":"TlmSessionHb","cdn":"cdn-1","iid":-12345,"ct":"WiFi","sf":7,"pj":false,
        "sst":1700000000000.000})");
    hb["sid"] = sid;
    hb["seq"] = seq;
    return hb;
}

// A global-session heartbeat: the header and body members only.
inline Json globalHeartbeat(int64_t sid, int64_t seq) {
    Json hb = Json::parse(R"({"clid":"0","pm":{"sch":"gen1"},"pver":"2.6","sid":0,
        "sdk":false,"pt":"Cpp","ad":false,"clv":"2.180.0.3","caps":0,"st":5,"seq":0,
        "cid":"customer-key","t":"TlmSessionHb","iid":7,"ct":"OTHER","sf":0,
        "sst":1700000000000.000})");
    hb["sid"] = sid;
    hb["seq"] = seq;
    return hb;
}

// One event of `type` with event sequence `seq` and the members that type carries.
inline Json event(const std::string& type, int64_t seq) {
    Json ev = Json::object();
    if (type == "TlmStateChangeEvent") {
        ev["old"] = Json::object({{"ps", 6}});
    } else if (type == "TlmErrorEvent") {
        ev["err"] = "decoder failed";
    } else if (type == "TlmCustomEvent") {
        ev["attr"] = Json::object({{"k", "v"}});
        ev["name"] = "chapter";
    } else if (type == "TlmSeekEvent") {
        ev["skto"] = 30000;
    }
    ev["st"] = 100 * seq;
    ev["seq"] = seq;
    ev["pht"] = 1000;
    ev["bl"] = 2000;
    if (type == "TlmStateChangeEvent")
        ev["new"] = Json::object({{"ps", 3}});
    ev["t"] = type;
    if (type == "TlmErrorEvent")
        ev["ft"] = false;
    if (type == "TlmSeekEvent")
        ev["act"] = "pss";
    if (type == "TlmDataSamplesEvent")
        ev["ss"] = "1,2,3";
    return ev;
}

// `hb` with "evs" holding one event of each type in `types`, numbered from `firstSeq`.
inline Json withEvents(Json hb, std::initializer_list<const char*> types, int64_t firstSeq) {
    Json evs = Json::array();
    for (const char* t : types)
        evs.push_back(event(t, firstSeq++));
    hb["evs"] = std::move(evs);
    return hb;
}

}  // namespace Velmora::gateway::testing
