// SPDX-License-Identifier: Apache-2.0
// The player monitor: player reports, resume and suspend, the poll and the
// inference of the player state from how fast the playhead moves.
//
// Every monitor value that the heartbeat reads (player state, bitrates, CDN name,
// resource, CDN server IP, ad start time) and every value that two of the
// monitor's threads share (join flags, poll samples) is read and written under
// the session state lock. The lock is never held while the streamer proxy is
// called or an event is queued. While the session mirrors to its ad session
// (vrl_session_mirrors_to_ad, frame.h) the monitor mirrors its reports onto the
// linked ad session, which it reaches by key with a reference of its own.
#include "core/monitor.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <string>

#include "core/client_records.h"
#include "core/frame.h"
#include "core/lock_guard.h"
#include "core/log.h"
#include "core/metadata.h"
#include "core/session.h"
#include "core/session_events.h"
#include "core/session_log.h"
#include "core/values.h"

namespace {

// Poll interval used when the settings give none that a timer can run with.
constexpr int32_t kDefaultPollIntervalMs = 200;
// Samples evaluated together when the poll interval is not positive.
constexpr int32_t kDefaultSamplesPerSecond = 5;
// Timer hint of the poll.
constexpr int kPollTimerHint = 10;
// Average playhead speeds (ms of media per second) that the inference tells apart.
constexpr int64_t kMovingSpeed = 666;
constexpr int64_t kStalledSpeed = 100;
// How close (ms) a stalled playhead must be to the content's end to count as ended.
constexpr int64_t kEndToleranceMs = 1000;

bool is_known_state(int32_t state) {
    switch (state) {
        case VRL_STATE_STOPPED:
        case VRL_STATE_PLAYING:
        case VRL_STATE_BUFFERING:
        case VRL_STATE_PAUSED:
        case VRL_STATE_NOTMONITORED:
        case VRL_STATE_UNKNOWN:
            return true;
        default:
            return false;
    }
}

const vrlSettings* settings_of(const vrlMonitor* m) {
    const vrlSession* s = m->session;
    if (s == nullptr || s->client == nullptr) {
        return nullptr;
    }
    return s->client->settings.get();
}

bool inference_enabled(const vrlMonitor* m) {
    const vrlSettings* settings = settings_of(m);
    return settings != nullptr && settings->enablePlayerStateInference != 0;
}

// The poll period. A poll interval below 1 ms cannot drive a timer; such
// settings poll at the default interval, which their sample count assumes.
uint32_t poll_period_of(const vrlMonitor* m) {
    const vrlSettings* settings = settings_of(m);
    const int32_t interval = settings != nullptr ? settings->pollInterval : kDefaultPollIntervalMs;
    return static_cast<uint32_t>(interval > 0 ? interval : kDefaultPollIntervalMs);
}

uint64_t clock_of(const vrlMonitor* m) {
    return m->platform != nullptr ? static_cast<uint64_t>(m->platform->getEpochTimeMs()) : 0;
}

void log(vrlSession* s, const char* label, const char* text) {
    if (s != nullptr) {
        vrl_session_log(s, label, text);
    }
}

// Runs work and keeps every exception inside: it becomes the session log line
// "Exception while <what> :<text>".
template <typename Work>
void guarded(vrlSession* s, const char* what, Work&& work) noexcept {
    try {
        work();
    } catch (...) {
        vrl_session_log_exception(s, what, std::current_exception());
    }
}

// What the first PLAYING finds missing.
struct MissingMetadata {
    bool assetName = false;
    bool viewerId = false;
    bool playerName = false;
    bool resource = false;
    bool streamType = false;
};

// The texts, "stype" included, are a compatibility contract with the log parsing
// that reads the session logs: they stay as they are.
void warn_missing(vrlSession* s, const MissingMetadata& missing) {
    if (missing.assetName) {
        log(s, "WARNING:",
            "Missing asset name. Asset name should be updated before first frame is rendered");
    }
    if (missing.viewerId) {
        log(s, "WARNING:",
            "Missing viewerId. ViewerId should be updated before first frame is rendered");
    }
    if (missing.playerName) {
        log(s, "WARNING:",
            "Missing player name. Player name should be updated before first frame is rendered");
    }
    if (missing.resource) {
        log(s, "WARNING:",
            "Missing resource. Resource should be updated before first frame is rendered");
    }
    if (missing.streamType) {
        log(s, "WARNING:",
            "Missing stream type. Stream stype should be updated before first frame is rendered");
    }
}

// The state change behind setPlayerState, resume and suspend. With deactivate
// set (suspend) the monitor becomes inactive in the same hold of the lock that
// stores NOTMONITORED, so no player report slips in between.
void change_state(vrlMonitor* m, int32_t state, bool deactivate = false) {
    vrlSession* s = m->session;
    if (s == nullptr || !is_known_state(state)) {
        return;
    }
    const uint64_t now = clock_of(m);
    int32_t old = 0;
    bool clearSamples = false;
    bool endAd = false;
    bool firstPlaying = false;
    MissingMetadata missing;
    {
        vrlLockGuard guard(s->platform, s->lock);
        if (m->active.load() == 0) {
            return;
        }
        if (deactivate) {
            m->active.store(0);
        }
        old = m->playerState;
        if (state == old) {
            return;
        }
        if (m->joined != 0) {
            clearSamples = state == VRL_STATE_BUFFERING || state == VRL_STATE_STOPPED;
        } else if (state == VRL_STATE_PLAYING) {
            if (m->adStartTime != 0) {
                endAd = true;
                m->adStartTime = 0;
            }
            const auto sinceCreation =
                static_cast<int32_t>(static_cast<uint32_t>(now - m->createdAt - m->adStartTime));
            if (sinceCreation >= 0) {
                m->joined = 1;
            }
            clearSamples = true;
        }
        if (state == VRL_STATE_PLAYING &&
            (old == VRL_STATE_STOPPED || old == VRL_STATE_UNKNOWN || old == VRL_STATE_BUFFERING)) {
            clearSamples = true;
        }
        m->playerState = state;
        if (state == VRL_STATE_PLAYING && m->firstPlayingSeen == 0) {
            m->firstPlayingSeen = 1;
            firstPlaying = true;
            missing.assetName = vrl_is_empty(s->assetName);
            missing.viewerId = vrl_is_empty(s->viewerId);
            missing.playerName = vrl_is_empty(s->playerName);
            missing.resource = vrl_is_empty(m->resource);
            missing.streamType = s->isLive == -1;
        }
    }

    if (clearSamples && m->speedQueue != nullptr) {
        vrl_queue_clear(m->speedQueue);
    }
    if (endAd) {
        log(s, "INFO:", "vrl_monitor_end_ad");
        vrl_session_change_pause_join(s, 0, 1);
    }
    char line[VRL_TEXT_SIZE];
    vrl_format(line, sizeof line, "change state to %s", vrl_player_state_text(state));
    log(s, "INFO:", line);
    vrl_session_change_player_state(s, state, old);

    const vrlSessionRef mirror(vrl_session_acquire_mirror(s));
    if (vrlSession* ad = mirror.get()) {
        {
            vrlLockGuard guard(ad->platform, ad->lock);
            if (ad->monitor != nullptr) {
                ad->monitor->playerState = state;
            }
        }
        vrl_session_change_player_state(ad, state, old);
    }

    if (firstPlaying) {
        warn_missing(s, missing);
    }
}

// Replaces text with value when value is non-empty and differs; the previous
// text in *previous. Caller holds the state lock.
bool replace_text(std::optional<std::string>& text, const char* value,
                  std::optional<std::string>* previous) {
    if (vrl_is_empty(value) || (text && *text == value)) {
        return false;
    }
    *previous = text;
    text = std::string(value);
    return true;
}

void apply_stream_info(vrlMonitor* m, int32_t bitrate, const char* cdnName, const char* resource) {
    vrlSession* s = m->session;
    if (s == nullptr || m->active.load() == 0) {
        return;
    }
    bool bitrateChanged = false;
    int32_t oldBitrate = -1;
    bool cdnChanged = false;
    std::optional<std::string> oldCdn;
    bool resourceChanged = false;
    std::optional<std::string> oldResource;
    {
        vrlLockGuard guard(s->platform, s->lock);
        if (bitrate >= 1 && m->playerBitrateAllowed != 0 && bitrate != m->bitrate) {
            oldBitrate = m->bitrate;
            m->bitrate = bitrate;
            bitrateChanged = true;
        }
        cdnChanged = replace_text(m->cdnName, cdnName, &oldCdn);
        resourceChanged = replace_text(m->resource, resource, &oldResource);
    }
    if (!bitrateChanged && !cdnChanged && !resourceChanged) {
        return;
    }

    const vrlSessionRef mirror(vrl_session_acquire_mirror(s));
    vrlSession* ad = mirror.get();
    if (bitrateChanged) {
        vrl_session_change_player_bitrate(s, bitrate, oldBitrate);
        if (ad != nullptr) {
            vrl_session_change_player_bitrate(ad, bitrate, oldBitrate);
            vrl_monitor_take_mirrored_bitrate(ad, bitrate, false);
        }
    }
    if (cdnChanged) {
        vrl_session_change_cdn_name(s, cdnName, vrl_cstr(oldCdn));
        if (ad != nullptr) {
            vrl_session_change_cdn_name(ad, cdnName, vrl_cstr(oldCdn));
        }
    }
    if (resourceChanged) {
        vrl_session_change_resource(s, resource, vrl_cstr(oldResource));
        if (ad != nullptr) {
            vrl_session_change_resource(ad, resource, vrl_cstr(oldResource));
        }
    }
}

Velmora::IVelmoraStreamerProxy* proxy_of(const vrlMonitor* m) {
    vrlLockGuard guard(m->session->platform, m->session->lock);
    return m->proxy;
}

// One speed sample: the playhead's advance per second of wall time, truncated
// toward zero and kept within 32 bits.
int32_t speed_sample(int32_t playhead, int32_t lastPlayhead, uint64_t now, uint64_t lastPoll) {
    const int64_t advance = static_cast<int64_t>(playhead) - lastPlayhead;
    const uint64_t elapsed = now - lastPoll;
    const uint64_t speed = static_cast<uint64_t>(advance) * 1000u / elapsed;
    const auto max = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    return static_cast<int32_t>(speed > max ? max : speed);
}

// A / 1000 rounded as printf's "%.0f" rounds it.
long rounded_speed_factor(int64_t average) {
    char text[64];
    std::snprintf(text, sizeof text, "%.0f", static_cast<double>(average) / 1000.0);
    return std::strtol(text, nullptr, 10);
}

void infer(vrlMonitor* m, const char* text, int32_t state) {
    log(m->session, "INFO:", text);
    change_state(m, state);
}

void poll(vrlMonitor* m) {
    vrlSession* s = m->session;
    if (s == nullptr || m->active.load() == 0) {
        return;
    }
    Velmora::IVelmoraStreamerProxy* proxy = proxy_of(m);
    if (proxy == nullptr) {
        return;
    }
    const int32_t playhead = proxy->getPlayheadTimeMs();
    const uint64_t now = clock_of(m);
    if (!inference_enabled(m)) {
        return;
    }

    std::optional<int32_t> sample;
    bool joined = false;
    {
        vrlLockGuard guard(s->platform, s->lock);
        if (playhead >= 0 && playhead >= m->lastPlayhead && m->lastPollTime != 0 &&
            now > m->lastPollTime) {
            sample = speed_sample(playhead, m->lastPlayhead, now, m->lastPollTime);
        }
        m->lastPollTime = now;
        m->lastPlayhead = playhead;
        joined = m->joined != 0;
    }
    if (sample && m->speedQueue != nullptr) {
        // A full queue drops the sample.
        vrl_queue_push(m->speedQueue, reinterpret_cast<void*>(static_cast<intptr_t>(*sample)));
    }

    if (!joined && proxy->getRenderedFrameRate() > 0.0) {
        infer(m, "started but somehow the playing state is not set", VRL_STATE_PLAYING);
        return;
    }

    // With a poll interval above one second no sample ever fits the queue and the
    // speed is never evaluated.
    if (m->speedQueue == nullptr || m->samplesPerSecond < 1 ||
        vrl_queue_count(m->speedQueue) < m->samplesPerSecond) {
        return;
    }
    int count = 0;
    void** samples = vrl_queue_drain(m->speedQueue, &count);
    if (samples == nullptr || count < 1) {
        vrl_free(static_cast<void*>(samples));
        return;
    }
    int64_t sum = 0;
    for (int i = 0; i < count; ++i) {
        sum += static_cast<int64_t>(reinterpret_cast<intptr_t>(samples[i]));
    }
    vrl_free(static_cast<void*>(samples));
    const int64_t average = sum / count;

    int32_t state = 0;
    int32_t lastPlayhead = 0;
    int32_t duration = 0;
    {
        vrlLockGuard guard(s->platform, s->lock);
        state = m->playerState;
        lastPlayhead = m->lastPlayhead;
        duration = s->duration;
    }

    if (average > kMovingSpeed) {
        // A playhead moving at 1.5 times normal speed or faster is not playback.
        if (state == VRL_STATE_PLAYING || rounded_speed_factor(average) > 1) {
            return;
        }
        infer(m, "infer: set to playing: pht is moving", VRL_STATE_PLAYING);
        return;
    }
    if (average > kStalledSpeed || state == VRL_STATE_STOPPED) {
        return;
    }
    if (lastPlayhead == 0) {
        if (state == VRL_STATE_UNKNOWN || state == VRL_STATE_BUFFERING ||
            state == VRL_STATE_PAUSED) {
            return;
        }
        infer(m, "infer: set to stopped: pht is not moving at 0", VRL_STATE_STOPPED);
        return;
    }
    const int64_t durationMs = static_cast<int64_t>(duration) * 1000;
    const int64_t remainingMs = durationMs - lastPlayhead;
    if (duration > 0 && std::llabs(remainingMs) <= kEndToleranceMs) {
        infer(m, "infer: set to stopped: pht is not moving at eos", VRL_STATE_STOPPED);
        return;
    }
    if (state != VRL_STATE_PLAYING && state != VRL_STATE_UNKNOWN) {
        return;
    }
    const int32_t buffer = proxy->getBufferLengthMs();
    if (buffer < 0) {
        infer(m, "infer: set to paused: pht is not moving and buffer events are available",
              VRL_STATE_PAUSED);
        return;
    }
    // Without a known duration only the player's minimum buffer length counts.
    int64_t threshold = proxy->getMinBufferLengthMs();
    if (duration > 0 && remainingMs < threshold) {
        threshold = remainingMs;
    }
    if (buffer < threshold) {
        infer(m,
              "infer: set to buffering: pht is not moving and buffer length is less than "
              "minBufferlen",
              VRL_STATE_BUFFERING);
    } else {
        infer(m, "infer: set to paused: pht is not moving and buffer length is not available",
              VRL_STATE_PAUSED);
    }
}

}  // namespace

