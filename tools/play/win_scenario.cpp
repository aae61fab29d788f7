// SPDX-License-Identifier: Apache-2.0
// WinPlaybackScenario: the step table of the standard playback through WinClient.
//
// The steps, values and fractions are those of play_scenario.cpp; each core call there
// is the WinClient static that makes it here. With the platform's players (--player
// mediaelement or mediaplayer) the application lives on a user-interface thread: every
// static is called there, its proxies are made there, and the proxies report what the
// simulated player makes the media objects do, seeks and the failure included.
#include "tools/play/win_scenario.h"

#include <cstdio>
#include <memory>
#include <utility>

#include "core/client.h"
#include "core/monitor.h"
#include "core/session.h"
#include "core/session_events.h"
#include "tools/play/simulated_player.h"
#include "tools/play/win_media.h"
#include "tools/play/win_player.h"
#include "vrl/version.h"
#include "winrt/base/content_info.h"
#include "winrt/base/settings.h"
#include "winrt/base/strings.h"
#include "winrt/component/activation.h"
#include "winrt/component/win_client.h"

namespace Velmora::play {
namespace {

// What a failing element says (the player proxy reports a download failure in its
// own words).
constexpr const char* kMediaFailure = "segment 318 timed out";

using Platform::Ref;
using Platform::ref_new;
using VelmoraUWP::IWinVelmoraStreamerProxy;
using VelmoraUWP::WinClient;
using VelmoraUWP::WinContentInfo;

Ref<Platform::String> text(const std::string& utf8) {
    return VelmoraUWP::stringFromUtf8(utf8.c_str());
}

// Runs call where the application makes its calls: on its user-interface thread when
// it has one, else here.
template <class Call>
auto onApp(shim::UiThread* ui, Call call) {
    return ui != nullptr ? ui->run(std::move(call)) : call();
}

// A proxy over media as an application gets it across the component's boundary: from
// the factory method of its class's activation factory; it reads the bitrate from
// source. On the user-interface thread.
template <class Factory, class Media>
Ref<IWinVelmoraStreamerProxy> makeProxy(
    const char16_t* classId, const Ref<Media>& media,
    const Ref<Windows::Media::Streaming::Adaptive::AdaptiveMediaSource>& source) {
    Ref<Windows::Foundation::IActivationFactory> factory;
    const HRESULT hresult = DllGetActivationFactory(Ref<Platform::String>(classId), &factory);
    if (hresult != S_OK) {
        Platform::Details::throwForHResult(hresult);
    }
    auto proxy = Platform::dynamic_ref_cast<Factory>(factory)->CreateInstance(media);
    proxy->setAdaptiveMediaSource(source);
    return proxy;
}

// A player of the application: the simulated player the scenario commands and the
// proxy handed to WinClient. Manual: a WinSimulatedPlayer over it. Otherwise the
// simulated player plays a media object, and the proxy is the component's over that
// object, made on the user-interface thread and given the adaptive source.
class AppPlayer {
  public:
    AppPlayer(const std::string& kind, int32_t durationMs, shim::UiThread* ui)
        : model_(std::make_shared<SimulatedPlayer>("vrl-play", vrl_version(), durationMs)),
          ui_(ui) {
        if (ui_ == nullptr) {
            proxy_ = ref_new<WinSimulatedPlayer>(model_);
            return;
        }
        media_ = std::make_unique<SimulatedMedia>(kind == "mediaelement"
                                                      ? SimulatedMedia::Kind::MediaElement
                                                      : SimulatedMedia::Kind::MediaPlayer,
                                                  model_, *ui_);
        proxy_ = ui_->run([this]() -> Ref<IWinVelmoraStreamerProxy> {
            if (media_->element()) {
                return makeProxy<VelmoraUWP::IMediaElementProxyFactory>(
                    u"VelmoraUWP.MediaElementProxy", media_->element(), media_->source());
            }
            return makeProxy<VelmoraUWP::IMediaPlayerProxyFactory>(
                u"VelmoraUWP.MediaPlayerProxy", media_->player(), media_->source());
        });
    }

    SimulatedPlayer* operator->() const { return model_.get(); }
    const Ref<IWinVelmoraStreamerProxy>& proxy() const { return proxy_; }
    // The media object the model plays; null for the manual player.
    SimulatedMedia* media() const { return media_.get(); }

    // Once its session is cleaned up: the proxy's monitoring ends and the application
    // lets go of it.
    void release() {
        onApp(ui_, [this] {
            if (proxy_) {
                proxy_->stopMonitoring();
            }
            proxy_ = nullptr;
        });
    }

