// SPDX-License-Identifier: Apache-2.0
// MediaPlayerProxy: the player's and the session's events, the adaptive
// source's download failures and the 200 ms poll turned into notifier reports,
// with the debugger lines that trace them.
#include "proxies/windows/media_player_proxy.h"

#include <limits>
#include <utility>

#include "proxies/windows/debug_text.h"

namespace VelmoraUWP {

using Details::writeDebug;
using Details::writeDebugNumber;
using Details::writeReadError;
using Platform::Ref;
using Platform::ref_new;
using Platform::String;
using Windows::Foundation::TimeSpan;
using Windows::Media::Playback::MediaPlaybackState;
using Windows::Media::Playback::MediaPlayerError;
using Windows::Media::Playback::MediaPlayerFailedHandler;
using Windows::Media::Playback::MediaPlayerHandler;
using Windows::Media::Playback::PlaybackSessionHandler;
using Windows::Media::Streaming::Adaptive::DownloadFailedHandler;
using Windows::System::Threading::ThreadPoolTimer;
using Windows::System::Threading::TimerElapsedHandler;
using Windows::UI::Core::CoreDispatcher;
using Windows::UI::Core::CoreDispatcherPriority;
using Windows::UI::Core::CoreWindow;
using Windows::UI::Core::DispatchedHandler;

namespace {

// TimeSpan counts in 100-ns units, which is why all three constants are 64-bit multiples of that
// unit: 2000000 / 10000 gives the 200 ms period.
constexpr std::int64_t kPollPeriod = 2000000;  // 200 ms in 100-ns units
constexpr std::int64_t kUnitsPerMs = 10000;
constexpr std::int64_t kUnitsPerSecond = 10000000;

Ref<String> info() {
    return Ref<String>(u"INFO");
}

// The text reported for a media failure; null for an error outside the table.
Ref<String> errorText(MediaPlayerError error) {
    // The switch has no default, so a value that matches no case drops through to the null below.
    // OnMediaFailed then hands that null on both to the notifier and to the debug line.
    switch (error) {
        case MediaPlayerError::Unknown:
            return Ref<String>(u"The error is unknown.");
        case MediaPlayerError::Aborted:
            return Ref<String>(u"The last operation was aborted.");
        case MediaPlayerError::NetworkError:
            return Ref<String>(u"A network error occurred.");
        case MediaPlayerError::DecodingError:
            return Ref<String>(u"A media decoding error occurred.");
        case MediaPlayerError::SourceNotSupported:
            return Ref<String>(u"The media type is not supported.");
    }
    return nullptr;
}

}  // namespace

// The window is checked before anything else, and for a null player too, so a throw leaves no
// handler and no timer behind. With a null player the dispatcher is still kept, because
// setMonitoringNotifier queues its work there whether or not a player is held.
MediaPlayerProxy::MediaPlayerProxy(Ref<Player> player) : player_(std::move(player)) {
    Ref<CoreWindow> window = CoreWindow::GetForCurrentThread();
    if (!window) {
        throw Platform::Exception(
            RPC_E_WRONG_THREAD,
            Ref<String>(u"MediaPlayerProxy must be constructed on a user-interface thread."));
    }
    // Must be set before the handlers below are registered: an event can arrive on a media thread
    // as soon as its handler is in place, and several handlers call queue(), which uses
    // dispatcher_.
    dispatcher_ = window->Dispatcher();
    if (player_) {
        session_ = player_->PlaybackSession();
        // A strong reference here would close a cycle: the proxy holds the player, the player
        // holds its handlers, and the handlers would hold the proxy, so the destructor would not
        // run.
        Platform::WeakReference self(this);
        // The index of each token is a contract with detachPlayer, which removes the handlers by
        // the same numbers. Tokens 0, 1, 2 and 6 belong to the session, 3, 4 and 5 to the player;
        // a change here needs the matching change there.
        eventTokens_[0] = session_->BufferingProgressChanged +=
            ref_new<PlaybackSessionHandler>(self, &MediaPlayerProxy::OnBufferingProgressChanged);
        eventTokens_[1] = session_->PlaybackStateChanged +=
            ref_new<PlaybackSessionHandler>(self, &MediaPlayerProxy::OnCurrentStateChanged);
        eventTokens_[2] = session_->DownloadProgressChanged +=
            ref_new<PlaybackSessionHandler>(self, &MediaPlayerProxy::OnDownloadProgressChanged);
        eventTokens_[3] = player_->MediaEnded +=
            ref_new<MediaPlayerHandler>(self, &MediaPlayerProxy::OnMediaEnded);
        eventTokens_[4] = player_->MediaOpened +=
            ref_new<MediaPlayerHandler>(self, &MediaPlayerProxy::OnMediaOpened);
        eventTokens_[5] = player_->MediaFailed +=
            ref_new<MediaPlayerFailedHandler>(self, &MediaPlayerProxy::OnMediaFailed);
        eventTokens_[6] = session_->SeekCompleted +=
            ref_new<PlaybackSessionHandler>(self, &MediaPlayerProxy::OnSeekCompleted);

        // The tick only queues the poll body on the dispatcher. It holds the
        // proxy weakly: once the proxy is gone a tick does nothing.
        Ref<CoreDispatcher> dispatcher = dispatcher_;
        pollTimer_ = ThreadPoolTimer::CreatePeriodicTimer(
            ref_new<TimerElapsedHandler>([dispatcher, self](Ref<ThreadPoolTimer>) {
                // Resolving gives a strong reference, or null once the proxy is gone. The queued
                // lambda captures that reference by value, so the proxy outlives the wait between
                // this pool thread and the dispatcher.
                Ref<MediaPlayerProxy> proxy = self.Resolve<MediaPlayerProxy>();
                if (!proxy) {
                    return;
                }
                dispatcher->RunAsync(CoreDispatcherPriority::Normal,
                                     ref_new<DispatchedHandler>([proxy] { proxy->poll(); }));
            }),
            TimeSpan{kPollPeriod});
    }
    writeDebug(u"MediaPlayerProxy Created.......\n");
}

MediaPlayerProxy::~MediaPlayerProxy() {
    releaseResources();
    // A null player_ means there was none or that stopMonitoring has already detached it, so
    // detaching is not done twice.
    if (player_) {
        detachPlayer();
    }
}

Ref<MediaPlayerProxy> MediaPlayerProxy::ActivateInstance() {
    throw Platform::NotImplementedException();
}

template <class Work>
void MediaPlayerProxy::queue(Work work) {
    // The strong reference travels inside the queued lambda. Work runs after the caller has
    // returned, so it has to capture by value what it needs and reach the proxy through its
    // argument.
    Ref<MediaPlayerProxy> self(this);
    dispatcher_->RunAsync(CoreDispatcherPriority::Normal,
                          ref_new<DispatchedHandler>([self, work] { work(*self); }));
}

void MediaPlayerProxy::setAdaptiveMediaSource(Ref<Source> source) {
    try {
        // adaptiveSource_ also serves as the mark that a source has been taken. releaseResources
        // clears it, so a call after that can take a new source.
        if (!adaptiveSource_ && source) {
            adaptiveSource_ = source;
            downloadFailedToken_ = source->DownloadFailed += ref_new<DownloadFailedHandler>(
                Platform::WeakReference(this), &MediaPlayerProxy::OnDownloadFailed);
        }
    } catch (const Platform::Exception& e) {
        writeReadError(e);
    }
}

// Returns a counted copy made under the lock. Callers then use the notifier without holding the
// lock, and their copy keeps it alive if setMonitoringNotifier swaps it out during the call.
Ref<IWinMonitorNotifier> MediaPlayerProxy::notifier() const {
    std::lock_guard<std::mutex> hold(notifierLock_);
    return notifier_;
}

void MediaPlayerProxy::setMonitoringNotifier(Ref<IWinMonitorNotifier> notifier) {
    queue([notifier](MediaPlayerProxy& proxy) {
        // A modifiable copy is needed because captures are const inside this lambda. After the
        // swap it holds the previous notifier, whose release may run foreign code and so waits
        // until the lock is free.
        Ref<IWinMonitorNotifier> old = notifier;
        {
            std::lock_guard<std::mutex> hold(proxy.notifierLock_);
            std::swap(proxy.notifier_, old);
        }
        old = nullptr;  // released outside the lock
        // A null notifier only clears the old one. Otherwise the current values are pushed at
        // once, since the state is otherwise reported only on a change event.
        if (proxy.notifier()) {
            proxy.getPlayerState();
            proxy.getDuration();
            proxy.reportBitrate();
        }
    });
}

// Returns the cached value without touching the player: 0 until the first poll has run, afterwards
// whatever that poll stored.
std::int32_t MediaPlayerProxy::getPlayheadTimeMs() {
    return playheadTimeMs_.load();
}

std::int32_t MediaPlayerProxy::getBufferLengthMs() {
    return -1;
}

double MediaPlayerProxy::getRenderedFrameRate() {
    return -1.0;
}

std::int32_t MediaPlayerProxy::getMinBufferLengthMs() {
    return -1;
}

Ref<String> MediaPlayerProxy::getFrameworkName() {
    return Ref<String>(u"UWPMediaPlayer");
}

Ref<String> MediaPlayerProxy::getFrameworkVersion() {
    return nullptr;
}

void MediaPlayerProxy::releaseResources() {
    try {
        // The check makes repeated calls harmless, which matters because stopMonitoring and the
        // destructor both come through here. Once the source is dropped, readBitrate gives -1 and
        // no further bitrate is reported.
        if (adaptiveSource_) {
            adaptiveSource_->DownloadFailed -= downloadFailedToken_;
            adaptiveSource_ = nullptr;
        }
    } catch (const Platform::Exception& e) {
        writeReadError(e);
    }
}

void MediaPlayerProxy::stopMonitoring() {
    releaseResources();
    // detachPlayer uses pollTimer_ and session_ without checking them. The constructor sets both
    // only when there is a player, and detachPlayer clears them together with player_, so this one
    // test covers all three.
    if (player_) {
        detachPlayer();
    }
}

void MediaPlayerProxy::detachPlayer() {
    // Cancelling stops new ticks, but a poll body already queued still runs. It then finds player_
    // null and stores -1 as the playhead, so the null checks in the read methods are needed after
    // detaching as well.
    pollTimer_->Cancel();
    pollTimer_ = nullptr;
    writeDebug(u"Removing MediaElement event listeners ...\n");
    // The handlers must come off before the two references below are dropped, as the tokens are of
    // use only with the objects that issued them.
    session_->BufferingProgressChanged -= eventTokens_[0];
    session_->PlaybackStateChanged -= eventTokens_[1];
    session_->DownloadProgressChanged -= eventTokens_[2];
    player_->MediaEnded -= eventTokens_[3];
    player_->MediaOpened -= eventTokens_[4];
    player_->MediaFailed -= eventTokens_[5];
    session_->SeekCompleted -= eventTokens_[6];
    session_ = nullptr;
    player_ = nullptr;
}

// ---- Player, session and source events (on the media stack's threads) -----------------

void MediaPlayerProxy::OnBufferingProgressChanged(Ref<Session>, Nothing) {
    writeDebug(u"BufferringProgressChanged Event ...");
}

void MediaPlayerProxy::OnCurrentStateChanged(Ref<Session> sender, Nothing) {
    // The notifier is copied once, so the check and the call see the same object even if another
    // one is set meanwhile.
    if (Ref<IWinMonitorNotifier> held = notifier()) {
        held->logMessage(info(), Ref<String>(u"OnCurrentStateChanged"));
    }
    writeDebug(u"Current State Changed Event Received ...\n");
    writeDebugNumber(u"CurrentState  ", static_cast<std::int32_t>(sender->PlaybackState()), u"\n");
    // The queued work reads the state again instead of carrying this one along. When two changes
    // follow each other quickly, both reports may therefore show the later state.
    queue([](MediaPlayerProxy& proxy) { proxy.getPlayerState(); });
}

void MediaPlayerProxy::OnDownloadProgressChanged(Ref<Session>, Nothing) {
    if (Ref<IWinMonitorNotifier> held = notifier()) {
        held->logMessage(info(), Ref<String>(u"Download Progress Event Received ..."));
    }
    writeDebug(u"Download Progress Event Received ...\n");
}

void MediaPlayerProxy::OnMediaEnded(Ref<Player>, Nothing) {
    Ref<IWinMonitorNotifier> held = notifier();
    if (held) {
        held->logMessage(info(), Ref<String>(u"Media Ended Event Received ..."));
    }
    writeDebug(u"Media Ended Event Received ...\n");
    if (held) {
        // Reported straight from the media thread. lastPlayerState_ is not touched here, so it
        // still holds the value getPlayerState last stored.
        held->setPlayerState(1);
    }
}

void MediaPlayerProxy::OnMediaOpened(Ref<Player>, Nothing) {
    writeDebug(u"Media Opened Event Received ...\n");
    // The length is read in queued work because durationSeconds_ has no lock and is touched only
    // on the dispatcher's thread.
    queue([](MediaPlayerProxy& proxy) { proxy.getDuration(); });
}

void MediaPlayerProxy::OnMediaFailed(
    Ref<Player>, Ref<Windows::Media::Playback::MediaPlayerFailedEventArgs> args) {
    writeDebug(u"Media Failed Event Received ...\n");
    Ref<IWinMonitorNotifier> held = notifier();
    // Without a notifier the failure leaves only the debug line above; the error text is not
    // looked up.
    if (!held) {
        return;
    }
    // The state goes out before the error, so the notifier already has code 1 when the error
    // arrives.
    held->setPlayerState(1);
    Ref<String> text = errorText(args->Error());
    held->reportPlayerError(text, 1);
    Details::writeDebugLine(text);
}

void MediaPlayerProxy::OnSeekCompleted(Ref<Session>, Nothing) {
    writeDebug(u"Seek Completed Event Received ...\n");
    queue([](MediaPlayerProxy& proxy) {
        if (Ref<IWinMonitorNotifier> held = proxy.notifier()) {
            // The position is read when the queued work runs, not when the event was raised. If
            // the player has been detached by then, the seek is reported with -1.
            held->reportSeek(1, proxy.readPlayhead());
        }
    });
}

void MediaPlayerProxy::OnDownloadFailed(
    Ref<Source>,
    Ref<Windows::Media::Streaming::Adaptive::AdaptiveMediaSourceDownloadFailedEventArgs>) {
    Ref<IWinMonitorNotifier> held = notifier();
    if (!held) {
        return;
    }
    // The second argument depends on the last state stored by getPlayerState: 6, stored for
    // Opening and Buffering, gives 1; anything else, such as 3 for Playing or the initial 100,
    // gives 0. The value is atomic because this runs on a media thread.
    held->reportPlayerError(Ref<String>(u"Download Failed"), lastPlayerState_.load() == 6 ? 1 : 0);
    Details::writeDebugLine(Ref<String>(u"Download Failed"));
}

// ---- State, length, bitrate and the poll (on the dispatcher's thread) --------------------

void MediaPlayerProxy::getPlayerState() {
    Ref<IWinMonitorNotifier> held = notifier();
    if (!held || !player_) {
        return;
    }
    // Stays null only when the state matches no case below, which is how the unknown branch after
    // the switch is chosen.
    const char16_t* label = nullptr;
    switch (player_->PlaybackSession()->PlaybackState()) {
        case MediaPlaybackState::None:
            writeDebug(u"Current State None ...\n");
            // None is stored and logged, but unlike the other cases it sends no setPlayerState.
            lastPlayerState_.store(100);
            label = u"getPlayerState() - None";
            break;
        case MediaPlaybackState::Opening:
            writeDebug(u"Current State Changed to Opening ...\n");
            held->setPlayerState(6);
            lastPlayerState_.store(6);
            label = u"getPlayerState() - Opening/Buffering";
            break;
        case MediaPlaybackState::Buffering:
            writeDebug(u"Current State Changed to Buffering ...\n");
            // Buffering shares code 6 with Opening; only the log label and the debug line tell
            // them apart.
            held->setPlayerState(6);
            lastPlayerState_.store(6);
            label = u"getPlayerState() - Buffering";
            break;
        case MediaPlaybackState::Playing:
            writeDebug(u"Current State Changed to Playing ...\n");
            held->setPlayerState(3);
            lastPlayerState_.store(3);
            label = u"getPlayerState() - Playing";
            break;
        case MediaPlaybackState::Paused:
            writeDebug(u"Current State Changed to Paused ...\n");
            held->setPlayerState(12);
            lastPlayerState_.store(12);
            label = u"getPlayerState() - Paused";
            break;
    }
    if (label == nullptr) {
        writeDebug(u"Current State Unknown ...\n");
        held->setPlayerState(100);
        label = u"getPlayerState() - Unknown";
    }
    held->logMessage(info(), Ref<String>(label));
}

void MediaPlayerProxy::getDuration() {
    std::int32_t duration = readDuration();
    // Compares with the last length stored, so an unchanged length costs nothing on each poll. A
    // failed read gives -1, which differs from the initial 0: it is logged but, not being
    // positive, neither stored nor reported.
    if (duration == durationSeconds_) {
        return;
    }
    Ref<IWinMonitorNotifier> held = notifier();
    if (held) {
        held->logMessage(info(), Details::numberText(u"getDuration() - ", duration));
    }
    // The length is stored only when there is a notifier to tell. Storing it earlier would make
    // the comparison above hide it from the first notifier set later.
    if (duration > 0 && held) {
        durationSeconds_ = duration;
        held->setDuration(duration);
    }
    writeDebugNumber(u"Current Duration ", durationSeconds_, u"\n");
}

void MediaPlayerProxy::reportBitrate() {
    std::int32_t bitrate = readBitrate();
    Ref<IWinMonitorNotifier> held = notifier();
    // There is no comparison with the previous value, so a positive bitrate is sent on every poll;
    // bitrateKbps_ only feeds the debug line.
    if (bitrate > 0 && held) {
        bitrateKbps_ = bitrate;
        held->setStreamInfo(bitrate, nullptr, nullptr);
    }
    writeDebugNumber(u"Current Bitrate ", bitrateKbps_, u"\n");
}

void MediaPlayerProxy::poll() {
    try {
        // The read methods catch their own failures, so the catch below is mainly for the reports.
        // The playhead is stored first and stays current even when a report raises; a raise in
        // reportBitrate skips getDuration until the next poll.
        playheadTimeMs_.store(readPlayhead());
        reportBitrate();
        getDuration();
    } catch (const Platform::Exception& e) {
        writeReadError(e);
    }
}

std::int32_t MediaPlayerProxy::readPlayhead() {
    if (!player_) {
        return -1;
    }
    try {
        // A position of 15000000 units becomes 1500 ms. The quotient is 64-bit and passes through
        // Details::saturate on its way to the 32-bit result.
        return Details::saturate(player_->PlaybackSession()->Position().Duration / kUnitsPerMs);
    } catch (const Platform::Exception& e) {
        writeReadError(e);
        return -1;
    }
}

std::int32_t MediaPlayerProxy::readDuration() {
    if (!player_) {
        return -1;
    }
    try {
        std::int64_t length = player_->PlaybackSession()->NaturalDuration().Duration;
        // Without this test the largest 64-bit value would be divided like a real length and come
        // out as 922337203685 seconds.
        if (length == std::numeric_limits<std::int64_t>::max()) {
            return -1;  // unknown or unbounded
        }
        // Division drops the fraction: 959000000 units, 95.9 s, gives 95. Media shorter than one
        // second gives 0, which getDuration does not report.
        return Details::saturate(length / kUnitsPerSecond);
    } catch (const Platform::Exception& e) {
        writeReadError(e);
        return -1;
    }
}

std::int32_t MediaPlayerProxy::readBitrate() {
    if (!adaptiveSource_) {
        return -1;
    }
    try {
        // Converts bits per second to kbps, so 2500000 becomes 2500. A rate below 1000 gives 0,
        // which reportBitrate treats as nothing to report.
        return static_cast<std::int32_t>(adaptiveSource_->CurrentPlaybackBitrate() / 1000u);
    } catch (const Platform::Exception& e) {
        writeReadError(e);
        return -1;
    }
}

}  // namespace VelmoraUWP
