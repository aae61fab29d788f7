// SPDX-License-Identifier: Apache-2.0
// The event queue of a session and its diagnostic trace.
//
// The queue is bounded (512); when it is full the oldest event is destroyed to
// make room (bounded_queue.h). The trace records queue activity since the last
// heartbeat; it is guarded by the session's trace lock and bounded on enqueues.
#include "core/event_queue.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "core/bounded_queue.h"
#include "core/lock_guard.h"
#include "core/session.h"
#include "core/values.h"

namespace {

// Storage the trace keeps; an enqueue entry that does not fit empties it first.
constexpr size_t kTraceCapacity = 2048;

// The time of a trace entry: milliseconds since the session was built.
uint32_t trace_elapsed(const vrlSession* s) {
    return vrl_session_elapsed_ms(s, s->platform->getEpochTimeMs());
}

void trace_append(vrlSession* s, const char* entry, bool bounded) {
    const vrlLockGuard hold(s->platform, s->traceLock);
    const size_t length = std::strlen(entry);
    if (bounded && s->queueTrace.size() + length > kTraceCapacity) {
        s->queueTrace.clear();
    }
    s->queueTrace.append(entry, length);
}

// Longest " %p-" entry: a blank, "0x", 16 hex digits and the dash.
constexpr size_t kPointerEntryMax = 20;

// " %p-" of a queued event (never null) as printf writes it, into out (at least
// kPointerEntryMax bytes, not terminated); returns its length. One is written
// for every event a heartbeat takes.
size_t pointer_entry(char* out, const void* pointer) {
    static const char kHex[] = "0123456789abcdef";
    auto value = reinterpret_cast<uintptr_t>(pointer);
    char digits[2 * sizeof value];
    size_t n = 0;
    do {
        digits[n++] = kHex[value & 0x0f];
        value >>= 4;
    } while (value != 0);
    size_t length = 0;
    out[length++] = ' ';
    out[length++] = '0';
    out[length++] = 'x';
    while (n > 0) {
        out[length++] = digits[--n];
    }
    out[length++] = '-';
    return length;
}

}  // namespace

void vrl_session_enqueue(vrlSession* session, const char* queueKey, vrlDictionary* event) {
    if (session == nullptr) {
        vrl_dict_destroy(event);
        return;
    }
    // Events are built on several threads; the header numbers them before they
    // reach the queue. Numbering again here, in the same hold as the push, keeps
    // "seq" rising in queue order, so no heartbeat carries an event numbered below
    // one it (or an earlier heartbeat) already carried.
    const std::lock_guard<std::mutex> order(session->eventOrder);
    char entry[256];
    std::snprintf(entry, sizeof entry, "%u %s-%p, ", trace_elapsed(session),
                  vrl_printable(queueKey), static_cast<void*>(event));
    trace_append(session, entry, true);
    if (event == nullptr) {
        return;
    }
    if (session->eventQueue == nullptr) {
        vrl_dict_destroy(event);  // nowhere to keep it
        return;
    }
    if (vrl_dict_get(event, "seq") != nullptr) {  // replacing keeps the member's place
        vrl_dict_put_int(event, "seq", static_cast<int32_t>(session->queuedEventSequence++));
    }
    // A heartbeat that drains the full queue in between makes room: the event is
    // kept then.
    const bool queued =
        vrl_queue_push_newest(session->eventQueue, event, vrlFullQueueRace::Retry,
                              [session, &entry](vrlDictionary* oldest) {
                                  std::snprintf(entry, sizeof entry, " Delete %u %p, ",
                                                trace_elapsed(session), static_cast<void*>(oldest));
                                  trace_append(session, entry, false);
                                  vrl_dict_destroy(oldest);
                              });
    if (!queued) {
        vrl_dict_destroy(event);  // a queue without room
    }
}

vrlDictionary** vrl_session_take_events(vrlSession* session) {
    if (session == nullptr) {
        return nullptr;
    }
    int count = 0;
    vrlDictionary** events =
        vrl_queue_take_all<vrlDictionary>(session->eventQueue, vrl_dict_destroy, &count);
    if (events == nullptr) {
        return nullptr;
    }
    std::string drained;
    char entry[64];
    std::snprintf(entry, sizeof entry, " EventQueue- %u: ", trace_elapsed(session));
    drained.reserve(std::strlen(entry) + static_cast<size_t>(count) * kPointerEntryMax);
    drained += entry;
    for (int i = 0; i < count; ++i) {
        drained.append(entry, pointer_entry(entry, events[i]));
    }
    trace_append(session, drained.c_str(), false);
    return events;
}

void vrl_session_trace_clear(vrlSession* session) {
    if (session == nullptr) {
        return;
    }
    const vrlLockGuard hold(session->platform, session->traceLock);
    session->queueTrace.clear();
}

std::string vrl_session_trace(vrlSession* session) {
    if (session == nullptr) {
        return std::string();
    }
    const vrlLockGuard hold(session->platform, session->traceLock);
    return session->queueTrace;
}
