// SPDX-License-Identifier: Apache-2.0
// A deterministic test of the example player's reporting, on FakePlatform: no
// network, no threads, no sleeps. The clock moves only when the test says so, and
// every heartbeat waits in the platform's request list until the test answers it.
#include "player.h"

#include <vrl/client.h>
#include <vrl/fake_platform.h>
#include <vrl/session.h>

#include <cstdio>
#include <string>

namespace {

int failures = 0;

void expect(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

// The body of the newest heartbeat posted to /0/wsg.
std::string lastHeartbeat(const Velmora::FakePlatform& platform) {
    std::string body;
    for (const auto& request : platform.requests()) {
        if (request.url.find("/0/wsg") != std::string::npos)
            body = request.body;
    }
    return body;
}

}  // namespace

int main() {
    Velmora::FakePlatform platform(1700000000000);
    vrlSettings settings;
    settings.gatewayURL = "http://gateway.test";
    settings.hbInterval = 5;
    expect(vrl_client_init("test-key", &platform, &settings) == 0, "the client starts");

    vrlMetadata content;
    content.assetName = "Test Asset";
    ExamplePlayer player;
    const uint32_t key = vrl_session_create(&content, &player, 0);
    expect(key != 0, "the session opens");

    player.play(1500, "edge-t");  // the notifier is called without the player's lock
    platform.advance(5000);       // one heartbeat interval
    const std::string hb = lastHeartbeat(platform);
    expect(hb.find("\"an\":\"Test Asset\"") != std::string::npos, "the asset name is sent");
    expect(hb.find("\"ps\":3") != std::string::npos, "the player state is PLAYING");
    expect(hb.find("\"br\":1500") != std::string::npos, "the bitrate is sent");
    platform.completeAll(0, "{\"seq\":1}");

    expect(vrl_session_cleanup(key) == 0, "the session closes");
    expect(vrl_client_cleanup() == 0, "the client stops");
    platform.completeAll(0, "{}");
    std::printf("%s\n", failures == 0 ? "player_test: passed" : "player_test: FAILED");
    return failures == 0 ? 0 : 1;
}
