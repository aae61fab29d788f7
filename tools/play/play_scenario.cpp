// SPDX-License-Identifier: Apache-2.0
// PlaybackScenario: the step table of the standard playback.
//
// Fractions of the run place each step; the players report on their own threads, so
// every player command waits until the player has reported before the next step.
#include "tools/play/play_scenario.h"

#include <cstdio>
#include <memory>

#include "core/client.h"
#include "core/containers.h"
#include "core/metadata.h"
#include "core/monitor.h"
#include "core/session.h"
#include "core/session_events.h"
#include "vrl/version.h"
#include "tools/play/simulated_player.h"

namespace Velmora::play {
namespace {

// A string dictionary of the given pairs (the core takes it over or the record owns it).
vrlDictionary* stringDictionary(std::initializer_list<std::pair<const char*, const char*>> pairs) {
    vrlDictionary* d = vrl_dict_create();
    if (d == nullptr)
        return nullptr;
    for (const auto& p : pairs)
        vrl_dict_put_string(d, p.first, p.second);
    return d;
}

}  // namespace

// Only gatewayUrl is copied by the base; options, clock and progress are kept by reference and
// platform by pointer-like reference here, so all four must outlive run().
PlaybackScenario::PlaybackScenario(const PlayOptions& options, const std::string& gatewayUrl,
                                   ScenarioClock& clock, Progress& progress,
                                   Velmora::IPlatform& platform)
    : ScenarioSteps(options, gatewayUrl, clock, progress), platform_(platform) {}

// Each step follows one pattern: waitFor() holds until its moment, the player or core call is
// made, then step() prints it. Only a refused vrl_client_init returns early. Later failures are
// added to errors() and the run goes on, so Finished means the sequence was completed, not that
// each call succeeded.
PlaybackScenario::Result PlaybackScenario::run() {
    // The players outlive the client: the core only borrows them.
    SimulatedPlayer player("vrl-play", vrl_version(), kContentSeconds * 1000);
    SimulatedPlayer adPlayer("vrl-play", vrl_version(), kAdSeconds * 1000);

    // Restarts the time line here, so time spent since the clock was constructed does not eat into
    // the steps. In a 60 s run kJoinAt (0.08) then falls 4.8 s after this line.
    clock_.start();
    vrlSettings settings;
    settings.gatewayURL = gatewayUrl_;
    settings.hbInterval = options_.hbIntervalSec;
    settings.pollInterval = options_.pollIntervalMs;
    settings.logLevel = options_.logLevel;
    settings.enablePlayerStateInference = options_.inference ? 1 : 0;
    if (vrl_client_init(options_.customerKey.c_str(), &platform_, &settings) != 0) {
        step("vrl_client_init refused the settings (a customer key has at most 48 bytes)");
        return Result::Refused;
    }
    step("client initialised (vrl_client_init): customer key \"" + options_.customerKey +
         "\", heartbeat every " + std::to_string(options_.hbIntervalSec) + " s, poll every " +
         std::to_string(options_.pollIntervalMs) + " ms" +
         (options_.inference ? ", player state inference on" : ""));

    // The content, as the application describes it. The record stays alive while the
    // session exists; its tags are made after init (dictionaries need the platform).
    auto content = std::make_unique<vrlMetadata>();
    content->assetName = "Harbour Lights, Episode 4";
    content->viewerId = "viewer-0042";
    content->playerName = "vrl-play";
    content->streamURL = "https://media.velmora.example/vod/harbour-lights/ep4/master.m3u8";
    content->isLive = 0;
    content->duration = kContentSeconds;
    content->tags = stringDictionary({{"genre", "drama"}, {"season", "1"}});

    // Key 0 means no session. The run still goes on with that key, and the content's cleanup tests
    // it again near the end.
    const uint32_t key = vrl_session_create(content.get(), &player, 0);
    if (key == 0) {
        recordError("vrl_session_create returned 0");
        step("vrl_session_create returned 0: no session");
    } else {
        step("content session " + std::to_string(key) + " (sid " + sidText(key) +
             ") created with the player attached (vrl_session_create)");
    }
    player.load({kJoinBitrate, "edge-a", "edge-a.media.velmora.example"});
    step("player loading: BUFFERING");

    waitFor(kJoinAt);
    // First play() since load(), so stream info, frame rate and duration go out before PLAYING;
    // the later play() calls report only the state.
    player.play();
    step("player joins: PLAYING at " + std::to_string(kJoinBitrate) +
         " kbps from edge-a (setStreamInfo, setPlayerState on the player thread)");

    waitFor(kSwitchAt);
    player.switchBitrate(kSwitchBitrate);
    step("bitrate switch to " + std::to_string(kSwitchBitrate) + " kbps (setStreamInfo)");

    waitFor(kSeekStartAt);
    // The target is read before anything moves. In a 60 s run about 10.8 s have played since the
    // join, so the target is near 70800 ms, printed as 1:10.
    const int32_t target = player.getPlayheadTimeMs() + kSeekForwardMs;
    expectZero(vrl_session_report_seek(key, VRL_SEEK_START, target), "vrl_session_report_seek");
    // The start is reported before the playhead jumps. seek() makes no report of its own and
    // leaves the player playing, so the playhead already advances from the target before the seek
    // end is reported.
    player.seek(target);
    step("seek start to " + clockText(target) + " (vrl_session_report_seek)");

    waitFor(kSeekEndAt);
    expectZero(vrl_session_report_seek(key, VRL_SEEK_END, -1), "vrl_session_report_seek");
    step("seek end (vrl_session_report_seek)");

    waitFor(kStallAt);
    // The playhead stands still from here to kRecoverAt, 3.6 s in a 60 s run.
    player.stall();
    step("buffering: the playhead stops (setPlayerState BUFFERING)");

    waitFor(kRecoverAt);
    player.play();
    step("playing again at " + clockText(player.getPlayheadTimeMs()));

    waitFor(kDroppedAt);
    expectZero(vrl_session_add_dropped_frames(key, kDroppedFrames),
               "vrl_session_add_dropped_frames");
    step(std::to_string(kDroppedFrames) + " dropped frames (vrl_session_add_dropped_frames)");

    waitFor(kLanguageAt);
    // This call takes the session itself, not its key, so the pointer is looked up just before use
    // and not kept. A failed lookup is recorded without a step line, so steps() comes out one
    // lower.
    if (vrlSession* s = vrl_session_find(key)) {
        vrl_session_report_language(s, VRL_LANGUAGE_AUDIO, "en");
        step("audio language en (vrl_session_report_language)");
    } else {
        recordError("vrl_session_find found no session for the language");
    }

    // A client-side ad break, in the order the public layer drives it.
    waitFor(kAdBreakAt);
    expectZero(vrl_monitor_suspend(key), "vrl_monitor_suspend");
    expectZero(vrl_monitor_start_ad(key), "vrl_monitor_start_ad");
    expectZero(vrl_session_set_ad_type(key, VRL_AD_CLIENT_SIDE), "vrl_session_set_ad_type");
    expectZero(vrl_session_send_event(key, "Velmora.PodStart",
                                      stringDictionary({{"adType", "Client Side"}})),
               "vrl_session_send_event");
    player.pause();
    step(
        "ad break starts: vrl_monitor_suspend, vrl_monitor_start_ad, "
        "vrl_session_set_ad_type(0), \"Velmora.PodStart\"; the content player pauses");

    auto ad = std::make_unique<vrlMetadata>();
    ad->assetName = "Mid-roll ad 1";
    ad->streamURL = "https://ads.velmora.example/creative/1/master.m3u8";
    ad->duration = kAdSeconds;
    ad->isLive = 0;
    // The ad has its own record, player and key. With adKey 0 the ad player still gets its
    // commands, and only the session cleanup is left out.
    const uint32_t adKey = vrl_adsession_create(key, ad.get(), &adPlayer, 0);
    if (adKey == 0) {
        recordError("vrl_adsession_create returned 0");
        step("vrl_adsession_create returned 0: no ad session");
    } else {
        step("ad session " + std::to_string(adKey) + " (sid " + sidText(adKey) +
             ") created with the ad player attached (vrl_adsession_create)");
    }
    adPlayer.load({kAdBitrate, "ads-edge", "ads.velmora.example"});

    waitFor(kAdPlaysAt);
    // The ad's playhead runs from here to kAdEndsAt, 8.4 s in a 60 s run. In a 120 s run that
    // would be 16.8 s, and the model holds it at the ad's 15 s.
    adPlayer.play();
    step("ad plays: PLAYING at " + std::to_string(kAdBitrate) + " kbps");

    waitFor(kAdEndsAt);
    // Stop comes first, so the STOPPED report is made before the ad session is cleaned up. The
    // record goes last because it must live as long as its session.
    adPlayer.stop();
    if (adKey != 0)
        expectZero(vrl_session_cleanup(adKey), "vrl_session_cleanup (ad)");
    ad.reset();  // the ad session is gone
    step("ad ends: STOPPED, ad session " + std::to_string(adKey) +
         " cleaned up (vrl_session_cleanup)");

    waitFor(kAdBreakEndsAt);
    expectZero(vrl_monitor_end_ad(key), "vrl_monitor_end_ad");
    // Read after the ad has ended and before the next call sets the type again, so the step line
    // and the adType of "Velmora.PodEnd" show what the session held at this point.
    const int32_t adType = vrl_session_get_ad_type(key);
    expectZero(vrl_session_set_ad_type(key, VRL_AD_CLIENT_SIDE), "vrl_session_set_ad_type");
    expectZero(vrl_monitor_resume(key), "vrl_monitor_resume");
    // The player answers the new notifier with where it stands; let it finish first,
    // so that this step's events reach the session in the order they are told.
    player.sync();
    expectZero(vrl_session_send_event(
                   key, "Velmora.PodEnd",
                   stringDictionary(
                       {{"adType", adType == VRL_AD_SERVER_SIDE ? "Server Side" : "Client Side"}})),
               "vrl_session_send_event");
    player.play();
    step("ad break ends: vrl_monitor_end_ad, vrl_session_get_ad_type = " + std::to_string(adType) +
         ", vrl_session_set_ad_type(0), vrl_monitor_resume, \"Velmora.PodEnd\"; content plays");

    waitFor(kMetadataAt);
    {
        vrlMetadata update;
        update.tags = stringDictionary({{"chapter", "2"}});
        expectZero(vrl_session_update_metadata(key, &update), "vrl_session_update_metadata");
    }
    step("metadata update: tag chapter=2 (vrl_session_update_metadata)");

    waitFor(kErrorAt);
    expectZero(vrl_session_report_error(key, "segment 318 timed out, retrying", 0),
               "vrl_session_report_error");
    step("non-fatal error (vrl_session_report_error)");

    waitFor(kStopAt);
    // A stopped player keeps its last position, so the step line can still print where playback
    // ended.
    player.stop();
    step("player stops at " + clockText(player.getPlayheadTimeMs()) + ": STOPPED");

    waitFor(kCleanupAt);
    // Teardown goes session, record, client. Key 0 names no session, so its cleanup is skipped,
    // though the step line is still printed.
    if (key != 0)
        expectZero(vrl_session_cleanup(key), "vrl_session_cleanup");
    content.reset();  // after its session, and before cleanup clears the platform pointer
    step("content session " + std::to_string(key) + " cleaned up (vrl_session_cleanup)");
    expectZero(vrl_client_cleanup(), "vrl_client_cleanup");
    step("client cleaned up (vrl_client_cleanup)");
    return Result::Finished;
}

}  // namespace Velmora::play
