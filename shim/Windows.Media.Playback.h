// SPDX-License-Identifier: Apache-2.0
// Windows::Media::Playback: the media player and its playback session, as test
// doubles.
//
// Part of the stand-in for the Windows Runtime on non-Windows builds. The
// player plays nothing: the session's state, position and length are what a
// test (or a simulated player) sets through shim::MediaPlayerScript
// (shim/Testing.h), which also raises the player's and the session's events on
// the calling thread, as the media stack does on threads of its own. Every
// registration on their events is noted in the journal of the test controls.
// Reads may be made to raise. Thread-safe.
#pragma once

#include <mutex>
#include <utility>

#include "shim/Platform.h"
#include "shim/Windows.Foundation.h"
#include "shim/media_double.h"

namespace shim {
class MediaPlayerScript;
}

namespace Windows::Media::Playback {

enum class MediaPlaybackState : int {
    None = 0,
    Opening = 1,
    Buffering = 2,
    Playing = 3,
    Paused = 4,
};

enum class MediaPlayerError : int {
    Unknown = 0,
    Aborted = 1,
    NetworkError = 2,
    DecodingError = 3,
    SourceNotSupported = 4,
};

class MediaPlaybackSession;
class MediaPlayer;
class MediaPlayerFailedEventArgs;

// The session's events carry a null object as their arguments.
using PlaybackSessionHandler =
    Windows::Foundation::TypedEventHandler<Platform::Ref<MediaPlaybackSession>,
                                           Platform::Ref<Platform::Object>>;
using MediaPlayerHandler = Windows::Foundation::TypedEventHandler<Platform::Ref<MediaPlayer>,
                                                                  Platform::Ref<Platform::Object>>;
using MediaPlayerFailedHandler =
    Windows::Foundation::TypedEventHandler<Platform::Ref<MediaPlayer>,
                                           Platform::Ref<MediaPlayerFailedEventArgs>>;

// The playback of the player's current item. Made by its player.
class MediaPlaybackSession final : public virtual Platform::Object {
  public:
    // None, at position 0, of length 0.
    MediaPlaybackSession() = default;

    MediaPlaybackState PlaybackState();
    // In 100-ns units.
    Windows::Foundation::TimeSpan Position();
    // In 100-ns units; the largest 64-bit value for an unbounded length.
    Windows::Foundation::TimeSpan NaturalDuration();

    shim::Details::RecordedEvent<PlaybackSessionHandler> BufferingProgressChanged{
        this, "MediaPlaybackSession.BufferingProgressChanged"};
    shim::Details::RecordedEvent<PlaybackSessionHandler> PlaybackStateChanged{
        this, "MediaPlaybackSession.PlaybackStateChanged"};
    shim::Details::RecordedEvent<PlaybackSessionHandler> DownloadProgressChanged{
        this, "MediaPlaybackSession.DownloadProgressChanged"};
    shim::Details::RecordedEvent<PlaybackSessionHandler> SeekCompleted{
        this, "MediaPlaybackSession.SeekCompleted"};

  private:
    friend class shim::MediaPlayerScript;

    std::mutex lock_;  // guards the three values
    MediaPlaybackState state_ = MediaPlaybackState::None;
    Windows::Foundation::TimeSpan position_;
    Windows::Foundation::TimeSpan duration_;
    shim::Details::ReadFaults faults_;
};

// What MediaFailed carries. Made by the player.
class MediaPlayerFailedEventArgs final : public virtual Platform::Object {
  public:
    MediaPlayerFailedEventArgs(MediaPlayerError error, Platform::Ref<Platform::String> message)
        : error_(error), message_(std::move(message)) {}

    MediaPlayerError Error() { return error_; }
    Platform::Ref<Platform::String> ErrorMessage() { return message_; }

  private:
    const MediaPlayerError error_;
    const Platform::Ref<Platform::String> message_;
};

class MediaPlayer final : public virtual Platform::Object {
  public:
    // With a new session of its own.
    MediaPlayer();

    // The same session for the player's whole life.
    Platform::Ref<MediaPlaybackSession> PlaybackSession();

    shim::Details::RecordedEvent<MediaPlayerHandler> MediaEnded{this, "MediaPlayer.MediaEnded"};
    shim::Details::RecordedEvent<MediaPlayerHandler> MediaOpened{this, "MediaPlayer.MediaOpened"};
    shim::Details::RecordedEvent<MediaPlayerFailedHandler> MediaFailed{this,
                                                                       "MediaPlayer.MediaFailed"};

  private:
    friend class shim::MediaPlayerScript;

    const Platform::Ref<MediaPlaybackSession> session_;
    shim::Details::ReadFaults faults_;
};

}  // namespace Windows::Media::Playback
