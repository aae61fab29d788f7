// SPDX-License-Identifier: Apache-2.0
// Session log entries: the console line, the bounded entry queue of a session
// and the drain that hands the entries to the heartbeat encoder.
#include "core/session_log.h"

#include "core/bounded_queue.h"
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
    // The queue keeps the newest entries: room is made by dropping the oldest.
    if (!vrl_queue_push_newest(session->logQueue, entry, vrlFullQueueRace::Refuse, vrl_free)) {
        vrl_free(entry);  // a queue without room
    }
}

void vrl_session_log_exception(vrlSession* session, const char* what,
                               const std::exception_ptr& error) noexcept {
    if (session == nullptr) {
        return;
    }
    try {
        char line[VRL_EXCEPTION_TEXT_SIZE];
        vrl_format(line, sizeof line, "Exception while %s :%s", what, vrl_exception_text(error));
        vrl_session_log(session, "INFO:", line);
    } catch (...) {
        // Nothing more can be reported.
    }
}

char** vrl_session_take_logs(vrlSession* session) {
    if (session == nullptr || !session->sendLogs.load()) {
        return nullptr;
    }
    return vrl_queue_take_all<char>(session->logQueue, vrl_free);
}
