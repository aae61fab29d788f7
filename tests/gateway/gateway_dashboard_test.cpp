// SPDX-License-Identifier: Apache-2.0
// The gateway's dashboard over 127.0.0.1: the page and its files, the session list
// with each session's kind, one session's heartbeats with their problems, the
// version that lets the page poll cheaply, and the replay of a record file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/gateway/heartbeat_samples.h"
#include "tools/gateway/gateway_server.h"

namespace Velmora::gateway {
namespace {

using testing::contentHeartbeat;
using testing::globalHeartbeat;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::withEvents;

// Runs a real gateway and talks to it through an HTTP client, while the gateway's log lines are
// collected for the tests to inspect. A test calls start() first; the helpers that send requests
// use the client made there.
class Dashboard : public ::testing::Test {
  protected:
    // Takes the options by value so they can be moved into the server. The client is made last,
    // because the port is asked from the server once it has started.
    void start(GatewayOptions options = {}) {
        server_ = std::make_unique<GatewayServer>(
            std::move(options), [this](LineKind kind, const std::string& line) {
                // The callback can be called while the test thread reads the lines, so both sides
                // take the same lock.
                std::lock_guard<std::mutex> lock(mutex_);
                // Lines of other kinds than Info lose their first 13 characters, which lets tests
                // compare from "PROBLEM" on. substr throws when the text is shorter than 13, so a
                // change to the length of that prefix in the gateway has to be followed here.
                lines_.emplace_back(kind, kind == LineKind::Info ? line : line.substr(13));
            });
        std::string error;
        ASSERT_TRUE(server_->start(&error)) << error;
        client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
        client_->set_read_timeout(10);
    }

    // Sends one heartbeat and requires status 200. Heartbeats with sequence problems pass too: the
    // gateway accepts them and only records the problem.
    void postOk(const Json& hb) {
        auto res = client_->Post("/0/wsg", hb.dump(), "application/json");
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200);
    }

    // GET path: the status and the body as JSON (null when it is not JSON).
    std::pair<int, Json> getJson(const std::string& path, const httplib::Headers& headers = {}) {
        auto res = client_->Get(path.c_str(), headers);
        // Without a response there is no status to give, so 0 stands for a failed connection and
        // can't be mistaken for an HTTP answer.
        if (!res)
            return {0, nullptr};
        // The last argument turns exceptions off, so a body that does not parse gives a value the
        // caller can test instead of ending the test with a throw.
        return {res->status, Json::parse(res->body, nullptr, false)};
    }

    // The session with `sid` in GET /dashboard/sessions.
    Json listed(int64_t sid) {
        // The document is kept in a local because the loop refers to its elements; the match is
        // returned as a copy. With no match the result is null, which callers can tell apart with
        // is_object().
        const Json all = getJson("/dashboard/sessions").second;
        for (const Json& s : all["sessions"]) {
            if (s["sid"] == sid)
                return s;
        }
        return nullptr;
    }

    // Returns a copy made under the lock, so a test can examine it while the gateway goes on
    // logging.
    std::vector<std::string> lines(LineKind kind) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const auto& l : lines_) {
            if (l.first == kind)
                out.push_back(l.second);
        }
        return out;
    }

    std::unique_ptr<GatewayServer> server_;
    std::unique_ptr<httplib::Client> client_;
    // Guards lines_.
    std::mutex mutex_;
    std::vector<std::pair<LineKind, std::string>> lines_;
};

// A content heartbeat turned into one of an ad. The "q7.csid" tag ties it to its content session
// and is text, so content session 10 is written as "10".
Json adHeartbeat(int64_t sid, int64_t seq, int64_t contentSid) {
    Json hb = contentHeartbeat(sid, seq);
    hb["ad"] = true;
    hb["an"] = "Mid-roll";
    hb["tags"] = Json::object({{"q7.csid", std::to_string(contentSid)}});
    return hb;
}

TEST_F(Dashboard, ServesThePageItsScriptAndStyleFromTheBinary) {
    start();
    struct Row {
        const char* path;
        const char* type;
        const char* contains;
    };
    // Each file is recognised by its content type and by a piece of text it must contain, which
    // would catch two paths being swapped.
    for (const Row& row : {Row{"/", "text/html; charset=utf-8", "<script src=\"/dashboard.js\""},
                           Row{"/dashboard.js", "text/javascript; charset=utf-8", "textContent"},
                           Row{"/dashboard.css", "text/css; charset=utf-8", "@media"}}) {
        auto res = client_->Get(row.path);
        ASSERT_TRUE(res) << row.path;
        EXPECT_EQ(res->status, 200) << row.path;
        EXPECT_EQ(res->get_header_value("Content-Type"), row.type) << row.path;
        EXPECT_THAT(res->body, HasSubstr(row.contains)) << row.path;
        // The policy blocks whatever it does not allow by name and takes scripts from the gateway
        // itself only, so an inline script in the page would not run.
        EXPECT_THAT(res->get_header_value("Content-Security-Policy"),
                    HasSubstr("default-src 'none'; script-src 'self'"))
            << row.path;
    }
    EXPECT_TRUE(lines(LineKind::Problem).empty()) << "the page's own requests are no problem";
}

