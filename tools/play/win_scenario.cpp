// WinPlaybackScenario: the step table of the standard playback through WinClient.
//
// The steps, values and fractions are those of play_scenario.cpp; each core call there
// is the WinClient static that makes it here.
#include "tools/play/win_scenario.h"

#include <cstdio>
#include <memory>

#include "core/client.h"
#include "core/events.h"
#include "core/monitor.h"
#include "core/session.h"
#include "core/version.h"
#include "tools/play/simulated_player.h"
#include "tools/play/win_player.h"
#include "winrt/content_info.h"
#include "winrt/settings.h"
#include "winrt/strings.h"
#include "winrt/win_client.h"

namespace Velmora::play {
namespace {

using Platform::Ref;
using Platform::ref_new;
using VelmoraUWP::WinClient;
using VelmoraUWP::WinContentInfo;

constexpr int32_t kContentSeconds = 2640;  // 44 minutes
constexpr int32_t kAdSeconds = 15;
constexpr int32_t kJoinBitrate = 1200;
constexpr int32_t kSwitchBitrate = 2400;
constexpr int32_t kAdBitrate = 800;
constexpr int32_t kSeekForwardMs = 60000;
constexpr int32_t kDroppedFrames = 12;

constexpr double kJoinAt = 0.08;
constexpr double kSwitchAt = 0.18;
constexpr double kSeekStartAt = 0.26;
constexpr double kSeekEndAt = 0.29;
constexpr double kStallAt = 0.34;
constexpr double kRecoverAt = 0.40;
constexpr double kDroppedAt = 0.44;
constexpr double kLanguageAt = 0.47;
constexpr double kAdBreakAt = 0.50;
constexpr double kAdPlaysAt = 0.52;
constexpr double kAdEndsAt = 0.66;
constexpr double kAdBreakEndsAt = 0.68;
constexpr double kMetadataAt = 0.76;
constexpr double kErrorAt = 0.84;
constexpr double kStopAt = 0.94;
constexpr double kCleanupAt = 1.0;

std::string clockText(int32_t ms) {
    char buf[32];
    const int32_t s = ms < 0 ? 0 : ms / 1000;
    std::snprintf(buf, sizeof buf, "%d:%02d", s / 60, s % 60);
    return buf;
}

std::string sidText(int32_t key) {
    const vrlSession* s = vrl_session_find(static_cast<uint32_t>(key));
    return s == nullptr ? "?" : std::to_string(static_cast<int32_t>(s->sid));
}

Ref<Platform::String> text(const std::string& utf8) {
    return VelmoraUWP::stringFromUtf8(utf8.c_str());
}

}  // namespace

WinPlaybackScenario::WinPlaybackScenario(const PlayOptions& options, const std::string& gatewayUrl,
                                         ScenarioClock& clock, Progress& progress)
    : options_(options), gatewayUrl_(gatewayUrl), clock_(clock), progress_(progress) {}

void WinPlaybackScenario::step(const std::string& line) {
    ++steps_;
    progress_.line("step", line);
}

void WinPlaybackScenario::waitFor(double fraction) {
    if (!clock_.waitUntil(fraction) && !announcedInterrupt_) {
        announcedInterrupt_ = true;
        progress_.line("step", "interrupted: the remaining steps run now");
    }
}

void WinPlaybackScenario::expectZero(int rc, const std::string& call) {
    if (rc != 0) {
        errors_.push_back(call + " returned " + std::to_string(rc));
        progress_.line("step", "  " + call + " returned " + std::to_string(rc));
    }
}

WinPlaybackScenario::Result WinPlaybackScenario::run() {
    // The component holds the proxies until their sessions are cleaned up; the proxies
    // share their players.
    auto player =
        std::make_shared<SimulatedPlayer>("vrl-play", vrl_version(), kContentSeconds * 1000);
    auto adPlayer = std::make_shared<SimulatedPlayer>("vrl-play", vrl_version(), kAdSeconds * 1000);

    clock_.start();
    Ref<VelmoraUWP::WinSettings> settings = ref_new<VelmoraUWP::WinSettings>();
    settings->setGatewayURL(text(gatewayUrl_));
    settings->setHbInterval(options_.hbIntervalSec);
    settings->setPollInterval(options_.pollIntervalMs);
    settings->setLogLevel(options_.logLevel);
    settings->setEnablePlayerStateInference(options_.inference);
    if (WinClient::init(text(options_.customerKey), settings) != 0) {
        step("WinClient.init refused the settings (a customer key has at most 48 bytes)");
        return Result::Refused;
    }
    step("client initialised (WinClient.init): customer key \"" + options_.customerKey +
         "\", heartbeat every " + std::to_string(options_.hbIntervalSec) + " s, poll every " +
         std::to_string(options_.pollIntervalMs) + " ms" +
         (options_.inference ? ", player state inference on" : ""));

    Ref<WinContentInfo> content = ref_new<WinContentInfo>();
    content->setAssetName(u"Harbour Lights, Episode 4");
    content->setViewerId(u"viewer-0042");
    content->setPlayerName(u"vrl-play");
    content->setStreamURL(u"https://media.velmora.example/vod/harbour-lights/ep4/master.m3u8");
    content->setIsLive(0);
    content->setDuration(kContentSeconds);
    content->setTag(u"genre", u"drama");
    content->setTag(u"season", u"1");

    const int32_t key =
        WinClient::createSession(content, ref_new<WinSimulatedPlayer>(player), nullptr);
    if (key <= 0) {
        errors_.push_back("WinClient.createSession returned " + std::to_string(key));
        step("WinClient.createSession returned " + std::to_string(key) + ": no session");
    } else {
        step("content session " + std::to_string(key) + " (sid " + sidText(key) +
             ") created with the player attached (WinClient.createSession)");
    }
    player->load({kJoinBitrate, "edge-a", "edge-a.media.velmora.example"});
    step("player loading: BUFFERING");

    waitFor(kJoinAt);
    player->play();
    step("player joins: PLAYING at " + std::to_string(kJoinBitrate) +
         " kbps from edge-a (setStreamInfo, setPlayerState through the notifier bridge)");

    waitFor(kSwitchAt);
    player->switchBitrate(kSwitchBitrate);
    step("bitrate switch to " + std::to_string(kSwitchBitrate) + " kbps (setStreamInfo)");

    waitFor(kSeekStartAt);
    const int32_t target = player->getPlayheadTimeMs() + kSeekForwardMs;
    expectZero(WinClient::setSeekStart(key, target), "WinClient.setSeekStart");
    player->seek(target);
    step("seek start to " + clockText(target) + " (WinClient.setSeekStart)");

    waitFor(kSeekEndAt);
    expectZero(WinClient::setSeekEnd(key), "WinClient.setSeekEnd");
    step("seek end (WinClient.setSeekEnd)");

    waitFor(kStallAt);
    player->stall();
    step("buffering: the playhead stops (setPlayerState BUFFERING)");

    waitFor(kRecoverAt);
    player->play();
    step("playing again at " + clockText(player->getPlayheadTimeMs()));

    waitFor(kDroppedAt);
    expectZero(WinClient::setDroppedFrameCount(key, kDroppedFrames),
               "WinClient.setDroppedFrameCount");
    step(std::to_string(kDroppedFrames) + " dropped frames (WinClient.setDroppedFrameCount)");

    waitFor(kLanguageAt);
    expectZero(WinClient::reportLanguage(key, VRL_LANGUAGE_AUDIO, u"en"),
               "WinClient.reportLanguage");
    step("audio language en (WinClient.reportLanguage)");

    waitFor(kAdBreakAt);
    expectZero(WinClient::adStart(key, VRL_AD_CLIENT_SIDE), "WinClient.adStart");
    player->pause();
    step(
        "ad break starts: WinClient.adStart(key, 0) (\"Velmora.PodStart\"); the content "
        "player pauses");

    Ref<WinContentInfo> ad = ref_new<WinContentInfo>();
    ad->setAssetName(u"Mid-roll ad 1");
    ad->setStreamURL(u"https://ads.velmora.example/creative/1/master.m3u8");
    ad->setDuration(kAdSeconds);
    ad->setIsLive(0);
    const int32_t adKey =
        WinClient::createAdSession(key, ad, ref_new<WinSimulatedPlayer>(adPlayer));
    if (adKey <= 0) {
        errors_.push_back("WinClient.createAdSession returned " + std::to_string(adKey));
        step("WinClient.createAdSession returned " + std::to_string(adKey) + ": no ad session");
    } else {
        step("ad session " + std::to_string(adKey) + " (sid " + sidText(adKey) +
             ") created with the ad player attached (WinClient.createAdSession)");
    }
    adPlayer->load({kAdBitrate, "ads-edge", "ads.velmora.example"});

    waitFor(kAdPlaysAt);
    adPlayer->play();
    step("ad plays: PLAYING at " + std::to_string(kAdBitrate) + " kbps");

    waitFor(kAdEndsAt);
    adPlayer->stop();
    if (adKey > 0)
        expectZero(WinClient::cleanupSession(adKey), "WinClient.cleanupSession (ad)");
    step("ad ends: STOPPED, ad session " + std::to_string(adKey) +
         " cleaned up (WinClient.cleanupSession)");

    waitFor(kAdBreakEndsAt);
    expectZero(WinClient::adEnd(key), "WinClient.adEnd");
    player->sync();
    player->play();
    step("ad break ends: WinClient.adEnd (\"Velmora.PodEnd\"); content plays");

    waitFor(kMetadataAt);
    {
        Ref<WinContentInfo> update = ref_new<WinContentInfo>();
        update->setTag(u"chapter", u"2");
        expectZero(WinClient::updateContentInfo(key, update), "WinClient.updateContentInfo");
    }
    step("metadata update: tag chapter=2 (WinClient.updateContentInfo)");

    waitFor(kErrorAt);
    expectZero(WinClient::reportError(key, u"segment 318 timed out, retrying", 0),
               "WinClient.reportError");
    step("non-fatal error (WinClient.reportError)");

    waitFor(kStopAt);
    player->stop();
    step("player stops at " + clockText(player->getPlayheadTimeMs()) + ": STOPPED");

    waitFor(kCleanupAt);
    if (key > 0)
        expectZero(WinClient::cleanupSession(key), "WinClient.cleanupSession");
    step("content session " + std::to_string(key) + " cleaned up (WinClient.cleanupSession)");
    expectZero(WinClient::cleanup(), "WinClient.cleanup");
    step("client cleaned up (WinClient.cleanup)");
    return Result::Finished;
}

}  // namespace Velmora::play
