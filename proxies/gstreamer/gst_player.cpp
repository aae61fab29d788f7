// SPDX-License-Identifier: Apache-2.0
// GstPlayer: the bus handler, the adapter's thread and the relay to the notifier.
//
// Three parties touch a player. The bus handler (on whatever thread posts a
// message) only references and queues the messages the player reads. The
// player's thread takes them in order, keeps every fact of the playback, queries
// the pipeline every refresh and makes every call into the library through the
// relay. The library (any thread) reads the getters, which load atomics, and
// hands over notifiers.
//
// The relay. What the player told is kept (Told) under relayMutex_, so that a new
// notifier is told all of it at once. No lock of the player is held while the
// notifier (or a call by key) runs: a call counts itself in inFlight_ instead,
// and setMonitoringNotifier waits until none runs before it returns, so no call
// ever reaches a notifier the library has taken back. While a new notifier is
// told the current state (on the library's thread) the player's thread waits with
// its next call, so that call cannot be overtaken by the older state.
#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "proxies/gstreamer/gst_facts.h"
#include "proxies/gstreamer/playback_state.h"
#include "vrl/client.h"
#include "vrl/events.h"
#include "vrl/gstreamer.hpp"

static_assert(static_cast<int>(GST_STATE_VOID_PENDING) == vrl::gst::pipeline::kVoidPending &&
                  static_cast<int>(GST_STATE_NULL) == vrl::gst::pipeline::kNull &&
                  static_cast<int>(GST_STATE_READY) == vrl::gst::pipeline::kReady &&
                  static_cast<int>(GST_STATE_PAUSED) == vrl::gst::pipeline::kPaused &&
                  static_cast<int>(GST_STATE_PLAYING) == vrl::gst::pipeline::kPlaying,
              "PlaybackState uses GstState's values");

namespace vrl::gst {
namespace {

using Clock = std::chrono::steady_clock;

// Queued messages beyond which the frequent kinds (QoS, tags, buffering levels,
// element messages, warnings, durations) are dropped, so that a stalled player's
// thread cannot make the queue grow without bound. State changes, EOS, errors and
// the seek marks are always queued: they are few.
constexpr std::size_t kQueueSoftLimit = 4096;
// A seek that neither completes nor is refused ends once the pipeline is settled
// this long after the seek started.
constexpr auto kSeekSettleTime = std::chrono::seconds(3);
// The rendered frame rate is measured over windows of this length.
constexpr auto kRateWindow = std::chrono::milliseconds(1000);
// How often the video sink is looked for, the duration asked for while unknown.
constexpr auto kSinkLookupPeriod = std::chrono::milliseconds(500);
constexpr auto kDurationRetryPeriod = std::chrono::milliseconds(1000);

constexpr int64_t kNsPerMs = 1000000;

// Set while this thread makes a call through the relay.
thread_local bool tInRelay = false;

// Guards the bus links of all players. GLib hands the handler its closure data
// through locks of its own; taking this lock around everything the handler reads
// makes that hand-over one the program (and ThreadSanitizer) can see. Constant-
// initialised, so it exists before any thread does.
std::mutex gLinks;

int32_t msOf(int64_t ns) {
    const int64_t ms = ns / kNsPerMs;
    return static_cast<int32_t>(std::min<int64_t>(ms, std::numeric_limits<int32_t>::max()));
}

bool essential(GstMessageType type) {
    switch (type) {
        case GST_MESSAGE_STATE_CHANGED:
        case GST_MESSAGE_EOS:
        case GST_MESSAGE_ERROR:
        case GST_MESSAGE_ASYNC_DONE:
        case GST_MESSAGE_RESET_TIME:
        case GST_MESSAGE_STREAM_START:
        case GST_MESSAGE_STREAMS_SELECTED:
            return true;
        default:
            return false;
    }
}

// What the player's thread is handed: a message, or a request from the application.
struct Item {
    enum class Kind { Message, SeekRequested, SeekRefused, KeyChanged };
    Kind kind = Kind::Message;
    GstMessage* message = nullptr;  // a reference of the player's own (Message)
    int32_t positionMs = -1;        // SeekRequested
};

// Runs report with the session record of key, when that session is open. The
// record-based calls need a record that stays valid: one of a snapshot, which
// holds a reference to each session; vrl_session_find only names which one (its
// pointer is compared, never used).
template <typename Report>
void withSession(uint32_t key, Report report) {
    if (key == 0) {
        return;
    }
    int count = 0;
    vrlSession** sessions = vrl_client_sessions(&count);
    vrlSession* mine = vrl_session_find(key);
    for (int i = 0; i < count && mine != nullptr; ++i) {
        if (sessions[i] == mine) {
            report(mine);
            break;
        }
    }
    vrl_client_sessions_release(sessions, count);
}

// A video element's count of dropped frames so far, as its QoS messages said.
struct DropCount {
    GWeakRef element;
    uint64_t dropped = 0;
};

}  // namespace

class PlayerImpl {
  public:
    PlayerImpl(GstElement* pipeline, GstPlayerOptions options);
    ~PlayerImpl();
    PlayerImpl(const PlayerImpl&) = delete;
    PlayerImpl& operator=(const PlayerImpl&) = delete;

