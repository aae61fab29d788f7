// SPDX-License-Identifier: Apache-2.0
// GstPlayer over real playbin and playbin3 pipelines, reporting to the real core
// on the fake platform: what the heartbeats carry.
#include "gst_test_support.h"

namespace {

using namespace gsttest;

// The seek events' positions ("skto"; -1 when the event has none), in order, with
// their actions.
std::vector<std::pair<std::string, int64_t>> seeks(const CoreSession& core) {
    std::vector<std::pair<std::string, int64_t>> out;
    for (const auto& e : core.ofType("TlmSeekEvent")) {
        out.emplace_back(e.value("act", ""), e.value("skto", int64_t{-1}));
    }
    return out;
}

std::string seeksText(const CoreSession& core) {
    std::string out;
    for (const auto& [act, at] : seeks(core)) {
        out += act + "@" + std::to_string(at) + " ";
    }
    return out;
}

class Playback : public ::testing::TestWithParam<const char*> {};

// Join, pause, a seek through the adapter while paused, playing again, a
// flushing seek the application makes itself while playing, the end.
TEST_P(Playback, LocalFileJoinsPausesSeeksAndEnds) {
    ASSERT_EQ(Media::get().make("clip.webm"), "");
    Playbin pipeline(GetParam(), Media::get().uri("clip.webm"));
    ASSERT_NE(pipeline.get(), nullptr);
    vrl::GstPlayer player(pipeline.get());
    CoreSession core(player);

    ASSERT_TRUE(pipeline.play());
    ASSERT_TRUE(core.beatUntil([&] { return core.changedTo("ps", VRL_STATE_PLAYING); }))
        << core.dump() << pipeline.stateText();
    EXPECT_TRUE(core.beatUntil([&] {
        return core.latest("cl") == Media::kClipSeconds && core.latest("efps") == 25 &&
               core.latest("pht").is_number() && core.latest("pht").get<int64_t>() > 0 &&
               core.latest("bl").is_number();
    })) << core.dump();
    // A local file is all there: what is buffered is what is left.
    const Json buffered = core.latest("bl");
    ASSERT_TRUE(buffered.is_number_integer()) << core.dump();
    EXPECT_GT(buffered.get<int>(), 0);
    EXPECT_LE(buffered.get<int>(), Media::kClipSeconds * 1000);
    EXPECT_EQ(core.latest("fw"), "GStreamer");
    EXPECT_EQ(core.latest("fwv"), player.getFrameworkVersion());
    // Playing, the sink's rendering rate is the stream's.
    EXPECT_TRUE(eventually([&] { return player.getRenderedFrameRate() > 15.0; }))
        << player.getRenderedFrameRate();

    ASSERT_TRUE(pipeline.pause());
    ASSERT_TRUE(core.beatUntil([&] { return core.states().back() == VRL_STATE_PAUSED; }))
        << statesText(core.states());
    EXPECT_EQ(player.getRenderedFrameRate(), -1.0);

    ASSERT_TRUE(player.seek(3000));
    ASSERT_TRUE(core.beatUntil([&] { return seeks(core).size() >= 2; })) << seeksText(core);
    EXPECT_EQ(seeks(core)[0], std::make_pair(std::string("pss"), int64_t{3000}));
    EXPECT_EQ(seeks(core)[1].first, "pse");
    EXPECT_NEAR(static_cast<double>(seeks(core)[1].second), 3000.0, 100.0) << seeksText(core);
    EXPECT_EQ(core.states().back(), VRL_STATE_PAUSED);  // the seek left the pause alone
    EXPECT_NEAR(static_cast<double>(player.getPlayheadTimeMs()), 3000.0, 100.0);

    ASSERT_TRUE(pipeline.play());
    ASSERT_TRUE(core.beatUntil([&] { return core.states().back() == VRL_STATE_PLAYING; }))
        << statesText(core.states());
    const std::size_t statesBefore = core.states().size();

    // The application's own flushing seek, close to the end.
    ASSERT_TRUE(gst_element_seek_simple(
        pipeline.get(), GST_FORMAT_TIME,
        static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT), 5 * GST_SECOND));
    ASSERT_TRUE(core.beatUntil([&] { return seeks(core).size() >= 4; })) << seeksText(core);
    EXPECT_EQ(seeks(core)[2], std::make_pair(std::string("pss"), int64_t{-1}));
    EXPECT_EQ(seeks(core)[3].first, "pse");
    EXPECT_NEAR(static_cast<double>(seeks(core)[3].second), 5000.0, 200.0) << seeksText(core);
    // The pipeline's lost state during the seek is no pause.
    EXPECT_EQ(core.states().size(), statesBefore) << statesText(core.states());

