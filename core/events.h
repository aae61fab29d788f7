// Session events and the event queue.
//
// Between two heartbeats a session collects events; each is built by the protocol
// object and parked in the session's bounded event queue (512; when full the
// oldest is dropped). The next heartbeat drains the queue into "evs". The queue
// trace records queue activity since the last heartbeat, for the diagnostic ping
// sent when a heartbeat cannot be serialised.
#pragma once

#include <cstdint>
#include <string>

#include "core/containers.h"
#include "vrl/events.h"

struct vrlSession;

// ---------------------------------------------------------------------------
// The queue
// ---------------------------------------------------------------------------

// Queues event under queueKey (trace entry first). The event belongs to the queue
// from here on; a null event queues nothing. Any thread.
void vrl_session_enqueue(vrlSession* session, const char* queueKey, vrlDictionary* event);

// Every queued event, oldest first, followed by a null entry; the caller owns the
// events and the array (vrl_free). Null when the queue is missing or empty.
vrlDictionary** vrl_session_take_events(vrlSession* session);

// Empties the session's queue trace (after each heartbeat built and written).
void vrl_session_trace_clear(vrlSession* session);

// A copy of the session's queue trace (empty for a null session). Any thread.
std::string vrl_session_trace(vrlSession* session);

// ---------------------------------------------------------------------------
// Per-session change operations (session record given; any thread)
// ---------------------------------------------------------------------------

void vrl_session_change_player_state(vrlSession* s, int32_t newState, int32_t oldState);
void vrl_session_change_bitrate(vrlSession* s, int32_t kbps);
void vrl_session_change_player_bitrate(vrlSession* s, int32_t newKbps, int32_t oldKbps);
void vrl_session_change_avg_bitrate(vrlSession* s, int32_t kbps);
void vrl_session_change_pause_join(vrlSession* s, int32_t newValue, int32_t oldValue);
void vrl_session_change_content_length(vrlSession* s, int32_t newSeconds, int32_t oldSeconds);
void vrl_session_change_resource(vrlSession* s, const char* newValue, const char* oldValue);
void vrl_session_change_cdn_name(vrlSession* s, const char* newValue, const char* oldValue);
void vrl_session_queue_error(vrlSession* s, const char* message, int fatal);
// attributes (may be null) are taken over.
void vrl_session_queue_custom_event(vrlSession* s, const char* name, vrlDictionary* attributes);
void vrl_session_queue_end(vrlSession* s);
void vrl_session_queue_seek(vrlSession* s, int32_t seekType, int32_t position);
void vrl_session_change_cdn_server_ip(vrlSession* s, const char* newValue);
void vrl_session_change_dropped_frames(vrlSession* s, int32_t count);
// Both dictionaries stay the caller's.
void vrl_session_queue_metadata(vrlSession* s, vrlDictionary* newValues, vrlDictionary* oldValues);
