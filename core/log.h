// SPDX-License-Identifier: Apache-2.0
// The core's log writer and the bounded-formatting rule.
//
// Console lines: "libvrl:<LEVEL>:<time stamp>: <text>", at most 2047 bytes, handed
// to IPlatform::consoleLog without a line break. They are filtered by a cached,
// process-wide threshold taken from the client's settings (see
// vrl_log_enabled). Session log entries are short texts "[seconds] label sid=N
// text" that sessions queue for the gateway; vrl_log_entry_text builds them.
//
// Bounded formatting: every formatted text of the core goes into a fixed buffer
// through vrl_format: at most size - 1 bytes, always terminated, the untruncated
// length returned.
//
// Threads: every function here may be called from any thread.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <exception>

struct vrlLogger;  // client_records.h

#if defined(__GNUC__) || defined(__clang__)
#define VRL_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define VRL_PRINTF_FORMAT(fmt, args)
#endif

// Message levels; a logLevel of 0 writes nothing.
constexpr int VRL_LOG_ERROR = 1;
constexpr int VRL_LOG_WARN = 2;
constexpr int VRL_LOG_INFO = 3;
constexpr int VRL_LOG_DEBUG = 4;

// Standard fixed buffer sizes of the core.
constexpr size_t VRL_TEXT_SIZE = 2048;            // log lines, events, URLs
constexpr size_t VRL_EXCEPTION_TEXT_SIZE = 1024;  // exception texts
constexpr size_t VRL_KEY_TEXT_SIZE = 16;          // session-key texts

// Formats into buf: writes at most size - 1 bytes and always terminates when
// size > 0 (buf may be null only when size is 0). Returns the length the whole
// text would have, or -1 on an encoding error or a null fmt (buf then holds
// an empty text).
int vrl_format(char* buf, size_t size, const char* fmt, ...) VRL_PRINTF_FORMAT(3, 4);
int vrl_vformat(char* buf, size_t size, const char* fmt, va_list args) VRL_PRINTF_FORMAT(3, 0);

// Whether a line of level would be written now. The threshold is cached
// process-wide, starting at 5; while the cached value is above 4 (compared
// unsigned, so negative values too) it is reloaded from logger->client->settings
// ->logLevel on every call. Written: threshold > 0 and level <= threshold. A null
// logger, client or settings writes nothing.
bool vrl_log_enabled(vrlLogger* logger, int level);

// Makes the next line reload the threshold. The client initialisation calls it,
// so the logLevel of the client initialised now takes effect.
void vrl_log_reset_threshold();

// Writes one console line through logger->platform: the prefix of level
// ("libvrl:ERROR:", "libvrl:WARN:", "libvrl:INFO:", "libvrl:DEBUG:", and
// "libvrl:" for any other level), the time stamp, ": ", then text (null as
// empty), cut so the line is at most 2047 bytes; a cut never splits a UTF-8
// sequence. No line break is added. A null logger or platform writes nothing.
void vrl_log(vrlLogger* logger, int level, const char* text);

// Formats into a 2048-byte buffer (vrl_format) and writes it as vrl_log does.
// Nothing is formatted when the level is filtered out.
void vrl_logf(vrlLogger* logger, int level, const char* fmt, ...) VRL_PRINTF_FORMAT(3, 4);

// The time stamp of a console line for epochMs: its decimal text when
// epochMs <= 1000, otherwise the local time "%d/%m/%y %H:%M:%S" followed by
// ".%03d" with the milliseconds (the decimal text again should the local time
// not be representable). Formatted as vrl_format does; returns its result.
int vrl_log_timestamp(char* buf, size_t size, uint64_t epochMs);

// The text an "Exception while ..." line gives for error: what() of a
// std::exception, "unknown exception" for anything else. Valid while error is.
const char* vrl_exception_text(const std::exception_ptr& error) noexcept;

// The text of a session log entry, with S = epochMs / 1000.0:
//   withSid: "[%.3f] sid=%d %s" (S, sid, text), or with a non-empty label
//            "[%.3f] %s sid=%d %s" (S, label, sid, text);
//   without: "[%.3f] %s" (S, text), or "[%.3f] %s %s" (S, label, text).
// A null label counts as empty, a null text as "". Formatted as vrl_format does;
// returns its result.
int vrl_log_entry_text(char* buf, size_t size, int64_t epochMs, const char* label, bool withSid,
                       int32_t sid, const char* text);
