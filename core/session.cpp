// SPDX-License-Identifier: Apache-2.0
// Sessions: building a record, registering, starting, stopping and destroying
// it, and the counted references that keep it alive for platform callbacks.
//
// A record is freed by whoever gives back its last reference: the application
// thread after vrl_session_cleanup, or a heartbeat completion or a walker of
// vrl_client_sessions that still held it. Every record is counted in and out of
// the runtime's shared session locks (runtime.h): freeing the last one destroys
// locks A and B and wakes a client cleanup waiting for it.
#include "core/session.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "core/bounded_queue.h"
#include "core/client_records.h"
#include "core/frame.h"
#include "core/heartbeat.h"
#include "core/lock_guard.h"
#include "core/metadata.h"
#include "core/monitor.h"
#include "core/ping.h"
#include "core/runtime.h"
#include "core/session_events.h"
#include "core/session_log.h"

namespace {

// Releases everything the record owns, then the record.
void session_free(vrlSession* s) {
    Velmora::IPlatform* platform = s->platform;
    vrl_monitor_destroy(s->monitor);
    s->monitor = nullptr;
    delete s->logger;
    vrl_ping_sender_destroy(s->pingSender);
    vrl_queue_destroy_all<vrlDictionary>(s->eventQueue, vrl_dict_destroy);
    vrl_queue_destroy_all<char>(s->logQueue, vrl_free);
    vrl_queue_destroy_all<vrlDictionary>(s->pendingHeartbeats, vrl_dict_destroy);
    vrl_dict_destroy(s->tags);
    platform->destroyLock(s->lock);
    platform->destroyLock(s->traceLock);
    delete s;
    vrl_session_shared_release();
}

const char* started_text(int32_t kind) {
    switch (kind) {
        case VRL_SESSION_GLOBAL:
            return "sid=%d global session started";
        case VRL_SESSION_GLOBAL_IPV4:
            return "sid=%d global IPv4 session started";
        case VRL_SESSION_GLOBAL_IPV6:
            return "sid=%d global IPv6 session started";
        default:
            return "sid=%d session started";
    }
}

bool has_monitor_kind(int32_t kind) {
    return kind == VRL_SESSION_CONTENT || kind == VRL_SESSION_AD;
}

// A platform text of at most 2047 bytes; empty when the platform knows none.
std::string platform_text(int32_t (Velmora::IPlatform::*read)(char*, uint32_t),
                          Velmora::IPlatform* platform) {
    char buffer[2048] = {0};
    const int32_t length = (platform->*read)(buffer, sizeof buffer);
    buffer[sizeof buffer - 1] = '\0';
    return length >= 1 ? std::string(buffer) : std::string();
}

// Cancels the session's heartbeat timer and marks it stopped, under lock B.
void stop_timer(vrlSession* s) {
    const vrlLockGuard holdB(s->platform, vrl_session_lock_b());
    s->stopped.store(true);
    const uint64_t id = s->timerId;
    s->timerId = 0;
    if (id != 0) {
        s->platform->cancelTimer(static_cast<uint32_t>(id));
    }
}

// The server-side ad break goes on in the ad session: it takes the content
// monitor's state, bitrates and CDN server IP.
void copy_monitor_state(vrlSession* ad, vrlSession* content) {
    vrlMonitor* from = content->monitor;
    vrlMonitor* to = ad->monitor;
    if (from == nullptr || to == nullptr) {
        return;
    }
    int32_t state = 0;
    int32_t bitrate = -1;
    int32_t avgBitrate = -1;
    std::optional<std::string> cdnServerIp;
    {
        const vrlLockGuard guard(content->platform, content->lock);
        state = from->playerState;
        bitrate = from->bitrate;
        avgBitrate = from->avgBitrate;
        cdnServerIp = from->cdnServerIp;
    }

    to->setPlayerState(state);
    if (bitrate != -1) {
        vrl_session_change_bitrate(ad, bitrate);
    }
    if (avgBitrate != -1) {
        vrl_session_change_avg_bitrate(ad, avgBitrate);
    }
    const vrlLockGuard guard(ad->platform, ad->lock);
    to->cdnServerIp = cdnServerIp;
}

}  // namespace

void vrl_session_release(vrlSession* session) {
    if (session == nullptr) {
        return;
    }
    if (session->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        session_free(session);
    }
}

