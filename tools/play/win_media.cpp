// SPDX-License-Identifier: Apache-2.0
// SimulatedMedia: the model's reports as the element's or the player's state, events,
// length and bitrate, and the clock thread that moves their position.
#include "tools/play/win_media.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "winrt/base/strings.h"

namespace Velmora::play {
namespace {

using Platform::Ref;
using Platform::ref_new;
using Windows::Media::Playback::MediaPlaybackState;
using Windows::Media::Playback::MediaPlayer;
using Windows::Media::Streaming::Adaptive::AdaptiveMediaSource;
using Windows::UI::Xaml::Controls::MediaElement;
using Windows::UI::Xaml::Media::MediaElementState;

constexpr std::int64_t kUnitsPerMs = 10000;  // 100-ns units
constexpr std::int64_t kUnitsPerSecond = 10000000;
// How often the position catches up with the model between reports.
constexpr std::chrono::milliseconds kPositionStep{50};

// A model state as the element's; buffering before the media opened is opening.
MediaElementState elementState(int32_t state, bool opened) {
    switch (state) {
        case VRL_STATE_BUFFERING:
            return opened ? MediaElementState::Buffering : MediaElementState::Opening;
        case VRL_STATE_PLAYING:
            return MediaElementState::Playing;
        case VRL_STATE_PAUSED:
            return MediaElementState::Paused;
        case VRL_STATE_STOPPED:
            return MediaElementState::Stopped;
        // Idle and any unknown code end up as Closed.
        default:
            return MediaElementState::Closed;
    }
}

MediaPlaybackState playbackState(int32_t state, bool opened) {
    switch (state) {
        case VRL_STATE_BUFFERING:
            return opened ? MediaPlaybackState::Buffering : MediaPlaybackState::Opening;
        case VRL_STATE_PLAYING:
            return MediaPlaybackState::Playing;
        case VRL_STATE_PAUSED:
            return MediaPlaybackState::Paused;
        // There is no stopped value here, so the default covers it; setPlayerState handles a stop
        // before it would call this function.
        default:
            return MediaPlaybackState::None;
    }
}

}  // namespace

// Exactly one of element_ and player_ is set, which is why the other methods test element_ alone.
// source_ exists for both kinds.
SimulatedMedia::SimulatedMedia(Kind kind, std::shared_ptr<SimulatedPlayer> model,
                               shim::UiThread& ui)
    : kind_(kind),
      model_(std::move(model)),
      ui_(ui),
      element_(kind == Kind::MediaElement ? ref_new<MediaElement>() : nullptr),
      player_(kind == Kind::MediaPlayer ? ref_new<MediaPlayer>() : nullptr),
      source_(ref_new<AdaptiveMediaSource>()),
      clock_([this] {
          std::unique_lock<std::mutex> hold(clockLock_);
          while (!stopping_) {
              // The lock is released while the position is copied, so the destructor can set
              // stopping_ without waiting for that work.
              hold.unlock();
              followPlayhead();
              hold.lock();
              clockChanged_.wait_for(hold, kPositionStep, [this] { return stopping_; });
          }
      }) {
    // From here on reports can arrive on the model's player thread, so this comes after the
    // members they use are built.
    model_->setMonitoringNotifier(this);
}

SimulatedMedia::~SimulatedMedia() {
    // Reports are cut off first, then the clock is stopped, because both use the element or player
    // and the model. The join is required: destroying a running std::thread terminates the
    // process.
    model_->setMonitoringNotifier(nullptr);  // waits for a report in progress
    {
        std::lock_guard<std::mutex> hold(clockLock_);
        // Setting the flag under the lock keeps the notification from falling between the clock's
        // test and its wait, which would cost a full 50 ms step.
        stopping_ = true;
    }
    clockChanged_.notify_all();
    clock_.join();
}

// Element events are raised through the UI thread, player events directly on the calling thread.
// Work may refer to the caller's locals, as in fail(), so ui_.run must be done with it when it
// returns.
template <class Work>
void SimulatedMedia::raise(Work work) {
    try {
        if (kind_ == Kind::MediaElement) {
            ui_.run(work);
        } else {
            work();
        }
    } catch (const Platform::Exception&) {
        // A handler that failed does not stop the media: the event has been raised.
    }
}

void SimulatedMedia::followPlayhead() {
    // A negative playhead becomes 0. The multiplication is 64-bit because kUnitsPerMs is: 1500 ms
    // gives 15,000,000 units, while a 32-bit product would overflow after about 214 seconds.
    const std::int64_t position = std::max<int32_t>(model_->getPlayheadTimeMs(), 0) * kUnitsPerMs;
    if (element_) {
        shim::MediaElementScript(element_).setPosition(position);
    } else {
        shim::MediaPlayerScript(player_).setPosition(position);
    }
}

void SimulatedMedia::seekCompleted() {
    // The position moves before the event, so a handler that reads it sees the seek's target
    // rather than a value up to one clock step old.
    followPlayhead();
    raise([this] {
        if (element_) {
            shim::MediaElementScript(element_).raiseSeekCompleted();
        } else {
            shim::MediaPlayerScript(player_).raiseSeekCompleted();
        }
    });
}

void SimulatedMedia::fail(const std::string& message) {
    raise([this, &message] {
        if (element_) {
            shim::MediaElementScript script(element_);
            // The state is set before the event, so a failure handler already reads Closed. For a
            // player the failure shows up on the source as a failed download, without the message.
            script.setCurrentState(MediaElementState::Closed);
            script.raiseMediaFailed(VelmoraUWP::stringFromUtf8(message.c_str()));
        } else {
            shim::AdaptiveMediaSourceScript(source_).raiseDownloadFailed();
        }
    });
}

void SimulatedMedia::setPlayerState(int32_t state) {
    followPlayhead();
    // Until setDuration has run, buffering is shown as Opening; afterwards the same report gives
    // Buffering.
    const bool opened = opened_;
    raise([this, state, opened] {
        const bool buffering = state == VRL_STATE_BUFFERING;
        if (element_) {
            shim::MediaElementScript script(element_);
            script.changeState(elementState(state, opened));
            if (buffering) {
                script.raiseBufferingProgressChanged();
            }
        } else if (state == VRL_STATE_STOPPED) {
            // A stopped player raises the end of the media instead of a state change.
            shim::MediaPlayerScript(player_).raiseMediaEnded();
        } else {
            shim::MediaPlayerScript script(player_);
            script.changeState(playbackState(state, opened));
            if (buffering) {
                script.raiseBufferingProgressChanged();
            }
        }
    });
}

void SimulatedMedia::setStreamInfo(int32_t bitrateKbps, const char*, const char*) {
    // This also keeps a negative value from turning into a huge unsigned bitrate below. 3000 kbps
    // is stored as 3,000,000 bits per second, before the event, so a handler reads the new rate.
    if (bitrateKbps <= 0) {
        return;
    }
    shim::AdaptiveMediaSourceScript(source_).setCurrentPlaybackBitrate(
        static_cast<std::uint32_t>(bitrateKbps) * 1000u);
    // The new rendition's segments are on their way.
    raise([this] {
        if (element_) {
            shim::MediaElementScript(element_).raiseDownloadProgressChanged();
        } else {
            shim::MediaPlayerScript(player_).raiseDownloadProgressChanged();
        }
    });
}

void SimulatedMedia::setDuration(int32_t seconds) {
    const std::int64_t length = static_cast<std::int64_t>(seconds) * kUnitsPerSecond;
    if (element_) {
        shim::MediaElementScript(element_).setNaturalDuration(length);
    } else {
        shim::MediaPlayerScript(player_).setNaturalDuration(length);
    }
    if (opened_) {
        return;
    }
    // The length is updated on every call, but the opened event is raised once. Setting the flag
    // before raising keeps a handler that leads back here from raising it again.
    opened_ = true;
    raise([this] {
        if (element_) {
            shim::MediaElementScript(element_).raiseMediaOpened();
        } else {
            shim::MediaPlayerScript(player_).raiseMediaOpened();
        }
    });
}

}  // namespace Velmora::play
