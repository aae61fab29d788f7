// SPDX-License-Identifier: Apache-2.0
// What an application reports about a session, by its key: player attachment,
// ad breaks, errors, custom events, bitrates, seeks, the CDN server and dropped
// frames; and the language and network texts, by session record.
//
// Every change becomes an event that the next heartbeat carries. A change of a
// content session whose ad break is server side is mirrored onto its ad session.
#pragma once

#include <cstdint>

#include "vrl/dictionary.h"
#include "vrl/export.h"

struct vrlSession;

namespace Velmora {
class IVelmoraStreamerProxy;
}

// Ad types.
constexpr int32_t VRL_AD_CLIENT_SIDE = 0;
constexpr int32_t VRL_AD_SERVER_SIDE = 1;

// Seek types.
constexpr int32_t VRL_SEEK_START = 0;
constexpr int32_t VRL_SEEK_END = 1;

// Language kinds.
constexpr int32_t VRL_LANGUAGE_AUDIO = 0;     // "al"
constexpr int32_t VRL_LANGUAGE_SUBTITLE = 1;  // "sl"
constexpr int32_t VRL_LANGUAGE_CAPTION = 2;   // "cal"

// ---------------------------------------------------------------------------
// Key-based operations. Each returns 0, or 1 when the client is not initialised
// or the key is unknown (vrl_session_get_ad_type: the ad type, 0 then). Marked
// (mirrored): while the content session's ad break is server side, the change is
// also applied to its open ad session. Threads: the player attachment and the ad
// break operations run on the application thread (they hand the proxy its
// notifier); the reports (errors, events, bitrates, seeks, the CDN server,
// dropped frames) may come from any thread, never overlapping vrl_client_init or
// vrl_client_cleanup: the session is held by a counted reference while the report
// runs.
// ---------------------------------------------------------------------------

// Hands the session's monitor a new player (null detaches it) and starts
// monitoring when it was not running; the previous proxy's notifier is taken away
// first. The proxy must stay alive while it is attached.
VRL_API int vrl_monitor_attach(uint32_t key, Velmora::IVelmoraStreamerProxy* proxy);
// Stops monitoring the player (its notifier is taken away; the state becomes
// NOTMONITORED), and starts it again (only for a client-side ad type and with a
// player attached).
VRL_API int vrl_monitor_suspend(uint32_t key);
VRL_API int vrl_monitor_resume(uint32_t key);

// Ad breaks. An ad break is, in this order: vrl_monitor_suspend,
// vrl_monitor_start_ad, vrl_session_set_ad_type, the custom event
// "Velmora.PodStart" with the attribute "adType" ("Client Side" or "Server
// Side"), an ad session per ad (vrl_adsession_create), then vrl_monitor_end_ad,
// vrl_session_set_ad_type(VRL_AD_CLIENT_SIDE), vrl_monitor_resume and
// "Velmora.PodEnd" with the same attribute.
VRL_API int vrl_session_set_ad_type(uint32_t key,
                                    int32_t adType);  // VRL_AD_CLIENT_SIDE or _SERVER_SIDE
VRL_API int32_t vrl_session_get_ad_type(uint32_t key);
VRL_API int vrl_monitor_start_ad(uint32_t key);
VRL_API int vrl_monitor_end_ad(uint32_t key);

// A player or playback error; severity 1 is fatal, any other value a warning.
// message is copied. (mirrored)
VRL_API int vrl_session_report_error(uint32_t key, const char* message, int32_t severity);

// A custom event with string attributes. attributes (may be null) are taken over,
// also when 1 is returned. An event for a key that is not open goes to the
// client's global session (0 is returned then).
VRL_API int vrl_session_send_event(uint32_t key, const char* name, vrlDictionary* attributes);

// The bitrate and average bitrate the application knows, in kbps; once the
// application set one, the player's reports no longer change it. (mirrored)
VRL_API int vrl_session_set_bitrate(uint32_t key, int32_t kbps);
VRL_API int vrl_session_set_avg_bitrate(uint32_t key, int32_t kbps);

// A seek: seekType VRL_SEEK_START or VRL_SEEK_END, position in ms (-1 unknown).
// (mirrored)
VRL_API int vrl_session_report_seek(uint32_t key, int32_t seekType, int32_t position);

// The address of the CDN server the stream comes from; copied. (mirrored)
VRL_API int vrl_session_set_cdn_server_ip(uint32_t key, const char* ip);

// Frames dropped (count above 0); they add up until the next heartbeat sends them
// as "dfcnt". Nothing while the player is not monitored. (mirrored)
VRL_API int vrl_session_add_dropped_frames(uint32_t key, int32_t count);

// ---------------------------------------------------------------------------
// Record-based operations: session from vrl_session_find (application thread)
// or from a vrl_client_sessions snapshot (any thread, while the snapshot is
// held). A null session does nothing.
// ---------------------------------------------------------------------------

// The link encryption and connection type texts of the network the device is
// on now; an event when they differ from oldValue (either may be null).
VRL_API void vrl_session_set_link_encryption(vrlSession* s, const char* newValue,
                                             const char* oldValue);
VRL_API void vrl_session_set_connection_type(vrlSession* s, const char* newValue,
                                             const char* oldValue);
// The language in use: kind is VRL_LANGUAGE_AUDIO, _SUBTITLE or _CAPTION;
// an event when it changes.
VRL_API void vrl_session_report_language(vrlSession* s, int32_t kind, const char* language);