// Four sessions are sent interleaved, which also shows that their counts are kept apart by sid.
TEST_F(Dashboard, ListsEachSessionWithItsKind) {
    start();
    // These two events are the only ones session 10 sends, and they must still be counted after
    // its later heartbeat without events.
    Json content = withEvents(contentHeartbeat(10, 0), {"TlmStateChangeEvent", "TlmSeekEvent"}, 0);
    postOk(content);
    postOk(adHeartbeat(11, 0, 10));
    postOk(withEvents(adHeartbeat(11, 1, 10), {"TlmSessionEndEvent"}, 0));
    postOk(globalHeartbeat(12, 0));
    Json collection = globalHeartbeat(13, 0);
    // The sample is an ordinary global heartbeat; the added tags are what makes its kind
    // "collection".
    collection["tags"] = Json::object({{"q7.IPV4IPV6Collection", "T"}, {"q7.domain", "ipv4"}});
    postOk(collection);
    Json paused = contentHeartbeat(10, 2);  // skips seq 1
    paused["ps"] = 12;
    paused["clid"] = "77.1";  // the newest client id counts
    postOk(paused);

    struct Row {
        int64_t sid;
        const char* kind;
        // Json so that a row can hold either text or null: sessions without a content session or a
        // player state must list the member as null.
        Json contentSid;
        Json state;
        bool ended;
        int heartbeats, events, problems;
    };
    for (const Row& row : {
             // Session 10 sent seq 0 and 2, so it has two heartbeats, two events and one problem
             // for the skipped 1, and its last "ps" of 12 reads PAUSED. Session 11 also sent two,
             // the second with a TlmSessionEndEvent, which is its one event and marks it as ended.
             Row{10, "content", nullptr, "PAUSED", false, 2, 2, 1},
             Row{11, "ad", "10", "PLAYING", true, 2, 1, 0},
             Row{12, "global", nullptr, nullptr, false, 1, 0, 0},
             Row{13, "collection", nullptr, nullptr, false, 1, 0, 0},
         }) {
        const Json s = listed(row.sid);
        ASSERT_TRUE(s.is_object()) << row.sid;
        EXPECT_EQ(s["kind"], row.kind) << row.sid;
        EXPECT_EQ(s["contentSid"], row.contentSid) << row.sid;
        EXPECT_EQ(s["state"], row.state) << row.sid;
        EXPECT_EQ(s["ended"], row.ended) << row.sid;
        EXPECT_EQ(s["heartbeats"], row.heartbeats) << row.sid;
        EXPECT_EQ(s["events"], row.events) << row.sid;
        EXPECT_EQ(s["problems"], row.problems) << row.sid;
        EXPECT_EQ(s["customerKey"], "customer-key") << row.sid;
        // Less or equal, because a session with one heartbeat can have the same time for both.
        EXPECT_LE(s["first"].get<int64_t>(), s["last"].get<int64_t>()) << row.sid;
    }
    // The first heartbeat's client id has been replaced by the one sent last, without a new
    // session being made.
    EXPECT_EQ(listed(10)["clientId"], "77.1");
    EXPECT_EQ(listed(10)["assetName"], "Asset");
    EXPECT_EQ(listed(11)["assetName"], "Mid-roll");
    EXPECT_EQ(listed(10)["sst"], 1700000000000.0);
    EXPECT_EQ(listed(10)["firstSt"], 20000);
}

