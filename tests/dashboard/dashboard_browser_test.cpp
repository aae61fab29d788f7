// SPDX-License-Identifier: Apache-2.0
// The gateway's dashboard in a real browser: a headless Chromium (devtools_browser.h)
// looks at a gateway that a short vrl-play run, and this test itself, have sent
// heartbeats to, and checks what a person would see there: the sessions with their
// kinds and states, a content session's timeline, a heartbeat with a problem in red
// with the rule it breaks, the page following a heartbeat that arrives while it is
// open, keyboard use, a phone-sized window, and the replay of the run's record file
// by the vrl-gateway program. No page may log an error or throw. Screenshots are left
// in the build directory (dashboard.png, dashboard-phone.png, dashboard-replay.png).
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/dashboard/child_process.h"
#include "tests/dashboard/devtools_browser.h"
#include "tests/gateway/heartbeat_samples.h"
#include "tools/gateway/gateway_server.h"

// The embedded gateway's HTTP library is a prebuilt shared object without thread
// sanitizer instrumentation; races the sanitizer sees between its own threads are
// the server's.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libcpp-httplib.so\n";
}

namespace Velmora::dashboard {
namespace {

using gateway::GatewayOptions;
using gateway::GatewayServer;
using testing::Browser;
using testing::Child;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr int64_t kProblemSid = 4242;
// A zone without daylight saving, far from UTC: the page must show its times.
constexpr const char* kZone = "Asia/Kolkata";
constexpr int64_t kZoneOffsetMs = (5 * 60 + 30) * 60 * 1000;

// "HH:MM:SS" of a time (ms since the epoch) in kZone.
std::string zoneTime(int64_t ms) {
    const int64_t day = ((ms + kZoneOffsetMs) / 1000) % 86400;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(day / 3600),
                  static_cast<int>(day / 60 % 60), static_cast<int>(day % 60));
    return buf;
}

// A JavaScript string literal of `text`.
std::string js(const std::string& text) {
    return Json(text).dump();
}

// One gateway, one vrl-play run against it and one browser for every test here: the
// run takes seconds, and each test looks at another side of the same page.
class DashboardInBrowser : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::filesystem::create_directories(kArtefacts);
        record_ = std::string(kArtefacts) + "/run.jsonl";
        std::filesystem::remove(record_);
        GatewayOptions o;
        o.hbIntervalSec = 1;
        o.recordFile = record_;
        gateway_ = new GatewayServer(o);
        std::string error;
        ASSERT_TRUE(gateway_->start(&error)) << error;
        url_ = gateway_->baseUrl() + "/";

        Child play({VRL_PLAY_BINARY, "--gateway", gateway_->baseUrl(), "--seconds", "4"});
        ASSERT_TRUE(play.started());
        ASSERT_EQ(play.finish(), 0) << play.output();

        // A session of the test's own whose second heartbeat skips a "seq".
        for (int64_t seq : {0, 2})
            post(gateway::testing::contentHeartbeat(kProblemSid, seq));

