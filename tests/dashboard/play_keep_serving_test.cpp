// SPDX-License-Identifier: Apache-2.0
// vrl-play and the dashboard of its bundled gateway: the first line says where the
// dashboard is, --keep-serving keeps the gateway up after the playback until SIGINT or
// SIGTERM, and an interrupted playback does not stay.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "tests/dashboard/child_process.h"
#include "tools/play/play_options.h"

namespace Velmora::dashboard {
namespace {

using testing::Child;
using namespace std::chrono_literals;

// One options object and one error string serve all the calls here, so the flag read as false
// after the empty command line is the default, and only the second call turns it on.
TEST(PlayKeepServing, OptionIsAFlagForTheBundledGatewayOnly) {
    play::PlayOptions o;
    std::string error;
    ASSERT_EQ(play::parsePlayOptions({}, o, error), play::ParseResult::Run);
    EXPECT_FALSE(o.keepServing);
    ASSERT_EQ(play::parsePlayOptions({"--keep-serving", "--seconds", "2"}, o, error),
              play::ParseResult::Run)
        << error;
    EXPECT_TRUE(o.keepServing);
    struct Bad {
        std::vector<std::string> args;
        const char* error;
    };
    // Both rows must match the message in full. The second shows that the flag is refused because
    // of another option, although each of the two is written correctly.
    for (const Bad& bad :
         {Bad{{"--keep-serving=1"}, "--keep-serving takes no value"},
          Bad{{"--keep-serving", "--gateway", "http://127.0.0.1:9"},
              "--keep-serving keeps the bundled gateway up; there is none with --gateway"}}) {
        EXPECT_EQ(play::parsePlayOptions(bad.args, o, error), play::ParseResult::Error);
        EXPECT_EQ(error, bad.error);
    }
}

// The parameter is the number of the signal that ends the child.
class PlayKeepServingUntil : public ::testing::TestWithParam<int> {};

TEST_P(PlayKeepServingUntil, TheSignal) {
    // One second of playback is enough: the run has to finish by itself before the gateway can be
    // seen staying up.
    Child play({VRL_PLAY_BINARY, "--seconds", "1", "--keep-serving"});
    ASSERT_TRUE(play.started());
    const auto first = play.readLine();
    ASSERT_TRUE(first);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        *first, m, std::regex(R"(\[ *[0-9.]+s\] gw +dashboard (http://127\.0\.0\.1:([0-9]+)/))")))
        << "the first line: " << *first;
    const std::string url = m[1];
    const int port = std::stoi(m[2]);
    // The summary is awaited before the line about staying up, so the requests below run when the
    // playback is already over.
    ASSERT_TRUE(play.lineWith("summary")) << play.output();
    const auto staying = play.lineWith("stays up until Ctrl-C");
    ASSERT_TRUE(staying) << play.output();
    EXPECT_NE(staying->find("dashboard " + url), std::string::npos) << *staying;

    // After the playback, the page and the run's sessions are still there.
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(10);
    auto page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    auto sessions = client.Get("/dashboard/sessions");
    ASSERT_TRUE(sessions);
    std::vector<std::string> kinds;
    const auto listed = nlohmann::json::parse(sessions->body);
    for (const auto& s : listed["sessions"]) {
        kinds.push_back(s["kind"].get<std::string>());
        EXPECT_TRUE(s["ended"].get<bool>()) << s.dump();
    }
    // Sorting makes the comparison independent of the order in which the gateway lists its
    // sessions.
    std::sort(kinds.begin(), kinds.end());
    EXPECT_EQ(kinds, (std::vector<std::string>{"ad", "content"})) << sessions->body;

    // The signal has to come after the page and session requests, since they need a live gateway.
    play.signal(GetParam());
    EXPECT_EQ(play.finish(30s), 0) << play.output();
    EXPECT_NE(play.output().find("bundled gateway stopped"), std::string::npos) << play.output();
    // An httplib result is false when no response arrived at all; an error status would still
    // count as true and fail here.
    EXPECT_FALSE(client.Get("/")) << "the gateway is gone";
}

INSTANTIATE_TEST_SUITE_P(Signals, PlayKeepServingUntil, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& row) {
                             return std::string(row.param == SIGINT ? "Sigint" : "Sigterm");
                         });

TEST(PlayKeepServing, AnInterruptedPlaybackDoesNotStayUp) {
    // 600 seconds is far beyond the 60 allowed for finishing, so the playback cannot end by itself
    // within the test.
    Child play({VRL_PLAY_BINARY, "--seconds", "600", "--keep-serving"});
    ASSERT_TRUE(play.started());
    // Waiting for this line puts the signal after the player has started to load, not somewhere in
    // the start of the process.
    ASSERT_TRUE(play.lineWith("player loading")) << play.output();
    play.signal(SIGINT);
    EXPECT_EQ(play.finish(60s), 0) << play.output();
    EXPECT_NE(play.output().find("the playback was interrupted: the bundled gateway stops"),
              std::string::npos)
        << play.output();
}

}  // namespace
}  // namespace Velmora::dashboard
