// SPDX-License-Identifier: Apache-2.0
// The media doubles: MediaElement, MediaPlayer with its MediaPlaybackSession,
// AdaptiveMediaSource; the registration journal; and the scripts through which
// tests set their values and raise their events.
#include <mutex>
#include <utility>
#include <vector>

#include "shim/Testing.h"
#include "shim/Windows.Media.Playback.h"
#include "shim/Windows.Media.Streaming.Adaptive.h"
#include "shim/Windows.UI.Xaml.Controls.h"

namespace {

using Platform::Ref;
using Platform::ref_new;

// One list for the event sources of all media doubles, so a test can compare registrations and
// removals across objects.
struct Journal {
    std::mutex lock;
    std::vector<shim::EventRegistration> entries;  // guarded by lock
};

Journal& journal() {
    static Journal* instance = new Journal;  // never destroyed: usable at exit
    return *instance;
}

}  // namespace

namespace shim::Details {

// RecordedEvent calls this while holding its own lock, so the order is source lock first, journal
// lock second. Nothing here calls back into a source, which keeps that order one-way.
void noteRegistration(const Platform::Object* source, const char* event, bool added, bool known,
                      std::int64_t token) {
    Journal& j = journal();
    std::lock_guard<std::mutex> hold(j.lock);
    // The source is noted by address and is not kept alive by that pointer. Use it to tell objects
    // apart, not to reach them.
    j.entries.push_back(EventRegistration{source, event, added, known, token});
}

}  // namespace shim::Details

namespace Windows::UI::Xaml::Controls {

// An armed fault raises before the state is looked at. check() uses a lock of its own and has
// released it when it throws, so lock_ is not involved in a failing read. The value is whatever
// the script set last.
Windows::UI::Xaml::Media::MediaElementState MediaElement::CurrentState() {
    faults_.check(shim::MediaRead::CurrentState);
    std::lock_guard<std::mutex> hold(lock_);
    return state_;
}

// Does not advance by itself: the position stays where setPosition() put it, whatever the state
// is.
Windows::Foundation::TimeSpan MediaElement::Position() {
    faults_.check(shim::MediaRead::Position);
    std::lock_guard<std::mutex> hold(lock_);
    return position_;
}

// Returns the whole Duration, so its kind comes back along with the time span.
Windows::UI::Xaml::Duration MediaElement::NaturalDuration() {
    faults_.check(shim::MediaRead::NaturalDuration);
    std::lock_guard<std::mutex> hold(lock_);
    return duration_;
}

}  // namespace Windows::UI::Xaml::Controls

namespace Windows::Media::Playback {

// The session has its own lock and faults, separate from those of the player that owns it.
MediaPlaybackState MediaPlaybackSession::PlaybackState() {
    faults_.check(shim::MediaRead::PlaybackState);
    std::lock_guard<std::mutex> hold(lock_);
    return state_;
}

Windows::Foundation::TimeSpan MediaPlaybackSession::Position() {
    faults_.check(shim::MediaRead::Position);
    std::lock_guard<std::mutex> hold(lock_);
    return position_;
}

// A plain TimeSpan, unlike MediaElement's Duration: there is no kind to tell an unknown length
// from a zero one.
Windows::Foundation::TimeSpan MediaPlaybackSession::NaturalDuration() {
    faults_.check(shim::MediaRead::NaturalDuration);
    std::lock_guard<std::mutex> hold(lock_);
    return duration_;
}

// The session is made together with the player, so scripts can set its values and raise its events
// before a client has asked for it.
MediaPlayer::MediaPlayer() : session_(ref_new<MediaPlaybackSession>()) {}

// A fault armed here blocks this accessor alone. A client that already holds the session can go on
// reading from it.
Ref<MediaPlaybackSession> MediaPlayer::PlaybackSession() {
    faults_.check(shim::MediaRead::PlaybackSession);
    return session_;
}

}  // namespace Windows::Media::Playback

namespace Windows::Media::Streaming::Adaptive {

// The bitrate is an atomic, so it is read without a lock; the fault check still comes first.
std::uint32_t AdaptiveMediaSource::CurrentPlaybackBitrate() {
    faults_.check(shim::MediaRead::CurrentPlaybackBitrate);
    return bitrate_.load();
}

}  // namespace Windows::Media::Streaming::Adaptive