    void setSessionKey(uint32_t key);
    bool seek(int32_t positionMs);
    void forwarded(GstMessage* message);
    void setNotifier(Velmora::IMonitorNotifier* notifier);

    std::atomic<int32_t> playheadMs{-1};
    std::atomic<int32_t> bufferMs{-1};
    std::atomic<double> renderedFps{-1.0};
    const int32_t minBufferMs;
    const std::string version;

  private:
    // What the bus handler reaches: the player while it listens. Shared with the
    // signal's closure, so that it outlives a handler still running on a
    // streaming thread when the player goes. Guarded by gLinks.
    struct BusLink {
        std::condition_variable idle;
        PlayerImpl* impl = nullptr;  // null once the player stopped listening
        int busy = 0;                // handlers between their check and their return
    };

    // The player as the notifier was told.
    struct Told {
        int32_t state = VRL_STATE_UNKNOWN;
        int32_t durationS = 0;
        int32_t bitrateKbps = 0;
        std::string resource;
        int32_t encodedFps = 0;
        std::string audioLanguage;
        std::string subtitleLanguage;
        std::string cdnServerIp;
    };

    static void onSyncMessage(GstBus* bus, GstMessage* message, gpointer data);
    static void releaseLink(gpointer data, GClosure* closure);

    // Any thread: queues a message the player reads (a reference of its own).
    void accept(GstMessage* message);
    bool wanted(GstMessage* message) const;
    void push(Item item);

    // The player's thread.
    void run();
    void handle(const Item& item);
    void handleMessage(GstMessage* message);
    void refresh();
    void afterSeekStep(gst::SeekStep step, int32_t startPositionMs);
    void tellState();
    void tellDuration(int32_t seconds);
    void tellBitrate();
    void tellResource();
    void tellEncodedFps(int32_t fps);
    void tellLanguage(int32_t kind, const std::string& language);
    void tellByKey();
    void tellProblem(GstMessage* message, bool fatal);
    void log(const char* level, const std::string& text);
    void onTags(GstMessage* message);
    void onStreamsSelected(GstMessage* message);
    void onQos(GstMessage* message);
    void onElement(GstMessage* message);
    void onStopped();
    void measureRenderedRate(Clock::time_point now);
    GstElement* videoSink(Clock::time_point now);

    // The relay: update applies to the told record, call (when a notifier is
    // held) runs with no lock of the player held and is counted in inFlight_.
    template <typename Update, typename Call>
    void relay(Update update, Call call);
    void introduce(Velmora::IMonitorNotifier& notifier, const Told& told, uint32_t key);
    static void reportByKey(const Told& told, uint32_t key);

    GstElement* const pipeline_;  // a reference of the player's own, or null
    GstBus* bus_ = nullptr;       // a reference, while the player listens
    gulong handlerId_ = 0;
    const GstPlayerOptions options_;
    std::shared_ptr<BusLink> link_ = std::make_shared<BusLink>();
    std::atomic<uint32_t> key_;

    std::mutex queueMutex_;
    std::condition_variable queueChanged_;
    std::deque<Item> queue_;
    bool stopping_ = false;
    std::thread thread_;

    std::mutex relayMutex_;
    std::condition_variable relayIdle_;   // inFlight_ went to 0
    std::condition_variable relayReady_;  // introducing_ went false
    Velmora::IMonitorNotifier* notifier_ = nullptr;
    int inFlight_ = 0;
    bool introducing_ = false;
    Told told_;

