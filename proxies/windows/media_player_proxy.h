// SPDX-License-Identifier: Apache-2.0
// MediaPlayerProxy (VelmoraUWP.MediaPlayerProxy): watches a MediaPlayer, its
// MediaPlaybackSession and an optional AdaptiveMediaSource for the session's
// monitor.
//
// The application makes the proxy around its player on a user-interface
// thread and hands it to WinClient as the session's player. The proxy answers
// the monitor's polls (IWinVelmoraStreamerProxy) and turns the player's and the
// session's events, the adaptive source's download failures and a poll of its
// own every 200 ms into reports to the IWinMonitorNotifier the monitor hands
// it. What it does is also written to the debugger output.
//
// Threads: the media stack raises the player's events on threads of its own.
// The handlers there only write debug lines, log, read the state for their
// debug line, report ends and failures, and queue the rest on the dispatcher
// of the thread that made the proxy; every other read of the player and every
// change of the cached values happens there, in queued work and poll bodies.
// setMonitoringNotifier is queued there too and may be called from any thread.
// getPlayheadTimeMs and the constant getters may be called from any thread.
// setAdaptiveMediaSource, releaseResources and stopMonitoring belong on the
// user-interface thread.
//
// Lifetime: the handlers and the poll timer hold only weak references to the
// proxy, so the proxy dies when the application and the core's bridge let go of
// it (queued work keeps it until it has run). stopMonitoring detaches it from
// the player for good; destruction does the same if it has not happened.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "shim/Platform.h"
#include "shim/Windows.Media.Playback.h"
#include "shim/Windows.Media.Streaming.Adaptive.h"
#include "shim/Windows.System.Threading.h"
#include "shim/Windows.UI.Core.h"
#include "winrt/base/player_interfaces.h"

namespace VelmoraUWP {

class MediaPlayerProxy final : public virtual Platform::Object, public IWinVelmoraStreamerProxy {
  public:
    // The factory: MediaPlayerProxy(player). The calling thread must be a
    // user-interface thread (the proxy keeps its dispatcher): on a thread
    // without a window it raises Platform::Exception RPC_E_WRONG_THREAD and
    // leaves nothing registered. A null player gives a proxy that registers
    // nothing, never polls and reports no state. A failing PlaybackSession read
    // is raised. Writes "MediaPlayerProxy Created.......".
    explicit MediaPlayerProxy(Platform::Ref<Windows::Media::Playback::MediaPlayer> player);
    // releaseResources, then as stopMonitoring for the player if it is still
    // held.
    ~MediaPlayerProxy() override;

    // Activation without arguments: the class has only its factory, so this
    // raises Platform::NotImplementedException.
    static Platform::Ref<MediaPlayerProxy> ActivateInstance();

    // The first non-null source wins: the proxy keeps it and listens to its
    // DownloadFailed; later calls do nothing.
    void setAdaptiveMediaSource(
        Platform::Ref<Windows::Media::Streaming::Adaptive::AdaptiveMediaSource> source);

    // IWinVelmoraStreamerProxy.
    // Queues the change on the dispatcher and returns at once; there it keeps
    // notifier and (when one is held) reports the state, the length and the
    // bitrate.
    void setMonitoringNotifier(Platform::Ref<IWinMonitorNotifier> notifier) override;
    // The playhead as the last poll read it (ms; -1 when unknown).
    std::int32_t getPlayheadTimeMs() override;
    std::int32_t getBufferLengthMs() override;                       // -1
    double getRenderedFrameRate() override;                          // -1.0
    std::int32_t getMinBufferLengthMs() override;                    // -1
    Platform::Ref<Platform::String> getFrameworkName() override;     // "UWPMediaPlayer"
    Platform::Ref<Platform::String> getFrameworkVersion() override;  // null
    // Stops listening to the adaptive source and drops it.
    void releaseResources() override;
    // releaseResources; then cancels the poll, removes the seven handlers
    // ("Removing MediaElement event listeners ...") and drops the player.
    void stopMonitoring() override;

  private:
    using Player = Windows::Media::Playback::MediaPlayer;
    using Session = Windows::Media::Playback::MediaPlaybackSession;
    using Source = Windows::Media::Streaming::Adaptive::AdaptiveMediaSource;
    using Nothing = Platform::Ref<Platform::Object>;

    void OnBufferingProgressChanged(Platform::Ref<Session> sender, Nothing args);
    void OnCurrentStateChanged(Platform::Ref<Session> sender, Nothing args);
    void OnDownloadProgressChanged(Platform::Ref<Session> sender, Nothing args);
    void OnMediaEnded(Platform::Ref<Player> sender, Nothing args);
    void OnMediaOpened(Platform::Ref<Player> sender, Nothing args);
    void OnMediaFailed(Platform::Ref<Player> sender,
                       Platform::Ref<Windows::Media::Playback::MediaPlayerFailedEventArgs> args);
    void OnSeekCompleted(Platform::Ref<Session> sender, Nothing args);
    void OnDownloadFailed(
        Platform::Ref<Source> sender,
        Platform::Ref<
            Windows::Media::Streaming::Adaptive::AdaptiveMediaSourceDownloadFailedEventArgs>
            args);

    // On the dispatcher's thread from here on.

    // Reports the session's state with its log line (nothing without a
    // notifier or a player). A failing state read is raised.
    void getPlayerState();
    // Reads the length; a new positive one is stored and reported.
    void getDuration();
    // Reads the bitrate; a positive one is stored and reported, every time.
    void reportBitrate();
    void poll();
    // Queues work on the dispatcher; the work holds the proxy until it ran.
    template <class Work>
    void queue(Work work);
    // Removes the seven handlers with the debug line and drops the player.
    void detachPlayer();

    // Raw reads: -1 when there is nothing to read or the read failed (after
    // writing the error).
    std::int32_t readPlayhead();
    std::int32_t readDuration();
    std::int32_t readBitrate();

    Platform::Ref<IWinMonitorNotifier> notifier() const;

    Platform::Ref<Player> player_;
    Platform::Ref<Source> adaptiveSource_;
    Platform::Ref<Windows::UI::Core::CoreDispatcher> dispatcher_;
    mutable std::mutex notifierLock_;  // guards notifier_: media threads read it
    Platform::Ref<IWinMonitorNotifier> notifier_;
    std::atomic<std::int32_t> playheadTimeMs_{0};  // written by the poll, read by the core
    std::int32_t bitrateKbps_ = 0;
    std::int32_t durationSeconds_ = 0;
    std::atomic<std::int32_t> lastPlayerState_{100};  // read by OnDownloadFailed on media threads
    Platform::Ref<Windows::System::Threading::ThreadPoolTimer> pollTimer_;
    Platform::Ref<Session> session_;  // where the four session handlers are registered
    std::array<Windows::Foundation::EventRegistrationToken, 7> eventTokens_{};
    Windows::Foundation::EventRegistrationToken downloadFailedToken_{};
};

}  // namespace VelmoraUWP
