// Session log entries: the console line, the bounded entry queue of a session
// and the drain that hands the entries to the heartbeat encoder.
#include "core/session_log.h"

#include <cstdlib>

#include "core/containers.h"
#include "core/log.h"
#include "core/protocol.h"
#include "core/session.h"

void vrl_session_log(vrlSession* session, const char* label, const char* text) {
    if (session == nullptr || text == nullptr) {
        return;
    }
    vrl_log(session->logger, 3, text);
    // The queue is made with the session; without it the console line is all
    // there is.
    if (session->logQueue == nullptr || session->protocol == nullptr) {
        return;
    }
    char* entry = session->protocol->makeLogEntry(session, label, text);
    if (entry == nullptr) {
        return;
    }
    // The queue keeps the newest entries: make room by dropping the oldest.
    for (;;) {
        const int pushed = vrl_queue_push(session->logQueue, entry);
        if (pushed == VRL_QUEUE_OK) {
            return;
        }
        void* oldest = pushed == VRL_QUEUE_FULL ? vrl_queue_pop(session->logQueue) : nullptr;
        if (oldest == nullptr) {
            vrl_free(entry);  // a queue without room
            return;
        }
        vrl_free(oldest);
    }
}

char** vrl_session_take_logs(vrlSession* session) {
    if (session == nullptr || !session->sendLogs.load() || session->logQueue == nullptr ||
        vrl_queue_count(session->logQueue) == 0) {
        return nullptr;
    }
    int count = 0;
    void** items = vrl_queue_drain(session->logQueue, &count);
    if (items == nullptr || count <= 0) {
        vrl_free(items);
        return nullptr;
    }
    auto* entries =
        static_cast<char**>(std::malloc((static_cast<size_t>(count) + 1) * sizeof(char*)));
    if (entries == nullptr) {
        for (int i = 0; i < count; ++i) {
            vrl_free(items[i]);
        }
        vrl_free(items);
        return nullptr;
    }
    for (int i = 0; i < count; ++i) {
        entries[i] = static_cast<char*>(items[i]);
    }
    entries[count] = nullptr;
    vrl_free(items);
    return entries;
}
