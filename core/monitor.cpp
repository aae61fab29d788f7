// The player monitor of a content or ad session: construction, destruction,
// resume and suspend with the poll timer, and the player reports.
//
// Resume and suspend run on the application thread; the poll timer is cancelled
// by suspend, and cancelTimer returns only once no poll tick runs, so a
// suspended monitor is never touched by its own timer again.
#include "core/monitor.h"

#include <new>

#include "core/client.h"
#include "core/session.h"
#include "core/session_log.h"

namespace {

bool is_known_state(int32_t state) {
    return vrl_player_state_text(state) != nullptr;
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

vrlMonitor* vrl_monitor_create(vrlSession* session) {
    if (session == nullptr) {
        return nullptr;
    }
    auto* m = new (std::nothrow) vrlMonitor;
    if (m == nullptr) {
        return nullptr;
    }
    m->session = session;
    m->platform = session->platform;
    m->createdAt = static_cast<uint64_t>(session->platform->getEpochTimeMs());
    const vrlSettings* settings =
        session->client != nullptr ? session->client->settings.get() : nullptr;
    if (settings != nullptr && settings->enablePlayerStateInference) {
        m->samplesPerSecond = settings->pollInterval > 0 ? 1000 / settings->pollInterval : 5;
        vrl_queue_create(&m->speedQueue, m->samplesPerSecond);
    }
    return m;
}

void vrl_monitor_destroy(vrlMonitor* monitor) {
    if (monitor == nullptr) {
        return;
    }
    if (monitor->active.load() || monitor->pollTimerId != 0) {
        vrl_monitor_do_suspend(monitor);
    }
    vrl_queue_destroy(monitor->speedQueue);
    delete monitor;
}

void vrl_monitor_do_resume(vrlMonitor* monitor) {
    if (monitor == nullptr || monitor->active.load()) {
        return;
    }
    vrlSession* s = monitor->session;
    monitor->lastPollTime = 0;
    monitor->lastPlayhead = 0;
    const int32_t period = s->client != nullptr ? s->client->settings->pollInterval : 0;
    // A period of 0 or below would make the timer spin: such a monitor does not poll.
    if (monitor->pollTimerId == 0 && period > 0) {
        monitor->pollTimerId = monitor->platform->createTimer(vrl_monitor_poll, monitor, 10,
                                                              static_cast<uint32_t>(period));
    }
    monitor->active.store(1);
    monitor->setPlayerState(VRL_STATE_UNKNOWN);
    if (monitor->proxy != nullptr) {
        monitor->proxy->setMonitoringNotifier(monitor);
    }
    vrl_session_log(s, "INFO:", "vrl_monitor_resume");
}

void vrl_monitor_do_suspend(vrlMonitor* monitor) {
    if (monitor == nullptr) {
        return;
    }
    monitor->setPlayerState(VRL_STATE_NOTMONITORED);
    if (monitor->active.load() && monitor->proxy != nullptr) {
        monitor->proxy->setMonitoringNotifier(nullptr);
    }
    if (monitor->pollTimerId != 0) {
        const uint64_t id = monitor->pollTimerId;
        monitor->pollTimerId = 0;
        monitor->platform->cancelTimer(static_cast<uint32_t>(id));
    }
    monitor->active.store(0);
    vrl_session_log(monitor->session, "INFO:", "vrl_monitor_suspend");
}

void vrl_monitor_poll(void* /*userData*/) {
    // Inference from the playhead comes with the full monitor.
}

void vrlMonitor::setPlayerState(int32_t state) {
    if (!active.load() || !is_known_state(state)) {
        return;
    }
    session->platform->acquireLock(session->lock);
    playerState = state;
    session->platform->releaseLock(session->lock);
}

void vrlMonitor::setStreamInfo(int32_t, const char*, const char*) {}

void vrlMonitor::reportPlayerError(const char*, int32_t) {}

void vrlMonitor::logMessage(const char* level, const char* message) {
    if (level != nullptr && message != nullptr) {
        vrl_session_log(session, level, message);
    }
}

void vrlMonitor::setDuration(int32_t) {}

void vrlMonitor::setEncodedFrameRate(int32_t) {}

void vrlMonitor::reportSeek(int32_t, int32_t) {}
