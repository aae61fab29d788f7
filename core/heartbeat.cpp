// SPDX-License-Identifier: Apache-2.0
// The heartbeat cycle: the timer tick, building and posting a heartbeat, the
// pending-heartbeat records, the HTTP completion under reply lock A, the
// acknowledgement, the interval change under lock B, and the client id kept in
// the platform's storage.
//
// Every callback here runs on a platform thread, reaches its session only
// through a counted reference taken by key (and, for completions, by client
// generation), and lets no exception escape.
#include "core/heartbeat.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include "core/bounded_queue.h"
#include "core/client.h"
#include "core/client_records.h"
#include "core/containers.h"
#include "core/json.h"
#include "core/lock_guard.h"
#include "core/log.h"
#include "core/protocol.h"
#include "core/runtime.h"
#include "core/session.h"
#include "core/session_log.h"
#include "core/values.h"

namespace {

constexpr int kMaxReplyLength = 2048;

// The storage callbacks have no session: their exception line, "Exception while
// <what> :[<text>] ", goes through the global logger at level 3.
void log_storage_exception(const char* what, const std::exception_ptr& error) noexcept {
    try {
        char line[VRL_EXCEPTION_TEXT_SIZE];
        vrl_format(line, sizeof line, "Exception while %s :[%s] ", what, vrl_exception_text(error));
        vrl_client_global_log(3, line);
    } catch (...) {
        // Nothing escapes a callback.
    }
}

uint32_t key_of(void* timerContext) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(timerContext));
}

uint32_t clock32(Velmora::IPlatform* platform) {
    return static_cast<uint32_t>(static_cast<uint64_t>(platform->getEpochTimeMs()));
}

}  // namespace

uint32_t vrl_heartbeat_period_ms(int32_t seconds) {
    if (seconds <= 0) {
        return 0;
    }
    const uint64_t ms = static_cast<uint64_t>(seconds) * 1000u;
    return ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms);
}

int vrl_heartbeat_timeout_ms(int32_t seconds) {
    // The interval in seconds halved is taken as milliseconds: every interval
    // below 10000 seconds gets 5000 ms.
    const int32_t half = seconds / 2;
    return half >= 5000 ? half : 5000;
}

void vrl_heartbeat_timer_callback(void* userData) {
    const vrlSessionRef s(vrl_session_acquire(key_of(userData)));
    if (!s || s->stopped.load()) {
        return;
    }
    try {
        vrl_session_send_heartbeat(s.get(), 0);
    } catch (...) {
        vrl_session_log_exception(s.get(), "heartbeatCheck", std::current_exception());
    }
}

void vrl_session_send_heartbeat(vrlSession* s, int final) {
    if (s == nullptr || s->protocol == nullptr) {
        return;
    }
    if (s->eventQueue != nullptr && vrl_queue_count(s->eventQueue) == 0 &&
        vrl_session_type_is_global(s->kind)) {
        return;
    }
    const vrlFreePtr<char> text(s->protocol->buildHeartbeat(s));
    if (!text) {
        return;
    }
    // The record is queued before the post so that a reply, whichever thread
    // brings it, always finds it.
    vrl_session_track_heartbeat(s);

    auto* context = new (std::nothrow) vrlHeartbeatContext{s->key, s->generation};
    if (context == nullptr) {
        char line[2048];
        vrl_format(line, sizeof line, "sid=%d %s", static_cast<int>(s->sid),
                   "heartbeat_create_func: malloc() failed");
        vrl_log(s->logger, 1, line);
        return;
    }
    const std::string base = vrl_client_base_url(s->client, s->kind);
    char url[2048] = {0};
    if (!base.empty()) {
        vrl_format(url, sizeof url, "%s%s", base.c_str(), "/0/wsg");
    }

    if (vrl_log_enabled(s->logger, VRL_LOG_INFO)) {
        char line[2048];
        vrl_format(line, sizeof line, "sid=%d request=\"", static_cast<int>(s->sid));
        const size_t used = std::strlen(line);
        std::snprintf(line + used, sizeof line - used, "%s", text.get());
        vrl_log(s->logger, VRL_LOG_INFO, line);
    }

    const size_t length = std::strlen(text.get());
    s->platform->httpPost(vrl_heartbeat_http_callback, url, "application/json", text.get(),
                          static_cast<int>(length),
                          vrl_heartbeat_timeout_ms(vrl_client_hb_interval()), context, final);
}

