// SPDX-License-Identifier: Apache-2.0
// protocol17: the base encoder of the heartbeat wire protocol.
//
// Builds the heartbeat document (header, body, content and player members, the
// pending-heartbeat records), the event objects and their header, the session log
// entry text and the platform metadata object. Later revisions override single
// steps; buildHeartbeat calls every step through the virtual table.
//
// Threads: a heartbeat is built on its session's timer thread while the
// application, the player and the poll timer change the session and its monitor.
// Every shared session or monitor value is read under the session state lock and
// texts are copied out; the streamer proxy is never called with that lock held.
// The framework texts of the shared platform metadata are guarded by the
// protocol lock.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "core/client_records.h"
#include "core/event_queue.h"
#include "core/json.h"
#include "core/lock_guard.h"
#include "core/log.h"
#include "core/monitor.h"
#include "core/ping.h"
#include "core/protocol.h"
#include "core/runtime.h"
#include "core/session.h"
#include "core/session_log.h"
#include "core/values.h"

namespace {

constexpr const char* kPlatformType = "Cpp";
constexpr int32_t kContentFlags = 7;
// Room beyond the last heartbeat's length in the next one's first buffer.
constexpr uint32_t kHeartbeatSlack = 1024;
// A rare long heartbeat (a backlog of events) does not make every later buffer long.
constexpr uint32_t kHeartbeatHintLimit = 32768;

const char* device_type_text(int32_t type) {
    switch (type) {
        case Velmora::DEVICE_TYPE_DESKTOP:
            return "DESKTOP";
        case Velmora::DEVICE_TYPE_CONSOLE:
            return "Console";
        case Velmora::DEVICE_TYPE_SETTOP:
            return "Settop";
        case Velmora::DEVICE_TYPE_MOBILE:
            return "Mobile";
        case Velmora::DEVICE_TYPE_TABLET:
            return "Tablet";
        case Velmora::DEVICE_TYPE_SMARTTV:
            return "SmartTV";
        default:
            return nullptr;
    }
}

void put_if_not_empty(vrlDictionary* dict, const char* key, const std::string& text) {
    if (!text.empty()) {
        vrl_dict_put_string(dict, key, text.c_str());
    }
}

bool is_ip_collection(int32_t kind) {
    return kind == VRL_SESSION_GLOBAL_IPV4 || kind == VRL_SESSION_GLOBAL_IPV6;
}

// Frees a null-terminated array of owned texts and the array.
void free_text_array(char** texts) {
    if (texts == nullptr) {
        return;
    }
    for (char** p = texts; *p != nullptr; ++p) {
        vrl_free(*p);
    }
    vrl_free(static_cast<void*>(texts));
}

// Destroys a null-terminated array of event dictionaries and frees the array.
void destroy_event_array(vrlDictionary** events) {
    if (events == nullptr) {
        return;
    }
    for (vrlDictionary** p = events; *p != nullptr; ++p) {
        vrl_dict_destroy(*p);
    }
    vrl_free(static_cast<void*>(events));
}

// Whether a rendered frame rate is a usable sample: a proxy that does not know
// its rate reports a value at or below 0 (or something that is not a number);
// such a sample would drag the session's mean for good.
bool usable_frame_rate(double fps) {
    return fps >= 1.0 && fps < 2147483648.0;
}

// Copies of the pending-heartbeat records, oldest first. The queue keeps its
// records; the copies belong to the caller.
std::vector<vrlDictPtr> clone_pending_records(vrlSession* s) {
    std::vector<vrlDictPtr> clones;
    if (s->pendingHeartbeats == nullptr) {
        return clones;
    }
    // The records are changed by the acknowledgement on a completion thread and
    // queued by the sender; both do so under the session state lock, so the
    // snapshot and the copies are made under it too. The queue is drained and
    // refilled in the same order within that one hold.
    vrlLockGuard guard(s->platform, s->lock);
    int count = 0;
    const vrlFreePtr<void*> items(vrl_queue_drain(s->pendingHeartbeats, &count));
    if (items == nullptr) {
        return clones;
    }
    for (int i = 0; i < count; ++i) {
        vrl_queue_push(s->pendingHeartbeats, items.get()[i]);
    }
    clones.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        vrlDictPtr clone(vrl_dict_clone_flags(static_cast<const vrlDictionary*>(items.get()[i]),
                                              VRL_DICT_PRIVATE));
        if (clone == nullptr) {
            continue;
        }
        // A record still waiting for its reply holds its send time: report -1.
        const char* err = vrl_dict_get_string(clone.get(), "err");
        if (err != nullptr && std::strcmp(err, "pending") == 0) {
            vrl_dict_put_int(clone.get(), "rtt", -1);
        }
        clones.push_back(std::move(clone));
    }
    return clones;
}