vrlSession* vrl_session_build(int32_t kind, vrlMetadata* metadata, Velmora::IPlatform* platform,
                              vrlClient* client) {
    if (platform == nullptr || client == nullptr) {
        return nullptr;
    }
    auto* s = new vrlSession;
    vrl_session_shared_acquire(platform);
    s->platform = platform;
    s->protocol = vrl_client_protocol();
    s->creatorMetadata = metadata;
    s->kind = kind;
    s->sid = platform->getRandomNumber();
    s->client = client;
    s->generation = vrl_client_generation();
    vrl_queue_create(&s->eventQueue, VRL_EVENT_QUEUE_CAPACITY);
    s->lock = platform->createLock();
    s->traceLock = platform->createLock();
    vrl_queue_create(&s->logQueue, VRL_LOG_QUEUE_CAPACITY);
    vrl_queue_create(&s->pendingHeartbeats, VRL_PENDING_QUEUE_CAPACITY);
    s->tags = vrl_dict_create();
    s->logger = new vrlLogger{platform, client};
    s->pingSender = vrl_ping_sender_create(platform, client);
    if (has_monitor_kind(kind)) {
        s->monitor = vrl_monitor_create(s);
    }
    s->startTime = static_cast<uint64_t>(platform->getEpochTimeMs());

    if (has_monitor_kind(kind) && metadata != nullptr &&
        (metadata->tags == nullptr || vrl_dict_get(metadata->tags, "q7.app.version") == nullptr)) {
        const std::string version = platform_text(&Velmora::IPlatform::getAppVersion, platform);
        if (!version.empty()) {
            if (metadata->tags == nullptr) {
                metadata->tags = vrl_dict_create();
            }
            vrl_dict_put_string(metadata->tags, "q7.app.version", version.c_str());
        }
    }
    if (metadata != nullptr) {
        vrl_session_apply_metadata(s, metadata);
    }
    const std::string connection = platform_text(&Velmora::IPlatform::getConnectionType, platform);
    if (!connection.empty() && connection != "Other") {
        vrl_session_set_connection_type(s, connection.c_str(), nullptr);
    }
    const std::string encryption = platform_text(&Velmora::IPlatform::getLinkEncryption, platform);
    if (!encryption.empty() && encryption != "None") {
        vrl_session_set_link_encryption(s, encryption.c_str(), nullptr);
    }
    char line[2048];
    std::snprintf(line, sizeof line, started_text(kind), static_cast<int>(s->sid));
    vrl_session_log(s, "INFO:", line);
    return s;
}

void vrl_session_start(vrlSession* s) {
    if (s == nullptr) {
        return;
    }
    void* lockB = vrl_session_lock_b();
    bool first = false;
    {
        const vrlLockGuard holdB(s->platform, lockB);
        first = !s->stopped.load() && s->timerId == 0;
    }
    if (first) {
        // The first heartbeat goes out before the timer exists, so that no tick
        // builds a heartbeat of this session at the same time.
        vrl_session_send_heartbeat(s, 0);
        const vrlLockGuard holdB(s->platform, lockB);
        if (!s->stopped.load() && s->timerId == 0) {
            s->timerId = s->platform->createTimer(
                vrl_heartbeat_timer_callback, vrl_heartbeat_timer_context(s->key), 0,
                vrl_heartbeat_period_ms(vrl_client_hb_interval()));
        }
    }
    vrl_session_log(s, "INFO:", "vrlSessionStart");
}

void vrl_session_stop(vrlSession* s) {
    if (s == nullptr) {
        return;
    }
    vrl_session_log(s, "INFO:", "vrl_session_stop");
    stop_timer(s);
    if (s->monitor != nullptr) {
        vrl_monitor_do_suspend(s->monitor);
    }
}

void vrl_session_destroy(vrlSession* s) {
    if (s == nullptr) {
        return;
    }
    s->closing.store(true);
    vrl_session_queue_end(s);
    vrl_session_send_heartbeat(s, 1);
    stop_timer(s);
}

uint32_t vrl_session_create(vrlMetadata* metadata, Velmora::IVelmoraStreamerProxy* proxy,
                            int suppressPlayerErrors) {
    try {
        if (!vrl_client_is_initialised()) {
            return 0;
        }
        vrlClient* client = vrl_client_current();
        vrlSession* s = vrl_session_build(VRL_SESSION_CONTENT, metadata, client->platform, client);
        if (s == nullptr) {
            return 0;
        }
        s->suppressPlayerErrors = suppressPlayerErrors != 0;
        const uint32_t key = vrl_session_register(s);
        if (key == 0) {
            vrl_session_release(s);
            return 0;
        }
        if (proxy != nullptr && s->monitor != nullptr) {
            s->monitor->proxy = proxy;
            vrl_monitor_do_resume(s->monitor);
        }
        vrl_session_start(s);
        return key;
    } catch (...) {
        return 0;
    }
}

uint32_t vrl_adsession_create(uint32_t contentKey, vrlMetadata* metadata,
                              Velmora::IVelmoraStreamerProxy* proxy, int suppressPlayerErrors) {
    try {
        if (!vrl_client_is_initialised()) {
            return 0;
        }
        // Held by a reference of its own: another application thread may clean the
        // content session up while the ad session is being built from it.
        const vrlSessionRef contentRef(vrl_session_acquire(contentKey));
        vrlSession* content = contentRef.get();
        if (content == nullptr || content->kind != VRL_SESSION_CONTENT) {
            return 0;
        }
        vrlClient* client = vrl_client_current();
        vrlSession* ad = vrl_session_build(VRL_SESSION_AD, metadata, client->platform, client);
        if (ad == nullptr) {
            return 0;
        }
        vrl_session_apply_content_session(ad, content, metadata);
        ad->suppressPlayerErrors = suppressPlayerErrors != 0;
        const uint32_t key = vrl_session_register(ad);
        if (key == 0) {
            vrl_session_release(ad);
            return 0;
        }
        content->linkedAdKey.store(key);
        if (proxy != nullptr && ad->monitor != nullptr) {
            ad->monitor->proxy = proxy;
            vrl_monitor_do_resume(ad->monitor);
        }
        if (vrl_session_mirrors_to_ad(content)) {
            copy_monitor_state(ad, content);
        }
        vrl_session_start(ad);
        return key;
    } catch (...) {
        return 0;
    }
}

int vrl_session_cleanup(uint32_t key) {
    try {
        if (!vrl_client_is_initialised()) {
            return 1;
        }
        // Callbacks find nothing under the key from here on.
        const vrlSessionRef s(vrl_session_unregister(key));
        if (!s) {
            return 1;
        }
        vrl_session_stop(s.get());
        vrl_session_destroy(s.get());
        return 0;
    } catch (...) {
        return 1;
    }
}