        ASSERT_NE(std::string(VRL_CHROMIUM), "")
            << "no chromium program: ./run installs Debian's chromium package";
        browser_ = new Browser(VRL_CHROMIUM, std::string(kArtefacts) + "/browser");
        browser_->page("Emulation.setTimezoneOverride", {{"timezoneId", kZone}});
    }

    static void TearDownTestSuite() {
        if (browser_ != nullptr)
            browser_->navigate("about:blank");  // no poll may meet the stopped gateway
        delete browser_;
        browser_ = nullptr;
        delete gateway_;
        gateway_ = nullptr;
    }

    void SetUp() override {
        ASSERT_NE(browser_, nullptr) << "the suite's set-up failed";
        browser_->viewport(1280, 900);
    }

    void TearDown() override {
        if (browser_ == nullptr)
            return;
        for (const auto& p : browser_->takeProblems())
            ADD_FAILURE() << "the page reported: " << p;
    }

    static void post(const gateway::Json& hb) {
        httplib::Client client("127.0.0.1", gateway_->port());
        auto res = client.Post("/0/wsg", hb.dump(), "application/json");
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200);
    }

    // What a gateway knows about its sessions, as the page is to show them.
    static Json sessionsOf(const std::string& baseUrl) {
        httplib::Client client(baseUrl);
        auto res = client.Get("/dashboard/sessions");
        return res ? Json::parse(res->body) : Json();
    }

    // The vrl-play run's session of `kind` (the test's own session is a content one too).
    static int64_t sidOfKind(const Json& sessions, const std::string& kind) {
        for (const Json& s : sessions["sessions"]) {
            if (s["kind"] == kind && s["sid"] != kProblemSid)
                return s["sid"].get<int64_t>();
        }
        return 0;
    }

    // Opens `url` and waits until the list shows `rows` sessions.
    void openList(const std::string& url, std::size_t rows) {
        browser_->navigate("about:blank");  // a new document, whatever was open
        browser_->navigate(url);
        ASSERT_TRUE(browser_->waitFor("document.body && document.body.dataset.ready"));
        ASSERT_TRUE(browser_->waitFor("document.querySelectorAll('#sessions tbody tr').length == " +
                                      std::to_string(rows)))
            << browser_->evaluate("document.body.innerText");
    }

    // The list as text: sid -> the cells' texts.
    std::map<int64_t, std::vector<std::string>> listedRows() {
        const Json rows = browser_->evaluate(
            "[...document.querySelectorAll('#sessions tbody tr')].map(r => "
            "[r.dataset.sid, ...[...r.cells].map(c => c.textContent.replace(/\\s+/g, ' "
            "').trim())])");
        std::map<int64_t, std::vector<std::string>> out;
        for (const Json& r : rows) {
            std::vector<std::string> cells;
            for (std::size_t i = 1; i < r.size(); ++i)
                cells.push_back(r[i].get<std::string>());
            out[std::stoll(r[0].get<std::string>())] = cells;
        }
        return out;
    }

    // Checks that the list shows what the gateway knows, cell by cell.
    void expectListShows(const Json& sessions) {
        const auto rows = listedRows();
        ASSERT_EQ(rows.size(), sessions["sessions"].size());
        for (const Json& s : sessions["sessions"]) {
            const int64_t sid = s["sid"].get<int64_t>();
            ASSERT_EQ(rows.count(sid), 1u) << sid;
            const auto& cells = rows.at(sid);
            ASSERT_EQ(cells.size(), 11u);
            std::string kind = s["kind"].get<std::string>();
            if (kind == "ad")
                kind += " of " + s["contentSid"].get<std::string>();
            std::string state = s["state"].is_null() ? "—" : s["state"].get<std::string>();
            if (s["ended"].get<bool>())
                state += " ended";
            const std::vector<std::string> expected = {
                std::to_string(sid),
                kind,
                s["customerKey"].get<std::string>(),
                s["clientId"].get<std::string>(),
                s["assetName"].get<std::string>(),
                zoneTime(s["first"].get<int64_t>()),
                zoneTime(s["last"].get<int64_t>()),
                std::to_string(s["heartbeats"].get<int>()),
                std::to_string(s["events"].get<int>()),
                state,
                std::to_string(s["problems"].get<int>()),
            };
            for (std::size_t i = 0; i < expected.size(); ++i) {
                if (i == 5 || i == 6) {
                    // The local time, after the date when it is another day.
                    EXPECT_EQ(cells[i].substr(cells[i].size() - 8), expected[i])
                        << "sid " << sid << " column " << i << ": " << cells[i];
                } else {
                    EXPECT_EQ(cells[i], expected[i]) << "sid " << sid << " column " << i;
                }
            }
        }
    }

    // The states of the timeline's bands, left to right.
    std::vector<std::string> bands() {
        const Json b = browser_->evaluate(
            "[...document.querySelectorAll('#timeline .band')].map(b => b.dataset.state)");
        return b.get<std::vector<std::string>>();
    }

    // The number of timeline marks of each kind.
    std::map<std::string, int> marks() {
        return browser_
            ->evaluate(
                "[...document.querySelectorAll('#timeline [data-kind]')].reduce((m, e) => "
                "(m[e.dataset.kind] = (m[e.dataset.kind] || 0) + 1, m), {})")
            .get<std::map<std::string, int>>();
    }

    void openSessionByKeyboard(int64_t sid) {
        ASSERT_TRUE(browser_
                        ->evaluate("(() => { const r = document.querySelector("
                                   "'#sessions tr[data-sid=\"" +
                                   std::to_string(sid) +
                                   "\"]'); if (!r) return false; r.focus(); return true; })()")
                        .get<bool>());
        browser_->press("Enter");
        ASSERT_TRUE(browser_->waitFor("location.hash == '#session/" + std::to_string(sid) +
                                      "' && document.querySelectorAll('#heartbeats tr.hb')"
                                      ".length > 0"));
    }

    // The scenario's player states in the order vrl-play goes through them, on every
    // page that shows its content session (others may lie between, too short to see
    // in a run this short or unknown at the start).
    static void expectScenarioStates(const std::vector<std::string>& drawn) {
        const std::vector<std::string> scenario = {
            "BUFFERING", "PLAYING", "BUFFERING", "PLAYING", "NOTMONITORED", "PLAYING", "STOPPED"};
        std::size_t at = 0;
        for (const auto& state : drawn) {
            if (at < scenario.size() && state == scenario[at])
                ++at;
        }
        EXPECT_EQ(at, scenario.size()) << "bands drawn: " << ::testing::PrintToString(drawn);
    }

    void expectScenarioTimeline() {
        expectScenarioStates(bands());
        const auto m = marks();
        auto count = [&m](const char* kind) { return m.count(kind) ? m.at(kind) : 0; };
        EXPECT_EQ(count("seek"), 2) << "seek start and end";
        EXPECT_EQ(count("error"), 1);
        EXPECT_EQ(count("custom"), 2) << "the ad break's start and end events";
        EXPECT_GE(count("metadata"), 2) << "the first metadata and the update";
        EXPECT_EQ(count("ad"), 1) << "the ad session, placed in the content session's time";
        EXPECT_EQ(count("end"), 1);
        EXPECT_EQ(count("problem"), 0);
        EXPECT_EQ(browser_->evaluate("document.querySelector('#timeline .rate-line')"
                                     ".dataset.steps"),
                  "1200 2400")
            << "the join bitrate, then the switch";
    }

    static constexpr const char* kArtefacts = VRL_ARTEFACT_DIR;
    static inline GatewayServer* gateway_ = nullptr;
    static inline Browser* browser_ = nullptr;
    static inline std::string url_;
    static inline std::string record_;
};

