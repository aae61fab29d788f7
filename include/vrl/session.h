// SPDX-License-Identifier: Apache-2.0
// Sessions: one monitored playback (a content session) or one ad playback linked
// to it (an ad session), addressed by the key its create call returns.
//
// Threads: create, cleanup and metadata updates run on the application thread;
// the record-based operations of vrl/events.h say their own rule.
// Results: create calls return the new key, or 0 when refused; the others 0
// done, 1 refused (client not initialised or unknown key).
#pragma once

#include <cstdint>
#include <string>

#include "vrl/dictionary.h"
#include "vrl/export.h"

namespace Velmora {
class IVelmoraStreamerProxy;
}

// Kinds of session.
enum vrlSessionType : int32_t {
    VRL_SESSION_CONTENT = 0,      // from vrl_session_create; monitor; heartbeats always
    VRL_SESSION_AD = 1,           // from vrl_adsession_create; monitor; heartbeats always
    VRL_SESSION_GLOBAL = 2,       // custom events to unknown keys; heartbeats only with events
    VRL_SESSION_GLOBAL_IPV4 = 3,  // IPv4 reachability probe; ipv4GatewayURL
    VRL_SESSION_GLOBAL_IPV6 = 4,  // IPv6 reachability probe; ipv6GatewayURL
};

// Content metadata as the application gives it. Empty texts and -1 mean "not given".
// The caller owns the record and keeps it alive while the session exists; the
// session may replace its tag dictionary.
struct VRL_API vrlMetadata {
    std::string assetName;           // "an"
    std::string defaultCDN;          // "cdn"
    std::string defaultResource;     // "rs"
    int32_t defaultBitrate = -1;     // "br", applied when > 0
    int32_t defaultAvgBitrate = -1;  // "avgbr", applied when > 0
    std::string viewerId;            // "vid"
    std::string playerName;          // "pn"
    std::string streamURL;           // "url"
    int32_t isLive = -1;             // 0 on demand, 1 live, negative not given; "lv"
    int32_t duration = -1;           // seconds, applied when > 0; "cl"
    vrlDictionary* tags = nullptr;   // owned string dictionary, may be null; "tags"

    vrlMetadata() = default;
    vrlMetadata(const vrlMetadata&) = delete;
    vrlMetadata& operator=(const vrlMetadata&) = delete;
    ~vrlMetadata();  // destroys tags
};

// Builds, registers and starts a content session. proxy may be null (the monitor
// stays inactive until vrl_monitor_attach). Returns the new key, 0 when the client
// is not initialised or the session could not be built.
VRL_API uint32_t vrl_session_create(vrlMetadata* metadata, Velmora::IVelmoraStreamerProxy* proxy,
                                    int suppressPlayerErrors);

// Builds, registers and starts an ad session linked to a content session. 0 when
// not initialised, the content key is unknown or not of the content kind.
VRL_API uint32_t vrl_adsession_create(uint32_t contentKey, vrlMetadata* metadata,
                                      Velmora::IVelmoraStreamerProxy* proxy,
                                      int suppressPlayerErrors);

// Stops and destroys a session (session-end event and final heartbeat) and removes
// its key. 0, or 1 when not initialised or unknown. A linked ad session stays.
VRL_API int vrl_session_cleanup(uint32_t key);

// Changes the session's metadata to the given record: one "mdata" event per change.
// 0, or 1 when not initialised or the key is unknown.
VRL_API int vrl_session_update_metadata(uint32_t key, vrlMetadata* metadata);