    // Owned by the player's thread.
    gst::PlaybackState state_;
    int32_t seekStartMs_ = -1;
    Clock::time_point seekStartedAt_;
    bool durationDirty_ = true;
    bool uriDirty_ = true;
    bool sinkDirty_ = true;
    int32_t durationS_ = 0;
    int64_t durationNs_ = 0;  // the latest answer, 0 unknown
    Clock::time_point lastDurationQuery_;
    int32_t variantKbps_ = 0;
    int32_t audioTagKbps_ = 0;
    int32_t videoTagKbps_ = 0;
    int32_t bitrateKbps_ = 0;  // as told
    std::string fragmentHost_;
    std::string uriHost_;
    int32_t encodedFps_ = 0;
    GWeakRef videoSink_;
    Clock::time_point lastSinkLookup_;
    std::vector<std::unique_ptr<DropCount>> dropCounts_;
    uint64_t droppedTotal_ = 0;
    bool rateWindowOpen_ = false;
    Clock::time_point rateWindowStart_;
    std::optional<uint64_t> rateWindowRendered_;
    uint64_t rateWindowDropped_ = 0;
};

// ---------------------------------------------------------------------------
// Construction and destruction
// ---------------------------------------------------------------------------

namespace {

std::string runningVersion() {
    guint major = 0;
    guint minor = 0;
    guint micro = 0;
    guint nano = 0;
    gst_version(&major, &minor, &micro, &nano);
    char text[48];
    std::snprintf(text, sizeof text, "%u.%u.%u", major, minor, micro);
    return text;
}

}  // namespace

PlayerImpl::PlayerImpl(GstElement* pipeline, GstPlayerOptions options)
    : minBufferMs(options.minBufferLengthMs >= 0 ? options.minBufferLengthMs : -1),
      version(runningVersion()),
      pipeline_(pipeline != nullptr ? GST_ELEMENT_CAST(gst_object_ref(pipeline)) : nullptr),
      options_(options),
      key_(options.sessionKey) {
    g_weak_ref_init(&videoSink_, nullptr);
    if (pipeline_ == nullptr) {
        return;
    }
    GstState current = GST_STATE_NULL;
    GstState pending = GST_STATE_VOID_PENDING;
    gst_element_get_state(pipeline_, &current, &pending, 0);
    state_.seed(current, pending);
    told_.state = state_.playerState();

    thread_ = std::thread([this] { run(); });
    if (options_.listening == GstBusListening::SyncSignal) {
        bus_ = gst_element_get_bus(pipeline_);
        if (bus_ != nullptr) {
            auto* data = new std::shared_ptr<BusLink>(link_);
            {
                // Published: what the constructor made is the handler's to read.
                std::lock_guard<std::mutex> hold(gLinks);
                link_->impl = this;
            }
            gst_bus_enable_sync_message_emission(bus_);
            handlerId_ = g_signal_connect_data(bus_, "sync-message", G_CALLBACK(onSyncMessage),
                                               data, releaseLink, static_cast<GConnectFlags>(0));
        }
    }
}

PlayerImpl::~PlayerImpl() {
    if (bus_ != nullptr) {
        g_signal_handler_disconnect(bus_, handlerId_);
        gst_bus_disable_sync_message_emission(bus_);
    }
    {
        // A handler may have passed its check before the disconnection: wait for it.
        std::unique_lock<std::mutex> hold(gLinks);
        link_->impl = nullptr;
        link_->idle.wait(hold, [this] { return link_->busy == 0; });
    }
    {
        std::lock_guard<std::mutex> hold(queueMutex_);
        stopping_ = true;
    }
    queueChanged_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
    for (Item& item : queue_) {
        if (item.message != nullptr) {
            gst_message_unref(item.message);
        }
    }
    for (auto& count : dropCounts_) {
        g_weak_ref_clear(&count->element);
    }
    g_weak_ref_clear(&videoSink_);
    if (bus_ != nullptr) {
        gst_object_unref(bus_);
    }
    if (pipeline_ != nullptr) {
        gst_object_unref(pipeline_);
    }
}

// ---------------------------------------------------------------------------
// Hearing the pipeline
// ---------------------------------------------------------------------------

void PlayerImpl::onSyncMessage(GstBus*, GstMessage* message, gpointer data) {
    std::unique_lock<std::mutex> hold(gLinks);
    BusLink& link = **static_cast<std::shared_ptr<BusLink>*>(data);
    PlayerImpl* impl = link.impl;
    if (impl == nullptr) {
        return;
    }
    ++link.busy;
    hold.unlock();
    impl->accept(message);
    hold.lock();
    if (--link.busy == 0) {
        link.idle.notify_all();
    }
}

void PlayerImpl::releaseLink(gpointer data, GClosure*) {
    std::lock_guard<std::mutex> hold(gLinks);
    delete static_cast<std::shared_ptr<BusLink>*>(data);
}

bool PlayerImpl::wanted(GstMessage* message) const {
    switch (GST_MESSAGE_TYPE(message)) {
        case GST_MESSAGE_STATE_CHANGED:
        case GST_MESSAGE_EOS:
        case GST_MESSAGE_ASYNC_DONE:
            // The pipeline's own: its bins keep their children's to themselves.
            return GST_MESSAGE_SRC(message) == GST_OBJECT_CAST(pipeline_);
        case GST_MESSAGE_ELEMENT:
            return gst_message_has_name(message, "adaptive-streaming-statistics") ||
                   gst_is_missing_plugin_message(message);
        case GST_MESSAGE_ERROR:
        case GST_MESSAGE_WARNING:
        case GST_MESSAGE_BUFFERING:
        case GST_MESSAGE_DURATION_CHANGED:
        case GST_MESSAGE_STREAM_START:
        case GST_MESSAGE_TAG:
        case GST_MESSAGE_QOS:
        case GST_MESSAGE_RESET_TIME:
        case GST_MESSAGE_STREAMS_SELECTED:
            return true;
        default:
            return false;
    }
}

void PlayerImpl::accept(GstMessage* message) {
    if (message == nullptr || pipeline_ == nullptr || !wanted(message)) {
        return;
    }
    Item item;
    item.message = gst_message_ref(message);
    push(item);
}

void PlayerImpl::forwarded(GstMessage* message) {
    if (options_.listening == GstBusListening::Forwarded) {
        accept(message);
    }
}

void PlayerImpl::push(Item item) {
    // On a streaming thread, under GLib's signal emission: nothing may be thrown
    // out of here. A message that cannot be queued is dropped.
    try {
        std::lock_guard<std::mutex> hold(queueMutex_);
        const bool drop = item.kind == Item::Kind::Message && queue_.size() >= kQueueSoftLimit &&
                          !essential(GST_MESSAGE_TYPE(item.message));
        if (!stopping_ && !drop) {
            queue_.push_back(item);
            item.message = nullptr;
        }
    } catch (...) {
    }
    if (item.message != nullptr) {
        gst_message_unref(item.message);  // not queued
    } else {
        queueChanged_.notify_one();
    }
}

// ---------------------------------------------------------------------------
// Application requests
// ---------------------------------------------------------------------------

void PlayerImpl::setSessionKey(uint32_t key) {
    key_.store(key);
    if (pipeline_ != nullptr) {
        Item item;
        item.kind = Item::Kind::KeyChanged;
        push(item);
    }
}

bool PlayerImpl::seek(int32_t positionMs) {
    if (pipeline_ == nullptr || positionMs < 0) {
        return false;
    }
    // Queued first: the messages the seek makes the pipeline post come after it.
    Item request;
    request.kind = Item::Kind::SeekRequested;
    request.positionMs = positionMs;
    push(request);
    const auto flags = static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT);
    const bool done = gst_element_seek_simple(pipeline_, GST_FORMAT_TIME, flags,
                                              static_cast<gint64>(positionMs) * kNsPerMs) != 0;
    if (!done) {
        Item refused;
        refused.kind = Item::Kind::SeekRefused;
        push(refused);
    }
    return done;
}

