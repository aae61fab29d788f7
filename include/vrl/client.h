// SPDX-License-Identifier: Apache-2.0
// The client: one per process, initialised with a customer key, a platform and
// settings, and cleaned up when the application stops monitoring.
//
// Threads: vrl_client_init and vrl_client_cleanup run on the application thread
// and must not overlap any other call of the library. The walkers of the open
// sessions (vrl_client_sessions) may run on any thread.
//
// Results: 0 done, 1 refused, as everywhere in the library; nothing throws.
#pragma once

#include <cstdint>
#include <string>

#include "vrl/export.h"
#include "vrl/platform.h"

// A session record, opaque to applications: sessions are addressed by their key.
struct vrlSession;

// "https://" followed by the default gateway host of this build. A static text,
// never null; any thread.
VRL_API const char* vrl_default_gateway_url();

// The default and the test gateway host of this build. Static texts, never null;
// any thread.
VRL_API const char* vrl_default_gateway_host();
VRL_API const char* vrl_test_gateway_host();

// The settings of a client. A default-constructed record holds the defaults;
// vrl_client_init copies it.
struct vrlSettings {
    std::string gatewayURL = vrl_default_gateway_url();  // base URL of the heartbeat gateway
    std::string ipv4GatewayURL;                          // base URL of the IPv4 collection session
    std::string ipv6GatewayURL;                          // base URL of the IPv6 collection session
    int32_t hbInterval = 20;                             // heartbeat interval, seconds
    int32_t pollInterval = 200;                          // player poll interval, milliseconds
    int32_t logLevel = 0;                                // console threshold 0 (off) to 4 (debug)
    int32_t enablePlayerStateInference = 0;  // 0 or 1: infer player state from the playhead
};

// Initialises the one client. customerKey (at most 48 bytes, may be empty) and
// settings are copied; platform is not owned and must outlive vrl_client_cleanup.
// 0 = initialised, 1 = refused (already initialised, a null argument or a key
// that is too long; the refusals with an argument write their line to the
// platform console). Application thread.
VRL_API int vrl_client_init(const char* customerKey, Velmora::IPlatform* platform,
                            const vrlSettings* settings);

// Stops and destroys every session (session-end events and final heartbeats),
// waits until no platform callback holds a session any more, then releases the
// client. 0, or 1 when not initialised. Application thread; must not be called
// while the caller itself holds a snapshot of vrl_client_sessions.
VRL_API int vrl_client_cleanup();

// A snapshot of the open sessions in table order, *count of them; every record
// in it carries a reference held for the caller, so it stays valid (though it
// may be closed meanwhile) until the caller gives the snapshot back with
// vrl_client_sessions_release. Null with *count 0 when not initialised or no
// session is open. Any thread.
VRL_API vrlSession** vrl_client_sessions(int* count);

// Gives back the references of a snapshot and frees the array. Null is harmless.
// Any thread.
VRL_API void vrl_client_sessions_release(vrlSession** sessions, int count);

// The session under key, or null when not initialised or unknown. No reference
// is taken, so the record is valid only until the session is cleaned up:
// application thread only (the thread that cleans sessions up).
VRL_API vrlSession* vrl_session_find(uint32_t key);