const char* vrl_player_state_text(int32_t state) {
    switch (state) {
        case VRL_STATE_STOPPED:
            return "STOPPED";
        case VRL_STATE_PLAYING:
            return "PLAYING";
        case VRL_STATE_BUFFERING:
            return "BUFFERING";
        case VRL_STATE_PAUSED:
            return "PAUSED";
        case VRL_STATE_NOTMONITORED:
            return "NOTMONITORED";
        case VRL_STATE_UNKNOWN:
            return "UNKNOWN";
        default:
            return nullptr;
    }
}

// ---------------------------------------------------------------------------
// IMonitorNotifier
// ---------------------------------------------------------------------------

void vrlMonitor::setPlayerState(int32_t state) {
    guarded(session, "setPlayerState", [&] { change_state(this, state); });
}

void vrlMonitor::setStreamInfo(int32_t kbps, const char* cdn, const char* res) {
    guarded(session, "setStreamInfo", [&] { apply_stream_info(this, kbps, cdn, res); });
}

void vrlMonitor::reportPlayerError(const char* message, int32_t severity) {
    guarded(session, "reportPlayerError", [&] {
        vrlSession* s = session;
        if (s == nullptr || active.load() == 0 || s->suppressPlayerErrors) {
            return;
        }
        const int fatal = severity == 1 ? 1 : 0;
        vrl_session_queue_error(s, message, fatal);
        const vrlSessionRef mirror(vrl_session_acquire_mirror(s));
        if (vrlSession* ad = mirror.get()) {
            vrl_session_queue_error(ad, message, fatal);
        }
    });
}