namespace shim {

using Windows::Foundation::TimeSpan;
using Windows::UI::Xaml::Duration;
using Windows::UI::Xaml::DurationType;
using Windows::UI::Xaml::ExceptionRoutedEventArgs;
using Windows::UI::Xaml::RoutedEventArgs;
using Windows::UI::Xaml::Controls::MediaElement;
using Windows::UI::Xaml::Media::MediaElementState;
namespace Playback = Windows::Media::Playback;
namespace Adaptive = Windows::Media::Streaming::Adaptive;

// A copy taken under the lock: registrations made afterwards do not show up in it.
std::vector<EventRegistration> mediaEventRegistrations() {
    Journal& j = journal();
    std::lock_guard<std::mutex> hold(j.lock);
    return j.entries;
}

// Forgets the entries, not the handlers. The sources keep their own tokens, so removing a handler
// that was added before the clear is still noted as known.
void clearMediaEventRegistrations() {
    Journal& j = journal();
    std::lock_guard<std::mutex> hold(j.lock);
    j.entries.clear();
}

// ---- MediaElementScript ----------------------------------------------------------

MediaElementScript::MediaElementScript(Ref<MediaElement> element) : element_(std::move(element)) {}

// Sets the value silently. Use changeState() when handlers should hear of it.
void MediaElementScript::setCurrentState(MediaElementState state) {
    std::lock_guard<std::mutex> hold(element_->lock_);
    element_->state_ = state;
}

// The number is in TimeSpan ticks of 100 ns: 10,000,000 is one second.
void MediaElementScript::setPosition(std::int64_t position) {
    std::lock_guard<std::mutex> hold(element_->lock_);
    element_->position_ = TimeSpan{position};
}

// Takes a full Duration so that a test can also set kinds without a time span, such as Automatic.
void MediaElementScript::setNaturalDuration(Duration duration) {
    std::lock_guard<std::mutex> hold(element_->lock_);
    element_->duration_ = duration;
}

// Shorthand for a known length in 100 ns ticks. The other overload takes the lock, so it must not
// be held here.
void MediaElementScript::setNaturalDuration(std::int64_t length) {
    setNaturalDuration(Duration{TimeSpan{length}, DurationType::TimeSpan});
}

// S_OK disarms the read again. On an element this matters for CurrentState, Position and
// NaturalDuration; a fault set for another read is stored, but the getters above do not check it.
void MediaElementScript::failRead(MediaRead read, HRESULT hresult) {
    element_->faults_.set(read, hresult);
}

namespace {

// Event arguments that carry the element itself, as an upcast reference to Object.
Ref<RoutedEventArgs> routedArgs(const Ref<MediaElement>& element) {
    return ref_new<RoutedEventArgs>(Ref<Platform::Object>(element));
}

}  // namespace

// Like the other raise methods, runs the handlers on the calling thread and lets their exceptions
// through to the test. No lock of the element is taken here, so handlers can read its values.
void MediaElementScript::raiseBufferingProgressChanged() {
    element_->BufferingProgressChanged.raise(element_, routedArgs(element_));
}

// Leaves the state as it is, so a test can raise the event repeatedly for one state.
void MediaElementScript::raiseCurrentStateChanged() {
    element_->CurrentStateChanged.raise(element_, routedArgs(element_));
}

// The state is set first, so a handler that reads CurrentState gets the new value.
// setCurrentState() has released the lock by the time the event is raised; holding it would block
// that read on a non-recursive mutex.
void MediaElementScript::changeState(MediaElementState state) {
    setCurrentState(state);
    raiseCurrentStateChanged();
}

void MediaElementScript::raiseDownloadProgressChanged() {
    element_->DownloadProgressChanged.raise(element_, routedArgs(element_));
}

// Raises the event alone. A test that expects the state to change at the end has to call
// changeState() as well.
void MediaElementScript::raiseMediaEnded() {
    element_->MediaEnded.raise(element_, routedArgs(element_));
}

void MediaElementScript::raiseMediaOpened() {
    element_->MediaOpened.raise(element_, routedArgs(element_));
}

// The one element event here whose arguments carry a message besides the element.
void MediaElementScript::raiseMediaFailed(Ref<Platform::String> errorMessage) {
    element_->MediaFailed.raise(
        element_, ref_new<ExceptionRoutedEventArgs>(element_, std::move(errorMessage)));
}

void MediaElementScript::raiseSeekCompleted() {
    element_->SeekCompleted.raise(element_, routedArgs(element_));
}

// ---- MediaPlayerScript ------------------------------------------------------------

MediaPlayerScript::MediaPlayerScript(Ref<Playback::MediaPlayer> player)
    : player_(std::move(player)) {}

// Goes through session_ directly and not through PlaybackSession(), so an armed fault on that
// accessor does not get in the way of the script.
void MediaPlayerScript::setPlaybackState(Playback::MediaPlaybackState state) {
    Playback::MediaPlaybackSession& session = *player_->session_;
    std::lock_guard<std::mutex> hold(session.lock_);
    session.state_ = state;
}

void MediaPlayerScript::setPosition(std::int64_t position) {
    Playback::MediaPlaybackSession& session = *player_->session_;
    std::lock_guard<std::mutex> hold(session.lock_);
    session.position_ = TimeSpan{position};
}

void MediaPlayerScript::setNaturalDuration(std::int64_t length) {
    Playback::MediaPlaybackSession& session = *player_->session_;
    std::lock_guard<std::mutex> hold(session.lock_);
    session.duration_ = TimeSpan{length};
}

// Stores the fault where it is checked: PlaybackSession on the player, the other reads on its
// session. Position set on the player's own faults, for instance, would have no effect.
void MediaPlayerScript::failRead(MediaRead read, HRESULT hresult) {
    if (read == MediaRead::PlaybackSession) {
        player_->faults_.set(read, hresult);
    } else {
        player_->session_->faults_.set(read, hresult);
    }
}

// Session events have the session as sender, not the player, and null as arguments.
void MediaPlayerScript::raiseBufferingProgressChanged() {
    player_->session_->BufferingProgressChanged.raise(player_->session_, nullptr);
}

void MediaPlayerScript::raisePlaybackStateChanged() {
    player_->session_->PlaybackStateChanged.raise(player_->session_, nullptr);
}

// Same order as for MediaElement: set, unlock, then raise, so handlers can read the new
// PlaybackState.
void MediaPlayerScript::changeState(Playback::MediaPlaybackState state) {
    setPlaybackState(state);
    raisePlaybackStateChanged();
}

void MediaPlayerScript::raiseDownloadProgressChanged() {
    player_->session_->DownloadProgressChanged.raise(player_->session_, nullptr);
}

// Does not move the position; call setPosition() first if handlers are to read the seek's target.
void MediaPlayerScript::raiseSeekCompleted() {
    player_->session_->SeekCompleted.raise(player_->session_, nullptr);
}

// Raised by the player, with the player as sender, in contrast to the session events above.
void MediaPlayerScript::raiseMediaEnded() {
    player_->MediaEnded.raise(player_, nullptr);
}

void MediaPlayerScript::raiseMediaOpened() {
    player_->MediaOpened.raise(player_, nullptr);
}

// Passes both an error kind and a message. The playback state is not changed.
void MediaPlayerScript::raiseMediaFailed(Playback::MediaPlayerError error,
                                         Ref<Platform::String> errorMessage) {
    player_->MediaFailed.raise(
        player_, ref_new<Playback::MediaPlayerFailedEventArgs>(error, std::move(errorMessage)));
}

// ---- AdaptiveMediaSourceScript ------------------------------------------------------

AdaptiveMediaSourceScript::AdaptiveMediaSourceScript(Ref<Adaptive::AdaptiveMediaSource> source)
    : source_(std::move(source)) {}

// Takes effect for the next read and raises no event.
void AdaptiveMediaSourceScript::setCurrentPlaybackBitrate(std::uint32_t bitsPerSecond) {
    source_->bitrate_.store(bitsPerSecond);
}

// CurrentPlaybackBitrate is the one read of the source that checks for a fault here.
void AdaptiveMediaSourceScript::failRead(MediaRead read, HRESULT hresult) {
    source_->faults_.set(read, hresult);
}

// The arguments are default-made, so they carry no details chosen by the test.
void AdaptiveMediaSourceScript::raiseDownloadFailed() {
    source_->DownloadFailed.raise(source_,
                                  ref_new<Adaptive::AdaptiveMediaSourceDownloadFailedEventArgs>());
}

}  // namespace shim