TEST_F(DashboardInBrowser, ListsTheRunsSessionsAsTheGatewayKnowsThem) {
    openList(url_, 3);
    const Json sessions = sessionsOf(gateway_->baseUrl());
    expectListShows(sessions);
    EXPECT_NE(sidOfKind(sessions, "ad"), 0) << "the run's ad break has an ad session";

    // A problem count above 0 is red; 0 is not.
    auto colour = [](int64_t sid) {
        return browser_
            ->evaluate("getComputedStyle(document.querySelector('#sessions tr[data-sid=\"" +
                       std::to_string(sid) + "\"] td.problems .count')).color")
            .get<std::string>();
    };
    EXPECT_EQ(colour(kProblemSid), "rgb(164, 14, 38)");
    EXPECT_NE(colour(sidOfKind(sessions, "content")), "rgb(164, 14, 38)");

    // Keyboard: the skip link, the home link, then the first session row.
    browser_->evaluate("document.activeElement.blur()");
    for (int i = 0; i < 3; ++i)
        browser_->press("Tab");
    EXPECT_EQ(browser_->evaluate("document.activeElement.closest('#sessions tbody tr') === "
                                 "document.querySelector('#sessions tbody tr')"),
              true);
    EXPECT_EQ(browser_->evaluate("getComputedStyle(document.activeElement).outlineStyle"), "solid")
        << "a focused row shows its focus";
}

