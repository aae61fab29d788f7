// SPDX-License-Identifier: Apache-2.0
// Messages as any element (or application) may post them, odd ones included,
// on the bus of a playing pipeline: what reaches the core, and that nothing
// wrong does. Each case ends with a marker warning; once the core has it, every
// message before it has been read.
#include "gst_test_support.h"

namespace {

using namespace gsttest;

// A small pipeline whose sink has negotiated caps of a kind, as a message source.
class CapsSource {
  public:
    explicit CapsSource(const std::string& description) {
        pipeline_ = gst_parse_launch(description.c_str(), nullptr);
        gst_element_set_state(pipeline_, GST_STATE_PAUSED);
        gst_element_get_state(pipeline_, nullptr, nullptr, 10 * GST_SECOND);
        sink_ = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
    }
    ~CapsSource() {
        gst_object_unref(sink_);
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(pipeline_);
    }
    CapsSource(const CapsSource&) = delete;
    CapsSource& operator=(const CapsSource&) = delete;
    GstObject* sink() const { return GST_OBJECT(sink_); }

  private:
    GstElement* pipeline_ = nullptr;
    GstElement* sink_ = nullptr;
};

struct Sources {
    CapsSource video{"videotestsrc ! video/x-raw,width=64,height=48 ! fakesink name=sink"};
    CapsSource audio{"audiotestsrc ! fakesink name=sink"};
};

using Make = std::function<std::vector<GstMessage*>(const Sources&)>;
using Check = std::function<void(const CoreSession&)>;

struct InputCase {
    const char* name;
    Make make;
    Check check;
};

void PrintTo(const InputCase& c, std::ostream* os) {
    *os << c.name;
}

GstMessage* statistics(GstStructure* structure) {
    return gst_message_new_element(nullptr, structure);
}

GstMessage* fragment(const char* uri) {
    return statistics(gst_structure_new("adaptive-streaming-statistics", "uri", G_TYPE_STRING, uri,
                                        "fragment-size", G_TYPE_UINT64, guint64{1000}, nullptr));
}

GstMessage* tags(GstObject* source, GstTagList* list) {
    return gst_message_new_tag(source, list);
}

GstMessage* qos(GstObject* source, GstFormat format, guint64 dropped) {
    GstMessage* m = gst_message_new_qos(source, FALSE, 0, 0, 0, GST_SECOND / 25);
    gst_message_set_qos_stats(m, format, 100, dropped);
    return m;
}

GstMessage* error(const std::string& text) {
    GError* e = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, text.c_str());
    GstMessage* m = gst_message_new_error(nullptr, e, nullptr);
    g_error_free(e);
    return m;
}

bool validUtf8(const std::string& text) {
    return g_utf8_validate(text.c_str(), static_cast<gssize>(text.size()), nullptr) != 0;
}