  private:
    const std::shared_ptr<SimulatedPlayer> model_;
    shim::UiThread* const ui_;
    std::unique_ptr<SimulatedMedia> media_;
    Ref<IWinVelmoraStreamerProxy> proxy_;
};

}  // namespace

WinPlaybackScenario::WinPlaybackScenario(const PlayOptions& options, const std::string& gatewayUrl,
                                         ScenarioClock& clock, Progress& progress)
    : ScenarioSteps(options, gatewayUrl, clock, progress) {}

WinPlaybackScenario::Result WinPlaybackScenario::run() {
    // The user-interface thread goes last: the players' media and proxies use it.
    const bool manual = options_.player == "manual";
    const std::unique_ptr<shim::UiThread> uiThread =
        manual ? nullptr : std::make_unique<shim::UiThread>();
    shim::UiThread* const ui = uiThread.get();
    auto app = [ui](auto call) { return onApp(ui, std::move(call)); };
    AppPlayer player(options_.player, kContentSeconds * 1000, ui);
    AppPlayer adPlayer(options_.player, kAdSeconds * 1000, ui);
    const std::string reporter =
        manual ? "through the notifier bridge"
               : "by its " + std::string(options_.player == "mediaelement" ? "MediaElementProxy"
                                                                           : "MediaPlayerProxy");

    clock_.start();
    Ref<VelmoraUWP::WinSettings> settings = ref_new<VelmoraUWP::WinSettings>();
    settings->setGatewayURL(text(gatewayUrl_));
    settings->setHbInterval(options_.hbIntervalSec);
    settings->setPollInterval(options_.pollIntervalMs);
    settings->setLogLevel(options_.logLevel);
    settings->setEnablePlayerStateInference(options_.inference);
    if (app([&] { return WinClient::init(text(options_.customerKey), settings); }) != 0) {
        step("WinClient.init refused the settings (a customer key has at most 48 bytes)");
        return Result::Refused;
    }
    step("client initialised (WinClient.init): customer key \"" + options_.customerKey +
         "\", heartbeat every " + std::to_string(options_.hbIntervalSec) + " s, poll every " +
         std::to_string(options_.pollIntervalMs) + " ms" +
         (options_.inference ? ", player state inference on" : "") +
         (manual ? "" : "; the application runs on its user-interface thread"));

    Ref<WinContentInfo> content = ref_new<WinContentInfo>();
    content->setAssetName(u"Harbour Lights, Episode 4");
    content->setViewerId(u"viewer-0042");
    content->setPlayerName(u"vrl-play");
    content->setStreamURL(u"https://media.velmora.example/vod/harbour-lights/ep4/master.m3u8");
    content->setIsLive(0);
    if (manual)
        content->setDuration(kContentSeconds);  // the platform's players report the length
    content->setTag(u"genre", u"drama");
    content->setTag(u"season", u"1");

    const int32_t key =
        app([&] { return WinClient::createSession(content, player.proxy(), nullptr); });
    if (key <= 0) {
        recordError("WinClient.createSession returned " + std::to_string(key));
        step("WinClient.createSession returned " + std::to_string(key) + ": no session");
    } else {
        step("content session " + std::to_string(key) + " (sid " +
             sidText(static_cast<uint32_t>(key)) +
             ") created with the player attached (WinClient.createSession)");
    }
    player->load({kJoinBitrate, "edge-a", "edge-a.media.velmora.example"});
    step("player loading: BUFFERING");

    waitFor(kJoinAt);
    player->play();
    step("player joins: PLAYING at " + std::to_string(kJoinBitrate) +
         " kbps from edge-a (setStreamInfo, setPlayerState " + reporter + ")");

    waitFor(kSwitchAt);
    player->switchBitrate(kSwitchBitrate);
    step("bitrate switch to " + std::to_string(kSwitchBitrate) + " kbps (setStreamInfo)");

    // The platform's players report the seek themselves when it completes.
    waitFor(kSeekStartAt);
    const int32_t target = player->getPlayheadTimeMs() + kSeekForwardMs;
    if (manual)
        expectZero(WinClient::setSeekStart(key, target), "WinClient.setSeekStart");
    player->seek(target);
    step("seek start to " + clockText(target) + (manual ? " (WinClient.setSeekStart)" : ""));

    waitFor(kSeekEndAt);
    if (manual) {
        expectZero(WinClient::setSeekEnd(key), "WinClient.setSeekEnd");
        step("seek end (WinClient.setSeekEnd)");
    } else {
        player.media()->seekCompleted();
        step("seek end: SeekCompleted, reported " + reporter);
    }

    waitFor(kStallAt);
    player->stall();
    step("buffering: the playhead stops (setPlayerState BUFFERING)");

    waitFor(kRecoverAt);
    player->play();
    step("playing again at " + clockText(player->getPlayheadTimeMs()));

    waitFor(kDroppedAt);
    expectZero(app([&] { return WinClient::setDroppedFrameCount(key, kDroppedFrames); }),
               "WinClient.setDroppedFrameCount");
    step(std::to_string(kDroppedFrames) + " dropped frames (WinClient.setDroppedFrameCount)");

    waitFor(kLanguageAt);
    expectZero(app([&] { return WinClient::reportLanguage(key, VRL_LANGUAGE_AUDIO, u"en"); }),
               "WinClient.reportLanguage");
    step("audio language en (WinClient.reportLanguage)");

    waitFor(kAdBreakAt);
    expectZero(app([&] { return WinClient::adStart(key, VRL_AD_CLIENT_SIDE); }),
               "WinClient.adStart");
    player->pause();
    step(
        "ad break starts: WinClient.adStart(key, 0) (\"Velmora.PodStart\"); the content "
        "player pauses");

    Ref<WinContentInfo> ad = ref_new<WinContentInfo>();
    ad->setAssetName(u"Mid-roll ad 1");
    ad->setStreamURL(u"https://ads.velmora.example/creative/1/master.m3u8");
    if (manual)
        ad->setDuration(kAdSeconds);
    ad->setIsLive(0);
    const int32_t adKey =
        app([&] { return WinClient::createAdSession(key, ad, adPlayer.proxy()); });
    if (adKey <= 0) {
        recordError("WinClient.createAdSession returned " + std::to_string(adKey));
        step("WinClient.createAdSession returned " + std::to_string(adKey) + ": no ad session");
    } else {
        step("ad session " + std::to_string(adKey) + " (sid " +
             sidText(static_cast<uint32_t>(adKey)) +
             ") created with the ad player attached (WinClient.createAdSession)");
    }
    adPlayer->load({kAdBitrate, "ads-edge", "ads.velmora.example"});

    waitFor(kAdPlaysAt);
    adPlayer->play();
    step("ad plays: PLAYING at " + std::to_string(kAdBitrate) + " kbps");

    waitFor(kAdEndsAt);
    adPlayer->stop();
    if (adKey > 0)
        expectZero(app([&] { return WinClient::cleanupSession(adKey); }),
                   "WinClient.cleanupSession (ad)");
    adPlayer.release();
    step("ad ends: STOPPED, ad session " + std::to_string(adKey) +
         " cleaned up (WinClient.cleanupSession)");

    waitFor(kAdBreakEndsAt);
    expectZero(app([&] { return WinClient::adEnd(key); }), "WinClient.adEnd");
    // A proxy tells its new notifier where the player stands through the dispatcher:
    // that report (paused) goes out before the content plays again.
    if (ui != nullptr) {
        ui->drain();
    }
    player->sync();
    player->play();
    step("ad break ends: WinClient.adEnd (\"Velmora.PodEnd\"); content plays");

    waitFor(kMetadataAt);
    {
        Ref<WinContentInfo> update = ref_new<WinContentInfo>();
        update->setTag(u"chapter", u"2");
        expectZero(app([&] { return WinClient::updateContentInfo(key, update); }),
                   "WinClient.updateContentInfo");
    }
    step("metadata update: tag chapter=2 (WinClient.updateContentInfo)");

    // The platform's players fail as their media does: the element gives up (fatal),
    // the player's adaptive source loses a segment and the player goes on.
    waitFor(kErrorAt);
    if (manual) {
        expectZero(WinClient::reportError(key, u"segment 318 timed out, retrying", 0),
                   "WinClient.reportError");
        step("non-fatal error (WinClient.reportError)");
    } else {
        player.media()->fail(kMediaFailure);
        step((player.media()->kind() == SimulatedMedia::Kind::MediaElement
                  ? "fatal error: the element fails (MediaFailed), reported "
                  : "non-fatal error: a segment download fails (DownloadFailed), reported ") +
             reporter);
    }

    waitFor(kStopAt);
    player->stop();
    step("player stops at " + clockText(player->getPlayheadTimeMs()) + ": STOPPED");

    waitFor(kCleanupAt);
    if (key > 0)
        expectZero(app([&] { return WinClient::cleanupSession(key); }), "WinClient.cleanupSession");
    player.release();
    step("content session " + std::to_string(key) + " cleaned up (WinClient.cleanupSession)");
    expectZero(app([] { return WinClient::cleanup(); }), "WinClient.cleanup");
    step("client cleaned up (WinClient.cleanup)");
    return Result::Finished;
}

}  // namespace Velmora::play
