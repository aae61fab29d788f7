// SPDX-License-Identifier: Apache-2.0
// GatewayServer over 127.0.0.1: replies and problem lines for well-formed and spoiled
// heartbeats, the reply options, client-id assignment, GET /sessions, diagnostic
// pings, the record file, concurrent sessions, and HTTPS with a certificate made here.
#include "tools/gateway/gateway_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/gateway/heartbeat_samples.h"

namespace Velmora::gateway {
namespace {

using testing::contentHeartbeat;
using testing::globalHeartbeat;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::withEvents;

// Upper limit for waiting until the server has counted what was posted; a wait that succeeds
// returns sooner.
constexpr auto kWait = std::chrono::seconds(10);

// A started gateway, an HTTP client for it, and the lines it wrote (without the time).
class Gateway : public ::testing::Test {
  protected:
    // Starts a server whose output goes to lines_, then points the client at it. The client comes
    // second because the port is known only once the server has started.
    void start(GatewayOptions options = {}) {
        server_ = std::make_unique<GatewayServer>(
            std::move(options), [this](LineKind kind, const std::string& line) {
                // The server may call this from its own threads while the test reads lines_, so
                // both sides take the mutex. The time prefix cut off below is 12 characters and a
                // blank, hence 13.
                std::lock_guard<std::mutex> lock(mutex_);
                // Heartbeat, problem and ping lines start with "HH:MM:SS.mmm ".
                lines_.emplace_back(kind, kind == LineKind::Info ? line : line.substr(13));
            });
        std::string error;
        ASSERT_TRUE(server_->start(&error)) << error;
        client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
        client_->set_connection_timeout(5);
        client_->set_read_timeout(10);
    }

    httplib::Result post(const std::string& body, const char* type = "application/json") {
        return client_->Post("/0/wsg", body, type);
    }

    // Posts `hb` and returns the reply body, which must come with status 200.
    std::string postOk(const Json& hb) {
        // When no reply comes, the returned text matches no expected JSON, so the caller's
        // comparison fails and shows the transport error.
        auto res = post(hb.dump());
        if (!res)
            return "no reply: " + httplib::to_string(res.error());
        EXPECT_EQ(res->status, 200) << res->body;
        return res->body;
    }

    // Returns a copy made under the lock, in the order written, so the caller can examine it while
    // the server goes on writing.
    std::vector<std::string> lines(LineKind kind) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const auto& l : lines_) {
            if (l.first == kind)
                out.push_back(l.second);
        }
        return out;
    }

    void clearLines() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

    std::unique_ptr<GatewayServer> server_;
    std::unique_ptr<httplib::Client> client_;
    std::mutex mutex_;
    std::vector<std::pair<LineKind, std::string>> lines_;
};

TEST_F(Gateway, AcknowledgesAWellFormedHeartbeat) {
    start();
    EXPECT_EQ(lines(LineKind::Info), std::vector<std::string>{"listening on http://127.0.0.1:" +
                                                              std::to_string(server_->port())});
    // Three events of two types: the line must add up equal types, giving TlmStateChangeEvent:2
    // and TlmSeekEvent:1, in the order each type first appears.
    const Json hb = withEvents(contentHeartbeat(42, 0),
                               {"TlmStateChangeEvent", "TlmSeekEvent", "TlmStateChangeEvent"}, 0);
    EXPECT_EQ(postOk(hb), R"({"t":"TlmServerResponse","err":"ok","seq":0,"cfg":{"hbi":20}})");
    EXPECT_EQ(lines(LineKind::Heartbeat),
              std::vector<std::string>{
                  "sid=42 seq=0 ps=PLAYING br=800 evs=TlmStateChangeEvent:2,TlmSeekEvent:1"});
    EXPECT_THAT(lines(LineKind::Problem), ::testing::IsEmpty());

    const GatewaySnapshot snap = server_->snapshot();
    ASSERT_EQ(snap.heartbeats.size(), 1u);
    // The snapshot keeps the body byte for byte as posted, next to the parsed document checked
    // below.
    EXPECT_EQ(snap.heartbeats[0].body, hb.dump());
    EXPECT_EQ(snap.heartbeats[0].doc, hb);
    EXPECT_EQ(snap.heartbeats[0].sid, 42);
    EXPECT_TRUE(snap.heartbeats[0].problems.empty());
    EXPECT_TRUE(snap.problems.empty());
}

