// SPDX-License-Identifier: Apache-2.0
#include "bench/world.h"

#include <cstdio>

#include "core/event_queue.h"
#include "core/protocol.h"
#include "core/runtime.h"
#include "core/session_events.h"
#include "core/session_log.h"

namespace vrl_bench {

namespace {

// Sets up one client on a fake platform and feeds it fixed, repeatable playback data, so that
// heartbeats can be built and measured under the same conditions in each run. The constructor
// initialises the client and answers what it sent. The open functions then create sessions and
// record their keys and metadata records, which the destructor uses to take everything down.
// settle() brings a session to a steady state with one heartbeat unanswered, and queueEvents() and
// queueLogs() fill its queues for the next one. Check ok() before opening a session directly;
// openSettledSession() does so itself.
void setDeviceFacts(Velmora::PlatformMetadata& md) {
    md.deviceType = Velmora::DEVICE_TYPE_SMARTTV;
    md.deviceBrand = "Brand";
    md.deviceManufacturer = "Manufacturer";
    md.deviceModel = "Model X-1200";
    md.deviceVersion = "10.0.19045";
    md.frameworkName = "BenchPlayer";
    md.frameworkVersion = "4.2.1";
    md.operatingSystemName = "Linux";
    md.operatingSystemVersion = "6.1";
    md.screenWidth = 3840;
    md.screenHeight = 2160;
    md.screenScaleFactor = 1.5;
}

}  // namespace

// The device facts, link and version are set before vrl_client_init, because the init already
// starts the IPv4 and IPv6 collection sessions on this platform.
World::World() : platform_(kEpochMs) {
    setDeviceFacts(platform_.metadata());
    platform_.setLinkEncryption("TLS");
    platform_.setConnectionType("WIFI");
    platform_.setAppVersion("7.3.0");
    settings_.gatewayURL = "https://bench-gateway.example";
    ok_ = vrl_client_init("bench-customer-key", &platform_, &settings_) == 0;
    answerAll();
}

World::~World() {
    // After a failed init this World owns no client. Cleaning up anyway could tear down a client
    // that someone else installed, as the process has just one.
    if (ok_) {
        for (uint32_t key : keys_) {
            vrl_session_cleanup(key);
        }
        vrl_client_cleanup();
    }
    while (platform_.pendingCount() > 0) {
        platform_.failOldest(-1, "");
    }
    // The records go last: sessions were created with pointers to them, so they must outlive every
    // session and every completion run above.
    for (vrlMetadata* md : metadata_) {
        delete md;
    }
}

vrlSession* World::openContentSession() {
    auto* md = new vrlMetadata;
    // Recorded before the session is created, so the destructor also frees the record when
    // creation fails and returns key 0.
    metadata_.push_back(md);
    md->assetName = "The Long Benchmark: Director's Cut";
    md->defaultCDN = "cdn-east";
    md->defaultResource = "https://media.example/path/master.m3u8";
    md->defaultBitrate = 4500;
    md->defaultAvgBitrate = 3800;
    md->viewerId = "viewer-000042";
    md->playerName = "Bench Player";
    md->streamURL = "https://media.example/path/master.m3u8?token=abcdef0123456789";
    md->isLive = 0;
    md->duration = 7260;
    md->tags = vrl_dict_create();
    for (int i = 0; i < kTagsPerSession; ++i) {
        char key[32];
        char value[64];
        std::snprintf(key, sizeof key, "tag%02d", i);
        std::snprintf(value, sizeof value, "value of tag %d", i);
        vrl_dict_put_string(md->tags, key, value);
    }
    const uint32_t key = vrl_session_create(md, &proxy_, 0);
    if (key == 0) {
        return nullptr;
    }
    keys_.push_back(key);
    vrlSession* s = vrl_session_find(key);
    // Without a monitor the session is returned as created, since everything below dereferences
    // the monitor.
    if (s == nullptr || s->monitor == nullptr) {
        return s;
    }
    // The player reports through the monitor; the fields the monitor does not
    // take from a report yet are set as the player side would leave them.
    s->monitor->setPlayerState(VRL_STATE_PLAYING);
    s->monitor->setEncodedFrameRate(30);
    vrl_session_change_bitrate(s, 4500);
    vrl_session_change_avg_bitrate(s, 3800);
    s->platform->acquireLock(s->lock);
    vrlMonitor* m = s->monitor;
    m->playerState = VRL_STATE_PLAYING;
    // Only a value that is still negative is filled in, so a bitrate already stored by the calls
    // above stays.
    if (m->bitrate < 0) {
        m->bitrate = 4500;
    }
    if (m->avgBitrate < 0) {
        m->avgBitrate = 3800;
    }
    if (!m->cdnServerIp) {
        m->cdnServerIp = "192.0.2.17";
    }
    if (s->encodedFrameRate <= 0) {
        s->encodedFrameRate = 30;
    }
    if (s->audioLanguage.empty()) {
        s->audioLanguage = "en";
    }
    if (s->subtitleLanguage.empty()) {
        s->subtitleLanguage = "de";
    }
    if (s->captionLanguage.empty()) {
        s->captionLanguage = "fr";
    }
    s->platform->releaseLock(s->lock);
    return s;
}

vrlSession* World::openIdleSession(bool withPlayer) {
    auto* md = new vrlMetadata;
    metadata_.push_back(md);
    md->assetName = "Idle asset";
    md->viewerId = "viewer-idle";
    md->isLive = 1;
    const uint32_t key = vrl_session_create(md, withPlayer ? &proxy_ : nullptr, 0);
    if (key == 0) {
        return nullptr;
    }
    keys_.push_back(key);
    return vrl_session_find(key);
}

void World::settle(vrlSession* s) {
    // The first heartbeat went out at the start; one interval later the second.
    answerAll();
    s->sendLogs.store(true);
    // The interval is in seconds and the platform clock in milliseconds: an interval of 20
    // advances it by 20000. The cast widens before the multiplication.
    platform_.advance(static_cast<int64_t>(vrl_client_hb_interval()) * 1000);
    // The second stays unanswered: its record reports "pending", and every
    // later heartbeat build copies both records.
}

vrlSession* World::openSettledSession() {
    vrlSession* s = ok() ? openContentSession() : nullptr;
    if (s != nullptr) {
        settle(s);
    }
    return s;
}

int World::queueEvents(vrlSession* s) {
    IProtocol* p = s->protocol;
    const uint32_t key = s->key;
    // The result is the growth of the queue, not the number of calls. It falls below 20 when a
    // full queue drops old events or refuses new ones, so drain the queue between batches.
    const int before = vrl_queue_count(s->eventQueue);
    // r runs from 0 to 999 and starts over, so the numbers differ from batch to batch but stay
    // bounded: the bitrate below goes from 3000 to 3999.
    const int32_t r = static_cast<int32_t>(round_++ % 1000);
    // Parity alternates between batches, also from 999 back to 0, so the paired values below swap
    // each time. The first batch is even and moves away from the values openContentSession() set,
    // such as audio language "en" to "de".
    const bool even = r % 2 == 0;
    char text[96];
    // 20 events of mixed kinds, as a busy playback interval produces them: the
    // application's calls by key, the player's reports through the monitor, and
    // the changes the session's operations build with the protocol object.
    vrl_session_set_bitrate(key, 3000 + r);
    vrl_session_set_avg_bitrate(key, 2800 + r);
    vrl_session_report_error(key, "segment 17 timed out \"retrying\"", 0);
    vrlDictionary* attributes = vrl_dict_create();
    vrl_dict_put_string(attributes, "button", "skip-intro");
    vrl_dict_put_int(attributes, "position", 12000 + r);
    vrl_session_send_event(key, "ui.interaction", attributes);
    vrl_session_report_seek(key, 0, 60000 + r);
    vrl_session_report_seek(key, 1, 61000 + r);
    vrl_session_add_dropped_frames(key, 3 + r);
    vrl_session_set_cdn_server_ip(key, even ? "192.0.2.18" : "192.0.2.17");
    vrl_session_change_player_state(s, VRL_STATE_BUFFERING, VRL_STATE_PLAYING);
    // Reverses the change just made, so each batch ends in the playing state it began with.
    vrl_session_change_player_state(s, VRL_STATE_PLAYING, VRL_STATE_BUFFERING);
    std::snprintf(text, sizeof text, "https://media.example/path/variant_%d.m3u8", r);
    vrl_session_change_resource(s, text, "https://media.example/path/master.m3u8");
    vrl_session_change_cdn_name(s, even ? "cdn-west" : "cdn-east", even ? "cdn-east" : "cdn-west");
    vrl_session_change_pause_join(s, even ? 0 : 1, even ? 1 : 0);
    vrl_session_report_language(s, VRL_LANGUAGE_AUDIO, even ? "de" : "en");
    vrl_session_set_connection_type(s, even ? "ETHERNET" : "WIFI", even ? "WIFI" : "ETHERNET");
    vrl_session_enqueue(s, "w", p->makeWidthEvent(s, 1920, 1280));
    vrl_session_enqueue(s, "h", p->makeHeightEvent(s, 1080, 720));
    vrl_session_enqueue(
        s, "url",
        p->makeStreamUrlEvent(s, "https://media.example/b.m3u8", "https://media.example/a.m3u8"));
    vrl_session_enqueue(s, "ss", p->makeDataSamplesEvent(s, "3,4,5,6,7,8,9,10"));
    vrl_session_enqueue(s, "lv", p->makeIsLiveEvent(s, 1, 0));
    return vrl_queue_count(s->eventQueue) - before;
}

void World::queueLogs(vrlSession* s) {
    for (int i = 0; i < kLogsPerHeartbeat; ++i) {
        vrl_session_log(s, "INFO:", "variant switch requested by the player");
    }
}

// The count is read again after each reply, so a request sent while a reply is being handled is
// answered too. The loop ends only once nothing is pending.
void World::answerAll() {
    while (platform_.pendingCount() > 0) {
        platform_.completeOldest(0, "{\"t\":\"TlmServerResponse\",\"err\":\"ok\",\"seq\":0}");
    }
}

std::string heartbeat_text(vrlSession* s) {
    char* text = s->protocol->buildHeartbeat(s);
    // The text is copied before its buffer is freed. A null heartbeat becomes an empty string,
    // which callers can test for.
    std::string out = text != nullptr ? text : "";
    vrl_free(text);
    return out;
}

}  // namespace vrl_bench
