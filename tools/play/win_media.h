// SPDX-License-Identifier: Apache-2.0
// SimulatedMedia: a media object of the stand-in played by the simulated player, for
// `vrl-play --platform windows --player mediaelement|mediaplayer`.
//
// The SimulatedPlayer reports to it as it would to a monitor, and it does what a XAML
// MediaElement, or a MediaPlayer with its playback session, and the AdaptiveMediaSource
// under either do at that moment: it sets their state, length and bitrate through the
// stand-in's scripts and raises their events (MediaOpened, CurrentStateChanged or
// PlaybackStateChanged, BufferingProgressChanged, DownloadProgressChanged, MediaEnded). A clock
// thread of its own keeps their position at the model's playhead. The scenario adds what the model
// does not report: the end of a seek (SeekCompleted) and a failure (the element's MediaFailed, the
// source's DownloadFailed).
//
// Threads: an element raises its events on its user-interface thread, so they are
// raised on `ui` (the caller waits for them); a media player raises them on threads of
// the media stack, here the thread that reports or calls (the model's own thread for
// what it reports). The application side, its proxy over element() or player() with
// source(), belongs on `ui` and is the caller's.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/monitor.h"
#include "shim/Platform.h"
#include "shim/Testing.h"
#include "tools/play/simulated_player.h"

namespace Velmora::play {

class SimulatedMedia final : public Velmora::IMonitorNotifier {
  public:
    enum class Kind { MediaElement, MediaPlayer };

    // A new element (or player) and source, played by model from now on. ui must
    // outlive this object.
    SimulatedMedia(Kind kind, std::shared_ptr<SimulatedPlayer> model, shim::UiThread& ui);
    // The model reports to nobody afterwards and the position stands still.
    ~SimulatedMedia();

    SimulatedMedia(const SimulatedMedia&) = delete;
    SimulatedMedia& operator=(const SimulatedMedia&) = delete;

    Kind kind() const { return kind_; }
    // Null for the other kind.
    const Platform::Ref<Windows::UI::Xaml::Controls::MediaElement>& element() const {
        return element_;
    }
    const Platform::Ref<Windows::Media::Playback::MediaPlayer>& player() const { return player_; }
    const Platform::Ref<Windows::Media::Streaming::Adaptive::AdaptiveMediaSource>& source() const {
        return source_;
    }

    // The model has moved its playhead: the position follows and SeekCompleted is raised.
    void seekCompleted();
    // The media stack fails: an element gives up (it closes and raises MediaFailed with
    // message); a player's source loses a download and the player carries on with the
    // next one (DownloadFailed).
    void fail(const std::string& message);

    // IMonitorNotifier: what the model reports. A state becomes the object's state and
    // its change event (a player has no stopped state: it ends, MediaEnded), buffering
    // with a buffering progress event; the first length opens the media (MediaOpened);
    // a bitrate becomes the source's, with a download progress event.
    void setPlayerState(int32_t state) override;
    void setStreamInfo(int32_t bitrateKbps, const char* cdnName, const char* resource) override;
    void setDuration(int32_t seconds) override;
    void setEncodedFrameRate(int32_t) override {}
    void reportPlayerError(const char*, int32_t) override {}
    void logMessage(const char*, const char*) override {}
    void reportSeek(int32_t, int32_t) override {}

  private:
    // Runs what the object does where it does it (see Threads above).
    template <class Work>
    void raise(Work work);
    // The position set to the model's playhead (0 before it loaded).
    void followPlayhead();

    const Kind kind_;
    const std::shared_ptr<SimulatedPlayer> model_;
    shim::UiThread& ui_;
    const Platform::Ref<Windows::UI::Xaml::Controls::MediaElement> element_;
    const Platform::Ref<Windows::Media::Playback::MediaPlayer> player_;
    const Platform::Ref<Windows::Media::Streaming::Adaptive::AdaptiveMediaSource> source_;
    bool opened_ = false;  // MediaOpened raised; on the model's thread only

    std::mutex clockLock_;  // guards stopping_
    std::condition_variable clockChanged_;
    bool stopping_ = false;
    std::thread clock_;  // last: starts after everything above exists
};

}  // namespace Velmora::play
