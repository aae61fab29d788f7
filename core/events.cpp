// The event queue of a session and its diagnostic trace, and the change
// operations that session building and destroy use (connection type, link
// encryption, session end, bitrates taken over by an ad session).
//
// The queue is bounded (512); when it is full the oldest event is destroyed to
// make room. The trace records queue activity since the last heartbeat; it is
// guarded by the session's trace lock and bounded on enqueues.
#include "core/events.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/bounded_queue.h"
#include "core/lock_guard.h"
#include "core/log.h"
#include "core/monitor.h"
#include "core/protocol.h"
#include "core/session.h"
#include "core/session_log.h"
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

// Writes one level-3 console line "sid=%d <format-rest>" with a text value.
void log_change(vrlSession* s, const char* format, const char* value) {
    char line[2048];
    std::snprintf(line, sizeof line, format, static_cast<int>(s->sid), vrl_printable(value));
    vrl_log(s->logger, 3, line);
}

// The text operations' rule: equal present texts change nothing; an empty old
// text goes to the protocol as absent.
bool text_unchanged(const char* newValue, const char* oldValue) {
    return newValue != nullptr && oldValue != nullptr && std::strcmp(newValue, oldValue) == 0;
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

void vrl_session_queue_end(vrlSession* s) {
    if (s == nullptr || s->protocol == nullptr) {
        return;
    }
    vrlDictionary* event = s->protocol->makeSessionEndEvent(s);
    if (event == nullptr) {
        return;
    }
    log_change(s, "sid=%d session_end_event:%s", "");
    vrl_session_enqueue(s, "sessend", event);
}

void vrl_session_set_link_encryption(vrlSession* s, const char* newValue, const char* oldValue) {
    // A closing session has sent its last heartbeat: it takes no new events.
    if (s == nullptr || s->protocol == nullptr || s->closing.load() ||
        text_unchanged(newValue, oldValue)) {
        return;
    }
    vrlDictionary* event =
        s->protocol->makeLinkEncryptionEvent(s, newValue, vrl_absent_if_empty(oldValue));
    if (event == nullptr) {
        return;
    }
    log_change(s, "sid=%d linkenc_change_event:newenc=%s", newValue);
    vrl_session_enqueue(s, "le", event);
}

void vrl_session_set_connection_type(vrlSession* s, const char* newValue, const char* oldValue) {
    // A closing session has sent its last heartbeat: it takes no new events.
    if (s == nullptr || s->protocol == nullptr || s->closing.load() ||
        text_unchanged(newValue, oldValue)) {
        return;
    }
    vrlDictionary* event =
        s->protocol->makeConnectionTypeEvent(s, newValue, vrl_absent_if_empty(oldValue));
    if (event == nullptr) {
        return;
    }
    log_change(s, "sid=%d connectiontype_change_event:newtype=%s", newValue);
    vrl_session_enqueue(s, "ct", event);
}

namespace {

// The application's bitrate paths: nothing while not monitored; once the event
// is built, an active monitor takes the value and stops taking the player's.
void change_application_bitrate(vrlSession* s, int32_t kbps, bool average) {
    if (s == nullptr || s->protocol == nullptr || s->monitor == nullptr) {
        return;
    }
    vrlMonitor* m = s->monitor;
    int32_t state = 0;
    int32_t current = 0;
    {
        const vrlLockGuard guard(s->platform, s->lock);
        state = m->playerState;
        current = average ? m->avgBitrate : m->bitrate;
    }
    if (state == VRL_STATE_NOTMONITORED) {
        return;
    }
    vrlDictionary* event = average ? s->protocol->makeAvgBitrateEvent(s, kbps, current)
                                   : s->protocol->makeBitrateEvent(s, kbps, current);
    if (event == nullptr) {
        return;
    }
    vrl_session_enqueue(s, average ? "avgbr" : "br", event);
    vrl_session_log(s, "INFO:",
                    average ? "Average Bitrate change requested from Application"
                            : "Peak Bitrate change requested from Application");
    if (m->active.load()) {
        const vrlLockGuard guard(s->platform, s->lock);
        if (average) {
            m->avgBitrate = kbps;
        } else {
            m->bitrate = kbps;
        }
        m->playerBitrateAllowed = 0;
    }
}

}  // namespace

void vrl_session_change_bitrate(vrlSession* s, int32_t kbps) {
    change_application_bitrate(s, kbps, false);
}

void vrl_session_change_avg_bitrate(vrlSession* s, int32_t kbps) {
    change_application_bitrate(s, kbps, true);
}