TEST_F(DashboardInBrowser, TimelineDrawsTheScenarioAndAHeartbeatOpensAsJson) {
    openList(url_, 3);
    const Json sessions = sessionsOf(gateway_->baseUrl());
    const int64_t content = sidOfKind(sessions, "content");
    openSessionByKeyboard(content);
    EXPECT_EQ(browser_->evaluate("document.activeElement.id"), "session-title");
    EXPECT_EQ(browser_->evaluate("document.getElementById('session-title').textContent"),
              "Content session " + std::to_string(content));
    expectScenarioTimeline();
    EXPECT_EQ(browser_->evaluate("[...document.querySelectorAll('#legend li')].map(l => "
                                 "l.textContent).slice(0, 6).join(',')"),
              "PLAYING,PAUSED,BUFFERING,STOPPED,NOTMONITORED,UNKNOWN");

    const int heartbeats = browser_
                               ->evaluate(
                                   "document.querySelectorAll('#heartbeats tr.hb')"
                                   ".length")
                               .get<int>();
    const auto snapshot = gateway_->snapshot();
    int expected = 0;
    for (const auto& hb : snapshot.heartbeats)
        expected += hb.sid == content ? 1 : 0;
    EXPECT_EQ(heartbeats, expected);

    // Space on the second heartbeat shows its JSON, pretty-printed; again hides it.
    ASSERT_TRUE(browser_
                    ->evaluate("(() => { const r = document.querySelectorAll("
                               "'#heartbeats tr.hb')[1]; r.focus(); return true; })()")
                    .get<bool>());
    browser_->press(" ");
    const std::string shown =
        browser_
            ->evaluate(
                "(() => { const d = document.activeElement.nextElementSibling; "
                "return d.hidden ? '' : d.querySelector('pre').textContent; })()")
            .get<std::string>();
    const gateway::Json doc = gateway::Json::parse(shown);  // keeps the members' order
    EXPECT_EQ(doc["sid"], content);
    EXPECT_EQ(doc["seq"], 1);
    EXPECT_EQ(shown, doc.dump(2)) << "two spaces a level, as the gateway received it";
    EXPECT_EQ(browser_->evaluate("document.activeElement.getAttribute('aria-expanded')"), "true");
    browser_->screenshot(std::string(kArtefacts) + "/dashboard.png");
    browser_->press("Enter");
    EXPECT_EQ(browser_->evaluate("document.activeElement.nextElementSibling.hidden"), true);

    // The ad session links back to its content session.
    const int64_t ad = sidOfKind(sessions, "ad");
    browser_->evaluate("location.hash = '#session/" + std::to_string(ad) + "'");
    ASSERT_TRUE(browser_->waitFor("document.querySelector('#session-facts a[href=\"#session/" +
                                  std::to_string(content) + "\"]')"));
}

TEST_F(DashboardInBrowser, AProblemIsRedWithItsRuleAndANewHeartbeatAppearsWhileOpen) {
    openList(url_ + "#session/" + std::to_string(kProblemSid), 3);
    ASSERT_TRUE(browser_->waitFor("document.querySelectorAll('#heartbeats tr.hb').length == 2"));
    const Json rows = browser_->evaluate(
        "[...document.querySelectorAll('#heartbeats tr.hb')].map(r => [r.dataset.seq, "
        "r.classList.contains('problem'), r.querySelector('td.problems').textContent, "
        "getComputedStyle(r.querySelector('td.problems')).color])");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], Json::parse(R"j(["0", false, "—", "rgb(31, 35, 40)"])j"));
    EXPECT_EQ(rows[1],
              Json::parse(R"j(["2", true, "seq 2 skips 1 (last was 0)", "rgb(164, 14, 38)"])j"));
    EXPECT_EQ(marks()["problem"], 1) << "the heartbeat's tick on the time axis is red";

    // A heartbeat that comes while the page is open shows up without a reload, and
    // heartbeat text reaches the page as text, never as markup.
    gateway::Json hb = gateway::testing::contentHeartbeat(kProblemSid, 3);
    hb["an"] = "<img src=x onerror=\"window.injected=1\">Harbour";
    hb["evs"] = gateway::Json::array({gateway::testing::event("TlmCustomEvent", 0)});
    hb["evs"][0]["name"] = "<b>chapter</b>";
    post(hb);
    ASSERT_TRUE(browser_->waitFor("document.querySelectorAll('#heartbeats tr.hb').length == 3"))
        << "the new heartbeat did not appear";
    EXPECT_EQ(browser_->evaluate("document.querySelectorAll('#heartbeats tr.hb')[2].dataset.seq"),
              "3");
    ASSERT_TRUE(
        browser_->waitFor("[...document.querySelectorAll('#session-facts dd')].some(d => "
                          "d.textContent == " +
                          js(hb["an"]) + ")"));
    EXPECT_EQ(browser_->evaluate("document.querySelectorAll('img, b').length"), 0);
    EXPECT_EQ(browser_->evaluate("typeof window.injected"), "undefined");
    EXPECT_NE(browser_
                  ->evaluate("[...document.querySelectorAll('#timeline .mark-custom title')]"
                             ".map(t => t.textContent).join()")
                  .get<std::string>()
                  .find("<b>chapter</b>"),
              std::string::npos);

    // Escape goes back to the list, to the row of the session, which counts 3 now.
    browser_->press("Escape");
    ASSERT_TRUE(browser_->waitFor("!document.getElementById('list-view').hidden"));
    EXPECT_EQ(browser_->evaluate("document.activeElement.dataset.sid"),
              std::to_string(kProblemSid));
    ASSERT_TRUE(browser_->waitFor("document.querySelector('#sessions tr[data-sid=\"" +
                                  std::to_string(kProblemSid) +
                                  "\"]').cells[7].textContent == '3'"));

    // One that comes while the list is shown is there when the session opens again.
    post(gateway::testing::contentHeartbeat(kProblemSid, 4));
    ASSERT_TRUE(browser_->waitFor("document.querySelector('#sessions tr[data-sid=\"" +
                                  std::to_string(kProblemSid) +
                                  "\"]').cells[7].textContent == '4'"));
    openSessionByKeyboard(kProblemSid);
    ASSERT_TRUE(browser_->waitFor("document.querySelectorAll('#heartbeats tr.hb').length == 4"))
        << browser_->evaluate("document.querySelectorAll('#heartbeats tr.hb').length");
}