void vrlMonitor::logMessage(const char* level, const char* message) {
    guarded(session, "logMessage", [&] {
        if (session == nullptr || level == nullptr || message == nullptr) {
            return;
        }
        vrl_session_log(session, level, message);
        const vrlSessionRef mirror(vrl_session_acquire_mirror(session));
        if (vrlSession* ad = mirror.get()) {
            vrl_session_log(ad, level, message);
        }
    });
}

void vrlMonitor::setDuration(int32_t seconds) {
    guarded(session, "setDuration", [&] {
        if (session != nullptr && active.load() != 0) {
            vrl_session_set_duration(session, seconds, true);
        }
    });
}

void vrlMonitor::setEncodedFrameRate(int32_t fps) {
    guarded(session, "setEncodedFrameRate", [&] {
        vrlSession* s = session;
        if (s == nullptr || active.load() == 0) {
            return;
        }
        char line[VRL_TEXT_SIZE];
        vrl_format(line, sizeof line, "set vrl_metadata_framerate: framerate=%d", fps);
        log(s, "INFO:", line);
        {
            vrlLockGuard guard(s->platform, s->lock);
            s->encodedFrameRate = fps;
        }
        const vrlSessionRef mirror(vrl_session_acquire_mirror(s));
        if (vrlSession* ad = mirror.get()) {
            vrlLockGuard guard(ad->platform, ad->lock);
            ad->encodedFrameRate = fps;
        }
    });
}

