// SPDX-License-Identifier: Apache-2.0
// vrl::GstPlayer: the player adapter for GStreamer (library vrl::gstreamer,
// pkg-config vrl-gstreamer).
//
// The application owns a pipeline (playbin, playbin3 or a pipeline of its own),
// makes a GstPlayer over it and hands the player to vrl_session_create (or
// vrl_monitor_attach) as the session's proxy, then tells the player the session
// key it got back (setSessionKey) for the reports that go by key. GStreamer must
// be initialised first (gst_init). The player keeps a reference to the pipeline
// until it is destroyed; the application still sets the pipeline to NULL before
// letting it go.
//
// Listening to the pipeline. The player never takes the bus away from the
// application: the application's bus watch (gst_bus_add_watch, at most one per
// bus), its sync handler (gst_bus_set_sync_handler) and its own "message" or
// "sync-message" handlers keep working as before, and nothing here needs a GLib
// main loop.
//   GstBusListening::SyncSignal (the default): the player turns on the bus's
//     "sync-message" signal with gst_bus_enable_sync_message_emission (a counted
//     request: the application's own requests are unaffected, and the player's is
//     withdrawn on destruction) and connects a handler to it. GStreamer emits the
//     signal on the thread that posts each message, right after the bus's sync
//     handler, before the message reaches the asynchronous queue. The handler only
//     takes a reference to the messages the player reads and queues them for the
//     player's own thread; it never blocks, queries or calls the library. A message
//     that the application's sync handler drops (GST_BUS_DROP) is not seen: an
//     application that drops messages forwards them with handleMessage instead.
//   GstBusListening::Forwarded: the player does not touch the bus; the application
//     hands it every message of the pipeline's bus with handleMessage (from its
//     sync handler, its bus watch or its own popping loop).
// The player's thread reads the queued messages in order, queries the pipeline
// (position, duration, buffering, URI) every refreshIntervalMs, and makes every
// call into the library, so no GStreamer streaming thread ever waits for the
// library.
//
// What is reported, and where it comes from:
//   player state   the top-level pipeline's state changes (NULL and READY:
//                  STOPPED, or BUFFERING while it is on its way to PAUSED or
//                  PLAYING; PAUSED; PLAYING); BUFFERING while a BUFFERING message
//                  below 100 % is the latest, back to the pipeline's state at
//                  100 %; EOS and ERROR: STOPPED until the pipeline goes back to
//                  READY or NULL or seeks
//   duration       the duration query, again after DURATION_CHANGED, ASYNC_DONE
//                  and a new stream (setDuration, whole seconds)
//   playhead       the position query (getPlayheadTimeMs)
//   buffer length  the buffering query, where an element of the pipeline answers
//                  it with the buffered range (in time, or in percent of a stream
//                  whose duration is known: a download buffer, a local file); else
//                  unknown
//   frame rates    encoded: the framerate of the caps of the pipeline's video sink;
//                  rendered: the rate at which that sink renders frames (its
//                  "stats"), or the caps rate less the frames QoS messages report
//                  dropped, while PLAYING
//   dropped frames QoS messages of video elements (vrl_session_add_dropped_frames)
//   bitrate        an adaptive demuxer's variant switches (its
//                  "adaptive-streaming-statistics" messages with a "bitrate");
//                  without one, the nominal-bitrate (else bitrate) tags of the audio
//                  and video streams, added up, once they move by a tenth or more
//   resource       the host of the URI of the fragments an adaptive demuxer
//                  fetches, else of the pipeline's URI (the URI query, else its
//                  "current-uri" or "uri" property); a host that is an address
//                  literal is the CDN server address too
//                  (vrl_session_set_cdn_server_ip)
//   errors         ERROR: fatal, WARNING: a warning, each with GStreamer's message
//                  text; their debug texts and missing plugins as log lines
//   languages      language-code tags of the audio and subtitle streams, and the
//                  streams a playbin3 selects (vrl_session_report_language)
//   seeks          seek(): seek start with the target at once; a flushing seek the
//                  application makes itself (the pipeline's lost state or the
//                  sinks' RESET_TIME): seek start without a position; either ends
//                  when the pipeline is back in PLAYING or PAUSED after ASYNC_DONE,
//                  with the position reached
// The reports that go by key need setSessionKey (or GstPlayerOptions::sessionKey);
// without a key they are not made.
//
// Threads. Every member may be called from any thread. The getters only read
// values the player's thread keeps, so they never block (they may be called from
// inside any notifier call, as the library does). setMonitoringNotifier reports the
// player's current state to a new notifier before it returns, and returns only
// once no call of the player to the previous notifier, or by key, is still under
// way; it must not be called from inside such a call. The destructor stops the
// player's thread and its bus handler; no call into the library happens after it.
//
// Lifetime: the library never destroys a proxy. Keep the player alive until its
// session is cleaned up or another proxy is attached, and destroy it on a thread
// that is not one of the pipeline's streaming threads.
#pragma once