TEST_F(DashboardInBrowser, APhoneSizedWindowShowsCardsWithoutSidewaysScrolling) {
    browser_->viewport(390, 844, true);
    const int64_t content = sidOfKind(sessionsOf(gateway_->baseUrl()), "content");
    openList(url_, 3);
    EXPECT_EQ(browser_->evaluate("document.documentElement.scrollWidth <= innerWidth"), true);
    EXPECT_EQ(browser_->evaluate(
                  "getComputedStyle(document.querySelector('#sessions tbody tr')).display"),
              "block");
    browser_->evaluate("location.hash = '#session/" + std::to_string(content) + "'");
    ASSERT_TRUE(browser_->waitFor("document.querySelectorAll('#timeline .band').length > 0"));
    expectScenarioStates(bands());
    EXPECT_EQ(browser_->evaluate("document.documentElement.scrollWidth <= innerWidth"), true)
        << "the timeline and the heartbeats fit the width";
    EXPECT_LE(browser_
                  ->evaluate("document.querySelector('#timeline svg').getBoundingClientRect()"
                             ".right")
                  .get<double>(),
              390.0);
    browser_->screenshot(std::string(kArtefacts) + "/dashboard-phone.png");
}

TEST_F(DashboardInBrowser, ReplayOfTheRecordedRunShowsTheSameSessions) {
    // The suite's record, with a line that is not JSON added, replayed by the program.
    const std::string replay = std::string(kArtefacts) + "/replay.jsonl";
    std::filesystem::copy_file(record_, replay, std::filesystem::copy_options::overwrite_existing);
    std::ofstream(replay, std::ios::app) << "{\"sid\": 1, \"seq\n";
    Child gw({VRL_GATEWAY_BINARY, "--port", "0", "--replay", replay});
    const auto first = gw.readLine();
    ASSERT_TRUE(first);
    const std::string prefix = "listening on ";
    ASSERT_EQ(first->rfind(prefix, 0), 0u) << *first;
    const std::string base = first->substr(prefix.size());
    const auto skipped = gw.lineWith("not valid JSON, skipped");
    ASSERT_TRUE(skipped) << gw.output();
    EXPECT_NE(skipped->find("replay " + replay + " line "), std::string::npos) << *skipped;
    ASSERT_TRUE(gw.lineWith("replayed ")) << gw.output();

    const Json sessions = sessionsOf(base);
    ASSERT_EQ(sessions["replay"], replay);
    openList(base + "/", sessions["sessions"].size());
    expectListShows(sessions);
    EXPECT_EQ(browser_->evaluate("document.getElementById('status').textContent")
                  .get<std::string>()
                  .rfind("Replay of " + replay, 0),
              0u);
    EXPECT_NE(browser_->evaluate("document.querySelector('#other-problems li').textContent")
                  .get<std::string>()
                  .find("not valid JSON, skipped"),
              std::string::npos)
        << "the skipped line is shown among the problems without a session";

    openSessionByKeyboard(sidOfKind(sessions, "content"));
    expectScenarioTimeline();
    browser_->screenshot(std::string(kArtefacts) + "/dashboard-replay.png");

    // The page goes on polling; the gateway still stops at once.
    const auto stopping = std::chrono::steady_clock::now();
    gw.signal(SIGTERM);
    EXPECT_EQ(gw.finish(30s), 0) << gw.output();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 3s)
        << "a page that polls must not hold up the stop";
    browser_->navigate("about:blank");
    for (const auto& p : browser_->takeProblems()) {
        if (p.find("ERR_CONNECTION_REFUSED") == std::string::npos)
            ADD_FAILURE() << "the page reported: " << p;
    }
}

}  // namespace
}  // namespace Velmora::dashboard