TEST_F(Gateway, GlobalSessionLineHasNoPlayerValues) {
    start();
    postOk(globalHeartbeat(7, 0));
    // The global sample has no "ps", "br" or "evs", and the line shows a dash for each absent
    // member.
    EXPECT_EQ(lines(LineKind::Heartbeat), std::vector<std::string>{"sid=7 seq=0 ps=- br=- evs=-"});
}

// A row: the bodies posted in order (one session per row); the problem line and the
// status expected for the last one.
struct BadHeartbeat {
    const char* name;
    // Every body but the last must be accepted with status 200; those only bring the session into
    // the state that the last one offends against.
    std::vector<std::string> bodies;
    int status;
    // Compared as the start of the line after "PROBLEM ", so text that varies, such as the
    // parser's message, may follow.
    const char* problem;
};

// Rows print as their names in test listings.
void PrintTo(const BadHeartbeat& row, std::ostream* os) {
    *os << row.name;
}

// Takes a plain function pointer, so the lambdas in the table cannot capture anything; whatever
// varies has to go into the lambda's body.
std::string spoiled(int64_t sid, int64_t seq, void (*spoil)(Json&)) {
    Json hb = contentHeartbeat(sid, seq);
    spoil(hb);
    return hb.dump();
}

std::string beat(int64_t sid, int64_t seq) {
    return contentHeartbeat(sid, seq).dump();
}

// Two events per beat take two numbers: with firstEventSeq 4 they are 4 and 5, which is why the
// row below expects "last was 5".
std::string beatWithEvents(int64_t sid, int64_t seq, int64_t firstEventSeq) {
    return withEvents(contentHeartbeat(sid, seq), {"TlmErrorEvent", "TlmCustomEvent"},
                      firstEventSeq)
        .dump();
}

// A body that is no JSON object gets 400, while an object with a faulty member is still
// acknowledged with 200. Each row must break one rule only. In EventSeqBackwards the second beat
// carries events 3 and 4: 3 falls below 5 and is reported, 4 follows 3 and adds no second problem.
const BadHeartbeat kBadHeartbeats[] = {
    {"NotJson", {R"({"t":"TlmSessionHb","sid":1,)"}, 400, "sid=? seq=?: not valid JSON: "},
    {"NotAnObject", {"[1,2]"}, 400, "sid=? seq=?: heartbeat should be an object, got array"},
    {"MissingSid",
     {spoiled(0, 0, [](Json& hb) { hb.erase("sid"); })},
     200,
     R"(sid=? seq=0: missing member "sid")"},
    {"SeqAsString",
     {spoiled(3, 0, [](Json& hb) { hb["seq"] = "0"; })},
     200,
     R"(sid=3 seq=?: member "seq" should be integer, got string)"},
    {"RepeatedSeq", {beat(4, 0), beat(4, 1), beat(4, 1)}, 200, "sid=4 seq=1: seq 1 repeats"},
    {"SkippedSeq", {beat(5, 0), beat(5, 2)}, 200, "sid=5 seq=2: seq 2 skips 1 (last was 0)"},
    {"EventSeqBackwards",
     {beatWithEvents(6, 0, 4), beatWithEvents(6, 1, 3)},
     200,
     "sid=6 seq=1: event seq 3 goes backwards (last was 5)"},
    {"UnknownEventType",
     {spoiled(7, 0,
              [](Json& hb) { hb["evs"] = Json::array({testing::event("TlmBogusEvent", 0)}); })},
     200,
     R"(sid=7 seq=0: unknown event type "TlmBogusEvent" in "evs"[0])"},
    {"CtsPresent",
     {spoiled(8, 0, [](Json& hb) { hb["cts"] = 1700000000.25; })},
     200,
     R"(sid=8 seq=0: "cts" present)"},
};

class GatewayBadHeartbeat : public Gateway, public ::testing::WithParamInterface<BadHeartbeat> {};

