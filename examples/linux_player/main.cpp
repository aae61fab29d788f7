// SPDX-License-Identifier: Apache-2.0
// A small Linux player that reports one playback with libvrl: the POSIX platform,
// content metadata with tags, a player that feeds its state and bitrate, a seek,
// an error, an ad break and the cleanup.
//
//   linux_player --gateway http://127.0.0.1:8090 [--storage DIR]
//
// Every line the library logs (each gateway reply among them) is printed with "vrl: ".
#include <vrl/client.h>
#include <vrl/events.h>
#include <vrl/monitor.h>
#include <vrl/posix_platform.h>
#include <vrl/session.h>
#include <vrl/version.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "player.h"

namespace {

void wait(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

vrlDictionary* attributes(const char* key, const char* value) {
    vrlDictionary* dict = vrl_dict_create();
    vrl_dict_put_string(dict, key, value);
    return dict;
}

}  // namespace

int main(int argc, char** argv) {
    std::string gateway;
    Velmora::PosixPlatformOptions options;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--gateway") == 0)
            gateway = argv[i + 1];
        if (std::strcmp(argv[i], "--storage") == 0)
            options.storageDirectory = argv[i + 1];
    }
    if (gateway.empty()) {
        std::fprintf(stderr, "usage: linux_player --gateway URL [--storage DIR]\n");
        return 2;
    }
    std::printf("libvrl %s\n", vrl_version());
    options.appVersion = "1.0";
    options.consoleSink = [](const std::string& line) { std::printf("vrl: %s", line.c_str()); };
    Velmora::PosixPlatform platform(options);  // outlives the client

    vrlSettings settings;
    settings.gatewayURL = gateway;
    settings.hbInterval = 1;  // seconds; the default is 20
    settings.logLevel = 2;    // errors and warnings
    if (vrl_client_init("example-key", &platform, &settings) != 0)
        return 1;

    // The metadata record must outlive its session; the session owns the tags.
    vrlMetadata content;
    content.assetName = "Big Example";
    content.viewerId = "viewer-42";
    content.playerName = "linux_player";
    content.streamURL = "https://media.example/big/master.m3u8";
    content.isLive = 0;
    content.duration = 600;
    content.tags = attributes("genre", "documentary");
    vrl_dict_put_string(content.tags, "season", "1");

    ExamplePlayer player;  // must outlive the session it is attached to
    const uint32_t key = vrl_session_create(&content, &player, 0);
    if (key == 0)
        return 1;

    player.play(1200, "edge-a");  // joins: PLAYING at 1200 kbps
    wait(1200);
    player.play(2400, "edge-a");  // a bitrate switch
    vrl_session_report_seek(key, VRL_SEEK_START, 61000);
    player.seekTo(61000);
    vrl_session_report_seek(key, VRL_SEEK_END, 61000);
    wait(1000);
    vrl_session_report_error(key, "segment 17 failed, retrying", 0);  // not fatal

    // An ad break: the content monitor steps aside and an ad session reports.
    player.pause();
    vrl_monitor_suspend(key);
    vrl_monitor_start_ad(key);
    vrl_session_set_ad_type(key, VRL_AD_CLIENT_SIDE);
    vrl_session_send_event(key, "Velmora.PodStart", attributes("adType", "Client Side"));
    vrlMetadata ad;
    ad.assetName = "Ad 1";
    ExamplePlayer adPlayer;
    const uint32_t adKey = vrl_adsession_create(key, &ad, &adPlayer, 0);
    adPlayer.play(800, "ads");
    wait(1200);
    adPlayer.stop();
    vrl_session_cleanup(adKey);
    vrl_monitor_end_ad(key);
    vrl_session_set_ad_type(key, VRL_AD_CLIENT_SIDE);
    vrl_monitor_resume(key);
    vrl_session_send_event(key, "Velmora.PodEnd", attributes("adType", "Client Side"));
    player.play(2400, "edge-a");
    wait(1200);

    player.stop();
    vrl_session_cleanup(key);
    vrl_client_cleanup();  // sends the final heartbeats; the platform lets them finish
    std::printf("done\n");
    return 0;
}
