// SPDX-License-Identifier: Apache-2.0
// What the GStreamer adapter's tests share: GStreamer set up once per process
// (and torn down at its end, so the leaks tracer can report), media made by the
// tests themselves with the Debian plugins, a loopback HTTP server for them,
// pipelines with fake sinks, a notifier that records what it is told, the real
// core on the fake platform with the heartbeats it sends, and bounded waits.
//
// Real pipelines run in real time: every wait polls a condition with a deadline,
// and no test sleeps to let something happen.
#pragma once

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
// GCC 12 at -O2 and above reports a null dereference inside the json header's own
// code; it is a false positive of that header, not of this file.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <nlohmann/json.hpp>
#pragma GCC diagnostic pop
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vrl/client.h"
#include "vrl/events.h"
#include "vrl/fake_platform.h"
#include "vrl/gstreamer.hpp"
#include "vrl/monitor.h"
#include "vrl/session.h"

namespace gsttest {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Generous for a loaded machine under sanitizers; the waits end as soon as their
// condition holds.
constexpr auto kWait = 60s;

// Polls condition every 10 ms until it holds or timeout passes; its last answer.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return condition();
        }
        std::this_thread::sleep_for(10ms);
    }
}

// GStreamer for the whole process: initialised before the first test, shut down
// after the last (gst_deinit is when the leaks tracer reports).
class GstEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { gst_init(nullptr, nullptr); }
    void TearDown() override { gst_deinit(); }
};
inline ::testing::Environment* const kGstEnvironment =
    ::testing::AddGlobalTestEnvironment(new GstEnvironment);

// ---------------------------------------------------------------------------
// Media
// ---------------------------------------------------------------------------