// Posts a row's bodies in order to a fresh server and examines only the last one: its status, its
// single problem line, its heartbeat line and the form of its reply.
TEST_P(GatewayBadHeartbeat, GivesOneProblemLine) {
    start();
    const auto& bodies = GetParam().bodies;
    for (std::size_t i = 0; i + 1 < bodies.size(); ++i) {
        auto res = post(bodies[i]);
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200);
    }
    // Drops the lines of the leading bodies, so the counts below belong to the last body alone.
    clearLines();
    auto res = post(bodies.back());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, GetParam().status);
    const auto problems = lines(LineKind::Problem);
    ASSERT_EQ(problems.size(), 1u) << ::testing::PrintToString(problems);
    EXPECT_THAT(problems[0], StartsWith(std::string("PROBLEM ") + GetParam().problem));
    // A heartbeat line is written for each post, even when the body could not be parsed.
    EXPECT_EQ(lines(LineKind::Heartbeat).size(), 1u);
    // The reply still has the gateway's form, so the client reads (or rejects) it.
    const Json reply = Json::parse(res->body);
    EXPECT_EQ(reply["t"], "TlmServerResponse");
    // Ties the two signals together: "err" is "ok" exactly when the status is 200.
    EXPECT_EQ(reply["err"] == "ok", GetParam().status == 200);
    // clearLines() does not touch the server's own record, so this count also proves that the
    // leading bodies raised no problem.
    EXPECT_EQ(server_->snapshot().problems.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Rows, GatewayBadHeartbeat, ::testing::ValuesIn(kBadHeartbeats),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(Gateway, SaysWhenTheContentTypeIsWrong) {
    start();
    // The body is still read and acknowledged; the wrong type only adds a problem line, which
    // names the session because the body was understood.
    auto res = post(beat(1, 0), "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(lines(LineKind::Problem),
              std::vector<std::string>{
                  R"(PROBLEM sid=1 seq=0: content type "text/plain", not "application/json")"});
}

TEST_F(Gateway, SaysWhenAPathIsUnknown) {
    start();
    // The heartbeat path twice over is not taken for the heartbeat path. The problem line names
    // the request instead of a session.
    auto res = client_->Post("/0/wsg/0/wsg", beat(1, 0), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(lines(LineKind::Problem),
              std::vector<std::string>{"PROBLEM unexpected request POST /0/wsg/0/wsg"});
}

struct ReplyCase {
    const char* name;
    // Changes the default options in place; a row that does nothing shows the plain reply.
    void (*set)(GatewayOptions&);
    const char* reply;  // to a heartbeat with "seq" 3 and a client id already set;
                        // nullptr: only "cfg"."gw" is looked at
};

// Rows print as their names in test listings.
void PrintTo(const ReplyCase& row, std::ostream* os) {
    *os << row.name;
}

class GatewayReply : public Gateway, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(GatewayReply, CarriesWhatTheOptionsAsk) {
    GatewayOptions o;
    GetParam().set(o);
    start(o);
    Json hb = contentHeartbeat(1, 3);
    // The sample's "clid" is "0", for which the server would assign an id when asked to. A real
    // value here lets the AssignClientIdLeavesAnIdAlone row expect a reply without "clid".
    hb["clid"] = "1.2";
    const std::string reply = postOk(hb);
    if (GetParam().reply != nullptr) {
        EXPECT_EQ(reply, GetParam().reply);
    } else {
        // All 1024 characters must come back, so a shortened URL fails here.
        EXPECT_EQ(Json::parse(reply)["cfg"]["gw"], std::string(1024, 'g'));
    }
    // Holds for each row, and matters most for the longest URL: 1024 characters plus the rest of
    // the reply must stay below 2048.
    EXPECT_LT(reply.size(), 2048u);
}

// Whole replies are compared as text, so the order of the members counts too. sendLogs has three
// states: unset leaves "slg" out, true sends 1 and false sends 0. "maxhbinfos" stands beside
// "cfg", not inside it.
const ReplyCase kReplyCases[] = {
    {"Defaults", [](GatewayOptions&) {},
     R"({"t":"TlmServerResponse","err":"ok","seq":3,"cfg":{"hbi":20}})"},
    {"HbInterval", [](GatewayOptions& o) { o.hbIntervalSec = 5; },
     R"({"t":"TlmServerResponse","err":"ok","seq":3,"cfg":{"hbi":5}})"},
    {"SendLogs", [](GatewayOptions& o) { o.sendLogs = true; },
     R"({"t":"TlmServerResponse","err":"ok","seq":3,"cfg":{"hbi":20,"slg":1}})"},
    {"StopLogs", [](GatewayOptions& o) { o.sendLogs = false; },
     R"({"t":"TlmServerResponse","err":"ok","seq":3,"cfg":{"hbi":20,"slg":0}})"},
    {"MaxHbInfos", [](GatewayOptions& o) { o.maxHbInfos = 4; },
     R"({"t":"TlmServerResponse","err":"ok","seq":3,"cfg":{"hbi":20},"maxhbinfos":4})"},
    {"GatewayUrl", [](GatewayOptions& o) { o.gatewayUrl = "http://127.0.0.1:1"; },
     R"({"t":"TlmServerResponse","err":"ok","seq":3,"cfg":{"hbi":20,"gw":"http://127.0.0.1:1"}})"},
    {"AssignClientIdLeavesAnIdAlone", [](GatewayOptions& o) { o.assignClientId = true; },
     R"({"t":"TlmServerResponse","err":"ok","seq":3,"cfg":{"hbi":20}})"},
    {"LongestGatewayUrl", [](GatewayOptions& o) { o.gatewayUrl = std::string(1024, 'g'); },
     nullptr},
};

INSTANTIATE_TEST_SUITE_P(Options, GatewayReply, ::testing::ValuesIn(kReplyCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(Gateway, AnnouncesTheIntervalLastSet) {
    start();
    EXPECT_THAT(postOk(globalHeartbeat(1, 0)), HasSubstr(R"("cfg":{"hbi":20})"));
    // Both setters are called on a running server and must show in the very next reply, without a
    // restart.
    server_->setHbInterval(2);
    server_->setMaxHbInfos(6);
    EXPECT_THAT(postOk(globalHeartbeat(1, 1)), HasSubstr(R"("cfg":{"hbi":2},"maxhbinfos":6)"));
}

TEST_F(Gateway, AssignsClientIdsStablePerSessionAndInstance) {
    GatewayOptions o;
    o.assignClientId = true;
    start(o);
    // Posts one heartbeat for the given session and instance and returns the id from the reply. A
    // reply without "clid" gives an empty string, which the checks below reject.
    auto clidFor = [this](int64_t sid, int64_t iid) -> std::string {
        Json hb = globalHeartbeat(sid, 0);
        // The sample has a fixed "iid", so without this line each call would look like the same
        // instance.
        hb["iid"] = iid;
        const Json reply = Json::parse(postOk(hb));
        return reply.value("clid", "");
    };
    const std::string first = clidFor(1, 70);
    ASSERT_FALSE(first.empty());
    EXPECT_LE(first.size(), 48u);
    EXPECT_EQ(first.find_first_not_of("0123456789."), std::string::npos) << first;
    EXPECT_EQ(clidFor(1, 70), first) << "same session again";
    // The id follows "iid", not "sid": sessions 1 and 2 share instance 70 and therefore one id,
    // while instance 80 gets another.
    EXPECT_EQ(clidFor(2, 70), first) << "another session of the same instance";
    const std::string other = clidFor(3, 80);
    EXPECT_FALSE(other.empty());
    EXPECT_NE(other, first) << "another instance";
}

TEST_F(Gateway, WithoutTheOptionNoClientIdIsAssigned) {
    start();
    EXPECT_EQ(Json::parse(postOk(globalHeartbeat(1, 0))).count("clid"), 0u);
}

TEST_F(Gateway, SummarisesSessions) {
    start();
    Json paused = contentHeartbeat(5, 0);
    // A state other than the 3 of the later beats, so "lastState" can be PLAYING only if the
    // newest heartbeat replaced the first one's value.
    paused["ps"] = 12;
    postOk(withEvents(paused, {"TlmStateChangeEvent", "TlmSeekEvent"}, 0));
    // The first beat used event numbers 0 and 1, so this one goes on at 2; otherwise session 5
    // would have a second problem.
    postOk(withEvents(contentHeartbeat(5, 1), {"TlmStateChangeEvent"}, 2));
    postOk(contentHeartbeat(5, 1));  // repeats
    postOk(globalHeartbeat(6, 0));
    post("not json");

    auto res = client_->Get("/sessions");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    const Json summary = Json::parse(res->body);
    ASSERT_EQ(summary["sessions"].size(), 2u);
    const Json& s5 = summary["sessions"][0];
    EXPECT_EQ(s5["sid"], 5);
    // The repeated beat counts as a heartbeat although it is listed as a problem: seq 0, 1 and 1
    // make 3, with "lastSeq" still 1.
    EXPECT_EQ(s5["heartbeats"], 3);
    EXPECT_EQ(s5["lastSeq"], 1);
    EXPECT_EQ(s5["lastState"], "PLAYING");
    // Adds up over the session: one state change and one seek from the first beat, one state
    // change from the second.
    EXPECT_EQ(s5["events"], Json::parse(R"({"TlmSeekEvent":1,"TlmStateChangeEvent":2})"));
    EXPECT_EQ(s5["problems"], Json::parse(R"(["seq 1 repeats"])"));
    const Json& s6 = summary["sessions"][1];
    EXPECT_EQ(s6["sid"], 6);
    EXPECT_EQ(s6["lastState"], nullptr);
    EXPECT_EQ(s6["problems"], Json::array());
    // Three beats of session 5, one of session 6 and the unreadable body make 5.
    EXPECT_EQ(summary["heartbeats"], 5);
    // A body that cannot be parsed names no session, so its problem is listed apart from both.
    ASSERT_EQ(summary["otherProblems"].size(), 1u);
    EXPECT_THAT(summary["otherProblems"][0].get<std::string>(), StartsWith("not valid JSON"));
}

TEST_F(Gateway, SummaryAnswersAfterABodyThatIsNotUtf8) {
    start();
    // The parser's message quotes the bytes it read, so the problem text holds them.
    auto bad = post("\xff\xfe{");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    auto res = client_->Get("/sessions");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // The check is that this parses at all: the summary holds the problem text with its odd bytes
    // and must still be valid JSON.
    const Json summary = Json::parse(res->body);
    ASSERT_EQ(summary["otherProblems"].size(), 1u);
    EXPECT_THAT(summary["otherProblems"][0].get<std::string>(), StartsWith("not valid JSON"));
}

TEST_F(Gateway, PrintsDiagnosticPings) {
    start();
    // "clid-1.sid-42." then a text with a blank, a comma, a colon and a line feed.
    auto res = client_->Get(
        "/ping.ping?comp=libwin&clv=2.180.0.3&cid=customer-key&sch=gen1"
        "&d=clid-1.sid-42.queue%20full%2C%20dropped%3A%203%0Anext");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // Waits until the ping is counted instead of relying on its being recorded by the time the
    // reply arrives.
    ASSERT_TRUE(server_->waitForPings(1, kWait));
    const GatewaySnapshot snap = server_->snapshot();
    ASSERT_EQ(snap.pings.size(), 1u);
    // The snapshot holds the decoded text with a real line feed, while the printed line below
    // shows it as a backslash and an n, so one ping stays on one line.
    EXPECT_EQ(snap.pings[0].d, "clid-1.sid-42.queue full, dropped: 3\nnext");
    EXPECT_EQ(snap.pings[0].params.at("cid"), "customer-key");
    EXPECT_EQ(lines(LineKind::Ping),
              std::vector<std::string>{"PING comp=libwin clv=2.180.0.3 cid=customer-key sch=gen1 "
                                       "d=clid-1.sid-42.queue full, dropped: 3\\nnext"});
    EXPECT_TRUE(lines(LineKind::Problem).empty());

    // A sender without a client has no "cid"; a ping without "d" is a problem.
    ASSERT_TRUE(client_->Get("/ping.ping?comp=libwin&clv=2.180.0.3&sch=gen1"));
    // Exactly one problem: the missing "d" is reported and the missing "cid" is not.
    EXPECT_EQ(lines(LineKind::Problem), std::vector<std::string>{R"(PROBLEM ping without "d")"});
}

TEST_F(Gateway, RecordsEveryHeartbeatAsOneJsonLine) {
    // mkdtemp() writes the final name over the X characters, so this has to be a writable array,
    // not a pointer to a literal.
    char dir[] = "/tmp/vrl-gateway-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/record.jsonl";
    GatewayOptions o;
    o.recordFile = file;
    start(o);
    const Json a = contentHeartbeat(1, 0);
    const Json b = withEvents(globalHeartbeat(2, 0), {"TlmCustomEvent"}, 0);
    postOk(a);
    // Not valid JSON, so it must leave no line in the file: four posts, three records.
    post("{oops");
    // Line breaks between tokens are valid JSON; the record keeps one document a line.
    post("{\"sid\":2,\n\"seq\":1}");
    postOk(b);
    // Stopping first makes sure that no write is still to come when the file is read.
    server_->stop();

    std::ifstream in(file);
    std::vector<std::string> recorded;
    for (std::string line; std::getline(in, line);)
        recorded.push_back(line);
    // The records are the posted bodies in order. In the second, the line feed between the tokens
    // has become a blank, and the rest is unchanged.
    EXPECT_EQ(recorded, (std::vector<std::string>{a.dump(), R"({"sid":2, "seq":1})", b.dump()}));
    // rmdir() removes only an empty directory, so the file has to go first.
    std::remove(file.c_str());
    rmdir(dir);
}

// Four threads post 25 beats each, every thread to its own session, while the test thread reads
// the snapshot and the summary. Mixed-up sessions would show as skipped or repeated numbers, and
// lost beats as a count below 100.
TEST_F(Gateway, KeepsSessionsApartUnderConcurrentPosts) {
    start();
    // The HTTP client builds its parsing tables on first use; do that before threads.
    ASSERT_TRUE(client_->Get("/sessions"));
    constexpr int kThreads = 4;
    constexpr int kBeats = 25;
    const int port = server_->port();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The loop counter is captured by value, since the loop moves on while the thread runs.
        // Each thread also makes its own client, so the posts go over separate connections.
        threads.emplace_back([port, t] {
            httplib::Client c("127.0.0.1", port);
            c.set_read_timeout(10);
            for (int seq = 0; seq < kBeats; ++seq) {
                // One event per beat, numbered like the beat, so the event numbers run from 0 to
                // 24 without a step back and a correct server finds no problem.
                const Json hb = withEvents(contentHeartbeat(100 + t, seq), {"TlmCustomEvent"}, seq);
                auto res = c.Post("/0/wsg", hb.dump(), "application/json");
                EXPECT_TRUE(res && res->status == 200);
            }
        });
    }
    // Readers alongside the writers.
    for (int i = 0; i < 20; ++i) {
        (void)server_->snapshot();
        (void)server_->sessionsSummary();
    }
    // The threads must be joined before their vector goes out of scope, as destroying a joinable
    // std::thread ends the program.
    for (auto& th : threads)
        th.join();
    ASSERT_TRUE(server_->waitForHeartbeats(kThreads * kBeats, kWait));
    const GatewaySnapshot snap = server_->snapshot();
    EXPECT_EQ(snap.heartbeatCount, static_cast<std::size_t>(kThreads * kBeats));
    // The message is evaluated only when the check fails, that is when the list is not empty, so
    // front() has an element to return.
    EXPECT_TRUE(snap.problems.empty()) << snap.problems.front().text;
    const Json summary = Json::parse(server_->sessionsSummary());
    ASSERT_EQ(summary["sessions"].size(), static_cast<std::size_t>(kThreads));
    for (const Json& s : summary["sessions"]) {
        EXPECT_EQ(s["heartbeats"], kBeats);
        // Numbering starts at 0, so the last of 25 beats is 24.
        EXPECT_EQ(s["lastSeq"], kBeats - 1);
    }
    EXPECT_EQ(lines(LineKind::Heartbeat).size(), static_cast<std::size_t>(kThreads * kBeats));
}

// Each row lacks one thing that start() needs. The call must return false and fill in the error
// text, not throw or serve without it.
TEST_F(Gateway, RefusesToStartWithoutWhatItNeeds) {
    // Stays alive through the loop and so keeps its port taken for the "port in use" row.
    GatewayServer holder({});
    ASSERT_TRUE(holder.start());
    struct Row {
        const char* name;
        GatewayOptions options;
    };
    GatewayOptions busy;
    busy.port = holder.port();
    GatewayOptions noKey;
    noKey.tlsCertFile = "/nonexistent/cert.pem";
    GatewayOptions badFiles = noKey;
    badFiles.tlsKeyFile = "/nonexistent/key.pem";
    GatewayOptions badRecord;
    badRecord.recordFile = "/nonexistent/dir/record.jsonl";
    for (const Row& row : {Row{"port in use", busy}, Row{"cert without key", noKey},
                           Row{"missing TLS files", badFiles}, Row{"record file", badRecord}}) {
        // A new server for each row, so that nothing left by one failed start can affect the next.
        GatewayServer server(row.options);
        std::string error;
        EXPECT_FALSE(server.start(&error)) << row.name;
        EXPECT_FALSE(error.empty()) << row.name;
    }
}

TEST_F(Gateway, StopIsIdempotentAndDestroysCleanly) {
    start();
    ASSERT_EQ(postOk(globalHeartbeat(1, 0)).empty(), false);
    // The second call must find nothing to do and return. The fixture then destroys a server that
    // is already stopped, which has to work as well.
    server_->stop();
    server_->stop();
    // With the server stopped the request gets no reply, and an httplib result without a reply
    // converts to false.
    EXPECT_FALSE(client_->Get("/sessions"));
}

// HTTPS with a self-signed certificate for 127.0.0.1, made with the openssl program.
class GatewayTls : public Gateway {
  protected:
    // Makes a key and certificate in a new directory. cert_ is set only at the end, and
    // TearDown(), which GoogleTest runs even after a skip, uses it to tell whether there are files
    // to remove.
    void SetUp() override {
        if (std::system("openssl version >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "no openssl program";
        }
        ASSERT_NE(mkdtemp(dir_), nullptr);
        const std::string d = dir_;
        const std::string cmd =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
            " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
            d + "/key.pem -out " + d + "/cert.pem >/dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        cert_ = d + "/cert.pem";
        key_ = d + "/key.pem";
    }
    void TearDown() override {
        if (cert_.empty())
            return;
        std::remove(cert_.c_str());
        std::remove(key_.c_str());
        rmdir(dir_);
    }

    // Filled in by mkdtemp() during SetUp() and used again by TearDown(), so it is a writable
    // member, not a local.
    char dir_[64] = "/tmp/vrl-gateway-tls-XXXXXX";
    std::string cert_;
    std::string key_;
};

TEST_F(GatewayTls, ServesHeartbeatsOverHttps) {
    GatewayOptions o;
    o.tlsCertFile = cert_;
    o.tlsKeyFile = key_;
    start(o);
    EXPECT_EQ(server_->baseUrl(), "https://127.0.0.1:" + std::to_string(server_->port()));

    httplib::SSLClient tls("127.0.0.1", server_->port());
    // A self-signed certificate is its own issuer, so naming it as the CA file lets verification
    // succeed without turning it off.
    tls.set_ca_cert_path(cert_.c_str());
    tls.enable_server_certificate_verification(true);
    tls.set_connection_timeout(5);
    tls.set_read_timeout(10);
    auto res = tls.Post("/0/wsg", contentHeartbeat(9, 0).dump(), "application/json");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, R"({"t":"TlmServerResponse","err":"ok","seq":0,"cfg":{"hbi":20}})");
    EXPECT_EQ(lines(LineKind::Heartbeat).size(), 1u);

    // Plain HTTP to the HTTPS port gets no reply.
    EXPECT_FALSE(post(contentHeartbeat(9, 1).dump()));
    // Still the one line from the HTTPS post: the plain request was not taken for a heartbeat.
    EXPECT_EQ(lines(LineKind::Heartbeat).size(), 1u);
}

}  // namespace
}  // namespace Velmora::gateway
