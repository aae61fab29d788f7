// SPDX-License-Identifier: Apache-2.0
// GstPlaybackScenario: the generated stream and its loopback server, the playbin,
// and the step table of the playback through vrl::GstPlayer.
#include "tools/play/gst_scenario.h"

#include <gst/gst.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "core/client.h"
#include "vrl/events.h"
#include "core/metadata.h"
#include "core/session.h"
#include "vrl/gstreamer.hpp"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a macro, Clang through __has_feature.
#define VRL_PLAY_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The test sits in an #if of its own because a preprocessor without __has_feature could not parse
// the call, even behind a defined() in the same expression.
#define VRL_PLAY_ASAN 1
#endif
#endif

#ifdef VRL_PLAY_ASAN
// GLib leaves the first block of its quark table behind on purpose when the table
// grows (readers use it without a lock), and GStreamer makes it grow; the block is
// allocated by GLib's constructor while the library loads. (The leak check sees
// that stack only with whole allocation stacks: fast_unwind_on_malloc=0.)
extern "C" const char* __lsan_default_suppressions() {
    // The LeakSanitizer runtime finds this function by its exact, unmangled name. The pattern is
    // matched against the frames of a leak's allocation stack, so it covers whatever the loader's
    // constructors allocate and not only the quark table.
    return "leak:_dl_init\n";
}
#endif