// Runs a gst-launch description to its end; the error text, empty when it ran.
inline std::string runToEnd(const std::string& description) {
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (pipeline == nullptr || error != nullptr) {
        std::string text = error != nullptr ? error->message : "no pipeline";
        if (error != nullptr) {
            g_error_free(error);
        }
        if (pipeline != nullptr) {
            gst_object_unref(pipeline);
        }
        return text + ": " + description;
    }
    GstBus* bus = gst_element_get_bus(pipeline);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstMessage* message = gst_bus_timed_pop_filtered(
        bus, 120 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    std::string text;
    if (message == nullptr) {
        text = "timed out: " + description;
    } else {
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
            GError* e = nullptr;
            gst_message_parse_error(message, &e, nullptr);
            text = std::string(e != nullptr ? e->message : "error") + ": " + description;
            if (e != nullptr) {
                g_error_free(e);
            }
        }
        gst_message_unref(message);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(bus);
    gst_object_unref(pipeline);
    return text;
}

// The test media, made on first use in a directory of the process's own (removed
// at exit):
//   clip.webm  VP8 320x240 at 25 fps (a key frame every second) and Vorbis,
//              kClipSeconds long
//   fr.ogg     Theora and Vorbis whose audio is tagged French, 3 s
//   subs.mkv   VP8 and a German SRT subtitle track, 3 s
//   hls/       two HLS variants of H.264 in MPEG-TS, 1 s fragments: lo (160x120,
//              BANDWIDTH 800000) and hi (640x480, BANDWIDTH 3500000), and
//              master.m3u8 listing lo first
class Media {
  public:
    static Media& get() {
        static Media media;
        return media;
    }
    ~Media() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    const std::string& dir() const { return dir_; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    std::string uri(const std::string& name) const { return "file://" + path(name); }

    static constexpr int kClipSeconds = 6;
    static constexpr int kHlsSeconds = 8;

    // Makes name unless it exists; the error text, empty when all went well.
    std::string make(const std::string& name) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (std::filesystem::exists(path(name))) {
            return "";
        }
        if (name == "clip.webm") {
            return runToEnd(
                "videotestsrc num-buffers=" + std::to_string(kClipSeconds * 25) +
                " ! video/x-raw,width=320,height=240,framerate=25/1 ! vp8enc deadline=1 "
                "keyframe-max-dist=25 ! webmmux name=m ! filesink location=" +
                path(name) + " audiotestsrc num-buffers=" + std::to_string(kClipSeconds * 43) +
                " ! audio/x-raw,rate=44100 ! vorbisenc ! m.");
        }
        if (name == "fr.ogg") {
            return runToEnd(
                "videotestsrc num-buffers=75 ! video/x-raw,width=160,height=120,framerate=25/1 ! "
                "theoraenc ! oggmux name=m ! filesink location=" +
                path(name) +
                " audiotestsrc num-buffers=130 ! audio/x-raw,rate=44100 ! "
                "taginject tags=\"language-code=fr\" ! vorbisenc ! m.");
        }
        if (name == "subs.mkv") {
            const std::string srt = path("subs.srt");
            std::ofstream(srt) << "1\n00:00:00,000 --> 00:00:02,500\nGuten Tag\n\n"
                               << "2\n00:00:02,500 --> 00:00:03,000\nAuf Wiedersehen\n\n";
            return runToEnd(
                "videotestsrc num-buffers=75 ! video/x-raw,width=160,height=120,framerate=25/1 ! "
                "vp8enc deadline=1 ! matroskamux name=m ! filesink location=" +
                path(name) + " filesrc location=" + srt +
                " ! subparse ! taginject tags=\"language-code=de\" ! m.");
        }
        if (name == "hls") {
            std::filesystem::create_directories(path("hls"));
            for (const auto& [variant, size, bitrate] :
                 {std::tuple<const char*, const char*, int>{"lo", "160,height=120", 150000},
                  std::tuple<const char*, const char*, int>{"hi", "640,height=480", 1500000}}) {
                const std::string base = path("hls") + "/" + variant;
                const std::string error = runToEnd(
                    "videotestsrc num-buffers=" + std::to_string(kHlsSeconds * 25) +
                    " ! video/x-raw,width=" + size +
                    ",framerate=25/1 ! openh264enc gop-size=25 bitrate=" + std::to_string(bitrate) +
                    " ! h264parse ! hlssink2 target-duration=1 max-files=0 playlist-length=0 "
                    "location=" +
                    base + "_%05d.ts playlist-location=" + base + ".m3u8");
                if (!error.empty()) {
                    return error;
                }
            }
            std::ofstream(path("hls/master.m3u8"))
                << "#EXTM3U\n"
                << "#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=160x120\nlo.m3u8\n"
                << "#EXT-X-STREAM-INF:BANDWIDTH=3500000,RESOLUTION=640x480\nhi.m3u8\n";
            return "";
        }
        return "unknown medium " + name;
    }

  private:
    Media() {
        char pattern[] = "/tmp/vrl-gst-media-XXXXXX";
        if (mkdtemp(pattern) != nullptr) {
            dir_ = pattern;
        }
    }
    std::mutex mutex_;
    std::string dir_;
};

// ---------------------------------------------------------------------------
// A loopback HTTP server of the media directory
// ---------------------------------------------------------------------------

// Serves the media directory on 127.0.0.1. A gated file is sent without a length
// (so the player cannot seek in it) and stops after its first gateBytes until
// openGate() (or 60 s, so that nothing hangs on a failed test).
class MediaServer {
  public:
    explicit MediaServer(std::string root) : root_(std::move(root)) {
        server_.Get(R"(/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            serve(req, res);
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        EXPECT_TRUE(eventually([this] { return server_.is_running(); }));
    }
    ~MediaServer() {
        openGate();
        server_.stop();
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    MediaServer(const MediaServer&) = delete;
    MediaServer& operator=(const MediaServer&) = delete;

    std::string url(const std::string& name) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
    }

    void gate(const std::string& name, std::size_t gateBytes) {
        std::lock_guard<std::mutex> hold(mutex_);
        gated_ = name;
        gateBytes_ = gateBytes;
        gateOpen_ = false;
    }
    void openGate() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            gateOpen_ = true;
        }
        gateChanged_.notify_all();
    }
    // Bytes of the gated file sent so far.
    std::size_t gatedBytesSent() const { return gatedSent_.load(); }

  private:
    void serve(const httplib::Request& req, httplib::Response& res) {
        const std::string name = req.matches[1];
        if (name.find("..") != std::string::npos) {
            res.status = 404;
            return;
        }
        std::ifstream in(root_ + "/" + name, std::ios::binary);
        if (!in) {
            res.status = 404;
            return;
        }
        std::ostringstream content;
        content << in.rdbuf();
        auto body = std::make_shared<std::string>(content.str());
        const std::string type = name.size() > 5 && name.substr(name.size() - 5) == ".m3u8"
                                     ? "application/x-mpegurl"
                                     : "application/octet-stream";
        bool gated = false;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            gated = name == gated_;
        }
        if (!gated) {
            res.set_content(*body, type);
            return;
        }
        res.set_chunked_content_provider(
            type, [this, body](std::size_t offset, httplib::DataSink& sink) {
                if (offset >= body->size()) {
                    sink.done();
                    return true;
                }
                std::size_t end = std::min(body->size(), offset + 4096);
                {
                    std::unique_lock<std::mutex> hold(mutex_);
                    if (!gateOpen_ && offset >= gateBytes_) {
                        gateChanged_.wait_for(hold, 60s, [this] { return gateOpen_; });
                    }
                    if (!gateOpen_) {
                        end = std::min(end, std::max(offset + 1, gateBytes_));
                    }
                }
                gatedSent_.store(end);
                return sink.write(body->data() + offset, end - offset);
            });
    }

    const std::string root_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable gateChanged_;
    std::string gated_;
    std::size_t gateBytes_ = 0;
    bool gateOpen_ = true;
    std::atomic<std::size_t> gatedSent_{0};
};