// ---------------------------------------------------------------------------
// The relay
// ---------------------------------------------------------------------------

template <typename Update, typename Call>
void PlayerImpl::relay(Update update, Call call) {
    std::unique_lock<std::mutex> hold(relayMutex_);
    update(told_);
    relayReady_.wait(hold, [this] { return !introducing_; });
    Velmora::IMonitorNotifier* notifier = notifier_;
    if (notifier == nullptr) {
        return;
    }
    ++inFlight_;
    hold.unlock();
    tInRelay = true;
    try {
        call(*notifier);
    } catch (...) {
        // A notifier that throws loses this report; the player goes on.
    }
    tInRelay = false;
    hold.lock();
    if (--inFlight_ == 0) {
        relayIdle_.notify_all();
    }
}

void PlayerImpl::setNotifier(Velmora::IMonitorNotifier* notifier) {
    std::unique_lock<std::mutex> hold(relayMutex_);
    notifier_ = notifier;
    introducing_ = notifier != nullptr;
    if (!tInRelay) {
        relayIdle_.wait(hold, [this] { return inFlight_ == 0; });
    }
    if (notifier == nullptr) {
        relayReady_.notify_all();
        return;
    }
    const Told told = told_;
    ++inFlight_;
    hold.unlock();
    const bool nested = tInRelay;
    tInRelay = true;
    try {
        introduce(*notifier, told, key_.load());
    } catch (...) {
        // As in relay.
    }
    tInRelay = nested;
    hold.lock();
    introducing_ = false;
    relayReady_.notify_all();
    if (--inFlight_ == 0) {
        relayIdle_.notify_all();
    }
}

void PlayerImpl::introduce(Velmora::IMonitorNotifier& notifier, const Told& told, uint32_t key) {
    if (pipeline_ == nullptr) {
        return;
    }
    notifier.setPlayerState(told.state);
    if (told.durationS > 0) {
        notifier.setDuration(told.durationS);
    }
    if (told.bitrateKbps > 0 || !told.resource.empty()) {
        notifier.setStreamInfo(told.bitrateKbps > 0 ? told.bitrateKbps : -1, nullptr,
                               told.resource.empty() ? nullptr : told.resource.c_str());
    }
    if (told.encodedFps > 0) {
        notifier.setEncodedFrameRate(told.encodedFps);
    }
    reportByKey(told, key);
}

void PlayerImpl::reportByKey(const Told& told, uint32_t key) {
    if (key == 0) {
        return;
    }
    if (!told.cdnServerIp.empty()) {
        vrl_session_set_cdn_server_ip(key, told.cdnServerIp.c_str());
    }
    withSession(key, [&told](vrlSession* session) {
        if (!told.audioLanguage.empty()) {
            vrl_session_report_language(session, VRL_LANGUAGE_AUDIO, told.audioLanguage.c_str());
        }
        if (!told.subtitleLanguage.empty()) {
            vrl_session_report_language(session, VRL_LANGUAGE_SUBTITLE,
                                        told.subtitleLanguage.c_str());
        }
    });
}

// ---------------------------------------------------------------------------
// The player's thread
// ---------------------------------------------------------------------------

