// SPDX-License-Identifier: Apache-2.0
// The heartbeat cycle: the timer tick, sending, pending-heartbeat records, the HTTP
// completion, acknowledgement, the interval change and the client-id storage.
//
// Every started session owns a repeating platform timer whose context is the
// session key. Each tick builds a heartbeat through the protocol object, posts it
// to the gateway and records it as pending; the completion hands the reply to the
// protocol object under reply lock A, which may change the interval (all timers
// replaced under interval lock B), the gateway and the client id.
#pragma once

#include <cstdint>

struct vrlSession;
struct vrlClient;

// Platform callbacks (registered with createTimer, httpPost, load_data, save_data).
void vrl_heartbeat_timer_callback(void* userData);
void vrl_heartbeat_http_callback(int status, void* userData, const char* body, int length);
void vrl_client_load_callback(void* userData, int status, const char* data, int length);
void vrl_client_save_callback(int status, const char* message, int messageLength);

// Builds and posts one heartbeat of session (final = 1 for the last one), then
// queues its pending record. Global kinds with an empty event queue send nothing.
void vrl_session_send_heartbeat(vrlSession* session, int final);

// Queues a pending record for the heartbeat just built.
void vrl_session_track_heartbeat(vrlSession* session);

// Marks the pending record seq as answered with err (may be null) at time now;
// older records are dropped, newer ones stay.
void vrl_session_ack_heartbeat(vrlSession* session, int32_t seq, const char* err, uint64_t now);

// Changes the interval and re-times every session: stores seconds
// (vrl_client_store_hb_interval) and replaces every running heartbeat timer by
// one with the new period, under lock B. Use it when the interval changes while
// sessions run (a reply's "hbi"); 0 or below is ignored with a log line.
// session (held by the caller) gives the platform and the logger.
void vrl_client_set_hb_interval(vrlSession* session, int32_t seconds);

// Persists the client's id as {"clid":"..."} and keeps it as the stored client
// id (runtime.h).
void vrl_client_save_client_id(vrlClient* client);

// The context a heartbeat timer is created with: the session key.
inline void* vrl_heartbeat_timer_context(uint32_t key) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(key));
}

// The timer period of an interval in seconds, in ms (clamped to 32 bits).
uint32_t vrl_heartbeat_period_ms(int32_t seconds);

// The post timeout for an interval in seconds: seconds / 2 when that is at
// least 5000, else 5000.
int vrl_heartbeat_timeout_ms(int32_t seconds);

// What a heartbeat request carries to its completion: the session key and the
// generation of the client that sent it. Owned by the platform until the
// completion frees it.
struct vrlHeartbeatContext {
    uint32_t key;
    uint32_t generation;
};