// ---------------------------------------------------------------------------
// Pipelines
// ---------------------------------------------------------------------------

// A playbin or playbin3 of uri into fake sinks that keep time (sync=true); the
// video sink reports QoS. Set to NULL and released when it goes.
class Playbin {
  public:
    Playbin(const std::string& factory, const std::string& uri,
            const std::string& videoSink = "fakesink sync=true qos=true") {
        element_ = gst_element_factory_make(factory.c_str(), nullptr);
        if (element_ == nullptr) {
            return;
        }
        gst_object_ref_sink(element_);
        // The pipeline's default flags without soft-volume: playsink never releases
        // its volume element (GStreamer 1.22), which the leaks tracer would report.
        guint flags = 0;
        g_object_get(element_, "flags", &flags, nullptr);
        g_object_set(element_, "uri", uri.c_str(), "flags", flags & ~kSoftVolume, nullptr);
        // A volume of the sink's own, for playsink to find (else it warns).
        g_object_set(element_, "video-sink", bin(videoSink), "audio-sink",
                     bin("volume ! fakesink sync=true"), nullptr);
    }
    ~Playbin() {
        if (element_ != nullptr) {
            gst_element_set_state(element_, GST_STATE_NULL);
            gst_object_unref(element_);
        }
    }
    Playbin(const Playbin&) = delete;
    Playbin& operator=(const Playbin&) = delete;

    GstElement* get() const { return element_; }
    // Subtitles go to a fake sink of their own (not onto the video).
    void useTextSink() const {
        g_object_set(element_, "text-sink", bin("fakesink sync=true"), nullptr);
    }
    bool play() const { return set(GST_STATE_PLAYING); }
    bool pause() const { return set(GST_STATE_PAUSED); }
    bool set(GstState state) const {
        return gst_element_set_state(element_, state) != GST_STATE_CHANGE_FAILURE;
    }
    // "pipeline PAUSED (pending PLAYING, ASYNC)", for failure messages.
    std::string stateText() const {
        GstState current = GST_STATE_NULL;
        GstState pending = GST_STATE_VOID_PENDING;
        const GstStateChangeReturn r = gst_element_get_state(element_, &current, &pending, 0);
        return std::string("pipeline ") + gst_element_state_get_name(current) + " (pending " +
               gst_element_state_get_name(pending) + ", " +
               gst_element_state_change_return_get_name(r) + ")";
    }
    // The pipeline's position in ms (-1 unknown).
    int64_t positionMs() const {
        gint64 position = -1;
        if (!gst_element_query_position(element_, GST_FORMAT_TIME, &position)) {
            return -1;
        }
        return position / GST_MSECOND;
    }

    static GstElement* bin(const std::string& description) {
        GError* error = nullptr;
        GstElement* element = gst_parse_bin_from_description(description.c_str(), TRUE, &error);
        if (error != nullptr) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
        }
        return element;
    }

  private:
    static constexpr guint kSoftVolume = 0x10;  // GST_PLAY_FLAG_SOFT_VOLUME
    GstElement* element_ = nullptr;
};