void vrl_session_track_heartbeat(vrlSession* s) {
    if (s == nullptr || s->pendingHeartbeats == nullptr) {
        return;
    }
    const int32_t max = s->maxHbInfos.load();
    const uint32_t next = s->hbSequence.load();
    const int32_t seq = next == 0 ? 0 : static_cast<int32_t>(next - 1);
    const auto sent = static_cast<int32_t>(clock32(s->platform));

    const vrlLockGuard guard(s->platform, s->lock);
    if (max > 0) {
        // Every use of a record (here, the acknowledgement, the copies a heartbeat
        // takes, the session's destruction) holds the session state lock, so the
        // record needs no bucket locks of its own.
        vrlDictionary* record = vrl_dict_create_flags(VRL_DICT_PRIVATE);
        if (record != nullptr) {
            vrl_dict_put_int(record, "seq", seq);
            vrl_dict_put_int(record, "rtt", sent);
            vrl_dict_put_string(record, "err", "pending");
            // A full queue (a maximum above its capacity) keeps the newest.
            if (!vrl_queue_push_newest(s->pendingHeartbeats, record, vrlFullQueueRace::Refuse,
                                       vrl_dict_destroy)) {
                vrl_dict_destroy(record);
            }
        }
    }
    // Above the maximum (lowered by the gateway) one record goes per heartbeat.
    if (vrl_queue_count(s->pendingHeartbeats) > max) {
        vrl_dict_destroy(static_cast<vrlDictionary*>(vrl_queue_pop(s->pendingHeartbeats)));
    }
}

void vrl_session_ack_heartbeat(vrlSession* s, int32_t seq, const char* err, uint64_t now) {
    if (s == nullptr || s->pendingHeartbeats == nullptr) {
        return;
    }
    const vrlLockGuard guard(s->platform, s->lock);
    for (;;) {
        auto* oldest = static_cast<vrlDictionary*>(vrl_queue_peek(s->pendingHeartbeats));
        if (oldest == nullptr) {
            break;
        }
        int32_t recordSeq = 0;
        if (vrl_dict_get_int(oldest, "seq", &recordSeq) && recordSeq >= seq) {
            // A record already answered keeps its answer: a second reply with the
            // same seq would read the round-trip time as a send time.
            const char* state = vrl_dict_get_string(oldest, "err");
            if (recordSeq == seq && state != nullptr && std::strcmp(state, "pending") == 0) {
                int32_t sent = 0;
                vrl_dict_get_int(oldest, "rtt", &sent);
                if (err != nullptr) {
                    vrl_dict_put_string(oldest, "err", err);
                } else {
                    vrl_dict_remove(oldest, "err");
                }
                const uint32_t rtt = static_cast<uint32_t>(now) - static_cast<uint32_t>(sent);
                vrl_dict_put_int(oldest, "rtt", static_cast<int32_t>(rtt));
            }
            break;
        }
        // Older than the acknowledged one: it was never answered.
        vrl_dict_destroy(static_cast<vrlDictionary*>(vrl_queue_pop(s->pendingHeartbeats)));
    }
}

void vrl_heartbeat_http_callback(int status, void* userData, const char* body, int length) {
    if (userData == nullptr) {
        return;
    }
    const vrlHeartbeatContext context = *static_cast<vrlHeartbeatContext*>(userData);
    delete static_cast<vrlHeartbeatContext*>(userData);

    // Nothing is found after the session's cleanup, after client cleanup, or
    // for a request of an earlier client.
    const vrlSessionRef s(vrl_session_acquire_generation(context.key, context.generation));
    if (!s || s->closing.load() || length > kMaxReplyLength) {
        return;
    }
    const size_t size = body != nullptr && length > 0 ? static_cast<size_t>(length) : 0;
    std::unique_ptr<char[]> copy(new (std::nothrow) char[size + 1]);
    if (!copy) {
        return;
    }
    if (size > 0) {
        std::memcpy(copy.get(), body, size);
    }
    copy[size] = '\0';

    // Lock A exists while any session record does; this reference keeps it.
    const vrlLockGuard holdA(s->platform, vrl_session_lock_a());
    try {
        if (status == 0 && s->protocol != nullptr) {
            s->protocol->handleResponse(s.get(), copy.get(), static_cast<int>(size));
        } else {
            char line[2048];
            vrl_format(line, sizeof line, "HTTP ERROR:: %d:%s", status, copy.get());
            vrl_session_log(s.get(), "INFO:", line);
        }
    } catch (...) {
        vrl_session_log_exception(s.get(), "httpResponseFunc", std::current_exception());
    }
}

