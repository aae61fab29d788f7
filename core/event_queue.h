// SPDX-License-Identifier: Apache-2.0
// The event queue of a session and its diagnostic trace.
//
// Between two heartbeats a session collects events; each is built by the protocol
// object and parked in the session's bounded event queue (512; when full the
// oldest is dropped). The next heartbeat drains the queue into "evs". The queue
// trace records queue activity since the last heartbeat, for the diagnostic ping
// sent when a heartbeat cannot be serialised. The operations that build the
// events are in session_events.h.
#pragma once

#include <string>

#include "core/containers.h"

struct vrlSession;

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
