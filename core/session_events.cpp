// SPDX-License-Identifier: Apache-2.0
// Session events: the per-session change operations (session_events.h), with
// language reporting, ad breaks, custom events with the global session, and
// the operations of vrl/events.h that applications call, by key (with the
// mirroring onto the linked ad session) or on a session record.
//
// Each change asks the protocol object for its event, writes its console or
// session log line only when the event was built, and parks the event in the
// session's queue (vrl_session_enqueue, event_queue.h). Values that the heartbeat
// reads on a timer thread (monitor bitrates, CDN server IP, dropped frames, ad
// start time, languages) are read and written under the session state lock; the
// lock is released before the protocol builds an event or an event is queued.
#include "core/session_events.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "core/client_records.h"
#include "core/event_queue.h"
#include "core/frame.h"
#include "core/lock_guard.h"
#include "core/log.h"
#include "core/monitor.h"
#include "core/protocol.h"
#include "core/runtime.h"
#include "core/session.h"
#include "core/session_log.h"
#include "core/values.h"

namespace {

// The protocol object of s, or null when s cannot build events.
IProtocol* protocol_of(const vrlSession* s) {
    return s != nullptr ? s->protocol : nullptr;
}

// Queues the event under key after the session log line (label "INFO:"); nothing
// at all when the event was not built.
void queue_session_logged(vrlSession* s, const char* key, vrlDictionary* event, const char* text) {
    if (event == nullptr) {
        return;
    }
    vrl_session_log(s, "INFO:", text);
    vrl_session_enqueue(s, key, event);
}

// The monitor's player state, or nullopt without a monitor.
std::optional<int32_t> player_state_of(const vrlSession* s) {
    vrlLockGuard guard(s->platform, s->lock);
    if (s->monitor == nullptr) {
        return std::nullopt;
    }
    return s->monitor->playerState;
}

// One language change of key ("cal", "sl" or "al"): the event is queued even when
// it could not be built, so the queue trace records the attempt.
void queue_language(vrlSession* s, const char* key, const std::string& newValue,
                    const std::string& oldValue) {
    IProtocol* protocol = protocol_of(s);
    vrlDictionary* event = protocol != nullptr
                               ? protocol->makeLanguageEvent(s, key, newValue.c_str(),
                                                             vrl_absent_if_empty(oldValue.c_str()))
                               : nullptr;
    vrl_session_enqueue(s, "language_change", event);
}

// Switches one of the subtitle and caption languages to text and the other one
// off (when it is set and not already off).
void report_exclusive_language(vrlSession* s, const char* text, bool caption) {
    std::string previous;
    std::string previousOther;
    bool otherSwitchedOff = false;
    {
        vrlLockGuard guard(s->platform, s->lock);
        std::string& mine = caption ? s->captionLanguage : s->subtitleLanguage;
        std::string& other = caption ? s->subtitleLanguage : s->captionLanguage;
        if (mine == text) {
            return;
        }
        previous = mine;
        mine = text;
        if (!other.empty() && other != "off") {
            previousOther = other;
            other = "off";
            otherSwitchedOff = true;
        }
    }
    queue_language(s, caption ? "cal" : "sl", text, previous);
    if (otherSwitchedOff) {
        queue_language(s, caption ? "sl" : "cal", "off", previousOther);
    }
    // "INFO :" (with the blank), unlike the "INFO:" of the other entries, is a
    // compatibility contract with the log parsing that reads the gateway's
    // session logs: the language lines keep their label as it is.
    vrl_session_log(s, "INFO :",
                    caption ? "Caption language change requested from Application"
                            : "Subtitle language change requested from Application");
}

// The text operations' rule: equal present texts change nothing; an empty old
// text goes to the protocol as absent.
bool text_unchanged(const char* newValue, const char* oldValue) {
    return newValue != nullptr && oldValue != nullptr && std::strcmp(newValue, oldValue) == 0;
}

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

// ---------------------------------------------------------------------------
// Per-session change operations
// ---------------------------------------------------------------------------

void vrl_session_queue_end(vrlSession* s) {
    if (s == nullptr || s->protocol == nullptr) {
        return;
    }
    vrlDictionary* event = s->protocol->makeSessionEndEvent(s);
    if (event == nullptr) {
        return;
    }
    vrl_logf(s->logger, VRL_LOG_INFO, "sid=%d session_end_event:%s", vrl_as_signed(s->sid), "");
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
    vrl_logf(s->logger, VRL_LOG_INFO, "sid=%d linkenc_change_event:newenc=%s",
             vrl_as_signed(s->sid), vrl_printable(newValue));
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
    vrl_logf(s->logger, VRL_LOG_INFO, "sid=%d connectiontype_change_event:newtype=%s",
             vrl_as_signed(s->sid), vrl_printable(newValue));
    vrl_session_enqueue(s, "ct", event);
}

void vrl_session_change_bitrate(vrlSession* s, int32_t kbps) {
    change_application_bitrate(s, kbps, false);
}

void vrl_session_change_avg_bitrate(vrlSession* s, int32_t kbps) {
    change_application_bitrate(s, kbps, true);
}

void vrl_session_change_player_state(vrlSession* s, int32_t newState, int32_t oldState) {
    IProtocol* protocol = protocol_of(s);
    if (protocol == nullptr) {
        return;
    }
    vrlDictionary* event = protocol->makePlayerStateEvent(s, newState, oldState);
    if (event == nullptr) {
        return;
    }
    vrl_logf(s->logger, VRL_LOG_INFO, "sid=%d playstate_change_event:new_state=%d",
             vrl_as_signed(s->sid), newState);
    vrl_session_enqueue(s, "ps", event);
}

void vrl_session_change_player_bitrate(vrlSession* s, int32_t newKbps, int32_t oldKbps) {
    IProtocol* protocol = protocol_of(s);
    if (protocol == nullptr) {
        return;
    }
    queue_session_logged(s, "br1", protocol->makeBitrateEvent(s, newKbps, oldKbps),
                         "Peak Bitrate change requested from Velmora Library");
}

void vrl_session_change_pause_join(vrlSession* s, int32_t newValue, int32_t oldValue) {
    IProtocol* protocol = protocol_of(s);
    if (protocol == nullptr || newValue == oldValue) {
        return;
    }
    vrlDictionary* event = protocol->makePauseJoinEvent(s, newValue, oldValue);
    if (event == nullptr) {
        return;
    }
    vrl_logf(s->logger, VRL_LOG_INFO, "sid=%d pausejoin_change_event:newpausejoin=%d",
             vrl_as_signed(s->sid), newValue);
    vrl_session_enqueue(s, "pj", event);
}

void vrl_session_change_content_length(vrlSession* s, int32_t newSeconds, int32_t oldSeconds) {
    IProtocol* protocol = protocol_of(s);
    if (protocol == nullptr || newSeconds == oldSeconds) {
        return;
    }
    vrlDictionary* event = protocol->makeContentLengthEvent(s, newSeconds, oldSeconds);
    if (event == nullptr) {
        return;
    }
    vrl_logf(s->logger, VRL_LOG_INFO, "sid=%d contentlength_change_event:newcontentlength=%d",
             vrl_as_signed(s->sid), newSeconds);
    vrl_session_enqueue(s, "cl", event);
}

void vrl_session_change_resource(vrlSession* s, const char* newValue, const char* oldValue) {
    IProtocol* protocol = protocol_of(s);
    if (protocol == nullptr) {
        return;
    }
    vrlDictionary* event = protocol->makeResourceEvent(s, newValue, oldValue);
    if (event == nullptr) {
        return;
    }
    vrl_logf(s->logger, VRL_LOG_INFO, "sid=%d resource_change_event:newresource=%s",
             vrl_as_signed(s->sid), vrl_printable(newValue));
    vrl_session_enqueue(s, "rs", event);
}

void vrl_session_change_cdn_name(vrlSession* s, const char* newValue, const char* oldValue) {
    IProtocol* protocol = protocol_of(s);
    if (protocol == nullptr) {
        return;
    }
    vrlDictionary* event = protocol->makeCdnEvent(s, newValue, oldValue);
    if (event == nullptr) {
        return;
    }
    vrl_logf(s->logger, VRL_LOG_INFO, "sid=%d cdnname_change_event:newcdn=%s",
             vrl_as_signed(s->sid), vrl_printable(newValue));
    vrl_session_enqueue(s, "cdn", event);
}

void vrl_session_queue_error(vrlSession* s, const char* message, int fatal) {
    IProtocol* protocol = protocol_of(s);
    if (protocol == nullptr) {
        return;
    }
    vrlDictionary* event = protocol->makeErrorEvent(s, message, fatal);
    if (event == nullptr) {
        return;
    }
    vrl_logf(s->logger, VRL_LOG_INFO, "sid=%d error_change_event:error=%s", vrl_as_signed(s->sid),
             vrl_printable(message));
    vrl_session_enqueue(s, "err", event);
}

void vrl_session_queue_custom_event(vrlSession* s, const char* name, vrlDictionary* attributes) {
    IProtocol* protocol = protocol_of(s);
    if (protocol == nullptr) {
        vrl_dict_destroy(attributes);
        return;
    }
    vrlDictionary* event = protocol->makeCustomEvent(s, name, attributes);
    if (event == nullptr) {
        return;
    }
    vrl_logf(s->logger, VRL_LOG_INFO, "sid=%d custom_event:name=%s", vrl_as_signed(s->sid),
             vrl_printable(name));
    vrl_session_enqueue(s, "custom", event);
}

void vrl_session_queue_seek(vrlSession* s, int32_t seekType, int32_t position) {
    IProtocol* protocol = protocol_of(s);
    if (protocol == nullptr) {
        return;
    }
    vrlDictionary* event = protocol->makeSeekEvent(s, seekType, position);
    if (event == nullptr) {
        return;
    }
    vrl_logf(s->logger, VRL_LOG_INFO, "sid=%d seek_event:type=%d, pos=%d", vrl_as_signed(s->sid),
             seekType, position);
    vrl_session_enqueue(s, "seek", event);
}

void vrl_session_change_cdn_server_ip(vrlSession* s, const char* newValue) {
    IProtocol* protocol = protocol_of(s);
    if (protocol == nullptr || vrl_is_empty(newValue)) {
        return;
    }
    std::optional<std::string> current;
    {
        vrlLockGuard guard(s->platform, s->lock);
        // The CDN server IP lives in the monitor; the global kinds have none.
        if (s->monitor == nullptr) {
            return;
        }
        current = s->monitor->cdnServerIp;
    }
    if (current && *current == newValue) {
        return;
    }
    vrlDictionary* event =
        protocol->makeCdnServerIpEvent(s, newValue, current ? current->c_str() : nullptr);
    if (event == nullptr) {
        return;
    }
    {
        vrlLockGuard guard(s->platform, s->lock);
        if (s->monitor != nullptr) {
            s->monitor->cdnServerIp = std::string(newValue);
        }
    }
    vrl_logf(s->logger, VRL_LOG_INFO, "sid=%d CDNserverIP_change_event:newCDNServerIP=%s",
             vrl_as_signed(s->sid), newValue);
    vrl_session_enqueue(s, "csi", event);
}

void vrl_session_change_dropped_frames(vrlSession* s, int32_t count) {
    IProtocol* protocol = protocol_of(s);
    if (protocol == nullptr || count <= 0) {
        return;
    }
    int32_t oldTotal = 0;
    int32_t newTotal = 0;
    {
        vrlLockGuard guard(s->platform, s->lock);
        vrlMonitor* m = s->monitor;
        if (m == nullptr || m->playerState == VRL_STATE_NOTMONITORED) {
            return;
        }
        oldTotal = m->droppedFrames;
        // The per-heartbeat count saturates instead of overflowing.
        const int64_t sum = static_cast<int64_t>(oldTotal) + count;
        newTotal = sum > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                             : static_cast<int32_t>(sum);
        m->droppedFrames = newTotal;
    }
    vrlDictionary* event = protocol->makeDroppedFramesEvent(s, newTotal, oldTotal);
    if (event == nullptr) {
        return;
    }
    vrl_logf(s->logger, VRL_LOG_INFO,
             "sid=%d drop_frame_count_change_event:newDroppedFrameCount=%d", vrl_as_signed(s->sid),
             count);
    vrl_session_enqueue(s, "dfcnt", event);
}

void vrl_session_report_language(vrlSession* s, int32_t kind, const char* language) {
    if (s == nullptr || vrl_is_empty(language)) {
        return;
    }
    const std::optional<int32_t> state = player_state_of(s);
    // Languages are player facts: a session without a monitor has none.
    if (!state || *state == VRL_STATE_NOTMONITORED) {
        return;
    }
    switch (kind) {
        case VRL_LANGUAGE_CAPTION:
            report_exclusive_language(s, language, true);
            break;
        case VRL_LANGUAGE_SUBTITLE:
            report_exclusive_language(s, language, false);
            break;
        case VRL_LANGUAGE_AUDIO: {
            std::string previous;
            {
                vrlLockGuard guard(s->platform, s->lock);
                if (s->audioLanguage == language) {
                    return;
                }
                previous = s->audioLanguage;
                s->audioLanguage = language;
            }
            queue_language(s, "al", language, previous);
            // "INFO :" kept as it is, like the other language lines (above).
            vrl_session_log(s, "INFO :", "Audio language change requested from Application");
            break;
        }
        default:
            break;
    }
}

void vrl_session_queue_metadata(vrlSession* s, vrlDictionary* newValues, vrlDictionary* oldValues) {
    IProtocol* protocol = protocol_of(s);
    if (protocol == nullptr || newValues == nullptr || oldValues == nullptr) {
        return;
    }
    vrlDictionary* event = protocol->makeMetadataEvent(s, newValues, oldValues);
    if (event == nullptr) {
        return;
    }
    vrl_logf(s->logger, VRL_LOG_INFO, "Metadata Updated ");
    vrl_session_enqueue(s, "mdata", event);
}

// ---------------------------------------------------------------------------
// Key-based API
// ---------------------------------------------------------------------------

namespace {

// The application's bitrate (or average) on the session and, in the mirror pass,
// on the linked ad session, whose active monitor then takes the value the
// content monitor holds.
void apply_bitrate(vrlSession* s, vrlSession* mirroredFrom, int32_t kbps, bool average) {
    if (average) {
        vrl_session_change_avg_bitrate(s, kbps);
    } else {
        vrl_session_change_bitrate(s, kbps);
    }
    if (mirroredFrom == nullptr) {
        return;
    }
    int32_t contentValue = -1;
    {
        vrlLockGuard guard(mirroredFrom->platform, mirroredFrom->lock);
        if (mirroredFrom->monitor == nullptr) {
            return;
        }
        contentValue = average ? mirroredFrom->monitor->avgBitrate : mirroredFrom->monitor->bitrate;
    }
    vrl_monitor_take_mirrored_bitrate(s, contentValue, average);
}

// The global session with one reference for the caller, built, registered and
// started when there is none yet (or the one there was has been closed); null
// when it cannot be built. Application thread.
vrlSession* acquire_global_session() {
    const int32_t key = vrl_client_global_key();
    if (key != -1) {
        if (vrlSession* s = vrl_session_acquire(static_cast<uint32_t>(key))) {
            return s;
        }
    }
    vrlClient* client = vrl_client_current();
    if (client == nullptr) {
        return nullptr;
    }
    // A global session reads no metadata: it is built without a record.
    vrlSession* built = vrl_session_build(VRL_SESSION_GLOBAL, nullptr, client->platform, client);
    if (built == nullptr) {
        return nullptr;
    }
    const uint32_t registered = vrl_session_register(built);
    if (registered == 0) {
        vrl_session_release(built);
        return nullptr;
    }
    vrl_client_set_global_key(static_cast<int32_t>(registered));
    vrlSession* s = vrl_session_acquire(registered);
    if (s != nullptr) {
        vrl_session_start(s);
    }
    return s;
}

// Ad break start on one session: the ad start time moves to now and, when no ad
// break was running, pause-join goes on.
void start_ad(vrlSession* s) {
    if (vrl_session_type_is_global(s->kind) || s->monitor == nullptr) {
        return;
    }
    vrl_session_log(s, "INFO:", "vrl_monitor_start_ad");
    const auto now = static_cast<uint64_t>(s->platform->getEpochTimeMs());
    int32_t wasRunning = 0;
    {
        vrlLockGuard guard(s->platform, s->lock);
        wasRunning = s->monitor->adStartTime > 0 ? 1 : 0;
        s->monitor->adStartTime = now;
    }
    vrl_session_change_pause_join(s, 1, wasRunning);
}

void end_ad(vrlSession* s) {
    if (vrl_session_type_is_global(s->kind) || s->monitor == nullptr) {
        return;
    }
    vrl_session_log(s, "INFO:", "vrl_monitor_end_ad");
    int32_t wasRunning = 0;
    {
        vrlLockGuard guard(s->platform, s->lock);
        wasRunning = s->monitor->adStartTime > 0 ? 1 : 0;
        s->monitor->adStartTime = 0;
    }
    vrl_session_change_pause_join(s, 0, wasRunning);
}

// Hands proxy to the monitor and resumes it. A monitor that is already running
// moves its notifier from the proxy it had to the new one.
void attach(vrlMonitor* m, Velmora::IVelmoraStreamerProxy* proxy) {
    Velmora::IVelmoraStreamerProxy* previous = nullptr;
    {
        vrlLockGuard guard(m->session->platform, m->session->lock);
        previous = m->proxy;
        m->proxy = proxy;
    }
    if (m->active.load() == 0) {
        vrl_monitor_do_resume(m);
        return;
    }
    if (previous == proxy) {
        return;
    }
    if (previous != nullptr) {
        previous->setMonitoringNotifier(nullptr);
    }
    if (proxy != nullptr) {
        proxy->setMonitoringNotifier(m);
    }
}

}  // namespace

int vrl_monitor_attach(uint32_t key, Velmora::IVelmoraStreamerProxy* proxy) {
    return vrl_session_frame(key, false, [proxy](vrlSession* s, vrlSession*) {
        if (s->monitor != nullptr) {
            attach(s->monitor, proxy);
        }
    });
}

int vrl_monitor_suspend(uint32_t key) {
    return vrl_session_frame(
        key, false, [](vrlSession* s, vrlSession*) { vrl_monitor_do_suspend(s->monitor); });
}

int vrl_monitor_resume(uint32_t key) {
    return vrl_session_frame(key, false, [](vrlSession* s, vrlSession*) {
        vrlMonitor* m = s->monitor;
        if (m == nullptr || s->adType.load() != VRL_AD_CLIENT_SIDE) {
            return;
        }
        bool hasProxy = false;
        {
            vrlLockGuard guard(s->platform, s->lock);
            hasProxy = m->proxy != nullptr;
        }
        if (hasProxy) {
            vrl_monitor_do_resume(m);
        }
    });
}

int vrl_session_set_ad_type(uint32_t key, int32_t adType) {
    return vrl_session_frame(key, false,
                             [adType](vrlSession* s, vrlSession*) { s->adType.store(adType); });
}

int32_t vrl_session_get_ad_type(uint32_t key) {
    int32_t adType = 0;
    vrl_session_frame(key, false,
                      [&adType](vrlSession* s, vrlSession*) { adType = s->adType.load(); });
    return adType;
}

int vrl_monitor_start_ad(uint32_t key) {
    return vrl_session_frame(key, false, [](vrlSession* s, vrlSession*) { start_ad(s); });
}

int vrl_monitor_end_ad(uint32_t key) {
    return vrl_session_frame(key, false, [](vrlSession* s, vrlSession*) { end_ad(s); });
}

int vrl_session_report_error(uint32_t key, const char* message, int32_t severity) {
    return vrl_session_frame(key, true, [message, severity](vrlSession* s, vrlSession*) {
        vrl_session_queue_error(s, message, severity == 1 ? 1 : 0);
    });
}

int vrl_session_send_event(uint32_t key, const char* name, vrlDictionary* attributes) {
    try {
        if (!vrl_client_is_initialised()) {
            vrl_dict_destroy(attributes);
            return 1;
        }
        vrlSessionRef s(vrl_session_acquire(key));
        if (!s) {
            // Events addressed to no open session go to the global session.
            vrlSessionRef global(acquire_global_session());
            if (!global) {
                vrl_dict_destroy(attributes);
                return 1;
            }
            vrl_session_queue_custom_event(global.get(), name, attributes);
            return 0;
        }
        vrl_session_queue_custom_event(s.get(), name, attributes);
        return 0;
    } catch (...) {
        return 1;
    }
}

int vrl_session_set_bitrate(uint32_t key, int32_t kbps) {
    return vrl_session_frame(key, true, [kbps](vrlSession* s, vrlSession* mirroredFrom) {
        apply_bitrate(s, mirroredFrom, kbps, false);
    });
}

int vrl_session_set_avg_bitrate(uint32_t key, int32_t kbps) {
    return vrl_session_frame(key, true, [kbps](vrlSession* s, vrlSession* mirroredFrom) {
        apply_bitrate(s, mirroredFrom, kbps, true);
    });
}

int vrl_session_report_seek(uint32_t key, int32_t seekType, int32_t position) {
    return vrl_session_frame(key, true, [seekType, position](vrlSession* s, vrlSession*) {
        vrl_session_queue_seek(s, seekType, position);
    });
}

int vrl_session_set_cdn_server_ip(uint32_t key, const char* ip) {
    return vrl_session_frame(
        key, true, [ip](vrlSession* s, vrlSession*) { vrl_session_change_cdn_server_ip(s, ip); });
}

int vrl_session_add_dropped_frames(uint32_t key, int32_t count) {
    return vrl_session_frame(key, true, [count](vrlSession* s, vrlSession*) {
        vrl_session_change_dropped_frames(s, count);
    });
}
