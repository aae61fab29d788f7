// SPDX-License-Identifier: Apache-2.0
// protocol21: the revision-2.1 additions to the heartbeat and the event header.
//
// The heartbeat loses "cts" and gains the session start "sst", "caps", the
// connection type "ct", "sdk" and the player's playhead "pht" and buffer length
// "bl". Every event header carries "pht" and "bl" as well, read from the proxy
// under the protocol lock. The reply format with "cfg" is read in
// protocol_response.cpp.
#include <cstdint>

#include "core/lock_guard.h"
#include "core/monitor.h"
#include "core/protocol.h"
#include "core/session.h"
#include "core/values.h"

namespace {

// The session's streamer proxy, or null. The caller holds the session state
// lock: the application attaches another player under it while events are built.
// The pointer is atomic as well, for readers outside that lock.
Velmora::IVelmoraStreamerProxy* monitor_proxy(const vrlSession* s) {
    return s->monitor != nullptr ? s->monitor->proxy.load() : nullptr;
}

// Puts "pht" and "bl" when the proxy knows them. Each value is asked for once,
// so the value tested is the value sent.
void put_playhead(Velmora::IVelmoraStreamerProxy* proxy, vrlDictionary* dict) {
    const int32_t playhead = proxy->getPlayheadTimeMs();
    if (playhead >= 0) {
        vrl_dict_put_int(dict, "pht", playhead);
    }
    const int32_t buffer = proxy->getBufferLengthMs();
    if (buffer >= 0) {
        vrl_dict_put_int(dict, "bl", buffer);
    }
}

}  // namespace

const char* protocol21::getVersion() {
    return "2.1";
}

void protocol21::addHeaderFields(vrlSession* s, vrlDictionary* hb, int32_t flags) {
    protocol17::addHeaderFields(s, hb, flags);
    vrl_dict_remove(hb, "cts");
    vrl_dict_put_double(hb, "sst", static_cast<double>(s->startTime));
    vrl_dict_put_int(hb, "caps", 0);
}

void protocol21::addBodyFields(vrlSession* s, vrlDictionary* hb) {
    protocol17::addBodyFields(s, hb);

    char connection[2048] = {};
    const int32_t written = platform_->getConnectionType(connection, sizeof connection);
    connection[sizeof connection - 1] = '\0';
    vrl_dict_put_string(hb, "ct", written < 1 ? "OTHER" : connection);
    vrl_dict_put_bool(hb, "sdk", false);

    Velmora::IVelmoraStreamerProxy* proxy = nullptr;
    {
        vrlLockGuard guard(platform_, s->lock);
        proxy = monitor_proxy(s);
    }
    if (proxy != nullptr) {
        put_playhead(proxy, hb);
    }
}

void protocol21::addEventHeader(vrlSession* s, vrlDictionary* event, const char* type) {
    const int64_t now = platform_->getEpochTimeMs();
    // No event is built under the session state lock, so it is free here; it is
    // given back before the protocol lock is taken.
    Velmora::IVelmoraStreamerProxy* proxy = nullptr;
    {
        vrlLockGuard state(platform_, s->lock);
        proxy = monitor_proxy(s);
    }
    vrlLockGuard guard(platform_, lock_);
    vrl_dict_put_string(event, "t", type);
    vrl_dict_put_int(event, "st", vrl_as_signed(vrl_session_elapsed_ms(s, now)));
    vrl_dict_put_int(event, "seq", vrl_as_signed(s->eventSequence));
    if (proxy != nullptr) {
        put_playhead(proxy, event);
    }
    s->eventSequence += 1;
}

vrlDictionary* protocol21::makeStreamUrlEvent(vrlSession* s, const char* nv, const char* ov) {
    return makeStateChangeEvent(s, "url", nv, ov, VRL_TYPE_STRING);
}