// Puts the copies of the pending-heartbeat records as "hbinfos".
void add_pending_records(vrlSession* s, vrlDictionary* hb) {
    std::vector<vrlDictPtr> clones = clone_pending_records(s);
    if (clones.empty()) {
        return;
    }
    std::vector<vrlDictionary*> array;
    array.reserve(clones.size() + 1);
    for (const vrlDictPtr& clone : clones) {
        array.push_back(clone.get());
    }
    array.push_back(nullptr);
    const auto type = static_cast<vrlValueType>(VRL_TYPE_ARRAY | VRL_TYPE_DICT);
    if (vrl_dict_put(hb, "hbinfos", array.data(), type) == 1) {
        for (vrlDictPtr& clone : clones) {
            static_cast<void>(clone.release());
        }
    }
}

// The queue trace, copied under its lock.
std::string copy_queue_trace(vrlSession* s) {
    vrlLockGuard guard(s->platform, s->traceLock);
    return s->queueTrace;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

protocol17::protocol17(Velmora::IPlatform* platform, vrlClient* client)
    : platform_(platform),
      logger_(new (std::nothrow) vrlLogger{platform, client}),
      client_(client),
      metadata_(platform != nullptr ? platform->getPlatformMetadata() : nullptr),
      lock_(platform != nullptr ? platform->createLock() : nullptr) {}

protocol17::~protocol17() {
    delete logger_;
    if (platform_ != nullptr && lock_ != nullptr) {
        platform_->destroyLock(lock_);
    }
}

const char* protocol17::getVersion() {
    return "1.7";
}

// ---------------------------------------------------------------------------
// Heartbeat
// ---------------------------------------------------------------------------

void protocol17::addHeaderFields(vrlSession* s, vrlDictionary* hb, int32_t flags) {
    const int32_t st = vrl_as_signed(vrl_session_elapsed_ms(s, platform_->getEpochTimeMs()));
    const double cts = static_cast<double>(platform_->getEpochTimeMs()) / 1000.0;

    // The customer key and instance id are fixed at init (the key is read in
    // place); the client id can be replaced by a reply on another thread, so it
    // is copied.
    const char* customerKey = client_ != nullptr ? client_->customerKey.c_str() : "";
    const std::string clientId = vrl_client_copy_id(client_);
    const uint32_t instanceId = client_ != nullptr ? client_->instanceId : 0;

    vrl_dict_put_string(hb, "pver", VRL_WIRE_PROTOCOL_VERSION);
    vrl_dict_put_string(hb, "t", "TlmSessionHb");
    vrl_dict_put_string(hb, "cid", customerKey);
    vrl_dict_put_string(hb, "clid", clientId.empty() ? "0" : clientId.c_str());
    vrl_dict_put_int(hb, "iid", vrl_as_signed(instanceId));
    vrl_dict_put_int(hb, "sid", vrl_as_signed(s->sid));
    vrl_dict_put_int(hb, "st", st);
    vrl_dict_put_int(hb, "seq", vrl_as_signed(s->hbSequence.fetch_add(1)));
    vrl_dict_put_double(hb, "cts", cts);
    vrl_dict_put_int(hb, "sf", flags);
    vrl_dict_put_string(hb, "clv", VRL_WIRE_CLIENT_VERSION);
}

void protocol17::addBodyFields(vrlSession* s, vrlDictionary* hb) {
    // 1. The queued events, taken over by the heartbeat.
    vrlDictionary** events = vrl_session_take_events(s);
    if (events != nullptr) {
        const auto type = static_cast<vrlValueType>(VRL_TYPE_ARRAY | VRL_TYPE_DICT);
        if (events[0] == nullptr || vrl_dict_put(hb, "evs", events, type) != 1) {
            destroy_event_array(events);
        } else {
            vrl_free(static_cast<void*>(events));
        }
    }

    // 2.-3. Tags and viewer id, read under the session state lock.
    // The heartbeat is private (its puts take no lock), so the viewer id goes in
    // under the session state lock instead of being copied out.
    Velmora::IVelmoraStreamerProxy* proxy = nullptr;
    {
        vrlLockGuard guard(platform_, s->lock);
        vrlDictPtr tags;
        if (s->tags != nullptr && vrl_dict_count(s->tags) > 0) {
            tags.reset(vrl_dict_clone_flags(s->tags, VRL_DICT_PRIVATE));
        }
        vrl_dict_put_owned(hb, "tags", tags);
        if (s->viewerId) {
            vrl_dict_put_string(hb, "vid", s->viewerId->c_str());
        }
        if ((s->kind == VRL_SESSION_CONTENT || s->kind == VRL_SESSION_AD) &&
            s->monitor != nullptr) {
            proxy = s->monitor->proxy;
        }
    }

    // 4. Framework name and version as the proxy reports them. The first values
    // reported stay in the shared platform metadata for every later heartbeat.
    if (proxy != nullptr) {
        const std::string name = vrl_text_or_empty(proxy->getFrameworkName());
        if (!name.empty()) {
            vrl_dict_put_string(hb, "fw", name.c_str());
            vrlLockGuard guard(platform_, lock_);
            if (metadata_ != nullptr && metadata_->frameworkName.empty()) {
                metadata_->frameworkName = name;
            }
        }
        const std::string version = vrl_text_or_empty(proxy->getFrameworkVersion());
        if (!version.empty()) {
            vrl_dict_put_string(hb, "fwv", version.c_str());
            vrlLockGuard guard(platform_, lock_);
            if (metadata_ != nullptr && metadata_->frameworkVersion.empty()) {
                metadata_->frameworkVersion = version;
            }
        }
    }

    // 5.-6. Platform type and metadata.
    vrl_dict_put_string(hb, "pt", kPlatformType);
    vrlDictPtr pm(makePlatformMetadata());
    vrl_dict_put_owned(hb, "pm", pm);

    // 7. Session log entries; the collection sessions never send theirs.
    char** logs = vrl_session_take_logs(s);
    if (logs != nullptr) {
        if (logs[0] != nullptr && !is_ip_collection(s->kind)) {
            vrl_dict_put(hb, "lg", logs,
                         static_cast<vrlValueType>(VRL_TYPE_ARRAY | VRL_TYPE_STRING));
        }
        free_text_array(logs);
    }
}

void protocol17::addContentFields(vrlSession* s, vrlDictionary* hb, int32_t flags) {
    if ((flags & 1) == 0 || s->monitor == nullptr) {
        return;
    }
    // The texts go into the heartbeat (a private document: its puts take no
    // lock) while the session state lock is held, instead of being copied out.
    vrlLockGuard guard(platform_, s->lock);
    const vrlMonitor* m = s->monitor;
    if (s->assetName) {
        vrl_dict_put_string(hb, "an", s->assetName->c_str());
    }
    if (m->resource) {
        vrl_dict_put_string(hb, "rs", m->resource->c_str());
    }
    if (m->cdnName) {
        vrl_dict_put_string(hb, "cdn", m->cdnName->c_str());
    }
    vrl_dict_put_int(hb, "ps", m->playerState);
    vrl_dict_put_bool(hb, "pj", m->adStartTime != 0);
}

void protocol17::addPlayerFields(vrlSession* s, vrlDictionary* hb, int32_t flags) {
    if ((flags & 1) == 0 || s->monitor == nullptr) {
        return;
    }
    int32_t duration = 0;
    std::optional<std::string> playerName;
    int32_t bitrate = -1;
    int32_t avgBitrate = -1;
    int32_t encodedFrameRate = 0;
    int32_t playerState = 0;
    Velmora::IVelmoraStreamerProxy* proxy = nullptr;
    std::optional<std::string> streamURL;
    int32_t isLive = -1;
    {
        vrlLockGuard guard(platform_, s->lock);
        const vrlMonitor* m = s->monitor;
        duration = s->duration;
        playerName = s->playerName;
        bitrate = m->bitrate;
        avgBitrate = m->avgBitrate;
        encodedFrameRate = s->encodedFrameRate;
        playerState = m->playerState;
        proxy = m->proxy;
        streamURL = s->streamURL;
        isLive = s->isLive;
    }

    if (duration > 0) {
        vrl_dict_put_int(hb, "cl", duration);
    }
    if (playerName) {
        vrl_dict_put_string(hb, "pn", playerName->c_str());
    }
    if (bitrate != -1) {
        vrl_dict_put_int(hb, "br", bitrate);
    }
    if (avgBitrate != -1) {
        vrl_dict_put_int(hb, "avgbr", avgBitrate);
    }
    if (encodedFrameRate > 0) {
        vrl_dict_put_int(hb, "efps", encodedFrameRate);
    }

    // The mean rendered frame rate over every heartbeat built while playing.
    if (playerState == VRL_STATE_PLAYING) {
        const double fps = proxy != nullptr ? proxy->getRenderedFrameRate() : -1.0;
        double sum = 0.0;
        int32_t count = 0;
        {
            vrlLockGuard guard(platform_, s->lock);
            vrlMonitor* m = s->monitor;
            if (usable_frame_rate(fps)) {
                m->fpsSum += static_cast<double>(static_cast<int32_t>(fps));
                m->fpsCount += 1;
            }
            sum = m->fpsSum;
            count = m->fpsCount;
        }
        if (count > 0) {
            const double mean = std::trunc(sum / static_cast<double>(count));
            if (mean >= 1.0 && mean <= 99.0) {
                vrl_dict_put_int(hb, "afps", static_cast<int32_t>(mean));
            }
        }
    }

    if (streamURL) {
        vrl_dict_put_string(hb, "url", streamURL->c_str());
    }
    if (isLive >= 0) {
        vrl_dict_put_bool(hb, "lv", isLive != 0);
    }
}

char* protocol17::buildHeartbeat(vrlSession* s) {
    if (s == nullptr || platform_ == nullptr) {
        return nullptr;
    }
    try {
        vrlDictPtr hb(vrl_dict_create_flags(VRL_DICT_PRIVATE));
        if (hb == nullptr) {
            return nullptr;
        }
        const int32_t flags = vrl_session_type_is_global(s->kind) ? 0 : kContentFlags;
        addHeaderFields(s, hb.get(), flags);
        addBodyFields(s, hb.get());
        addContentFields(s, hb.get(), flags);
        addPlayerFields(s, hb.get(), flags);
        add_pending_records(s, hb.get());

        // A buffer for the length of the last heartbeat and a step more (the
        // writer grows it in the same steps should this one be longer).
        const uint32_t expected =
            std::min(heartbeatLength_.load(std::memory_order_relaxed), kHeartbeatHintLimit);
        uint32_t capacity = expected > 0 ? expected + kHeartbeatSlack : 0;
        char* text = capacity > 0 ? static_cast<char*>(std::calloc(capacity, 1)) : nullptr;
        if (text == nullptr) {
            capacity = 0;
        }
        uint32_t length = 0;
        if (vrl_json_write(hb.get(), &text, &capacity, &length) == 0 && text != nullptr) {
            heartbeatLength_.store(length, std::memory_order_relaxed);
            hb.reset();
            vrl_session_trace_clear(s);
            return text;
        }
        vrl_free(text);
        hb.reset();
        const std::string trace = copy_queue_trace(s);
        vrl_session_log(s, "DEBUG:", trace.c_str());
        vrl_session_send_ping(s, trace.c_str());
        vrl_session_trace_clear(s);
        return nullptr;
    } catch (...) {
        return nullptr;
    }
}

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------

void protocol17::addEventHeader(vrlSession* s, vrlDictionary* event, const char* type) {
    const int64_t now = platform_->getEpochTimeMs();
    vrlLockGuard guard(platform_, lock_);
    vrl_dict_put_string(event, "t", type);
    vrl_dict_put_int(event, "st", vrl_as_signed(vrl_session_elapsed_ms(s, now)));
    vrl_dict_put_int(event, "seq", vrl_as_signed(s->eventSequence));
    s->eventSequence += 1;
}

vrlDictionary* protocol17::makeStateChangeEvent(vrlSession* s, const char* key,
                                                const void* newValue, const void* oldValue,
                                                vrlValueType type) {
    if (s == nullptr || key == nullptr || platform_ == nullptr) {
        return nullptr;
    }
    try {
        vrlDictPtr event(vrl_dict_create_flags(VRL_DICT_PRIVATE));
        if (event == nullptr) {
            return nullptr;
        }
        addEventHeader(s, event.get(), "TlmStateChangeEvent");

        const bool plainType =
            type == VRL_TYPE_STRING || type == VRL_TYPE_INT || type == VRL_TYPE_DICT;
        if (oldValue != nullptr || !plainType) {
            vrlDictPtr old(vrl_dict_create_flags(VRL_DICT_PRIVATE));
            if (old == nullptr) {
                return nullptr;
            }
            if (type == VRL_TYPE_DICT) {
                // The caller keeps its dictionaries: the event holds copies.
                vrlDictPtr copy(vrl_dict_clone_flags(static_cast<const vrlDictionary*>(oldValue),
                                                     VRL_DICT_PRIVATE));
                if (!vrl_dict_put_owned(old.get(), key, copy)) {
                    return nullptr;
                }
            } else if (vrl_dict_put(old.get(), key, oldValue, type) != 1) {
                return nullptr;
            }
            if (!vrl_dict_put_owned(event.get(), "old", old)) {
                return nullptr;
            }
        }

        vrlDictPtr current(vrl_dict_create_flags(VRL_DICT_PRIVATE));
        if (current == nullptr) {
            return nullptr;
        }
        if (type == VRL_TYPE_DICT) {
            if (newValue != nullptr) {
                vrlDictPtr copy(vrl_dict_clone_flags(static_cast<const vrlDictionary*>(newValue),
                                                     VRL_DICT_PRIVATE));
                if (!vrl_dict_put_owned(current.get(), key, copy)) {
                    return nullptr;
                }
            }
        } else if (vrl_dict_put(current.get(), key, newValue, type) != 1) {
            return nullptr;
        }
        if (!vrl_dict_put_owned(event.get(), "new", current)) {
            return nullptr;
        }
        return event.release();
    } catch (...) {
        return nullptr;
    }
}

vrlDictionary* protocol17::makePlayerStateEvent(vrlSession* s, int32_t nv, int32_t ov) {
    return makeStateChangeEvent(s, "ps", vrl_int_value(nv), vrl_int_value(ov), VRL_TYPE_INT);
}

vrlDictionary* protocol17::makeBitrateEvent(vrlSession* s, int32_t nv, int32_t ov) {
    return makeStateChangeEvent(s, "br", vrl_int_value(nv), vrl_int_value(ov == -1 ? 0 : ov),
                                VRL_TYPE_INT);
}

vrlDictionary* protocol17::makeAvgBitrateEvent(vrlSession* s, int32_t nv, int32_t ov) {
    return makeStateChangeEvent(s, "avgbr", vrl_int_value(nv), vrl_int_value(ov == -1 ? 0 : ov),
                                VRL_TYPE_INT);
}

vrlDictionary* protocol17::makePauseJoinEvent(vrlSession* s, int32_t nv, int32_t ov) {
    return makeStateChangeEvent(s, "pj", vrl_int_value(nv != 0), vrl_int_value(ov != 0),
                                VRL_TYPE_BOOL);
}

vrlDictionary* protocol17::makeResourceEvent(vrlSession* s, const char* nv, const char* ov) {
    return makeStateChangeEvent(s, "rs", nv, ov, VRL_TYPE_STRING);
}

vrlDictionary* protocol17::makeCdnEvent(vrlSession* s, const char* nv, const char* ov) {
    return makeStateChangeEvent(s, "cdn", nv, ov, VRL_TYPE_STRING);
}

vrlDictionary* protocol17::makeAssetNameEvent(vrlSession* s, const char* nv, const char* ov) {
    return makeStateChangeEvent(s, "an", nv, ov, VRL_TYPE_STRING);
}

vrlDictionary* protocol17::makeTagsEvent(vrlSession* s, vrlDictionary* nv, vrlDictionary* ov) {
    return makeStateChangeEvent(s, "tags", nv, ov, VRL_TYPE_DICT);
}

vrlDictionary* protocol17::makeErrorEvent(vrlSession* s, const char* message, int fatal) {
    if (s == nullptr || message == nullptr || platform_ == nullptr) {
        return nullptr;
    }
    try {
        vrlDictPtr event(vrl_dict_create_flags(VRL_DICT_PRIVATE));
        if (event == nullptr) {
            return nullptr;
        }
        addEventHeader(s, event.get(), "TlmErrorEvent");
        vrl_dict_put_bool(event.get(), "ft", fatal != 0);
        vrl_dict_put_string(event.get(), "err", message);
        return event.release();
    } catch (...) {
        return nullptr;
    }
}

vrlDictionary* protocol17::makeCustomEvent(vrlSession* s, const char* name,
                                           vrlDictionary* attributes) {
    vrlDictPtr attr(attributes);  // taken over in every case
    if (s == nullptr || platform_ == nullptr) {
        return nullptr;
    }
    try {
        vrlDictPtr event(vrl_dict_create_flags(VRL_DICT_PRIVATE));
        if (event == nullptr) {
            return nullptr;
        }
        addEventHeader(s, event.get(), "TlmCustomEvent");
        vrl_dict_put_string(event.get(), "name", name);
        // The attributes are part of the event now: no thread but its holder
        // touches them, so their bucket locks go.
        vrl_dict_make_private(attr.get());
        if (attr != nullptr && !vrl_dict_put_owned(event.get(), "attr", attr)) {
            return nullptr;
        }
        return event.release();
    } catch (...) {
        return nullptr;
    }
}

vrlDictionary* protocol17::makeSessionEndEvent(vrlSession* s) {
    if (s == nullptr || platform_ == nullptr) {
        return nullptr;
    }
    try {
        vrlDictPtr event(vrl_dict_create_flags(VRL_DICT_PRIVATE));
        if (event == nullptr) {
            return nullptr;
        }
        addEventHeader(s, event.get(), "TlmSessionEndEvent");
        return event.release();
    } catch (...) {
        return nullptr;
    }
}

// ---------------------------------------------------------------------------
// Session log entry and platform metadata
// ---------------------------------------------------------------------------

char* protocol17::makeLogEntry(vrlSession* s, const char* label, const char* text) {
    if (s == nullptr || platform_ == nullptr) {
        return nullptr;
    }
    // The global kinds leave the sid out.
    char entry[2048];
    vrl_log_entry_text(entry, sizeof entry, platform_->getEpochTimeMs(), label,
                       !vrl_session_type_is_global(s->kind), vrl_as_signed(s->sid), text);
    return vrl_strdup(entry);
}

vrlDictionary* protocol17::makePlatformMetadata() {
    if (metadata_ == nullptr) {
        return nullptr;
    }
    try {
        vrlDictPtr pm(vrl_dict_create_flags(VRL_DICT_PRIVATE));
        if (pm == nullptr) {
            return nullptr;
        }
        // The members are put straight from the shared record, under the lock
        // that guards its framework texts (the puts take no lock of their own).
        vrlLockGuard guard(platform_, lock_);
        const Velmora::PlatformMetadata& md = *metadata_;
        vrlDictionary* d = pm.get();
        vrl_dict_put_string(d, "sch", "gen1");
        put_if_not_empty(d, "dvb", md.deviceBrand);
        put_if_not_empty(d, "dvma", md.deviceManufacturer);
        put_if_not_empty(d, "dvm", md.deviceModel);
        if (const char* type = device_type_text(md.deviceType)) {
            vrl_dict_put_string(d, "dvt", type);
        }
        put_if_not_empty(d, "dvv", md.deviceVersion);
        put_if_not_empty(d, "fw", md.frameworkName);
        put_if_not_empty(d, "fwv", md.frameworkVersion);
        put_if_not_empty(d, "os", md.operatingSystemName);
        put_if_not_empty(d, "osv", md.operatingSystemVersion);
        if (md.screenWidth >= 1 && md.screenHeight >= 1 && md.screenScaleFactor > 0.0) {
            vrl_dict_put_int(d, "sw", md.screenWidth);
            vrl_dict_put_int(d, "sh", md.screenHeight);
            vrl_dict_put_double(d, "scf", md.screenScaleFactor);
        }
        return pm.release();
    } catch (...) {
        return nullptr;
    }
}

// ---------------------------------------------------------------------------
// Operations this revision does not build
// ---------------------------------------------------------------------------

vrlDictionary* protocol17::makeStreamUrlEvent(vrlSession*, const char*, const char*) {
    return nullptr;
}
vrlDictionary* protocol17::makeWidthEvent(vrlSession*, int32_t, int32_t) {
    return nullptr;
}
vrlDictionary* protocol17::makeHeightEvent(vrlSession*, int32_t, int32_t) {
    return nullptr;
}
vrlDictionary* protocol17::makeLinkEncryptionEvent(vrlSession*, const char*, const char*) {
    return nullptr;
}
vrlDictionary* protocol17::makeCdnServerIpEvent(vrlSession*, const char*, const char*) {
    return nullptr;
}
vrlDictionary* protocol17::makeSsidEvent(vrlSession*, const char*, const char*) {
    return nullptr;
}
vrlDictionary* protocol17::makeConnectionTypeEvent(vrlSession*, const char*, const char*) {
    return nullptr;
}
vrlDictionary* protocol17::makeAdvertisingIdEvent(vrlSession*, const char*, const char*) {
    return nullptr;
}
vrlDictionary* protocol17::makeSeekEvent(vrlSession*, int32_t, int32_t) {
    return nullptr;
}
vrlDictionary* protocol17::makeAdIdStatusEvent(vrlSession*, int32_t, int32_t) {
    return nullptr;
}
vrlDictionary* protocol17::makeContentLengthEvent(vrlSession*, int32_t, int32_t) {
    return nullptr;
}
vrlDictionary* protocol17::makeViewerIdEvent(vrlSession*, const char*, const char*) {
    return nullptr;
}
vrlDictionary* protocol17::makePlayerNameEvent(vrlSession*, const char*, const char*) {
    return nullptr;
}
vrlDictionary* protocol17::makeIsLiveEvent(vrlSession*, int32_t, int32_t) {
    return nullptr;
}
vrlDictionary* protocol17::makeMetadataEvent(vrlSession*, vrlDictionary*, vrlDictionary*) {
    return nullptr;
}
vrlDictionary* protocol17::makeDroppedFramesEvent(vrlSession*, int32_t, int32_t) {
    return nullptr;
}
vrlDictionary* protocol17::makeLanguageEvent(vrlSession*, const char*, const char*, const char*) {
    return nullptr;
}
vrlDictionary* protocol17::makeDataSamplesEvent(vrlSession*, const char*) {
    return nullptr;
}