void PlayerImpl::run() {
    pthread_setname_np(pthread_self(), "vrl-gstplayer");
    const auto interval =
        std::chrono::milliseconds(std::clamp<int32_t>(options_.refreshIntervalMs, 10, 10000));
    Clock::time_point nextRefresh = Clock::now();
    for (;;) {
        std::deque<Item> batch;
        {
            std::unique_lock<std::mutex> hold(queueMutex_);
            queueChanged_.wait_until(hold, nextRefresh,
                                     [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) {
                return;
            }
            batch.swap(queue_);
        }
        for (Item& item : batch) {
            try {
                handle(item);
            } catch (...) {
                // Out of memory for a text: this item is lost, the player goes on.
            }
            if (item.message != nullptr) {
                gst_message_unref(item.message);
                item.message = nullptr;
            }
        }
        const Clock::time_point now = Clock::now();
        if (now >= nextRefresh) {
            try {
                refresh();
            } catch (...) {
                // As above: the next refresh reads everything again.
            }
            nextRefresh = now + interval;
        }
    }
}

void PlayerImpl::handle(const Item& item) {
    switch (item.kind) {
        case Item::Kind::Message:
            handleMessage(item.message);
            break;
        case Item::Kind::SeekRequested:
            afterSeekStep(state_.seekRequested(), item.positionMs);
            break;
        case Item::Kind::SeekRefused:
            log("WARNING:", "the pipeline refused the seek");
            afterSeekStep(state_.seekRefused(), -1);
            break;
        case Item::Kind::KeyChanged:
            tellByKey();
            break;
    }
    if (!state_.rendering()) {
        renderedFps.store(-1.0);  // at once, not at the next refresh
        rateWindowOpen_ = false;
    }
    tellState();
}

void PlayerImpl::handleMessage(GstMessage* message) {
    switch (GST_MESSAGE_TYPE(message)) {
        case GST_MESSAGE_STATE_CHANGED: {
            GstState oldState = GST_STATE_NULL;
            GstState newState = GST_STATE_NULL;
            GstState pending = GST_STATE_VOID_PENDING;
            gst_message_parse_state_changed(message, &oldState, &newState, &pending);
            const gst::SeekStep step = state_.stateChanged(oldState, newState, pending);
            if (newState == GST_STATE_NULL ||
                (newState == GST_STATE_READY && oldState > newState)) {
                onStopped();
            } else if (newState == GST_STATE_PAUSED && oldState == GST_STATE_READY) {
                durationDirty_ = uriDirty_ = sinkDirty_ = true;
            }
            afterSeekStep(step, -1);
            break;
        }
        case GST_MESSAGE_BUFFERING: {
            gint percent = 100;
            gst_message_parse_buffering(message, &percent);
            state_.buffering(percent);
            break;
        }
        case GST_MESSAGE_EOS:
            state_.endOfStream();
            break;
        case GST_MESSAGE_ERROR:
            state_.error();
            tellState();  // STOPPED before the error it comes from
            tellProblem(message, true);
            break;
        case GST_MESSAGE_WARNING:
            tellProblem(message, false);
            break;
        case GST_MESSAGE_DURATION_CHANGED:
            durationDirty_ = true;
            break;
        case GST_MESSAGE_ASYNC_DONE:
            durationDirty_ = uriDirty_ = sinkDirty_ = true;
            afterSeekStep(state_.asyncDone(), -1);
            break;
        case GST_MESSAGE_STREAM_START:
            durationDirty_ = uriDirty_ = sinkDirty_ = true;
            break;
        case GST_MESSAGE_RESET_TIME:
            afterSeekStep(state_.resetTime(), -1);
            break;
        case GST_MESSAGE_TAG:
            onTags(message);
            break;
        case GST_MESSAGE_STREAMS_SELECTED:
            onStreamsSelected(message);
            break;
        case GST_MESSAGE_QOS:
            onQos(message);
            break;
        case GST_MESSAGE_ELEMENT:
            onElement(message);
            break;
        default:
            break;
    }
}

void PlayerImpl::afterSeekStep(gst::SeekStep step, int32_t startPositionMs) {
    if (step.ended && !step.started) {
        const std::optional<int64_t> position = gst::queryPositionNs(pipeline_);
        const int32_t at = position ? msOf(*position) : -1;
        if (position) {
            playheadMs.store(at);
        }
        relay([](Told&) {}, [at](Velmora::IMonitorNotifier& n) { n.reportSeek(VRL_SEEK_END, at); });
    }
    if (step.started) {
        seekStartedAt_ = Clock::now();
        seekStartMs_ = startPositionMs;
        relay([](Told&) {},
              [startPositionMs](Velmora::IMonitorNotifier& n) {
                  n.reportSeek(VRL_SEEK_START, startPositionMs);
              });
    }
}

void PlayerImpl::onStopped() {
    // A later playback of the pipeline starts afresh.
    variantKbps_ = audioTagKbps_ = videoTagKbps_ = 0;
    durationNs_ = 0;
    fragmentHost_.clear();
    durationDirty_ = uriDirty_ = sinkDirty_ = true;
    for (auto& count : dropCounts_) {
        g_weak_ref_clear(&count->element);
    }
    dropCounts_.clear();
    g_weak_ref_set(&videoSink_, nullptr);
    rateWindowOpen_ = false;
}

void PlayerImpl::onTags(GstMessage* message) {
    GstTagList* tags = nullptr;
    gst_message_parse_tag(message, &tags);
    if (tags == nullptr) {
        return;
    }
    StreamKind kind = gst::kindOfObject(GST_MESSAGE_SRC(message));
    if (kind == StreamKind::Unknown) {
        // A tag list of an element without caps yet: its codec tag tells the kind.
        if (gst_tag_list_get_tag_size(tags, GST_TAG_AUDIO_CODEC) > 0) {
            kind = StreamKind::Audio;
        } else if (gst_tag_list_get_tag_size(tags, GST_TAG_VIDEO_CODEC) > 0) {
            kind = StreamKind::Video;
        } else if (gst_tag_list_get_tag_size(tags, GST_TAG_SUBTITLE_CODEC) > 0) {
            kind = StreamKind::Subtitle;
        }
    }
    if (const std::optional<int32_t> kbps = gst::tagBitrateKbps(tags)) {
        if (kind == StreamKind::Audio) {
            audioTagKbps_ = *kbps;
        } else if (kind == StreamKind::Video) {
            videoTagKbps_ = *kbps;
        }
        tellBitrate();
    }
    const std::string language = gst::tagLanguage(tags);
    if (!language.empty() && kind == StreamKind::Audio) {
        tellLanguage(VRL_LANGUAGE_AUDIO, language);
    } else if (!language.empty() && kind == StreamKind::Subtitle) {
        tellLanguage(VRL_LANGUAGE_SUBTITLE, language);
    }
    gst_tag_list_unref(tags);
}

void PlayerImpl::onStreamsSelected(GstMessage* message) {
    const guint count = gst_message_streams_selected_get_size(message);
    for (guint i = 0; i < count; ++i) {
        GstStream* stream = gst_message_streams_selected_get_stream(message, i);
        if (stream == nullptr) {
            continue;
        }
        const GstStreamType type = gst_stream_get_stream_type(stream);
        GstTagList* tags = gst_stream_get_tags(stream);
        const std::string language = gst::tagLanguage(tags);
        if (tags != nullptr) {
            gst_tag_list_unref(tags);
        }
        gst_object_unref(stream);
        if (language.empty()) {
            continue;
        }
        if ((type & GST_STREAM_TYPE_AUDIO) != 0) {
            tellLanguage(VRL_LANGUAGE_AUDIO, language);
        } else if ((type & GST_STREAM_TYPE_TEXT) != 0) {
            tellLanguage(VRL_LANGUAGE_SUBTITLE, language);
        }
    }
}

void PlayerImpl::onQos(GstMessage* message) {
    GstObject* source = GST_MESSAGE_SRC(message);
    if (gst::kindOfObject(source) != StreamKind::Video) {
        return;  // an audio sink drops buffers, not frames
    }
    GstFormat format = GST_FORMAT_UNDEFINED;
    guint64 processed = 0;
    guint64 dropped = 0;
    gst_message_parse_qos_stats(message, &format, &processed, &dropped);
    if (format != GST_FORMAT_BUFFERS || dropped == static_cast<guint64>(-1)) {
        return;
    }
    // The element's count since it started (or was reset): the news is the rise.
    DropCount* count = nullptr;
    for (auto it = dropCounts_.begin(); it != dropCounts_.end();) {
        GObject* element = static_cast<GObject*>(g_weak_ref_get(&(*it)->element));
        if (element == nullptr) {
            g_weak_ref_clear(&(*it)->element);
            it = dropCounts_.erase(it);
            continue;
        }
        if (element == G_OBJECT(source)) {
            count = it->get();
        }
        g_object_unref(element);
        ++it;
    }
    if (count == nullptr) {
        dropCounts_.push_back(std::make_unique<DropCount>());
        count = dropCounts_.back().get();
        g_weak_ref_init(&count->element, source);
    }
    const uint64_t news = dropped >= count->dropped ? dropped - count->dropped : dropped;
    count->dropped = dropped;
    if (news == 0) {
        return;
    }
    droppedTotal_ += news;
    const auto frames = static_cast<int32_t>(
        std::min<uint64_t>(news, static_cast<uint64_t>(std::numeric_limits<int32_t>::max())));
    const uint32_t key = key_.load();
    if (key != 0) {
        relay([](Told&) {},
              [key, frames](Velmora::IMonitorNotifier&) {
                  vrl_session_add_dropped_frames(key, frames);
              });
    }
}

void PlayerImpl::onElement(GstMessage* message) {
    if (gst_is_missing_plugin_message(message)) {
        gchar* description = gst_missing_plugin_message_get_description(message);
        log("WARNING:",
            std::string("missing plugin: ") + (description != nullptr ? description : "(unknown)"));
        g_free(description);
        return;
    }
    const std::optional<gst::AdaptiveStatistics> statistics = gst::adaptiveStatistics(message);
    if (!statistics) {
        return;
    }
    if (statistics->variantKbps && *statistics->variantKbps != variantKbps_) {
        variantKbps_ = *statistics->variantKbps;
        log("INFO:", "adaptive variant of " + std::to_string(variantKbps_) + " kbps");
        tellBitrate();
    }
    if (!statistics->fragmentUri.empty()) {
        const std::string host = gst::hostOfUri(statistics->fragmentUri.c_str());
        if (!host.empty() && host != fragmentHost_) {
            fragmentHost_ = host;
            tellResource();
        }
    }
}

// ---------------------------------------------------------------------------
// What the player tells
// ---------------------------------------------------------------------------

void PlayerImpl::tellState() {
    const int32_t state = state_.playerState();
    bool changed = false;
    relay(
        [state, &changed](Told& told) {
            changed = told.state != state;
            told.state = state;
        },
        [state, &changed](Velmora::IMonitorNotifier& n) {
            if (changed) {
                n.setPlayerState(state);
            }
        });
}

void PlayerImpl::tellDuration(int32_t seconds) {
    if (seconds < 1 || seconds == durationS_) {
        return;
    }
    durationS_ = seconds;
    relay([seconds](Told& told) { told.durationS = seconds; },
          [seconds](Velmora::IMonitorNotifier& n) { n.setDuration(seconds); });
}

void PlayerImpl::tellBitrate() {
    const bool variant = variantKbps_ > 0;
    const int32_t kbps = variant ? variantKbps_ : audioTagKbps_ + videoTagKbps_;
    if (kbps < 1 || kbps == bitrateKbps_) {
        return;
    }
    // A bitrate from tags is often an estimate that keeps moving a little: only a
    // move of a tenth or more is news.
    const int64_t move = std::abs(static_cast<int64_t>(kbps) - bitrateKbps_);
    if (!variant && bitrateKbps_ > 0 && move * 10 < bitrateKbps_) {
        return;
    }
    bitrateKbps_ = kbps;
    relay([kbps](Told& told) { told.bitrateKbps = kbps; },
          [kbps](Velmora::IMonitorNotifier& n) { n.setStreamInfo(kbps, nullptr, nullptr); });
}

void PlayerImpl::tellResource() {
    const std::string host = !fragmentHost_.empty() ? fragmentHost_ : uriHost_;
    if (host.empty()) {
        return;
    }
    const bool address = gst::isAddressLiteral(host);
    bool changed = false;
    relay(
        [&](Told& told) {
            changed = told.resource != host;
            told.resource = host;
            if (address) {
                told.cdnServerIp = host;
            }
        },
        [&](Velmora::IMonitorNotifier& n) {
            if (!changed) {
                return;
            }
            n.setStreamInfo(-1, nullptr, host.c_str());
            const uint32_t key = key_.load();
            if (address && key != 0) {
                vrl_session_set_cdn_server_ip(key, host.c_str());
            }
        });
}

void PlayerImpl::tellEncodedFps(int32_t fps) {
    if (fps < 1 || fps == encodedFps_) {
        return;
    }
    encodedFps_ = fps;
    relay([fps](Told& told) { told.encodedFps = fps; },
          [fps](Velmora::IMonitorNotifier& n) { n.setEncodedFrameRate(fps); });
}

void PlayerImpl::tellLanguage(int32_t kind, const std::string& language) {
    bool changed = false;
    relay(
        [&](Told& told) {
            std::string& known =
                kind == VRL_LANGUAGE_AUDIO ? told.audioLanguage : told.subtitleLanguage;
            changed = known != language;
            known = language;
        },
        [&](Velmora::IMonitorNotifier&) {
            if (changed) {
                withSession(key_.load(), [&](vrlSession* session) {
                    vrl_session_report_language(session, kind, language.c_str());
                });
            }
        });
}

void PlayerImpl::tellByKey() {
    // A new key learns what the player already knows of the languages and the CDN
    // server.
    Told told;
    relay([&told](Told& current) { told = current; },
          [&](Velmora::IMonitorNotifier&) { reportByKey(told, key_.load()); });
}

void PlayerImpl::tellProblem(GstMessage* message, bool fatal) {
    const gst::ProblemText text = gst::problemText(message);
    const std::string shown =
        !text.message.empty() ? text.message : (fatal ? "GStreamer error" : "GStreamer warning");
    relay([](Told&) {},
          [&shown, fatal](Velmora::IMonitorNotifier& n) {
              n.reportPlayerError(shown.c_str(), fatal ? 1 : 0);
          });
    if (!text.debug.empty()) {
        const char* source = GST_MESSAGE_SRC_NAME(message);
        log(fatal ? "ERROR:" : "WARNING:",
            std::string(source != nullptr ? source : "pipeline") + ": " + text.debug);
    }
}

void PlayerImpl::log(const char* level, const std::string& text) {
    relay([](Told&) {},
          [level, &text](Velmora::IMonitorNotifier& n) { n.logMessage(level, text.c_str()); });
}

// ---------------------------------------------------------------------------
// The refresh: what the pipeline answers
// ---------------------------------------------------------------------------

void PlayerImpl::refresh() {
    if (pipeline_ == nullptr) {
        return;
    }
    const Clock::time_point now = Clock::now();
    if (state_.current() < gst::pipeline::kPaused) {
        playheadMs.store(-1);
        bufferMs.store(-1);
        renderedFps.store(-1.0);
        rateWindowOpen_ = false;
        return;
    }
    // A position the pipeline cannot tell for a moment (a flush) keeps the last one.
    const std::optional<int64_t> position = gst::queryPositionNs(pipeline_);
    if (position) {
        playheadMs.store(msOf(*position));
    }
    const std::optional<int64_t> bufferedEnd = gst::queryBufferedEndNs(
        pipeline_, durationNs_ > 0 ? std::optional<int64_t>(durationNs_) : std::nullopt);
    bufferMs.store(
        position && bufferedEnd && *bufferedEnd >= *position ? msOf(*bufferedEnd - *position) : -1);

    if (durationDirty_ || (durationS_ == 0 && now - lastDurationQuery_ >= kDurationRetryPeriod)) {
        durationDirty_ = false;
        lastDurationQuery_ = now;
        if (const std::optional<int64_t> duration = gst::queryDurationNs(pipeline_)) {
            durationNs_ = *duration;
            const int64_t seconds = (*duration + 500 * kNsPerMs) / (1000 * kNsPerMs);
            tellDuration(static_cast<int32_t>(
                std::min<int64_t>(seconds, std::numeric_limits<int32_t>::max())));
        }
    }
    if (uriDirty_) {
        uriDirty_ = false;
        const std::string host = gst::hostOfUri(gst::pipelineUri(pipeline_).c_str());
        if (!host.empty() && host != uriHost_) {
            uriHost_ = host;
            tellResource();
        }
    }
    if (GstElement* sink = videoSink(now)) {
        if (const std::optional<int32_t> fps = gst::sinkFrameRate(sink)) {
            tellEncodedFps(*fps);
        }
        gst_object_unref(sink);
    }
    measureRenderedRate(now);

    if (state_.seeking() && now - seekStartedAt_ >= kSeekSettleTime) {
        GstState current = GST_STATE_NULL;
        GstState pending = GST_STATE_VOID_PENDING;
        if (gst_element_get_state(pipeline_, &current, &pending, 0) == GST_STATE_CHANGE_SUCCESS &&
            pending == GST_STATE_VOID_PENDING) {
            afterSeekStep(state_.settled(current), -1);
            tellState();
        }
    }
}

GstElement* PlayerImpl::videoSink(Clock::time_point now) {
    auto* sink = static_cast<GstElement*>(g_weak_ref_get(&videoSink_));
    if (sink != nullptr && !sinkDirty_) {
        return sink;
    }
    if (now - lastSinkLookup_ < kSinkLookupPeriod) {
        return sink;
    }
    lastSinkLookup_ = now;
    if (sink != nullptr) {
        gst_object_unref(sink);
    }
    sink = gst::findVideoSink(pipeline_);
    if (sink != nullptr) {
        sinkDirty_ = false;
    }
    g_weak_ref_set(&videoSink_, sink);
    return sink;
}

void PlayerImpl::measureRenderedRate(Clock::time_point now) {
    if (!state_.rendering()) {
        renderedFps.store(-1.0);
        rateWindowOpen_ = false;
        return;
    }
    auto* sink = static_cast<GstElement*>(g_weak_ref_get(&videoSink_));
    const std::optional<uint64_t> rendered = gst::sinkRenderedFrames(sink);
    if (sink != nullptr) {
        gst_object_unref(sink);
    }
    if (!rateWindowOpen_) {
        rateWindowOpen_ = true;
        rateWindowStart_ = now;
        rateWindowRendered_ = rendered;
        rateWindowDropped_ = droppedTotal_;
        return;
    }
    const auto elapsed = now - rateWindowStart_;
    if (elapsed < kRateWindow) {
        return;
    }
    const double seconds = std::chrono::duration<double>(elapsed).count();
    double rate = -1.0;
    if (rendered && rateWindowRendered_ && *rendered >= *rateWindowRendered_) {
        rate = static_cast<double>(*rendered - *rateWindowRendered_) / seconds;
    } else if (encodedFps_ > 0) {
        const double drops = static_cast<double>(droppedTotal_ - rateWindowDropped_) / seconds;
        rate = std::max(0.0, static_cast<double>(encodedFps_) - drops);
    }
    renderedFps.store(rate > 0.0 ? rate : -1.0);
    rateWindowStart_ = now;
    rateWindowRendered_ = rendered;
    rateWindowDropped_ = droppedTotal_;
}

}  // namespace vrl::gst

