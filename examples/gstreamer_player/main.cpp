// SPDX-License-Identifier: Apache-2.0
// A GStreamer player that libvrl monitors: playbin plays a URI, vrl::GstPlayer
// reports the pipeline to a session, and the application keeps its own bus.
//
//   gstreamer_player --gateway URL --uri URI [--storage DIR] [--fake-sinks]
#include <gst/gst.h>
#include <vrl/gstreamer.hpp>
#include <vrl/vrl.hpp>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    gst_init(&argc, &argv);
    std::string gateway, uri, storage;
    bool fakeSinks = false;
    for (int i = 1; i < argc; ++i) {
        const bool value = i + 1 < argc;
        if (std::strcmp(argv[i], "--gateway") == 0 && value) gateway = argv[++i];
        else if (std::strcmp(argv[i], "--uri") == 0 && value) uri = argv[++i];
        else if (std::strcmp(argv[i], "--storage") == 0 && value) storage = argv[++i];
        else if (std::strcmp(argv[i], "--fake-sinks") == 0) fakeSinks = true;
    }
    if (gateway.empty() || uri.empty()) {
        std::fprintf(stderr, "usage: gstreamer_player --gateway URL --uri URI [--storage DIR]\n");
        return 2;
    }

    GstElement* playbin = gst_element_factory_make("playbin", nullptr);
    if (playbin == nullptr) return 1;
    g_object_set(playbin, "uri", uri.c_str(), nullptr);
    if (fakeSinks) {  // no window, no sound card: render into fakesinks in real time
        for (const char* sink : {"video-sink", "audio-sink"}) {
            GstElement* fake = gst_element_factory_make("fakesink", nullptr);
            g_object_set(fake, "sync", TRUE, nullptr);
            g_object_set(playbin, sink, fake, nullptr);
        }
    }
    int status = 0;
    {
        // The monitoring: a client, the content, the adapter, the session.
        vrl::ClientOptions options;
        options.customerKey = "example-key";
        options.gatewayUrl = gateway;
        options.heartbeatInterval = std::chrono::seconds(1);
        options.posix.storageDirectory = storage;
        vrl::Client client(std::move(options));
        vrl::ContentInfo info;
        info.assetName = "GStreamer example";
        info.streamUrl = uri;
        vrl::GstPlayer player(playbin);  // listens beside the application's bus use
        vrl::Session session = client.openSession(info, {&player});
        player.setSessionKey(session.key());

        // The application's own use of the bus: wait for the end or an error.
        gst_element_set_state(playbin, GST_STATE_PLAYING);
        GstBus* bus = gst_element_get_bus(playbin);
        GstMessage* end = gst_bus_timed_pop_filtered(
            bus, 60 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        if (end == nullptr || GST_MESSAGE_TYPE(end) != GST_MESSAGE_EOS) status = 1;
        if (end != nullptr) gst_message_unref(end);
        gst_object_unref(bus);
        gst_element_set_state(playbin, GST_STATE_NULL);
        // Leaving the scope: the session closes, then the player and the client go.
    }
    gst_object_unref(playbin);
    std::printf("%s\n", status == 0 ? "done" : "playback failed");
    return status;
}