// The heartbeats carry two different numbers: "n" is given by the gateway across all sessions,
// "seq" comes from the client and counts within one session.
TEST_F(Dashboard, SessionViewGivesTheHeartbeatsAfterANumberWithTheirProblems) {
    start();
    const Json first = withEvents(contentHeartbeat(20, 0), {"TlmErrorEvent"}, 0);
    postOk(first);
    // Another session's heartbeat takes number 2, so the numbers of session 20 become 1, 3 and 4.
    postOk(globalHeartbeat(21, 0));
    postOk(contentHeartbeat(20, 1));
    // Leaves out seq 2 on purpose, to have one heartbeat with a problem of its own.
    postOk(contentHeartbeat(20, 3));

    auto [status, all] = getJson("/dashboard/session?sid=20");
    ASSERT_EQ(status, 200);
    EXPECT_EQ(all["session"]["sid"], 20);
    EXPECT_EQ(all["dropped"], 0);
    const Json& hbs = all["heartbeats"];
    ASSERT_EQ(hbs.size(), 3u);
    EXPECT_EQ(hbs[0]["doc"], first);
    EXPECT_EQ(hbs[0]["n"], 1);
    EXPECT_EQ(hbs[1]["n"], 3) << "numbered in arrival order across sessions";
    EXPECT_EQ(hbs[2]["seq"], 3);
    EXPECT_EQ(hbs[0]["problems"], Json::array());
    EXPECT_EQ(hbs[2]["problems"], Json::array({"seq 3 skips 1 (last was 1)"}));

    // The limit is exclusive: n 3 is left out and only n 4 comes back. That one has seq 3, so the
    // check below would fail if "after" were compared with "seq" and not with "n".
    auto [laterStatus, later] = getJson("/dashboard/session?sid=20&after=3");
    ASSERT_EQ(laterStatus, 200);
    ASSERT_EQ(later["heartbeats"].size(), 1u);
    EXPECT_EQ(later["heartbeats"][0]["seq"], 3);

    struct Bad {
        const char* query;
        int status;
    };
    // Missing or malformed numbers give 400, including "20x", which starts with a valid sid. Only
    // a well-formed sid that no session has gives 404. Each answer must still be JSON with an
    // "error" member.
    for (const Bad& bad : {Bad{"", 400}, Bad{"sid=x", 400}, Bad{"sid=20x", 400}, Bad{"sid=99", 404},
                           Bad{"sid=20&after=-1", 400}}) {
        auto [badStatus, body] = getJson(std::string("/dashboard/session?") + bad.query);
        EXPECT_EQ(badStatus, bad.status) << bad.query;
        EXPECT_TRUE(body.contains("error")) << bad.query;
    }
}

TEST_F(Dashboard, SessionsAnswerNotModifiedUntilSomethingChanges) {
    start();
    postOk(contentHeartbeat(30, 0));
    auto first = client_->Get("/dashboard/sessions");
    ASSERT_TRUE(first);
    const std::string etag = first->get_header_value("ETag");
    ASSERT_THAT(etag, StartsWith("\""));
    EXPECT_EQ(first->get_header_value("Cache-Control"), "no-store");

    // Sending the tag back asks whether anything is new; 304 with an empty body means the page can
    // keep what it has.
    auto same = client_->Get("/dashboard/sessions", {{"If-None-Match", etag}});
    ASSERT_TRUE(same);
    EXPECT_EQ(same->status, 304);
    EXPECT_TRUE(same->body.empty());

    // The second change adds no heartbeat at all, only a problem outside the sessions, and must
    // still count as news for the page.
    for (const char* change : {"heartbeat", "unknown request"}) {
        // The tag is read again for each change, so the second change has to alter it by itself
        // and can't profit from the first.
        const std::string before = client_->Get("/dashboard/sessions")->get_header_value("ETag");
        if (std::string(change) == "heartbeat")
            postOk(contentHeartbeat(30, 1));
        else
            client_->Get("/nowhere");
        auto changed = client_->Get("/dashboard/sessions", {{"If-None-Match", before}});
        ASSERT_TRUE(changed) << change;
        EXPECT_EQ(changed->status, 200) << change;
        EXPECT_NE(changed->get_header_value("ETag"), before) << change;
    }

    // Another run of the gateway that has seen as much is still another version: a page
    // left open across a restart must not keep the old run's sessions.
    std::vector<std::string> versions;
    // Both runs receive the same single heartbeat, so a version built only from what was received
    // would be equal. The servers live inside the loop, which ends the first before the second
    // starts.
    for (int run = 0; run < 2; ++run) {
        GatewayServer gateway({});
        ASSERT_TRUE(gateway.start());
        httplib::Client c("127.0.0.1", gateway.port());
        ASSERT_TRUE(c.Post("/0/wsg", contentHeartbeat(30, 0).dump(), "application/json"));
        versions.push_back(c.Get("/dashboard/sessions")->get_header_value("ETag"));
    }
    EXPECT_NE(versions[0], versions[1]);
}