const std::vector<InputCase>& cases() {
    static const std::vector<InputCase> all = {
        {"VariantBitrateOfTheWrongType",
         [](const Sources&) {
             return std::vector<GstMessage*>{
                 statistics(gst_structure_new("adaptive-streaming-statistics", "bitrate",
                                              G_TYPE_STRING, "fast", nullptr)),
                 statistics(gst_structure_new("adaptive-streaming-statistics", "bitrate",
                                              G_TYPE_INT, -5, nullptr)),
                 statistics(gst_structure_new("adaptive-streaming-statistics", "bitrate",
                                              G_TYPE_INT64, gint64{9000000000000000}, nullptr))};
         },
         [](const CoreSession& core) { EXPECT_TRUE(core.changes("br").empty()) << core.dump(); }},
        {"VariantBitrateOfAnyIntegerType",
         [](const Sources&) {
             return std::vector<GstMessage*>{
                 statistics(gst_structure_new("adaptive-streaming-statistics", "bitrate",
                                              G_TYPE_UINT64, guint64{2500000}, nullptr))};
         },
         [](const CoreSession& core) {
             EXPECT_EQ(core.changes("br"), std::vector<Json>{2500}) << core.dump();
         }},
        {"FragmentUriGivesOnlyItsHost",
         [](const Sources&) {
             return std::vector<GstMessage*>{
                 fragment("not a uri at all"), fragment("file:///media/seg1.ts"),
                 fragment("http://ex%20ample/seg.ts"),
                 fragment("http://user:secret@edge-7.cdn.example:8080/seg2.ts?token=abc")};
         },
         [](const CoreSession& core) {
             EXPECT_EQ(core.changes("rs"), std::vector<Json>{"edge-7.cdn.example"}) << core.dump();
             EXPECT_TRUE(core.latest("csi").is_null()) << core.dump();  // a name, no address
             for (const auto& hb : core.heartbeats()) {
                 EXPECT_EQ(hb.dump().find("secret"), std::string::npos) << hb.dump();
             }
         }},
        {"AddressLiteralIsTheCdnServer",
         [](const Sources&) {
             return std::vector<GstMessage*>{fragment("http://[::1]:8080/a.ts")};
         },
         [](const CoreSession& core) {
             EXPECT_EQ(core.latest("rs"), "::1") << core.dump();
             EXPECT_EQ(core.latest("csi"), "::1") << core.dump();
         }},
        {"LanguagesThatAreNone",
         [](const Sources& s) {
             std::vector<GstMessage*> out;
             for (const char* code : {"und", "zxx", "", "<script>", "en; DROP"}) {
                 out.push_back(
                     tags(s.audio.sink(), gst_tag_list_new(GST_TAG_LANGUAGE_CODE, code, nullptr)));
             }
             return out;
         },
         [](const CoreSession& core) { EXPECT_TRUE(core.latest("al").is_null()) << core.dump(); }},
        {"LanguageCodesAreShortened",
         [](const Sources& s) {
             // No caps to tell the kind: the codec tag does.
             return std::vector<GstMessage*>{
                 tags(nullptr, gst_tag_list_new(GST_TAG_LANGUAGE_CODE, "fra", GST_TAG_AUDIO_CODEC,
                                                "Vorbis", nullptr)),
                 tags(s.video.sink(), gst_tag_list_new(GST_TAG_LANGUAGE_CODE, "ger", nullptr))};
         },
         [](const CoreSession& core) {
             EXPECT_EQ(core.latest("al"), "fr") << core.dump();
             EXPECT_TRUE(core.latest("sl").is_null()) << core.dump();  // a video track's
         }},
        {"TagBitratesAddUpAndEstimatesSettle",
         [](const Sources& s) {
             return std::vector<GstMessage*>{
                 tags(s.audio.sink(), gst_tag_list_new(GST_TAG_NOMINAL_BITRATE, 128000u, nullptr)),
                 tags(s.video.sink(), gst_tag_list_new(GST_TAG_BITRATE, 1000000u, nullptr)),
                 tags(s.video.sink(), gst_tag_list_new(GST_TAG_BITRATE, 1020000u, nullptr)),
                 tags(s.video.sink(), gst_tag_list_new(GST_TAG_BITRATE, 0u, nullptr)),
                 tags(s.video.sink(), gst_tag_list_new(GST_TAG_BITRATE, 2000000u, nullptr))};
         },
         [](const CoreSession& core) {
             EXPECT_EQ(core.changes("br"), (std::vector<Json>{128, 1128, 2128})) << core.dump();
         }},
        {"EmptyErrorText", [](const Sources&) { return std::vector<GstMessage*>{error("")}; },
         [](const CoreSession& core) {
             const auto errors = core.ofType("TlmErrorEvent");
             ASSERT_GE(errors.size(), 1u) << core.dump();
             EXPECT_EQ(errors.front().value("err", ""), "GStreamer error");
             EXPECT_EQ(errors.front().value("ft", false), true);
             EXPECT_EQ(core.states().back(), VRL_STATE_STOPPED);
         }},
        {"LongErrorTextIsCutWhole",
         [](const Sources&) {
             std::string text;
             for (int i = 0; i < 3000; ++i) {
                 text += "\xc3\xa9";  // two bytes each
             }
             return std::vector<GstMessage*>{error("x" + text)};
         },
         [](const CoreSession& core) {
             const auto errors = core.ofType("TlmErrorEvent");
             ASSERT_GE(errors.size(), 1u) << core.dump();
             const std::string err = errors.front().value("err", "");
             EXPECT_LE(err.size(), 1024u);
             EXPECT_GT(err.size(), 1000u);
             EXPECT_TRUE(validUtf8(err));
         }},
        {"QosOfAudioOrOtherFormatsIsNoDroppedFrame",
         [](const Sources& s) {
             return std::vector<GstMessage*>{qos(s.audio.sink(), GST_FORMAT_BUFFERS, 30),
                                             qos(s.video.sink(), GST_FORMAT_DEFAULT, 30),
                                             qos(nullptr, GST_FORMAT_BUFFERS, 30)};
         },
         [](const CoreSession& core) { EXPECT_EQ(core.droppedFrames(), 0); }},
        {"QosCountsOnlyTheRiseAndSurvivesAReset",
         [](const Sources& s) {
             return std::vector<GstMessage*>{qos(s.video.sink(), GST_FORMAT_BUFFERS, 10),
                                             qos(s.video.sink(), GST_FORMAT_BUFFERS, 10),
                                             qos(s.video.sink(), GST_FORMAT_BUFFERS, 12),
                                             qos(s.video.sink(), GST_FORMAT_BUFFERS, 4)};
         },
         [](const CoreSession& core) {
             EXPECT_EQ(core.droppedFrames(), 16);  // 10, 2, then 4 after the reset
         }},
        {"StateChangesOfOtherElementsAreNotThePlayers",
         [](const Sources& s) {
             return std::vector<GstMessage*>{
                 gst_message_new_state_changed(s.video.sink(), GST_STATE_PLAYING, GST_STATE_PAUSED,
                                               GST_STATE_VOID_PENDING),
                 gst_message_new_eos(s.video.sink())};
         },
         [](const CoreSession& core) {
             EXPECT_EQ(core.states().back(), VRL_STATE_PLAYING) << statesText(core.states());
         }},
        {"BufferingBelowAHundredThenAHundred",
         [](const Sources&) {
             return std::vector<GstMessage*>{gst_message_new_buffering(nullptr, 40),
                                             gst_message_new_buffering(nullptr, 100)};
         },
         [](const CoreSession& core) {
             EXPECT_TRUE(inOrder(core.states(),
                                 {VRL_STATE_PLAYING, VRL_STATE_BUFFERING, VRL_STATE_PLAYING}))
                 << statesText(core.states());
         }},
    };
    return all;
}

