// SPDX-License-Identifier: Apache-2.0
// Session log entries: short time-stamped texts that a session collects in a
// bounded queue (the newest 64) and that a heartbeat carries as "lg" once the
// gateway asked for them ("slg").
#pragma once

#include <exception>

struct vrlSession;

// Writes text as a console line at level 3 through the session's logger and
// queues the entry text the protocol object builds from (label, text); when the
// queue is full the oldest entry is dropped. label may be null or empty. A null
// session or text does nothing. Any thread.
void vrl_session_log(vrlSession* session, const char* label, const char* text);

// The line of a callback that keeps every exception inside: "Exception while
// <what> :<text>" (vrl_exception_text) as vrl_session_log writes it, label
// "INFO:". A null session writes nothing. Any thread.
void vrl_session_log_exception(vrlSession* session, const char* what,
                               const std::exception_ptr& error) noexcept;

// Every queued entry, oldest first, followed by a null entry, when the session
// may send logs; null otherwise (or when nothing is queued), and the entries
// stay queued then. The caller owns the array and each entry (vrl_free). Any
// thread.
char** vrl_session_take_logs(vrlSession* session);