// The byte 0xff cannot occur in UTF-8. By default the JSON library throws when it writes out such
// text, so a problem line that carried the body's bytes unchanged would break every later session
// list.
TEST_F(Dashboard, SessionsAnswerAfterABodyThatIsNotUtf8) {
    start();
    auto res = client_->Post("/0/wsg", "\xff\xfe{", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    auto [status, body] = getJson("/dashboard/sessions");
    EXPECT_EQ(status, 200);
    // The bad body has no readable sid, so its problem is listed outside the sessions.
    ASSERT_EQ(body["otherProblems"].size(), 1u);
    EXPECT_THAT(body["otherProblems"][0].get<std::string>(), StartsWith("not valid JSON"));
}

// A record file as vrl-gateway --record writes it, with lines that are no heartbeat.
class DashboardReplay : public Dashboard {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name into this array, so it has to be writable and end in six X
        // characters.
        char pattern[] = "/tmp/vrl-replay-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // The gateway goes first, because it may still have a record file open in the directory
        // that is removed next. The error code overload keeps a failed removal from throwing.
        server_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    // The stream is closed when this returns, so the file is complete before a gateway opens it.
    // The name is fixed, so a second call in the same test replaces the first file.
    std::string write(const std::vector<std::string>& lines) {
        const std::string file = dir_ + "/record.jsonl";
        std::ofstream out(file, std::ios::binary);
        for (const auto& l : lines)
            out << l << "\n";
        return file;
    }
    std::string dir_;
};

TEST_F(DashboardReplay, TakesInEveryHeartbeatAndSkipsWhatIsNotJson) {
    Json early = contentHeartbeat(40, 0);
    // Makes the expected time easy to tell from the session's start: 1700000000000 plus 1500
    // milliseconds is 1700000001500.
    early["st"] = 1500;
    const std::string file = write({
        early.dump(),
        "",
        "{\"sid\":40,\"seq\":",
        adHeartbeat(41, 0, 40).dump(),
        "\xff not json",
        contentHeartbeat(40, 2).dump(),
    });
    GatewayOptions o;
    o.replayFile = file;
    // Recording is on during the replay, which is what makes the check at the end meaningful.
    o.recordFile = dir_ + "/new.jsonl";
    start(o);

    const auto snap = server_->snapshot();
    ASSERT_EQ(snap.heartbeats.size(), 3u);
    // The time is the heartbeat's own: its session's start plus its session time.
    EXPECT_EQ(snap.heartbeats[0].received,
              std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000001500)));
    EXPECT_EQ(listed(40)["problems"], 1) << "seq 2 skips 1";
    EXPECT_EQ(listed(41)["kind"], "ad");
    EXPECT_EQ(Json::parse(server_->dashboardSessions())["replay"], file);

    const auto problems = lines(LineKind::Problem);
    // Two unreadable lines and one skipped seq, in file order.
    ASSERT_EQ(problems.size(), 3u) << ::testing::PrintToString(problems);
    EXPECT_THAT(problems[0],
                StartsWith("PROBLEM replay " + file + " line 3: not valid JSON, skipped: "));
    EXPECT_THAT(problems[1], StartsWith("PROBLEM replay " + file + " line 5: not valid JSON"));
    EXPECT_THAT(problems[2], HasSubstr("seq 2 skips 1 (last was 0)"));
    const auto info = lines(LineKind::Info);
    ASSERT_EQ(info.size(), 2u);
    EXPECT_EQ(info[1], "replayed 3 heartbeats from " + file + ", 2 lines skipped");
    // Only the two unreadable lines land here; the skipped seq belongs to session 40 and is
    // counted there.
    EXPECT_EQ(getJson("/dashboard/sessions").second["otherProblems"].size(), 2u);

    // The replayed heartbeats are not recorded again; new ones are.
    postOk(contentHeartbeat(50, 0));
    // The gateway is stopped before its record is read, so the file is no longer being written.
    server_->stop();
    std::ifstream recorded(o.recordFile);
    std::vector<std::string> recordedLines;
    for (std::string line; std::getline(recorded, line);)
        recordedLines.push_back(line);
    // The whole list is compared: one replayed heartbeat copied into the new record would make it
    // longer and fail.
    EXPECT_EQ(recordedLines, std::vector<std::string>{contentHeartbeat(50, 0).dump()});
}

TEST_F(DashboardReplay, AFileThatCannotBeReadStopsTheStart) {
    GatewayOptions o;
    o.replayFile = dir_ + "/missing.jsonl";
    // Uses a server of its own, because the fixture's start() requires success. The refusal must
    // come from start() as false with a reason that names the file, so the caller can show it.
    GatewayServer server(o);
    std::string error;
    EXPECT_FALSE(server.start(&error));
    EXPECT_EQ(error, "cannot read the replay file " + o.replayFile);
}

}  // namespace
}  // namespace Velmora::gateway