// ---------------------------------------------------------------------------
// GstPlayer
// ---------------------------------------------------------------------------

namespace vrl {

GstPlayer::GstPlayer(GstElement* pipeline, GstPlayerOptions options)
    : impl_(std::make_unique<gst::PlayerImpl>(pipeline, options)) {}

GstPlayer::~GstPlayer() = default;

void GstPlayer::setSessionKey(uint32_t key) {
    impl_->setSessionKey(key);
}

bool GstPlayer::seek(int32_t positionMs) {
    return impl_->seek(positionMs);
}

void GstPlayer::handleMessage(GstMessage* message) {
    impl_->forwarded(message);
}

void GstPlayer::setMonitoringNotifier(Velmora::IMonitorNotifier* notifier) {
    impl_->setNotifier(notifier);
}

int32_t GstPlayer::getPlayheadTimeMs() {
    return impl_->playheadMs.load();
}

int32_t GstPlayer::getBufferLengthMs() {
    return impl_->bufferMs.load();
}

double GstPlayer::getRenderedFrameRate() {
    return impl_->renderedFps.load();
}

int32_t GstPlayer::getMinBufferLengthMs() {
    return impl_->minBufferMs;
}

const char* GstPlayer::getFrameworkName() {
    return "GStreamer";
}

const char* GstPlayer::getFrameworkVersion() {
    return impl_->version.c_str();
}

}  // namespace vrl
