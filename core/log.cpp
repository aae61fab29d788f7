// SPDX-License-Identifier: Apache-2.0
// The log writer: threshold cache, time stamps, console lines, session log
// entry texts and the bounded-formatting helpers.
//
// Time stamps use std::localtime, whose result lives in storage shared by the
// whole process; the runtime's local-time mutex serialises the call and the copy
// of its result, so lines written from several threads get their own local time.
// (The standard library of C++17 offers no reentrant local-time conversion.) The
// cached threshold is the runtime's as well (runtime.h).
#include "core/log.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/client_records.h"
#include "core/runtime.h"
#include "core/values.h"

namespace {

const char* level_tag(int level) {
    switch (level) {
        case VRL_LOG_ERROR:
            return "ERROR:";
        case VRL_LOG_WARN:
            return "WARN:";
        case VRL_LOG_INFO:
            return "INFO:";
        case VRL_LOG_DEBUG:
            return "DEBUG:";
        default:
            return "";
    }
}

// Number of bytes of text (at most room) that fit without splitting a UTF-8
// sequence at the end.
size_t fitting_length(const char* text, size_t room) {
    const void* end = std::memchr(text, '\0', room);
    if (end != nullptr) {
        return static_cast<size_t>(static_cast<const char*>(end) - text);
    }
    // text is longer than room: back off over continuation bytes (at most the
    // three a sequence can have) so the cut lands before a lead byte.
    size_t n = room;
    for (int steps = 0; steps < 3 && n > 0; ++steps) {
        if ((static_cast<unsigned char>(text[n]) & 0xC0u) != 0x80u) {
            break;
        }
        --n;
    }
    if (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0u) == 0x80u) {
        return room;  // not UTF-8 after all: cut where the room ends
    }
    return n;
}

// Writes the line once the threshold has let it through.
void write_line(vrlLogger* logger, int level, const char* text) {
    if (logger == nullptr || logger->platform == nullptr) {
        return;
    }
    Velmora::IPlatform* platform = logger->platform;
    const uint64_t now = static_cast<uint64_t>(platform->getEpochTimeMs());
    char stamp[64];
    vrl_log_timestamp(stamp, sizeof stamp, now);

    char line[VRL_TEXT_SIZE];
    const int prefix = vrl_format(line, sizeof line, "libvrl:%s%s: ", level_tag(level), stamp);
    size_t used = 0;
    if (prefix > 0) {
        used = static_cast<size_t>(prefix) < sizeof line ? static_cast<size_t>(prefix)
                                                         : sizeof line - 1;
    }
    const char* body = vrl_printable(text);
    const size_t n = fitting_length(body, sizeof line - 1 - used);
    std::memcpy(line + used, body, n);
    line[used + n] = '\0';
    platform->consoleLog(line);
}

}  // namespace

int vrl_vformat(char* buf, size_t size, const char* fmt, va_list args) {
    if (buf == nullptr) {
        size = 0;
    }
    if (fmt == nullptr) {
        if (size > 0) {
            buf[0] = '\0';
        }
        return -1;
    }
    const int n = std::vsnprintf(buf, size, fmt, args);
    if (n < 0 && size > 0) {
        buf[0] = '\0';
    }
    return n;
}

int vrl_format(char* buf, size_t size, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const int n = vrl_vformat(buf, size, fmt, args);
    va_end(args);
    return n;
}

bool vrl_log_enabled(vrlLogger* logger, int level) {
    int threshold = vrl_runtime::logThreshold.load(std::memory_order_relaxed);
    if (static_cast<unsigned>(threshold) > 4u) {
        if (logger == nullptr || logger->client == nullptr || !logger->client->settings) {
            return false;
        }
        threshold = logger->client->settings->logLevel;
        vrl_runtime::logThreshold.store(threshold, std::memory_order_relaxed);
    }
    return threshold > 0 && level <= threshold;
}

void vrl_log_reset_threshold() {
    vrl_runtime::logThreshold.store(VRL_LOG_THRESHOLD_UNLOADED, std::memory_order_relaxed);
}

void vrl_log(vrlLogger* logger, int level, const char* text) {
    if (vrl_log_enabled(logger, level)) {
        write_line(logger, level, text);
    }
}

void vrl_logf(vrlLogger* logger, int level, const char* fmt, ...) {
    if (!vrl_log_enabled(logger, level)) {
        return;
    }
    char text[VRL_TEXT_SIZE];
    va_list args;
    va_start(args, fmt);
    vrl_vformat(text, sizeof text, fmt, args);
    va_end(args);
    write_line(logger, level, text);
}

int vrl_log_timestamp(char* buf, size_t size, uint64_t epochMs) {
    if (epochMs <= 1000) {
        return vrl_format(buf, size, "%d", static_cast<int>(epochMs));
    }
    const std::time_t seconds = static_cast<std::time_t>(epochMs / 1000);
    std::tm local{};
    bool known = false;
    {
        std::lock_guard<std::mutex> lock(vrl_runtime::local_time_mutex());
        const std::tm* shared = std::localtime(&seconds);
        if (shared != nullptr) {
            local = *shared;
            known = true;
        }
    }
    char date[64];
    if (!known || std::strftime(date, sizeof date, "%d/%m/%y %H:%M:%S", &local) == 0) {
        return vrl_format(buf, size, "%" PRIu64, epochMs);
    }
    return vrl_format(buf, size, "%s.%03d", date, static_cast<int>(epochMs % 1000));
}

const char* vrl_exception_text(const std::exception_ptr& error) noexcept {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

int vrl_log_entry_text(char* buf, size_t size, int64_t epochMs, const char* label, bool withSid,
                       int32_t sid, const char* text) {
    const double seconds = static_cast<double>(epochMs) / 1000.0;
    const char* body = vrl_printable(text);
    const bool labelled = !vrl_is_empty(label);
    if (withSid) {
        return labelled ? vrl_format(buf, size, "[%.3f] %s sid=%d %s", seconds, label, sid, body)
                        : vrl_format(buf, size, "[%.3f] sid=%d %s", seconds, sid, body);
    }
    return labelled ? vrl_format(buf, size, "[%.3f] %s %s", seconds, label, body)
                    : vrl_format(buf, size, "[%.3f] %s", seconds, body);
}
