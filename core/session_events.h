// SPDX-License-Identifier: Apache-2.0
// Session events: the per-session change operations the core calls, each of
// which builds one event through the protocol object and queues it
// (event_queue.h). session_events.cpp defines them along with the operations of
// vrl/events.h that applications call.
#pragma once

#include <cstdint>

#include "vrl/events.h"

struct vrlSession;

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
