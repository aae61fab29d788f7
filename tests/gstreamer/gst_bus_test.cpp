// SPDX-License-Identifier: Apache-2.0
// GstPlayer beside the application on the pipeline's bus, and its notifier
// relay: the application's watch, sync handler and own signal handlers keep
// working with or without a GLib main loop; forwarded messages; no call reaches a
// notifier once it is taken back or the player is gone; a slow notifier never
// holds up the pipeline.
#include "gst_test_support.h"

namespace {

using namespace gsttest;

// What the application saw of its own bus. The handlers get at it through GLib,
// whose locks ThreadSanitizer cannot see: the records are statics, whose atomics
// need no construction another thread could race with.
struct Seen {
    std::atomic<int> messages{0};
    std::atomic<bool> eos{false};

    void reset() {
        messages = 0;
        eos = false;
    }
    void count(GstMessage* message) {
        ++messages;
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) {
            eos = true;
        }
    }
};
Seen gSeen;
Seen gSyncSeen;

gboolean onWatch(GstBus*, GstMessage* message, gpointer data) {
    static_cast<Seen*>(data)->count(message);
    return TRUE;
}

GstBusSyncReply onSyncPass(GstBus*, GstMessage* message, gpointer data) {
    static_cast<Seen*>(data)->count(message);
    return GST_BUS_PASS;
}

void onSyncSignal(GstBus*, GstMessage* message, gpointer data) {
    static_cast<Seen*>(data)->count(message);
}

// The ways an application listens to its bus.
enum class Listening { WatchOnMainLoop, SyncHandlerAndWatch, OwnSyncSignal, PoppingThread };

std::string nameOf(Listening l) {
    switch (l) {
        case Listening::WatchOnMainLoop:
            return "WatchOnMainLoop";
        case Listening::SyncHandlerAndWatch:
            return "SyncHandlerAndWatch";
        case Listening::OwnSyncSignal:
            return "OwnSyncSignal";
        case Listening::PoppingThread:
            return "PoppingThread";
    }
    return "?";
}

void PrintTo(Listening l, std::ostream* os) {
    *os << nameOf(l);
}

// The application's side: its bus listening of one kind, a main loop of its own
// where the kind has one, all undone on destruction.
class Application {
  public:
    Application(GstElement* pipeline, Listening listening)
        : bus_(gst_element_get_bus(pipeline)), listening_(listening) {
        seen.reset();
        syncSeen.reset();
        switch (listening) {
            case Listening::SyncHandlerAndWatch:
                gst_bus_set_sync_handler(bus_, onSyncPass, &syncSeen, nullptr);
                [[fallthrough]];
            case Listening::WatchOnMainLoop: {
                context_ = g_main_context_new();
                loop_ = g_main_loop_new(context_, FALSE);
                g_main_context_push_thread_default(context_);
                watch_ = gst_bus_add_watch(bus_, onWatch, &seen);
                g_main_context_pop_thread_default(context_);
                loopThread_ = std::thread([this] {
                    g_main_context_push_thread_default(context_);
                    g_main_loop_run(loop_);
                    g_main_context_pop_thread_default(context_);
                });
                break;
            }
            case Listening::OwnSyncSignal:
                gst_bus_enable_sync_message_emission(bus_);
                signal_ = g_signal_connect(bus_, "sync-message", G_CALLBACK(onSyncSignal), &seen);
                break;
            case Listening::PoppingThread:
                popper_ = std::thread([this] {
                    while (!stop_) {
                        GstMessage* m = gst_bus_timed_pop(bus_, 20 * GST_MSECOND);
                        if (m != nullptr) {
                            seen.count(m);
                            gst_message_unref(m);
                        }
                    }
                });
                break;
        }
    }
    ~Application() {
        if (loop_ != nullptr) {
            eventually([this] { return g_main_loop_is_running(loop_) != 0; });
            g_main_loop_quit(loop_);
            loopThread_.join();
            gst_bus_remove_watch(bus_);
            g_main_loop_unref(loop_);
            g_main_context_unref(context_);
        }
        if (listening_ == Listening::SyncHandlerAndWatch) {
            gst_bus_set_sync_handler(bus_, nullptr, nullptr, nullptr);
        }
        if (signal_ != 0) {
            g_signal_handler_disconnect(bus_, signal_);
            gst_bus_disable_sync_message_emission(bus_);
        }
        stop_ = true;
        if (popper_.joinable()) {
            popper_.join();
        }
        gst_object_unref(bus_);
    }
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    Seen& seen = gSeen;
    Seen& syncSeen = gSyncSeen;