void vrl_client_set_hb_interval(vrlSession* session, int32_t seconds) {
    if (session == nullptr) {
        return;
    }
    char line[2048];
    if (seconds <= 0) {
        // A period of 0 or below would make every timer spin.
        vrl_format(line, sizeof line, "ignore heartbeat interval=%d(sec)",
                   static_cast<int>(seconds));
        vrl_log(session->logger, 4, line);
        return;
    }
    // "hearbeat" is part of a compatibility contract with the log parsing that
    // reads these lines: keep the text as it is.
    vrl_format(line, sizeof line, "update the hearbeat interval=%d(sec)",
               static_cast<int>(seconds));
    vrl_log(session->logger, 3, line);
    vrl_client_store_hb_interval(seconds);

    Velmora::IPlatform* platform = session->platform;
    if (platform == nullptr) {
        return;
    }
    int count = 0;
    vrlSession** sessions = nullptr;
    try {
        // The snapshot's references are given back once lock B is: the last one
        // may destroy it.
        const vrlLockGuard holdB(platform, vrl_session_lock_b());
        sessions = vrl_client_sessions_internal(&count);
        const uint32_t period = vrl_heartbeat_period_ms(seconds);
        for (int i = 0; i < count; ++i) {
            vrlSession* s = sessions[i];
            // Stopped sessions keep no timer; one not started yet gets its timer
            // from start, with the interval stored above.
            if (s->stopped.load() || s->timerId == 0) {
                continue;
            }
            platform->cancelTimer(static_cast<uint32_t>(s->timerId));
            s->timerId = platform->createTimer(
                vrl_heartbeat_timer_callback, vrl_heartbeat_timer_context(s->key), seconds, period);
        }
    } catch (...) {
        vrl_client_sessions_release(sessions, count);
        throw;
    }
    vrl_client_sessions_release(sessions, count);
}

void vrl_client_load_callback(void* /*userData*/, int status, const char* data, int length) {
    try {
        if (data == nullptr) {
            return;
        }
        if (status == -1) {
            vrl_client_global_log(
                1, length != 0 ? data
                               : "Error: load_data() in the platform interface returns an error");
            return;
        }
        if (data[0] == '\0' || length <= 0) {
            return;
        }
        const std::string text = vrl_text_within(data, length);
        const vrlDictPtr stored(vrl_json_parse(text.c_str()));
        if (!stored) {
            return;
        }
        bool found = false;
        vrl_dict_get_type(stored.get(), "clid", &found);
        const char* id = found ? vrl_dict_get_string(stored.get(), "clid") : nullptr;
        if (id == nullptr) {
            vrl_client_global_log(4, "clientId not found in storage");
        } else if (std::strlen(id) <= VRL_CLIENT_ID_MAX) {
            vrl_client_store_id(id);
        } else {
            vrl_client_global_log(1, "ignore clientId: too long");
        }
    } catch (...) {
        log_storage_exception("loadDataCb", std::current_exception());
    }
}

void vrl_client_save_client_id(vrlClient* client) {
    if (client == nullptr || client->platform == nullptr) {
        return;
    }
    const std::string id = vrl_client_copy_id(client);
    char text[2048];
    vrl_format(text, sizeof text, "{\"clid\":\"%s\"}", id.c_str());
    client->platform->save_data(vrl_client_save_callback, text,
                                static_cast<int>(std::strlen(text)));
    vrl_client_store_id(id.c_str());
}

void vrl_client_save_callback(int status, const char* message, int messageLength) {
    try {
        if (status == 0) {
            vrl_client_global_log(3, "save_data() in the platform interface returns success");
        } else if (message != nullptr && messageLength != 0) {
            // A length below 0 gives no bound: the message is read to its end.
            const std::string text =
                messageLength > 0 ? vrl_text_within(message, messageLength) : std::string(message);
            vrl_client_global_log(1, text.c_str());
        } else {
            vrl_client_global_log(1,
                                  "Error: save_data() in the platform interface returns an error");
        }
    } catch (...) {
        log_storage_exception("saveDataCb", std::current_exception());
    }
}