    ASSERT_TRUE(core.beatUntil([&] { return core.states().back() == VRL_STATE_STOPPED; }))
        << statesText(core.states());
    EXPECT_TRUE(inOrder(core.states(), {VRL_STATE_BUFFERING, VRL_STATE_PLAYING, VRL_STATE_PAUSED,
                                        VRL_STATE_PLAYING, VRL_STATE_STOPPED}))
        << statesText(core.states());
    EXPECT_EQ(seeks(core).size(), 4u) << seeksText(core);
    EXPECT_TRUE(core.ofType("TlmErrorEvent").empty()) << core.dump();
}

INSTANTIATE_TEST_SUITE_P(Pipelines, Playback, ::testing::Values("playbin", "playbin3"));

TEST(PlaybackErrors, MissingFileIsAFatalErrorWithGStreamersText) {
    Playbin pipeline("playbin", "file:///nonexistent/vrl-gst-test/missing.webm");
    vrl::GstPlayer player(pipeline.get());
    CoreSession core(player);

    pipeline.play();  // fails, asynchronously or at once
    ASSERT_TRUE(core.beatUntil([&] { return !core.ofType("TlmErrorEvent").empty(); }))
        << core.dump();
    const Json error = core.ofType("TlmErrorEvent").front();
    EXPECT_EQ(error.value("ft", false), true) << error.dump();
    EXPECT_EQ(error.value("err", ""), "Resource not found.") << error.dump();
    EXPECT_TRUE(core.beatUntil([&] { return core.states().back() == VRL_STATE_STOPPED; }))
        << statesText(core.states());
    EXPECT_FALSE(core.changedTo("ps", VRL_STATE_PLAYING));
}

// The stream of a loopback HTTP server that stops sending for a while: the
// network source's buffering.
class NetworkPlayback : public ::testing::TestWithParam<const char*> {};

TEST_P(NetworkPlayback, StalledDownloadBuffersThenPlaysOnAndNamesTheHost) {
    ASSERT_EQ(Media::get().make("clip.webm"), "");
    MediaServer server(Media::get().dir());
    const auto size = std::filesystem::file_size(Media::get().path("clip.webm"));
    server.gate("clip.webm", static_cast<std::size_t>(size * 45 / 100));
    Playbin pipeline(GetParam(), server.url("clip.webm"));
    // A small buffer (playbin's queue2 counts bytes, playbin3's multiqueue time), so
    // that the first buffering completes well before the stall.
    g_object_set(pipeline.get(), "buffer-size", 32768, "buffer-duration", gint64{500 * GST_MSECOND},
                 nullptr);
    vrl::GstPlayer player(pipeline.get());
    CoreSession core(player);

    ASSERT_TRUE(pipeline.play());
    ASSERT_TRUE(core.beatUntil([&] { return core.changedTo("ps", VRL_STATE_PLAYING); }))
        << core.dump();
    // What was sent runs out: the source buffers.
    ASSERT_TRUE(core.beatUntil([&] {
        return inOrder(core.states(), {VRL_STATE_PLAYING, VRL_STATE_BUFFERING});
    })) << statesText(core.states());
    EXPECT_EQ(core.latest("rs"), "127.0.0.1");
    EXPECT_EQ(core.latest("csi"), "127.0.0.1");

    server.openGate();
    EXPECT_TRUE(core.beatUntil([&] {
        return inOrder(core.states(), {VRL_STATE_PLAYING, VRL_STATE_BUFFERING, VRL_STATE_PLAYING,
                                       VRL_STATE_STOPPED});
    })) << statesText(core.states());
    EXPECT_TRUE(core.ofType("TlmErrorEvent").empty()) << core.dump();
}

INSTANTIATE_TEST_SUITE_P(Pipelines, NetworkPlayback, ::testing::Values("playbin", "playbin3"));

// Two HLS variants: the demuxer moves up to the better one once it has measured the
// loopback, then down when told the connection is slow.
class AdaptivePlayback : public ::testing::TestWithParam<const char*> {
  protected:
    void TearDown() override {
        std::lock_guard<std::mutex> hold(mutex_);
        if (demuxer_ != nullptr) {
            gst_object_unref(demuxer_);
            demuxer_ = nullptr;
        }
    }