class HostileInput : public ::testing::TestWithParam<InputCase> {};

TEST_P(HostileInput, OnlySoundFactsReachTheCore) {
    // An empty pipeline plays at once; the messages are posted straight on its bus.
    GstElement* pipeline = gst_pipeline_new(nullptr);
    gst_object_ref_sink(pipeline);
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    Sources sources;
    {
        vrl::GstPlayer player(pipeline);
        CoreSession core(player);
        ASSERT_TRUE(core.beatUntil([&] { return core.changedTo("ps", VRL_STATE_PLAYING); }))
            << core.dump();
        GstBus* bus = gst_element_get_bus(pipeline);
        for (GstMessage* m : GetParam().make(sources)) {
            gst_bus_post(bus, m);
        }
        GError* marker = g_error_new_literal(GST_CORE_ERROR, GST_CORE_ERROR_FAILED, "marker");
        gst_bus_post(bus, gst_message_new_warning(nullptr, marker, nullptr));
        g_error_free(marker);
        gst_object_unref(bus);
        ASSERT_TRUE(core.beatUntil([&] {
            for (const auto& e : core.ofType("TlmErrorEvent")) {
                if (e.value("err", "") == "marker") {
                    return true;
                }
            }
            return false;
        })) << core.dump();
        core.beat();  // what the marker's heartbeat carried on top
        GetParam().check(core);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
}

INSTANTIATE_TEST_SUITE_P(Messages, HostileInput, ::testing::ValuesIn(cases()),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