namespace Velmora::play {
namespace {

// The declared bandwidths of the generated variants.
constexpr int32_t kLowKbps = 800;
// These go into the master playlist and are not the encoder bitrates, which are lower. The
// slow-connection value has to stay between the two: 800 fits within 1000 and 3500 does not, which
// leaves the demuxer only the low variant.
constexpr int32_t kHighKbps = 3500;
// What the demuxer is told the connection does at the switch (kbps): the low
// variant only.
constexpr unsigned kSlowConnectionKbps = 1000;
// The seek goes this far ahead of the playhead.
constexpr int32_t kSeekAheadMs = 2000;

// Runs a gst-launch description to its end; the error text, empty when it ran.
std::string runToEnd(const std::string& description) {
    // Blocks the calling thread and needs no main loop, because it takes the message straight from
    // the bus.
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    // gst_parse_launch can set an error and still return a partly built pipeline, so both are
    // checked and released. The text is copied before the error that owns it is freed.
    if (error != nullptr) {
        std::string text = error->message;
        g_error_free(error);
        if (pipeline != nullptr) {
            gst_object_unref(pipeline);
        }
        return text;
    }
    GstBus* bus = gst_element_get_bus(pipeline);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // Waits at most 300 s for the end of the stream or an error; other messages are dropped. A
    // null result means that the time ran out.
    GstMessage* end = gst_bus_timed_pop_filtered(
        bus, 300 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    std::string text;
    if (end == nullptr) {
        text = "timed out";
    } else if (GST_MESSAGE_TYPE(end) == GST_MESSAGE_ERROR) {
        GError* e = nullptr;
        gst_message_parse_error(end, &e, nullptr);
        text = e != nullptr ? e->message : "error";
        if (e != nullptr) {
            g_error_free(e);
        }
    }
    if (end != nullptr) {
        gst_message_unref(end);
    }
    // An element has to be back in the NULL state before its last reference goes; this also stops
    // the threads of a run that timed out.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(bus);
    gst_object_unref(pipeline);
    return text;
}

// An HLS stream of two H.264 variants in 1 s MPEG-TS fragments, made in a
// directory of the run's own and served on 127.0.0.1 until the object goes.
class GeneratedStream {
  public:
    // Encodes both variants, writes the master playlist, and only then starts the server, so a
    // client never sees a half-written stream. It may return false after any step; what exists by
    // then is cleaned up by the destructor.
    bool make(int seconds, std::string& error) {
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/vrl-play-hls-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            error = "no directory for the stream";
            return false;
        }
        // Set as soon as the directory exists, so that the destructor removes it after any later
        // failure.
        dir_ = pattern;
        struct Variant {
            const char* name;
            const char* size;
            int bitrate;
        };
        for (const Variant& v : {Variant{"lo", "width=160,height=120", 150000},
                                 Variant{"hi", "width=320,height=240", 600000}}) {
            const std::string base = dir_ + "/" + v.name;
            // At 25 frames a second, 10 s take 250 buffers. A GOP of 25 frames starts each second
            // with a key frame, where hlssink2 can cut its 1 s fragments. The two zero limits keep
            // all fragments on disk and in the playlist, so that a player can start at the
            // beginning and seek. Fragments are named like lo_00000.ts.
            error = runToEnd(
                "videotestsrc num-buffers=" + std::to_string(seconds * 25) + " ! video/x-raw," +
                v.size +
                ",framerate=25/1 ! openh264enc gop-size=25 bitrate=" + std::to_string(v.bitrate) +
                " ! h264parse ! hlssink2 target-duration=1 max-files=0 "
                "playlist-length=0 location=" +
                base + "_%05d.ts playlist-location=" + base + ".m3u8");
            if (!error.empty()) {
                return false;
            }
        }
        // BANDWIDTH is in bits per second, hence 800 * 1000 = 800000. The variant names are
        // relative and resolve next to this file. The unnamed stream is closed at the end of the
        // statement, so the file is complete before it is served.
        std::ofstream(dir_ + "/master.m3u8")
            << "#EXTM3U\n"
            << "#EXT-X-STREAM-INF:BANDWIDTH=" << kLowKbps * 1000 << ",RESOLUTION=160x120\nlo.m3u8\n"
            << "#EXT-X-STREAM-INF:BANDWIDTH=" << kHighKbps * 1000
            << ",RESOLUTION=320x240\nhi.m3u8\n";
        server_.set_file_extension_and_mimetype_mapping("m3u8", "application/x-mpegurl");
        server_.set_file_extension_and_mimetype_mapping("ts", "video/mp2t");
        if (!server_.set_mount_point("/", dir_)) {
            error = "cannot serve " + dir_;
            return false;
        }
        // The system picks a free port. Binding before the thread starts means that url() can use
        // the number as soon as make() returns.
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) {
            error = "no loopback port for the stream";
            return false;
        }
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Polls at most 500 times 10 ms, about 5 s, for the thread to reach its accept loop.
        for (int i = 0; i < 500 && !server_.is_running(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return server_.is_running();
    }
    // stop() makes listen_after_bind return, which lets the join finish; the files go last, when
    // no request can be reading them. The joinable test covers a make() that failed before it
    // started the thread.
    ~GeneratedStream() {
        server_.stop();
        if (thread_.joinable()) {
            thread_.join();
        }
        if (!dir_.empty()) {
            // The overload with an error code is used so that a failed removal does not throw out
            // of the destructor.
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
    }
    // Meaningful only after make() has returned true; until the bind, the port is 0.
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/master.m3u8"; }

  private:
    std::string dir_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

// A playbin into fake sinks that keep time, with the HLS demuxer it makes kept
// (downloading at most 2 s ahead, so that a variant switch has fragments left).
class Pipeline {
  public:
    // Leaves playbin_ null when the factory is missing, so the caller has to check get() before
    // using anything else here.
    explicit Pipeline(const std::string& uri) {
        playbin_ = gst_element_factory_make("playbin", nullptr);
        if (playbin_ == nullptr) {
            return;
        }
        // A new element comes with a floating reference. Sinking it makes this object the owner,
        // matched by the unref in the destructor.
        gst_object_ref_sink(playbin_);
        // Without soft-volume (playsink never releases that volume element); the
        // audio sink brings a volume of its own.
        guint flags = 0;
        // Read first so that only the one bit is cleared: 0x17 becomes 0x07 and the other flags
        // keep their values.
        g_object_get(playbin_, "flags", &flags, nullptr);
        // The sinks discard the data, but with sync=true they do so by the clock, so the playhead
        // moves in real time. TRUE gives each parsed bin a ghost pad that playbin can link to. The
        // gint64 matters because the value passes through varargs, where its width must match the
        // property's.
        g_object_set(playbin_, "uri", uri.c_str(), "flags", flags & ~0x10u, "buffer-duration",
                     gint64{2 * GST_SECOND}, "video-sink",
                     gst_parse_bin_from_description("fakesink sync=true qos=true", TRUE, nullptr),
                     "audio-sink",
                     gst_parse_bin_from_description("volume ! fakesink sync=true", TRUE, nullptr),
                     nullptr);
        // The signal fires for elements added at any depth. It is connected before the first state
        // change, so the demuxer made during start-up is caught as well.
        g_signal_connect(playbin_, "deep-element-added", G_CALLBACK(&Pipeline::added), this);
    }
    // Going to NULL first ends the streaming threads, from which added() can be called, before the
    // references and the mutex go away.
    ~Pipeline() {
        if (playbin_ != nullptr) {
            gst_element_set_state(playbin_, GST_STATE_NULL);
            gst_object_unref(playbin_);
        }
        if (demuxer_ != nullptr) {
            gst_object_unref(demuxer_);
        }
    }
    // The signal handler holds a raw `this` and each reference is released once, so a copy would
    // unref twice.
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    GstElement* get() const { return playbin_; }
    // True means that the change was not refused. It may still be under way, since GStreamer
    // reports an asynchronous change as a success of its own kind.
    bool set(GstState state) const {
        return gst_element_set_state(playbin_, state) != GST_STATE_CHANGE_FAILURE;
    }
    // Tells the demuxer the connection does kbps; false without an HLS demuxer.
    bool limitConnection(unsigned kbps) {
        // added() may swap and unref the demuxer on a streaming thread, so the lock is held until
        // the property is set.
        std::lock_guard<std::mutex> hold(mutex_);
        if (demuxer_ == nullptr) {
            return false;
        }
        g_object_set(demuxer_, "connection-speed", kbps, nullptr);
        return true;
    }

  private:
    // Runs for each element that joins the playbin, on whichever thread adds it. rfind with
    // position 0 is a prefix test, so "hlsdemux" and "hlsdemux2" both match.
    static void added(GstBin*, GstBin*, GstElement* element, gpointer data) {
        GstElementFactory* factory = gst_element_get_factory(element);
        if (factory == nullptr || std::string(GST_OBJECT_NAME(factory)).rfind("hlsdemux", 0) != 0) {
            return;
        }
        // Not every HLS demuxer has this property, and GLib prints a warning when an unknown one
        // is set.
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "high-watermark-time")) {
            g_object_set(element, "high-watermark-time", guint64{2 * GST_SECOND}, nullptr);
        }
        auto* self = static_cast<Pipeline*>(data);
        std::lock_guard<std::mutex> hold(self->mutex_);
        // A later demuxer replaces the earlier one, whose reference is given back first.
        if (self->demuxer_ != nullptr) {
            gst_object_unref(self->demuxer_);
        }
        // A reference of its own keeps the element valid even after the playbin has removed it.
        self->demuxer_ = GST_ELEMENT(gst_object_ref(element));
    }

    GstElement* playbin_ = nullptr;
    std::mutex mutex_;
    GstElement* demuxer_ = nullptr;
};

}  // namespace

GstPlaybackScenario::GstPlaybackScenario(const PlayOptions& options, const std::string& gatewayUrl,
                                         ScenarioClock& clock, Progress& progress,
                                         Velmora::IPlatform& platform)
    : ScenarioSteps(options, gatewayUrl, clock, progress), platform_(platform) {}

// Runs the whole timetable on the calling thread. Refused is returned only when vrl_client_init
// rejects the settings; other failures go through recordError and still end in Finished. The
// locals are destroyed in reverse order: the player, then the pipeline it watches, then the server
// and files the pipeline reads from.
GstPlaybackScenario::Result GstPlaybackScenario::run() {
    GError* error = nullptr;
    // Unlike gst_init, this returns on failure instead of ending the process.
    if (!gst_init_check(nullptr, nullptr, &error)) {
        recordError(std::string("GStreamer did not start: ") +
                    (error != nullptr ? error->message : "unknown"));
        step("GStreamer did not start");
        if (error != nullptr) {
            g_error_free(error);
        }
        return Result::Finished;
    }

    // The stream, before the clock starts: the playback plays past the run's end.
    std::unique_ptr<GeneratedStream> stream;
    // A URI from the options is played as it is; `stream` then stays null, which later also
    // decides the asset name.
    std::string uri = options_.uri;
    if (uri.empty()) {
        // Rounds the run up and adds the seek distance and 2 s to spare: 20.5 s gives 21 + 2 + 2 =
        // 25. The result is kept between 6 and 120.
        const int seconds = std::clamp(
            static_cast<int>(std::ceil(options_.seconds)) + kSeekAheadMs / 1000 + 2, 6, 120);
        stream = std::make_unique<GeneratedStream>();
        std::string why;
        if (!stream->make(seconds, why)) {
            recordError("the HLS stream could not be made: " + why);
            step("the HLS stream could not be made: " + why);
            return Result::Finished;
        }
        uri = stream->url();
        step("made an HLS stream of " + std::to_string(seconds) + " s in two variants (" +
             std::to_string(kLowKbps) + " and " + std::to_string(kHighKbps) + " kbps), served at " +
             uri);
    }
    Pipeline pipeline(uri);
    if (pipeline.get() == nullptr) {
        recordError("no playbin (GStreamer's base plugins are missing)");
        step("no playbin");
        return Result::Finished;
    }

    // The player outlives the client: the core only borrows it.
    vrl::GstPlayer player(pipeline.get());

    clock_.start();
    vrlSettings settings;
    settings.gatewayURL = gatewayUrl_;
    settings.hbInterval = options_.hbIntervalSec;
    settings.pollInterval = options_.pollIntervalMs;
    settings.logLevel = options_.logLevel;
    settings.enablePlayerStateInference = options_.inference ? 1 : 0;
    if (vrl_client_init(options_.customerKey.c_str(), &platform_, &settings) != 0) {
        step("vrl_client_init refused the settings (a customer key has at most 48 bytes)");
        return Result::Refused;
    }
    step("client initialised (vrl_client_init): customer key \"" + options_.customerKey +
         "\", heartbeat every " + std::to_string(options_.hbIntervalSec) + " s, poll every " +
         std::to_string(options_.pollIntervalMs) + " ms");

    auto content = std::make_unique<vrlMetadata>();
    content->assetName = stream ? "Generated test stream" : uri;
    content->viewerId = "viewer-0042";
    content->playerName = "vrl-play";
    content->streamURL = uri;
    content->isLive = 0;
    // 0 means that no session was made. The playback still goes through its steps, and the session
    // cleanup at the end is left out.
    const uint32_t key = vrl_session_create(content.get(), &player, 0);
    if (key == 0) {
        recordError("vrl_session_create returned 0");
        step("vrl_session_create returned 0: no session");
    } else {
        // The player has to exist before the session is created with it, so it can learn the key
        // only afterwards.
        player.setSessionKey(key);
        step("content session " + std::to_string(key) + " (sid " + sidText(key) +
             ") created with vrl::GstPlayer over a playbin attached");
    }

    if (!pipeline.set(GST_STATE_PLAYING)) {
        recordError("the playbin refused to play " + uri);
    }
    step("playbin set to PLAYING: " + uri);

    waitFor(kJoinAt);
    step("playing at " + clockText(player.getPlayheadTimeMs()));

    waitFor(kSwitchAt);
    // False when the URI is not HLS or when no demuxer has appeared by now; the run goes on
    // without the switch.
    if (pipeline.limitConnection(kSlowConnectionKbps)) {
        step("the HLS demuxer is told the connection does " + std::to_string(kSlowConnectionKbps) +
             " kbps: a variant switch down");
    } else {
        step("no HLS demuxer: no variant switch");
    }

    waitFor(kSeekStartAt);
    // A negative playhead counts as 0, so -1 gives a target of 2000 ms and 6500 gives 8500.
    const int32_t target = std::max(0, player.getPlayheadTimeMs()) + kSeekAheadMs;
    if (player.seek(target)) {
        step("seek to " + clockText(target) + " (GstPlayer::seek)");
    } else {
        step("the pipeline refused the seek to " + clockText(target));
    }

    waitFor(kStallAt);
    pipeline.set(GST_STATE_PAUSED);
    step("paused at " + clockText(player.getPlayheadTimeMs()));

    waitFor(kRecoverAt);
    pipeline.set(GST_STATE_PLAYING);
    step("playing again");

    waitFor(kStopAt);
    // Read before the change to NULL, because a stopped pipeline has no position to ask for.
    const int32_t stoppedAt = player.getPlayheadTimeMs();
    pipeline.set(GST_STATE_NULL);
    step("playbin stopped at " + clockText(stoppedAt) + " (set to NULL)");

    waitFor(kCleanupAt);
    if (key != 0) {
        expectZero(vrl_session_cleanup(key), "vrl_session_cleanup");
    }
    content.reset();  // after its session, and before cleanup clears the platform pointer
    step("content session " + std::to_string(key) + " cleaned up (vrl_session_cleanup)");
    expectZero(vrl_client_cleanup(), "vrl_client_cleanup");
    step("client cleaned up (vrl_client_cleanup)");
    return Result::Finished;
}

}  // namespace Velmora::play