void vrlMonitor::reportSeek(int32_t seekType, int32_t position) {
    guarded(session, "reportSeek", [&] {
        if (session == nullptr) {
            return;
        }
        vrl_session_queue_seek(session, seekType, position);
        const vrlSessionRef mirror(vrl_session_acquire_mirror(session));
        if (vrlSession* ad = mirror.get()) {
            vrl_session_queue_seek(ad, seekType, position);
        }
    });
}

// ---------------------------------------------------------------------------
// Creation, resume, suspend, poll
// ---------------------------------------------------------------------------

vrlMonitor* vrl_monitor_create(vrlSession* session) {
    if (session == nullptr) {
        return nullptr;
    }
    auto* m = new (std::nothrow) vrlMonitor();
    if (m == nullptr) {
        return nullptr;
    }
    m->session = session;
    m->platform = session->platform;
    m->createdAt = clock_of(m);
    if (inference_enabled(m)) {
        const vrlSettings* settings = settings_of(m);
        m->samplesPerSecond =
            settings->pollInterval > 0 ? 1000 / settings->pollInterval : kDefaultSamplesPerSecond;
        vrl_queue_create(&m->speedQueue, m->samplesPerSecond);
    }
    return m;
}

void vrl_monitor_destroy(vrlMonitor* monitor) {
    if (monitor == nullptr) {
        return;
    }
    if (monitor->active.load() != 0 || monitor->pollTimerId != 0) {
        vrl_monitor_do_suspend(monitor);
    }
    vrl_queue_destroy(monitor->speedQueue);
    monitor->speedQueue = nullptr;
    delete monitor;
}