  private:
    GstBus* const bus_;
    const Listening listening_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    guint watch_ = 0;
    std::thread loopThread_;
    gulong signal_ = 0;
    std::thread popper_;
    std::atomic<bool> stop_{false};
};

class BusSharing : public ::testing::TestWithParam<Listening> {};

// A player made and destroyed first must leave the application's own listening
// (its sync-message request included) as it was; the one that follows reports
// the playback while the application still hears every message.
TEST_P(BusSharing, ApplicationHearsItsBusBesideThePlayer) {
    ASSERT_EQ(Media::get().make("fr.ogg"), "");
    Playbin pipeline("playbin", Media::get().uri("fr.ogg"));
    Application app(pipeline.get(), GetParam());
    { vrl::GstPlayer earlier(pipeline.get()); }
    vrl::GstPlayer player(pipeline.get());
    Recorder recorder(&player);
    player.setMonitoringNotifier(&recorder);

    ASSERT_TRUE(pipeline.play());
    EXPECT_TRUE(eventually([&] { return app.seen.eos.load(); }));
    EXPECT_TRUE(eventually([&] {
        return inOrder(recorder.states(),
                       {VRL_STATE_STOPPED, VRL_STATE_PLAYING, VRL_STATE_STOPPED});
    })) << recorder.dump();
    EXPECT_GT(app.seen.messages.load(), 10);
    if (GetParam() == Listening::SyncHandlerAndWatch) {
        EXPECT_GE(app.syncSeen.messages.load(), app.seen.messages.load());
    }
    player.setMonitoringNotifier(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Application, BusSharing,
                         ::testing::Values(Listening::WatchOnMainLoop,
                                           Listening::SyncHandlerAndWatch, Listening::OwnSyncSignal,
                                           Listening::PoppingThread),
                         [](const auto& row) { return nameOf(row.param); });

// An application that pops its bus on a thread of its own hands the player each
// message; the player listens to nothing itself.
TEST(BusForwarding, ForwardedMessagesAreReported) {
    ASSERT_EQ(Media::get().make("fr.ogg"), "");
    Playbin pipeline("playbin", Media::get().uri("fr.ogg"));
    vrl::GstPlayerOptions options;
    options.listening = vrl::GstBusListening::Forwarded;
    vrl::GstPlayer player(pipeline.get(), options);
    Recorder recorder(&player);
    player.setMonitoringNotifier(&recorder);
    GstBus* bus = gst_element_get_bus(pipeline.get());
    std::atomic<bool> stop{false};
    std::thread popper([&] {
        while (!stop) {
            if (GstMessage* m = gst_bus_timed_pop(bus, 20 * GST_MSECOND)) {
                player.handleMessage(m);
                gst_message_unref(m);
            }
        }
    });

    ASSERT_TRUE(pipeline.play());
    EXPECT_TRUE(eventually([&] {
        return inOrder(recorder.states(),
                       {VRL_STATE_STOPPED, VRL_STATE_PLAYING, VRL_STATE_STOPPED});
    })) << recorder.dump();
    EXPECT_TRUE(recorder.has("duration 3")) << recorder.dump();

    stop = true;
    popper.join();
    gst_object_unref(bus);
    player.setMonitoringNotifier(nullptr);
}

// A notifier that counts the calls under way, those made after it was taken
// back, and takes callMs on each call (so that a hand-over lands in one).
class GuardedNotifier final : public Velmora::IMonitorNotifier {
  public:
    explicit GuardedNotifier(int callMs = 0) : callMs_(callMs) {}

    void setPlayerState(int32_t) override { called(); }
    void setStreamInfo(int32_t, const char*, const char*) override { called(); }
    void reportPlayerError(const char*, int32_t) override { called(); }
    void logMessage(const char*, const char*) override { called(); }
    void setDuration(int32_t) override { called(); }
    void setEncodedFrameRate(int32_t) override { called(); }
    void reportSeek(int32_t, int32_t) override { called(); }

    void close() { closed_ = true; }
    int calls() const { return calls_.load(); }
    int active() const { return active_.load(); }
    int late() const { return late_.load(); }

  private:
    void called() {
        ++active_;
        ++calls_;
        if (closed_) {
            ++late_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(callMs_));
        --active_;
    }
    const int callMs_;
    std::atomic<bool> closed_{false};
    std::atomic<int> calls_{0};
    std::atomic<int> active_{0};
    std::atomic<int> late_{0};
};

// Notifiers handed over and taken back again and again while seeks keep the
// player reporting: each new one is told the current state before the hand-over
// returns; when the taking back returns, no call to the notifier is under way,
// and none comes later.
TEST(NotifierRelay, NoCallReachesANotifierTakenBack) {
    ASSERT_EQ(Media::get().make("clip.webm"), "");
    Playbin pipeline("playbin", Media::get().uri("clip.webm"));
    vrl::GstPlayer player(pipeline.get());
    ASSERT_TRUE(pipeline.play());
    ASSERT_TRUE(eventually([&] { return player.getPlayheadTimeMs() > 200; }));

    int rounds = 0;
    int told = 0;
    int underWay = 0;
    int late = 0;
    const auto until = std::chrono::steady_clock::now() + 8s;
    for (; rounds < 150 && std::chrono::steady_clock::now() < until; ++rounds) {
        GuardedNotifier notifier(2);
        player.setMonitoringNotifier(&notifier);
        told += notifier.calls() > 0 ? 1 : 0;  // the current state, at least
        player.seek(static_cast<int32_t>(100 * (rounds % 30)));
        std::this_thread::sleep_for(std::chrono::milliseconds(rounds % 4));
        player.setMonitoringNotifier(nullptr);
        underWay += notifier.active() > 0 ? 1 : 0;
        notifier.close();
        std::this_thread::sleep_for(3ms);  // the player's thread goes on meanwhile
        late += notifier.late();
    }
    EXPECT_EQ(told, rounds);
    EXPECT_EQ(underWay, 0);
    EXPECT_EQ(late, 0);
}

// The player goes while its pipeline plays on: nothing reaches its notifier
// afterwards, and the pipeline plays to its end.
TEST(NotifierRelay, DestroyedWhilePlaying) {
    ASSERT_EQ(Media::get().make("fr.ogg"), "");
    Playbin pipeline("playbin", Media::get().uri("fr.ogg"),
                     "identity sleep-time=30000 ! fakesink sync=true qos=true "
                     "max-lateness=5000000");
    GuardedNotifier notifier;
    GstBus* bus = gst_element_get_bus(pipeline.get());
    {
        vrl::GstPlayer player(pipeline.get());
        player.setMonitoringNotifier(&notifier);
        ASSERT_TRUE(pipeline.play());
        ASSERT_TRUE(eventually([&] { return player.getPlayheadTimeMs() > 300; }));
    }
    notifier.close();
    GstMessage* end = gst_bus_timed_pop_filtered(
        bus, 30 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(GST_MESSAGE_TYPE(end), GST_MESSAGE_EOS);
    gst_message_unref(end);
    gst_object_unref(bus);
    EXPECT_GT(notifier.calls(), 0);
    EXPECT_EQ(notifier.late(), 0);
}

// A notifier that takes its time on every call.
class SlowNotifier final : public Velmora::IMonitorNotifier {
  public:
    void setPlayerState(int32_t) override { slow(); }
    void setStreamInfo(int32_t, const char*, const char*) override { slow(); }
    void reportPlayerError(const char*, int32_t) override { slow(); }
    void logMessage(const char*, const char*) override { slow(); }
    void setDuration(int32_t) override { slow(); }
    void setEncodedFrameRate(int32_t) override { slow(); }
    void reportSeek(int32_t, int32_t) override { slow(); }
    std::atomic<int> calls{0};

  private:
    void slow() {
        ++calls;
        std::this_thread::sleep_for(400ms);
    }
};

// The player's reports never run on a streaming thread: a notifier that takes
// 400 ms a call leaves the pipeline to play its 3 s in about 3 s.
TEST(NotifierRelay, SlowNotifierNeverHoldsUpThePipeline) {
    ASSERT_EQ(Media::get().make("fr.ogg"), "");
    Playbin pipeline("playbin", Media::get().uri("fr.ogg"));
    vrl::GstPlayer player(pipeline.get());
    SlowNotifier notifier;
    player.setMonitoringNotifier(&notifier);
    GstBus* bus = gst_element_get_bus(pipeline.get());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(pipeline.play());
    GstMessage* end = gst_bus_timed_pop_filtered(
        bus, 30 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(GST_MESSAGE_TYPE(end), GST_MESSAGE_EOS);
    gst_message_unref(end);
    gst_object_unref(bus);
    // By the end the notifier has been told more than the pipeline could have
    // waited for: each call holding up a streaming thread would have made it late.
    EXPECT_GE(notifier.calls.load(), 4);
    EXPECT_LT(took, 4500ms);
    player.setMonitoringNotifier(nullptr);
}

}  // namespace
