// SPDX-License-Identifier: Apache-2.0
// MediaElementProxy (VelmoraUWP.MediaElementProxy): watches a XAML
// MediaElement for the session's monitor.
//
// The application makes the proxy around its element, on the element's
// user-interface thread, and hands it to WinClient as the session's player. The
// proxy answers the monitor's polls (IWinVelmoraStreamerProxy) and turns the
// element's seven events and a poll of its own every 200 ms into reports to the
// IWinMonitorNotifier the monitor hands it: player state, bitrate (from an
// AdaptiveMediaSource the application may give it), content length, errors,
// seeks and log lines. What it does is also written to the debugger output.
//
// Threads: construction, the event handlers, setMonitoringNotifier,
// setAdaptiveMediaSource, releaseResources and the poll body run on the
// element's thread (the poll timer ticks on a pool thread and only queues the
// body on that thread's dispatcher). getPlayheadTimeMs and the constant getters
// may be called from any thread, stopMonitoring too.
//
// Lifetime: the element's handlers and the poll timer hold only weak
// references to the proxy, so the proxy dies when the application and the
// core's bridge let go of it (a poll already queued keeps it until it has
// run). Its destructor cancels the poll and removes the handlers.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "shim/Platform.h"
#include "shim/Windows.Media.Streaming.Adaptive.h"
#include "shim/Windows.System.Threading.h"
#include "shim/Windows.UI.Xaml.Controls.h"
#include "winrt/base/player_interfaces.h"

namespace VelmoraUWP {

class MediaElementProxy final : public virtual Platform::Object, public IWinVelmoraStreamerProxy {
  public:
    // The factory: MediaElementProxy(element). A null element gives a proxy
    // that registers nothing, never polls and reports state 100. With an
    // element the calling thread must be a user-interface thread: on a thread
    // without a window it raises Platform::Exception RPC_E_WRONG_THREAD and
    // leaves nothing registered on the element.
    explicit MediaElementProxy(Platform::Ref<Windows::UI::Xaml::Controls::MediaElement> element);
    // Cancels the poll, removes the element's handlers ("Removing MediaElement
    // event listeners ..."), releases what it holds.
    ~MediaElementProxy() override;

    // Activation without arguments: the class has only its factory, so this
    // raises Platform::NotImplementedException.
    static Platform::Ref<MediaElementProxy> ActivateInstance();

    // The first non-null source wins; later calls do nothing. The bitrate is
    // read from this source only.
    void setAdaptiveMediaSource(
        Platform::Ref<Windows::Media::Streaming::Adaptive::AdaptiveMediaSource> source);

    // IWinVelmoraStreamerProxy.
    // Keeps notifier, then (when one is held) reports the current state, the
    // length when known and the bitrate when known. On the element's thread; a
    // failure of the notifier is raised.
    void setMonitoringNotifier(Platform::Ref<IWinMonitorNotifier> notifier) override;
    // The playhead as the last poll read it (ms; -1 when the read failed).
    std::int32_t getPlayheadTimeMs() override;
    std::int32_t getBufferLengthMs() override;                       // -1
    double getRenderedFrameRate() override;                          // -1.0
    std::int32_t getMinBufferLengthMs() override;                    // -1
    Platform::Ref<Platform::String> getFrameworkName() override;     // "UWPMediaElement"
    Platform::Ref<Platform::String> getFrameworkVersion() override;  // null
    // Drops the adaptive source.
    void releaseResources() override;
    // Cancels the poll; the handlers stay registered until destruction.
    void stopMonitoring() override;

  private:
    using Element = Windows::UI::Xaml::Controls::MediaElement;
    using RoutedArgs = Platform::Ref<Windows::UI::Xaml::RoutedEventArgs>;
    using Sender = Platform::Ref<Platform::Object>;

    void OnBufferingProgressChanged(Sender sender, RoutedArgs args);
    void OnCurrentStateChanged(Sender sender, RoutedArgs args);
    void OnDownloadProgressChanged(Sender sender, RoutedArgs args);
    void OnMediaEnded(Sender sender, RoutedArgs args);
    void OnMediaOpened(Sender sender, RoutedArgs args);
    void OnMediaFailed(Sender sender,
                       Platform::Ref<Windows::UI::Xaml::ExceptionRoutedEventArgs> args);
    void OnSeekCompleted(Sender sender, RoutedArgs args);

    // The element's state as a player-state code, with its debug line; 100
    // without an element. A failing CurrentState read is raised.
    std::int32_t getPlayerState();
    // Reads the length; on a change stores it, logs it and writes it.
    void getDuration();
    // Reads the bitrate; on a change stores it and writes it.
    void updateBitrate();
    // The poll body, on the element's thread.
    void poll();

    // Raw reads: -1 when there is nothing to read or the read failed (after
    // writing the error).
    std::int32_t readPlayhead();
    std::int32_t readDuration();
    std::int32_t readBitrate();

    Platform::Ref<IWinMonitorNotifier> notifier() const;

    Platform::Ref<Element> element_;
    Platform::Ref<Windows::Media::Streaming::Adaptive::AdaptiveMediaSource> adaptiveSource_;
    mutable std::mutex notifierLock_;  // guards notifier_
    Platform::Ref<IWinMonitorNotifier> notifier_;
    std::atomic<std::int32_t> playheadTimeMs_{0};  // written by the poll, read by the core
    std::int32_t bitrateKbps_ = 0;
    std::int32_t durationSeconds_ = 0;
    Platform::Ref<Windows::System::Threading::ThreadPoolTimer> pollTimer_;
    std::array<Windows::Foundation::EventRegistrationToken, 7> eventTokens_{};
};

}  // namespace VelmoraUWP