void vrl_monitor_do_resume(vrlMonitor* m) {
    if (m == nullptr || m->session == nullptr || m->active.load() != 0) {
        return;
    }
    vrlSession* s = m->session;
    {
        vrlLockGuard guard(s->platform, s->lock);
        m->lastPollTime = 0;
        m->lastPlayhead = 0;
    }
    if (m->pollTimerId == 0 && m->platform != nullptr) {
        m->pollTimerId =
            m->platform->createTimer(vrl_monitor_poll, m, kPollTimerHint, poll_period_of(m));
    }
    m->active.store(1);
    change_state(m, VRL_STATE_UNKNOWN);
    if (Velmora::IVelmoraStreamerProxy* proxy = proxy_of(m)) {
        proxy->setMonitoringNotifier(m);
    }
    log(s, "INFO:", "vrl_monitor_resume");
}

void vrl_monitor_do_suspend(vrlMonitor* m) {
    if (m == nullptr || m->session == nullptr) {
        return;
    }
    vrlSession* s = m->session;
    const bool wasActive = m->active.load() != 0;
    change_state(m, VRL_STATE_NOTMONITORED, true);
    m->active.store(0);
    if (wasActive) {
        if (Velmora::IVelmoraStreamerProxy* proxy = proxy_of(m)) {
            proxy->setMonitoringNotifier(nullptr);
        }
    }
    if (m->pollTimerId != 0 && m->platform != nullptr) {
        // Returns only when no tick of the poll runs any more.
        m->platform->cancelTimer(static_cast<uint32_t>(m->pollTimerId));
        m->pollTimerId = 0;
    }
    log(s, "INFO:", "vrl_monitor_suspend");
}

void vrl_monitor_take_mirrored_bitrate(vrlSession* ad, int32_t kbps, bool average) {
    const vrlLockGuard guard(ad->platform, ad->lock);
    vrlMonitor* m = ad->monitor;
    if (m != nullptr && m->active.load() != 0) {
        (average ? m->avgBitrate : m->bitrate) = kbps;
        m->playerBitrateAllowed = 0;
    }
}

void vrl_monitor_poll(void* userData) {
    auto* m = static_cast<vrlMonitor*>(userData);
    if (m == nullptr) {
        return;
    }
    guarded(m->session, "monitorPoll", [&] { poll(m); });
}