    // Keeps the HLS demuxer the pipeline makes, downloading at most 2 s ahead so
    // that a later variant switch has fragments left to happen on.
    void watchDemuxer(GstElement* pipeline) {
        if (std::string(GetParam()) == "playbin") {
            g_object_set(pipeline, "buffer-duration", gint64{2 * GST_SECOND}, nullptr);
        }
        g_signal_connect(pipeline, "deep-element-added", G_CALLBACK(&AdaptivePlayback::added),
                         this);
    }
    static void added(GstBin*, GstBin*, GstElement* element, gpointer self) {
        GstElementFactory* factory = gst_element_get_factory(element);
        if (factory == nullptr || std::string(GST_OBJECT_NAME(factory)).rfind("hlsdemux", 0) != 0) {
            return;
        }
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "high-watermark-time")) {
            g_object_set(element, "high-watermark-time", guint64{2 * GST_SECOND}, nullptr);
        }
        auto* test = static_cast<AdaptivePlayback*>(self);
        std::lock_guard<std::mutex> hold(test->mutex_);
        if (test->demuxer_ != nullptr) {
            gst_object_unref(test->demuxer_);
        }
        test->demuxer_ = GST_ELEMENT(gst_object_ref(element));
    }
    void slowConnection() {
        std::lock_guard<std::mutex> hold(mutex_);
        ASSERT_NE(demuxer_, nullptr);
        g_object_set(demuxer_, "connection-speed", 1000u, nullptr);
    }

    std::mutex mutex_;
    GstElement* demuxer_ = nullptr;
};

TEST_P(AdaptivePlayback, VariantSwitchesAreTheBitrate) {
    ASSERT_EQ(Media::get().make("hls"), "");
    MediaServer server(Media::get().dir());
    Playbin pipeline(GetParam(), server.url("hls/master.m3u8"));
    watchDemuxer(pipeline.get());
    vrl::GstPlayer player(pipeline.get());
    CoreSession core(player);

    ASSERT_TRUE(pipeline.play());
    ASSERT_TRUE(core.beatUntil([&] { return core.changedTo("br", 3500); })) << core.dump();
    EXPECT_TRUE(core.beatUntil([&] { return core.changedTo("ps", VRL_STATE_PLAYING); }))
        << core.dump();
    slowConnection();
    ASSERT_TRUE(core.beatUntil([&] { return core.changedTo("br", 800); })) << core.dump();
    const std::vector<Json> bitrates = core.changes("br");
    EXPECT_EQ(bitrates.back(), 800);
    EXPECT_TRUE(core.beatUntil([&] { return core.latest("cl") == Media::kHlsSeconds; }))
        << core.dump();
    EXPECT_EQ(core.latest("rs"), "127.0.0.1");
    EXPECT_TRUE(core.ofType("TlmErrorEvent").empty()) << core.dump();
}

INSTANTIATE_TEST_SUITE_P(Pipelines, AdaptivePlayback, ::testing::Values("playbin", "playbin3"));

// Languages from tags: the audio of an Ogg file, the subtitles of a Matroska file.
struct LanguageCase {
    const char* pipeline;
    const char* medium;
    const char* key;
    const char* language;
};

void PrintTo(const LanguageCase& c, std::ostream* os) {
    *os << c.pipeline << " " << c.medium;
}

class Languages : public ::testing::TestWithParam<LanguageCase> {};

TEST_P(Languages, TagsNameTheLanguage) {
    const LanguageCase& c = GetParam();
    ASSERT_EQ(Media::get().make(c.medium), "");
    Playbin pipeline(c.pipeline, Media::get().uri(c.medium));
    pipeline.useTextSink();
    vrl::GstPlayer player(pipeline.get());
    CoreSession core(player);

    ASSERT_TRUE(pipeline.play());
    EXPECT_TRUE(core.beatUntil([&] { return core.latest(c.key) == c.language; })) << core.dump();
}

// No playbin3 with subtitles: its playsink (GStreamer 1.22) now and then crashes
// when the pipeline is set to NULL after playing a subtitle stream, with or without
// a player watching.
INSTANTIATE_TEST_SUITE_P(Media, Languages,
                         ::testing::Values(LanguageCase{"playbin", "fr.ogg", "al", "fr"},
                                           LanguageCase{"playbin3", "fr.ogg", "al", "fr"},
                                           LanguageCase{"playbin", "subs.mkv", "sl", "de"}));

// A video sink too slow for the stream drops late frames: its QoS messages are the
// session's dropped frames, and the rendered rate falls below the stream's.
TEST(PlaybackQuality, DroppedFramesReachTheHeartbeat) {
    ASSERT_EQ(Media::get().make("clip.webm"), "");
    Playbin pipeline("playbin", Media::get().uri("clip.webm"),
                     "identity sleep-time=60000 ! fakesink sync=true qos=true "
                     "max-lateness=20000000");
    vrl::GstPlayer player(pipeline.get());
    CoreSession core(player);

    ASSERT_TRUE(pipeline.play());
    ASSERT_TRUE(core.beatUntil([&] { return core.droppedFrames() > 0; })) << core.dump();
    EXPECT_TRUE(eventually([&] {
        const double rate = player.getRenderedFrameRate();
        return rate > 0.0 && rate < 20.0;
    })) << player.getRenderedFrameRate();
}

}  // namespace
