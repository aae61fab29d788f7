// SPDX-License-Identifier: Apache-2.0
// MediaElementProxy: the element's events and the 200 ms poll turned into
// notifier reports, with the debugger lines that trace them.
#include "proxies/windows/media_element_proxy.h"

#include <utility>

#include "proxies/windows/debug_text.h"
#include "shim/Windows.UI.Core.h"

namespace VelmoraUWP {

using Details::writeDebug;
using Details::writeDebugNumber;
using Details::writeReadError;
using Platform::Ref;
using Platform::ref_new;
using Platform::String;
using Windows::Foundation::TimeSpan;
using Windows::System::Threading::ThreadPoolTimer;
using Windows::System::Threading::TimerElapsedHandler;
using Windows::UI::Core::CoreDispatcher;
using Windows::UI::Core::CoreDispatcherPriority;
using Windows::UI::Core::CoreWindow;
using Windows::UI::Core::DispatchedHandler;
using Windows::UI::Xaml::DurationType;
using Windows::UI::Xaml::ExceptionRoutedEventHandler;
using Windows::UI::Xaml::RoutedEventHandler;
using Windows::UI::Xaml::Media::MediaElementState;

namespace {

constexpr std::int64_t kPollPeriod = 2000000;  // 200 ms in 100-ns units
constexpr std::int64_t kUnitsPerMs = 10000;
constexpr std::int64_t kUnitsPerSecond = 10000000;

Ref<String> info() {
    return Ref<String>(u"INFO");
}

}  // namespace

// A null element is accepted: no handler or timer is set up, getPlayerState then answers 100 and
// the playhead and duration reads answer -1.
MediaElementProxy::MediaElementProxy(Ref<Element> element) : element_(std::move(element)) {
    if (!element_) {
        return;
    }
    // Checked first, so a refused construction leaves nothing on the element.
    Ref<CoreWindow> window = CoreWindow::GetForCurrentThread();
    if (!window) {
        throw Platform::Exception(
            RPC_E_WRONG_THREAD,
            Ref<String>(u"MediaElementProxy must be constructed on the user-interface thread "
                        u"of its MediaElement."));
    }
    // Handlers and timer get a weak reference, so a registration on the element does not keep the
    // proxy alive and its destructor can still run.
    Platform::WeakReference self(this);
    // Each index belongs to one event, and the destructor removes by the same index; change both
    // lists together.
    eventTokens_[0] = element_->BufferingProgressChanged +=
        ref_new<RoutedEventHandler>(self, &MediaElementProxy::OnBufferingProgressChanged);
    eventTokens_[1] = element_->CurrentStateChanged +=
        ref_new<RoutedEventHandler>(self, &MediaElementProxy::OnCurrentStateChanged);
    eventTokens_[2] = element_->DownloadProgressChanged +=
        ref_new<RoutedEventHandler>(self, &MediaElementProxy::OnDownloadProgressChanged);
    eventTokens_[3] = element_->MediaEnded +=
        ref_new<RoutedEventHandler>(self, &MediaElementProxy::OnMediaEnded);
    eventTokens_[4] = element_->MediaOpened +=
        ref_new<RoutedEventHandler>(self, &MediaElementProxy::OnMediaOpened);
    eventTokens_[5] = element_->MediaFailed +=
        ref_new<ExceptionRoutedEventHandler>(self, &MediaElementProxy::OnMediaFailed);
    eventTokens_[6] = element_->SeekCompleted +=
        ref_new<RoutedEventHandler>(self, &MediaElementProxy::OnSeekCompleted);

    // The tick only queues the poll body on this thread. It holds the proxy
    // weakly: once the proxy is gone a tick does nothing. A queued body holds
    // the proxy until it has run.
    Ref<CoreDispatcher> dispatcher = window->Dispatcher();
    // Ticks arrive on a thread-pool thread, while the element belongs to the thread that built the
    // proxy, so the reads are sent through that thread's dispatcher.
    pollTimer_ = ThreadPoolTimer::CreatePeriodicTimer(
        ref_new<TimerElapsedHandler>([dispatcher, self](Ref<ThreadPoolTimer>) {
            Ref<MediaElementProxy> proxy = self.Resolve<MediaElementProxy>();
            if (!proxy) {
                return;
            }
            dispatcher->RunAsync(CoreDispatcherPriority::Normal,
                                 ref_new<DispatchedHandler>([proxy] { proxy->poll(); }));
        }),
        TimeSpan{kPollPeriod});
}

// The timer is cancelled before the handlers are removed and the element is let go. With no
// element nothing was registered, so there is nothing to undo.
MediaElementProxy::~MediaElementProxy() {
    adaptiveSource_ = nullptr;
    if (element_) {
        if (pollTimer_) {
            pollTimer_->Cancel();
        }
        writeDebug(u"Removing MediaElement event listeners ...\n");
        element_->BufferingProgressChanged -= eventTokens_[0];
        element_->CurrentStateChanged -= eventTokens_[1];
        element_->DownloadProgressChanged -= eventTokens_[2];
        element_->MediaEnded -= eventTokens_[3];
        element_->MediaOpened -= eventTokens_[4];
        element_->MediaFailed -= eventTokens_[5];
        element_->SeekCompleted -= eventTokens_[6];
        element_ = nullptr;
    }
    pollTimer_ = nullptr;
}

Ref<MediaElementProxy> MediaElementProxy::ActivateInstance() {
    throw Platform::NotImplementedException();
}

void MediaElementProxy::setAdaptiveMediaSource(
    Ref<Windows::Media::Streaming::Adaptive::AdaptiveMediaSource> source) {
    // The first source stays: a later one is ignored until releaseResources has cleared it, and
    // null never clears it.
    if (!adaptiveSource_ && source) {
        adaptiveSource_ = std::move(source);
    }
}

// Hands out its own reference, so callers call the notifier without holding the lock. A notifier
// that calls back into setMonitoringNotifier would otherwise block on the non-recursive mutex.
Ref<IWinMonitorNotifier> MediaElementProxy::notifier() const {
    std::lock_guard<std::mutex> hold(notifierLock_);
    return notifier_;
}

// Swaps the notifier, then brings the new one up to date with state, duration and bitrate instead
// of leaving it to wait for the next change. Passing null just ends the reports.
void MediaElementProxy::setMonitoringNotifier(Ref<IWinMonitorNotifier> notifier) {
    {
        std::lock_guard<std::mutex> hold(notifierLock_);
        if (notifier != notifier_) {
            // After the swap the parameter carries the old notifier out of the locked block.
            std::swap(notifier_, notifier);
        }
    }
    notifier = nullptr;  // the old one, released outside the lock
    Ref<IWinMonitorNotifier> held = this->notifier();
    if (!held) {
        return;
    }
    held->setPlayerState(getPlayerState());
    // Only refreshes durationSeconds_ and logs a change; the value is sent separately below,
    // because an unchanged duration is still news to a new notifier. 0 and -1 are held back.
    getDuration();
    if (durationSeconds_ >= 1) {
        held->setDuration(durationSeconds_);
    }
    // This moves bitrateKbps_ forward, so the next poll sees no change and does not send the same
    // bitrate again.
    updateBitrate();
    if (bitrateKbps_ >= 1) {
        held->setStreamInfo(bitrateKbps_, nullptr, nullptr);
    }
}

std::int32_t MediaElementProxy::getPlayheadTimeMs() {
    // The value stored by the last poll, up to about 200 ms old while polling runs; the element
    // itself is not touched here.
    return playheadTimeMs_.load();
}

std::int32_t MediaElementProxy::getBufferLengthMs() {
    return -1;
}

double MediaElementProxy::getRenderedFrameRate() {
    return -1.0;
}

std::int32_t MediaElementProxy::getMinBufferLengthMs() {
    return -1;
}

Ref<String> MediaElementProxy::getFrameworkName() {
    return Ref<String>(u"UWPMediaElement");
}

Ref<String> MediaElementProxy::getFrameworkVersion() {
    return nullptr;
}

void MediaElementProxy::releaseResources() {
    // Events and polling go on. With the source gone the next bitrate read gives -1, which the
    // poll reports once as a change.
    adaptiveSource_ = nullptr;
}

// Ends the polling only: the element's handlers stay registered until destruction, and a poll body
// already queued still runs. The playhead then keeps its last stored value.
void MediaElementProxy::stopMonitoring() {
    if (pollTimer_) {
        pollTimer_->Cancel();
    }
}

// ---- Element events --------------------------------------------------------------

void MediaElementProxy::OnBufferingProgressChanged(Sender, RoutedArgs) {
    writeDebug(u"BufferringProgressChanged Event ...");
}

void MediaElementProxy::OnCurrentStateChanged(Sender, RoutedArgs) {
    // Fetched once, so the log line and the state go to the same notifier even if it is replaced
    // in between.
    Ref<IWinMonitorNotifier> held = notifier();
    if (held) {
        held->logMessage(info(), Ref<String>(u"OnCurrentStateChanged"));
    }
    writeDebug(u"Current State Changed Event Received ...\n");
    writeDebugNumber(u"CurrentState  ", static_cast<std::int32_t>(element_->CurrentState()), u"\n");
    // Called even without a notifier, because it also writes the state's debugger line.
    std::int32_t state = getPlayerState();
    if (held) {
        held->setPlayerState(state);
    }
}

void MediaElementProxy::OnDownloadProgressChanged(Sender, RoutedArgs) {
    if (Ref<IWinMonitorNotifier> held = notifier()) {
        held->logMessage(info(), Ref<String>(u"Download Progress Event Received ..."));
    }
    writeDebug(u"Download Progress Event Received ...\n");
}

void MediaElementProxy::OnMediaEnded(Sender, RoutedArgs) {
    Ref<IWinMonitorNotifier> held = notifier();
    if (held) {
        held->logMessage(info(), Ref<String>(u"Media Ended Event Received ..."));
    }
    writeDebug(u"Media Ended Event Received ...\n");
    if (held) {
        // Sent directly without asking the element for its state; 1 is also what getPlayerState
        // gives for Closed and Stopped.
        held->setPlayerState(1);
    }
}

void MediaElementProxy::OnMediaOpened(Sender, RoutedArgs) {
    writeDebug(u"Media Opened Event Received ...\n");
    getDuration();
    Ref<IWinMonitorNotifier> held = notifier();
    // A length that is not a time span reads as 0 and a failed read as -1, so neither is sent.
    if (durationSeconds_ >= 1 && held) {
        held->setDuration(durationSeconds_);
    }
}

void MediaElementProxy::OnMediaFailed(Sender,
                                      Ref<Windows::UI::Xaml::ExceptionRoutedEventArgs> args) {
    writeDebug(u"Media Failed Event Received ...\n");
    Ref<IWinMonitorNotifier> held = notifier();
    // Without a notifier the error text is not written to the debugger output either.
    if (!held) {
        return;
    }
    held->setPlayerState(1);
    Ref<String> message = args->ErrorMessage();
    held->reportPlayerError(message, 1);
    Details::writeDebugLine(message);
}

void MediaElementProxy::OnSeekCompleted(Sender, RoutedArgs) {
    writeDebug(u"Seek Completed Event Received ...\n");
    if (Ref<IWinMonitorNotifier> held = notifier()) {
        // Reads the position afresh, since playheadTimeMs_ may still hold the one from before the
        // seek until the next poll.
        held->reportSeek(0, readPlayhead());
    }
}

// ---- State, length, bitrate and the poll ---------------------------------------------

std::int32_t MediaElementProxy::getPlayerState() {
    if (!element_) {
        return 100;
    }
    // Several element states share a code: Opening and Buffering give 6, Closed and Stopped give
    // 1. A value outside the listed ones falls through to 100.
    switch (element_->CurrentState()) {
        case MediaElementState::Closed:
            writeDebug(u"Current State Changed to Closed ...\n");
            return 1;
        case MediaElementState::Opening:
            writeDebug(u"Current State Changed to Opening ...\n");
            return 6;
        case MediaElementState::Buffering:
            writeDebug(u"Current State Changed to Buffering ...\n");
            return 6;
        case MediaElementState::Playing:
            writeDebug(u"Current State Changed to Playing ...\n");
            return 3;
        case MediaElementState::Paused:
            writeDebug(u"Current State Changed to Paused ...\n");
            return 12;
        case MediaElementState::Stopped:
            writeDebug(u"Current State Changed to Stopped ...\n");
            return 1;
    }
    writeDebug(u"Current State UNKNOWN ...\n");
    return 100;
}

// Refreshes the cached length and logs only when it differs, so the repeated calls from the poll
// do not fill the log. Sending it with setDuration is left to the callers.
void MediaElementProxy::getDuration() {
    std::int32_t duration = readDuration();
    if (duration == durationSeconds_) {
        return;
    }
    durationSeconds_ = duration;
    if (Ref<IWinMonitorNotifier> held = notifier()) {
        held->logMessage(info(), Details::numberText(u"getDuration() - ", duration));
    }
    writeDebugNumber(u"Current Duration ", duration, u"\n");
}

void MediaElementProxy::updateBitrate() {
    std::int32_t bitrate = readBitrate();
    if (bitrate == bitrateKbps_) {
        return;
    }
    bitrateKbps_ = bitrate;
    writeDebugNumber(u"Current Bitrate ", bitrate, u"\n");
}

// One tick's work: playhead, then bitrate, then duration. The read helpers catch their own
// Platform exceptions, so the outer catch is there for the rest, such as a notifier call that
// throws; what remains of that tick is skipped and the next one starts anew.
void MediaElementProxy::poll() {
    try {
        std::int32_t playhead = readPlayhead();
        if (playhead != playheadTimeMs_.load()) {
            playheadTimeMs_.store(playhead);
            writeDebugNumber(u"Current PHT ", playhead, u"\n");
        }
        // Sent on a change only, -1 included (a lost source or a failed read):
        // the core takes a bitrate below 1 for no change.
        std::int32_t before = bitrateKbps_;
        updateBitrate();
        Ref<IWinMonitorNotifier> held = notifier();
        if (bitrateKbps_ != before && held) {
            held->setStreamInfo(bitrateKbps_, nullptr, nullptr);
        }
        getDuration();
        // Fetched again, as the notifier may have been replaced since the bitrate was sent.
        held = notifier();
        if (durationSeconds_ >= 1 && held) {
            held->setDuration(durationSeconds_);  // on every poll, changed or not
        }
    } catch (const Platform::Exception& e) {
        writeReadError(e);
    }
}

std::int32_t MediaElementProxy::readPlayhead() {
    if (!element_) {
        return -1;
    }
    try {
        // The division drops the fraction: 12345678 units give 1234 ms. Milliseconds pass the
        // 32-bit range after about 24.8 days, where saturate holds them at the maximum.
        return Details::saturate(element_->Position().Duration / kUnitsPerMs);
    } catch (const Platform::Exception& e) {
        writeReadError(e);
        return -1;
    }
}

std::int32_t MediaElementProxy::readDuration() {
    if (!element_) {
        return -1;
    }
    try {
        Windows::UI::Xaml::Duration duration = element_->NaturalDuration();
        // Automatic and Forever carry no usable length. They give 0, which stays distinct from the
        // -1 of a failed read.
        if (duration.Type != DurationType::TimeSpan) {
            return 0;
        }
        // Whole seconds, rounded down: 959000000 units, or 95.9 s, give 95.
        return Details::saturate(duration.TimeSpan.Duration / kUnitsPerSecond);
    } catch (const Platform::Exception& e) {
        writeReadError(e);
        return -1;
    }
}

std::int32_t MediaElementProxy::readBitrate() {
    if (!adaptiveSource_) {
        return -1;
    }
    try {
        // Bits per second to whole kilobits: 2500000 gives 2500, and anything under 1000 gives 0.
        // After the division an unsigned 32-bit rate is at most 4294967, so the cast cannot
        // overflow.
        return static_cast<std::int32_t>(adaptiveSource_->CurrentPlaybackBitrate() / 1000u);
    } catch (const Platform::Exception& e) {
        writeReadError(e);
        return -1;
    }
}

}  // namespace VelmoraUWP