#include <cstdint>
#include <memory>

#include "vrl/export.h"
#include "vrl/monitor.h"

// GStreamer's own declarations of these types (the same typedefs), so that this
// header needs no GStreamer include path.
typedef struct _GstElement GstElement;
typedef struct _GstMessage GstMessage;

namespace vrl {

namespace gst {
class PlayerImpl;  // the implementation, not part of the surface
}

// How the player hears the pipeline's messages (see the header comment).
enum class GstBusListening { SyncSignal, Forwarded };

struct GstPlayerOptions {
    // The session the player reports to by key; 0: none (until setSessionKey).
    uint32_t sessionKey = 0;
    GstBusListening listening = GstBusListening::SyncSignal;
    // How often the player's thread reads the pipeline (ms, clamped to 10..10000).
    int32_t refreshIntervalMs = 100;
    // What getMinBufferLengthMs answers (ms; negative: unknown).
    int32_t minBufferLengthMs = -1;
};

class VRL_API GstPlayer final : public Velmora::IVelmoraStreamerProxy {
  public:
    // pipeline may be null: a player that reports nothing (and state UNKNOWN).
    explicit GstPlayer(GstElement* pipeline, GstPlayerOptions options = GstPlayerOptions());
    ~GstPlayer() override;

    GstPlayer(const GstPlayer&) = delete;
    GstPlayer& operator=(const GstPlayer&) = delete;

    // The session the reports by key go to (0: none). Languages and the CDN server
    // address already known are reported to it.
    void setSessionKey(uint32_t key);

    // Seeks the pipeline to positionMs (a flushing seek to the nearest key unit) and
    // reports the seek start with that target; the seek end follows once the
    // pipeline has prerolled at the new position. False when positionMs is negative
    // or the pipeline refused the seek (the seek is then reported ended where the
    // playhead is).
    bool seek(int32_t positionMs);

    // A message of the pipeline's bus, for GstBusListening::Forwarded; ignored with
    // SyncSignal, where the player hears every message itself. The player takes a
    // reference of its own to the messages it reads; the caller keeps its own. Null
    // is ignored.
    void handleMessage(GstMessage* message);

    // Velmora::IVelmoraStreamerProxy.
    void setMonitoringNotifier(Velmora::IMonitorNotifier* notifier) override;
    int32_t getPlayheadTimeMs() override;        // -1 when unknown
    int32_t getBufferLengthMs() override;        // -1 when unknown
    double getRenderedFrameRate() override;      // -1 unless PLAYING and known
    int32_t getMinBufferLengthMs() override;     // GstPlayerOptions::minBufferLengthMs
    const char* getFrameworkName() override;     // "GStreamer"
    const char* getFrameworkVersion() override;  // the running GStreamer's, "1.22.0"

  private:
    std::unique_ptr<gst::PlayerImpl> impl_;
};

}  // namespace vrl
