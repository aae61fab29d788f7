// SPDX-License-Identifier: Apache-2.0
// Plays a short pipeline with a vrl::GstPlayer over it, without a session: the
// installed header, library and dependencies are enough to build and run it.
#include <gst/gst.h>
#include <vrl/gstreamer.hpp>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    gst_init(&argc, &argv);
    GstElement* pipeline = gst_parse_launch("fakesrc num-buffers=20 ! fakesink sync=false", nullptr);
    if (pipeline == nullptr) {
        return 1;
    }
    int status = 1;
    {
        vrl::GstPlayer player(pipeline);
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        GstBus* bus = gst_element_get_bus(pipeline);
        GstMessage* end = gst_bus_timed_pop_filtered(
            bus, 10 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        if (end != nullptr && GST_MESSAGE_TYPE(end) == GST_MESSAGE_EOS &&
            std::strcmp(player.getFrameworkName(), "GStreamer") == 0) {
            std::printf("played with %s %s\n", player.getFrameworkName(),
                        player.getFrameworkVersion());
            status = 0;
        }
        if (end != nullptr) {
            gst_message_unref(end);
        }
        gst_object_unref(bus);
        gst_element_set_state(pipeline, GST_STATE_NULL);
    }
    gst_object_unref(pipeline);
    return status;
}