// ---------------------------------------------------------------------------
// A notifier that records
// ---------------------------------------------------------------------------

// Records every report as a line ("state 3", "stream 3500 - 127.0.0.1", "seek 0
// 1500", "error [text] 1", "duration 6", "efps 25", "log [INFO:] [text]"). Like
// the core, it reads the proxy's getters inside each call.
class Recorder final : public Velmora::IMonitorNotifier {
  public:
    explicit Recorder(Velmora::IVelmoraStreamerProxy* proxy = nullptr) : proxy_(proxy) {}

    void setPlayerState(int32_t state) override { add("state " + std::to_string(state)); }
    void setStreamInfo(int32_t bitrate, const char* cdn, const char* resource) override {
        add("stream " + std::to_string(bitrate) + " " + text(cdn) + " " + text(resource));
    }
    void reportPlayerError(const char* message, int32_t severity) override {
        add("error [" + text(message) + "] " + std::to_string(severity));
    }
    void logMessage(const char* level, const char* message) override {
        add("log [" + text(level) + "] [" + text(message) + "]");
    }
    void setDuration(int32_t seconds) override { add("duration " + std::to_string(seconds)); }
    void setEncodedFrameRate(int32_t fps) override { add("efps " + std::to_string(fps)); }
    void reportSeek(int32_t type, int32_t position) override {
        add("seek " + std::to_string(type) + " " + std::to_string(position));
    }

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return lines_;
    }
    bool has(const std::string& line) const {
        const auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    bool hasPrefix(const std::string& prefix) const {
        for (const auto& line : lines()) {
            if (line.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    }
    std::size_t size() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return lines_.size();
    }
    // The states told, in order, without repeats.
    std::vector<int> states() const {
        std::vector<int> out;
        for (const auto& line : lines()) {
            if (line.rfind("state ", 0) == 0) {
                const int state = std::stoi(line.substr(6));
                if (out.empty() || out.back() != state) {
                    out.push_back(state);
                }
            }
        }
        return out;
    }
    std::string dump() const {
        std::string out;
        for (const auto& line : lines()) {
            out += "  " + line + "\n";
        }
        return out;
    }

  private:
    static std::string text(const char* s) { return s == nullptr ? "-" : s; }
    void add(std::string line) {
        if (proxy_ != nullptr) {
            // As the core does inside every report.
            proxy_->getPlayheadTimeMs();
            proxy_->getBufferLengthMs();
            proxy_->getRenderedFrameRate();
        }
        std::lock_guard<std::mutex> hold(mutex_);
        lines_.push_back(std::move(line));
    }

    Velmora::IVelmoraStreamerProxy* const proxy_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// ---------------------------------------------------------------------------
// The core on the fake platform
// ---------------------------------------------------------------------------

// A client and one content session monitoring the player, on a FakePlatform. The
// fake platform's timers only tick in advance(): beat() moves it one heartbeat
// interval (the monitor polls the player five times on the way), answers the
// heartbeats sent since the last beat (the first leaves at creation) as a gateway
// would and keeps their bodies and events.
class CoreSession {
  public:
    explicit CoreSession(vrl::GstPlayer& player) : platform_(1700000000000) {
        vrlSettings settings;
        settings.hbInterval = 1;
        settings.pollInterval = 200;
        initialised_ = vrl_client_init("acme", &platform_, &settings) == 0;
        EXPECT_TRUE(initialised_);
        metadata_.assetName = "GStreamer test";
        metadata_.viewerId = "viewer-1";
        metadata_.playerName = "gst-test";
        metadata_.isLive = 0;
        key_ = vrl_session_create(&metadata_, &player, 0);
        EXPECT_NE(key_, 0u);
        player.setSessionKey(key_);
    }
    ~CoreSession() {
        if (key_ != 0) {
            vrl_session_cleanup(key_);
        }
        if (initialised_) {
            vrl_client_cleanup();
        }
        while (platform_.pendingCount() > 0) {
            platform_.failOldest();
        }
    }
    CoreSession(const CoreSession&) = delete;
    CoreSession& operator=(const CoreSession&) = delete;

    uint32_t key() const { return key_; }

    void beat() {
        platform_.advance(1000);
        const auto requests = platform_.requests();
        const std::size_t from = read_;
        read_ = requests.size();
        for (std::size_t i = from; i < requests.size(); ++i) {
            const auto& r = requests[i];
            if (r.method != Velmora::FakeHttpRequest::Method::Post) {
                continue;
            }
            Json body = Json::parse(r.body, nullptr, false);
            if (body.is_object()) {
                heartbeats_.push_back(body);
                if (body.contains("evs") && body["evs"].is_array()) {
                    for (const auto& e : body["evs"]) {
                        events_.push_back(e);
                    }
                }
            }
            const int64_t seq = body.is_object() ? body.value("seq", int64_t{-1}) : -1;
            platform_.completeRequest(
                i, 0, R"({"t":"TlmServerResponse","err":"ok","seq":)" + std::to_string(seq) + "}");
        }
    }

    // Beats until condition holds (true) or the deadline passes (false).
    bool beatUntil(const std::function<bool()>& condition,
                   std::chrono::milliseconds timeout = kWait) {
        return eventually(
            [&] {
                beat();
                return condition();
            },
            timeout);
    }

    const std::vector<Json>& events() const { return events_; }
    const std::vector<Json>& heartbeats() const { return heartbeats_; }

    // The values a state-change key took, in order.
    std::vector<Json> changes(const std::string& key) const {
        std::vector<Json> out;
        for (const auto& e : events_) {
            if (e.value("t", "") == "TlmStateChangeEvent" && e.contains("new") &&
                e["new"].contains(key)) {
                out.push_back(e["new"][key]);
            }
        }
        return out;
    }
    bool changedTo(const std::string& key, const Json& value) const {
        const auto all = changes(key);
        return std::find(all.begin(), all.end(), value) != all.end();
    }
    // The player states in order, without repeats.
    std::vector<int> states() const {
        std::vector<int> out;
        for (const auto& v : changes("ps")) {
            if (v.is_number_integer() && (out.empty() || out.back() != v.get<int>())) {
                out.push_back(v.get<int>());
            }
        }
        return out;
    }
    std::vector<Json> ofType(const std::string& type) const {
        std::vector<Json> out;
        for (const auto& e : events_) {
            if (e.value("t", "") == type) {
                out.push_back(e);
            }
        }
        return out;
    }
    // The latest heartbeat's value of key (null when none carried it).
    Json latest(const std::string& key) const {
        for (auto it = heartbeats_.rbegin(); it != heartbeats_.rend(); ++it) {
            if (it->contains(key)) {
                return (*it)[key];
            }
        }
        return nullptr;
    }
    // Every heartbeat's value of key, in order.
    std::vector<Json> all(const std::string& key) const {
        std::vector<Json> out;
        for (const auto& hb : heartbeats_) {
            if (hb.contains(key)) {
                out.push_back(hb[key]);
            }
        }
        return out;
    }
    // The dropped frames all heartbeats reported ("dfcnt" counts since the last one).
    int64_t droppedFrames() const {
        int64_t total = 0;
        for (const auto& v : all("dfcnt")) {
            total += v.is_number_integer() ? v.get<int64_t>() : 0;
        }
        return total;
    }
    std::string dump() const {
        std::string out;
        for (const auto& e : events_) {
            out += "  " + e.dump() + "\n";
        }
        return out;
    }

  private:
    Velmora::FakePlatform platform_;
    vrlMetadata metadata_;
    bool initialised_ = false;
    uint32_t key_ = 0;
    std::size_t read_ = 0;  // requests read so far (the first leaves at creation)
    std::vector<Json> heartbeats_;
    std::vector<Json> events_;
};

// True when states holds want as a subsequence.
inline bool inOrder(const std::vector<int>& states, const std::vector<int>& want) {
    std::size_t at = 0;
    for (const int s : states) {
        if (at < want.size() && s == want[at]) {
            ++at;
        }
    }
    return at == want.size();
}

inline std::string statesText(const std::vector<int>& states) {
    std::string out;
    for (const int s : states) {
        out += (out.empty() ? "" : " ") + std::to_string(s);
    }
    return out;
}

}  // namespace gsttest
