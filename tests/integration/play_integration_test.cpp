// SPDX-License-Identifier: Apache-2.0
// vrl-play end to end: the real core on PosixPlatform, driven through the standard
// playback, against the development gateway on 127.0.0.1 (embedded here, or the
// vrl-gateway program). Every child process runs under a deadline and is killed when
// it overstays, so nothing here can hang.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/gateway/gateway_server.h"

extern char** environ;

// The embedded gateway's HTTP library is a prebuilt shared object without thread
// sanitizer instrumentation; races the sanitizer sees between its own threads are
// the server's, never those of the code under test (which runs in the child).
extern "C" const char* __tsan_default_suppressions() {
    return "race:libcpp-httplib.so\n";
}

namespace Velmora::play {
namespace {

using gateway::GatewayOptions;
using gateway::GatewayServer;
using gateway::Json;
using namespace std::chrono_literals;

// Generous for a loaded two-core machine under sanitizers; a run takes a few seconds.
constexpr auto kRunDeadline = 120s;
constexpr auto kLineDeadline = 60s;

// ---------------------------------------------------------------------------
// Child processes
// ---------------------------------------------------------------------------

// The environment of every child: this one, with name lookups bounded to a second.
// Besides the gateway on 127.0.0.1, the client posts its reachability probes to the
// collection hosts of the build (placeholders that never resolve); on a machine
// without a reachable name server their lookups would otherwise wait much longer.
char** childEnvironment() {
    static std::vector<std::string> texts = [] {
        std::vector<std::string> out;
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::string(*e).rfind("RES_OPTIONS=", 0) != 0)
                out.emplace_back(*e);
        }
        out.emplace_back("RES_OPTIONS=timeout:1 attempts:1");
        return out;
    }();
    static std::vector<char*> pointers = [] {
        std::vector<char*> out;
        for (auto& t : texts)
            out.push_back(t.data());
        out.push_back(nullptr);
        return out;
    }();
    return pointers.data();
}

// A child process with standard output and standard error on one pipe. Killed (and
// reaped) when the object goes while it still runs.
class Child {
  public:
    explicit Child(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int fds[2];
        if (pipe(fds) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), childEnvironment()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out_ = fds[0];
    }
    ~Child() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            close(out_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    void signal(int sig) {
        if (pid_ > 0 && !status_)
            kill(pid_, sig);
    }

    // The next line of output, or nothing at the end of output or the deadline.
    std::optional<std::string> readLine(std::chrono::seconds within = kLineDeadline) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        for (;;) {
            const auto nl = pending_.find('\n');
            if (nl != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                all_ += line + "\n";
                return line;
            }
            if (!fill(deadline))
                return std::nullopt;
        }
    }

    // Reads until the output ends, then waits for the exit; kills the child at the
    // deadline. The exit status, or nothing when it had to be killed.
    std::optional<int> finish(std::chrono::seconds within = kRunDeadline) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (fill(deadline)) {
        }
        all_ += pending_;
        pending_.clear();
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = status;
                return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status))
                                         : std::optional<int>(128 + WTERMSIG(status));
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    // Everything read so far.
    const std::string& output() const { return all_; }

  private:
    // Reads what is there into pending_; false at the end of output or the deadline.
    bool fill(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (out_ < 0 || left.count() <= 0)
            return false;
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char chunk[4096];
        const ssize_t n = read(out_, chunk, sizeof chunk);
        if (n <= 0)
            return false;
        pending_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_;
    std::string all_;
    std::optional<int> status_;
};

std::vector<std::string> playArgs(std::vector<std::string> args) {
    args.insert(args.begin(), VRL_PLAY_BINARY);
    return args;
}

// A finished run of vrl-play.
struct PlayResult {
    std::optional<int> status;  // nothing: killed at the deadline
    std::string output;

    // The text after "  <label>" in the summary ("" when missing).
    std::string summary(const std::string& label) const {
        std::istringstream in(output.substr(std::min(output.find("\nsummary\n"), output.size())));
        std::string line;
        const std::string prefix = "  " + label + " ";
        while (std::getline(in, line)) {
            if (line.rfind(prefix, 0) == 0)
                return line.substr(line.find_first_not_of(' ', prefix.size()));
        }
        return "";
    }
    // "N sent, M acknowledged..." read back.
    int sent() const { return number(summary("heartbeats"), " sent"); }
    int acknowledged() const { return number(summary("heartbeats"), " acknowledged"); }

  private:
    static int number(const std::string& text, const std::string& after) {
        std::smatch m;
        if (!std::regex_search(text, m, std::regex("(\\d+)" + after)))
            return -1;
        return std::stoi(m[1]);
    }
};

std::ostream& operator<<(std::ostream& os, const PlayResult& run) {
    return os << "vrl-play output:\n" << run.output;
}

PlayResult play(std::vector<std::string> args) {
    Child child(playArgs(std::move(args)));
    EXPECT_TRUE(child.started());
    PlayResult run;
    run.status = child.finish();
    run.output = child.output();
    return run;
}

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
  public:
    TempDir() {
        char pattern[] = "/tmp/vrl-play-test-XXXXXX";
        if (mkdtemp(pattern) != nullptr)
            path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

std::unique_ptr<GatewayServer> startGateway(GatewayOptions options = {}) {
    options.bindAddress = "127.0.0.1";
    options.port = 0;
    auto server = std::make_unique<GatewayServer>(std::move(options));
    std::string error;
    EXPECT_TRUE(server->start(&error)) << error;
    return server;
}

GatewayOptions withInterval(int seconds) {
    GatewayOptions o;
    o.hbIntervalSec = seconds;
    return o;
}

// A loopback port that nothing listens on (bound, read back and released).
int unusedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t length = sizeof addr;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

// Every event of every heartbeat the gateway received, with the sid of its heartbeat.
struct SeenEvent {
    int64_t sid;
    Json event;
};
std::vector<SeenEvent> eventsOf(const gateway::GatewaySnapshot& snapshot) {
    std::vector<SeenEvent> out;
    for (const auto& hb : snapshot.heartbeats) {
        if (!hb.doc.is_object() || !hb.doc.contains("evs"))
            continue;
        for (const auto& ev : hb.doc.at("evs"))
            out.push_back({hb.sid.value_or(0), ev});
    }
    return out;
}

std::vector<Json> ofType(const std::vector<SeenEvent>& events, const std::string& type) {
    std::vector<Json> out;
    for (const auto& e : events) {
        if (e.event.value("t", "") == type)
            out.push_back(e.event);
    }
    return out;
}

// The values a state-change key took ("new"), in order.
std::vector<Json> changesOf(const std::vector<SeenEvent>& events, const std::string& key) {
    std::vector<Json> out;
    for (const auto& e : events) {
        const Json& ev = e.event;
        if (ev.value("t", "") == "TlmStateChangeEvent" && ev.contains("new") &&
            ev.at("new").contains(key))
            out.push_back(ev.at("new").at(key));
    }
    return out;
}

bool hasValue(const std::vector<Json>& values, const Json& v) {
    return std::find(values.begin(), values.end(), v) != values.end();
}

// ---------------------------------------------------------------------------
// Runs against a gateway that answers
// ---------------------------------------------------------------------------

TEST(PlayRun, BundledGatewayIsTheDefault) {
    const PlayResult run = play({"--seconds", "3"});
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_NE(run.output.find("gw    bundled gateway listening on http://127.0.0.1:"),
              std::string::npos)
        << run;
    EXPECT_GT(run.sent(), 0) << run;
    EXPECT_EQ(run.acknowledged(), run.sent()) << run;
    EXPECT_EQ(run.summary("result"), "every heartbeat was acknowledged") << run;
    EXPECT_NE(run.summary("gateway saw").find(" 0 problems"), std::string::npos) << run;
    EXPECT_EQ(run.summary("errors"), "none") << run;
    // The steps come in the scenario's order.
    std::size_t at = 0;
    for (const char* step :
         {"client initialised", "content session", "player joins", "bitrate switch", "seek start",
          "seek end", "buffering", "dropped frames", "audio language", "ad break starts",
          "ad session", "ad plays", "ad ends", "ad break ends", "metadata update",
          "non-fatal error", "player stops", "cleaned up (vrl_session_cleanup)",
          "client cleaned up"}) {
        const auto found = run.output.find(step, at);
        ASSERT_NE(found, std::string::npos) << "step \"" << step << "\" missing or out of order\n"
                                            << run;
        at = found;
    }
}

// What the players of a configuration report, where the players differ: the
// simulated player itself (on either platform, through the manual proxy on the
// windows one), or the component's proxy over the media object it plays, which knows
// no CDN, reports its seek when the seek completes (the element as a start, the media
// player as an end) and fails in its own way.
struct PlayerReports {
    std::string fw;                  // every heartbeat's framework name
    std::vector<std::string> seeks;  // the actions ("act") of the seek events, in order
    std::string error;               // the one error event's text
    bool fatal = false;              // and whether it is fatal
    bool cdn = true;                 // the stream's CDN name reaches the session
};

const PlayerReports kSimulatedPlayer{
    "vrl-play", {"pss", "pse"}, "segment 318 timed out, retrying", false, true};

struct GatewayRun {
    const char* name;
    std::vector<std::string> args;
    PlayerReports player;
};

void PrintTo(const GatewayRun& row, std::ostream* os) {
    *os << row.name;
}

// The scenario as the gateway received it, in several configurations of the client.
class PlayAgainstGateway : public ::testing::TestWithParam<GatewayRun> {};

TEST_P(PlayAgainstGateway, EveryHeartbeatParsesStrictlyAndCarriesTheScenario) {
    const PlayerReports& expected = GetParam().player;
    auto server = startGateway(withInterval(1));
    std::vector<std::string> args = {"--gateway", server->baseUrl(), "--seconds", "4"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    const PlayResult run = play(args);
    ASSERT_EQ(run.status, 0) << run;

    const auto snapshot = server->snapshot();
    ASSERT_GT(snapshot.heartbeatCount, 3u);
    for (const auto& hb : snapshot.heartbeats) {
        EXPECT_TRUE(hb.validJson) << hb.body;
        EXPECT_TRUE(hb.problems.empty()) << hb.problems.front() << "\n" << hb.body;
    }
    for (const auto& p : snapshot.problems)
        ADD_FAILURE() << "gateway problem: " << p.text;
    EXPECT_EQ(run.sent(), static_cast<int>(snapshot.heartbeatCount)) << run;
    EXPECT_EQ(run.acknowledged(), run.sent()) << run;
    EXPECT_EQ(run.summary("errors"), "none") << run;

    // One content and one ad session, each ended with its session-end event; each
    // names its player's framework and comes to know the length of what it plays.
    std::set<int64_t> content;
    std::set<int64_t> ads;
    std::string csid;
    std::set<Json> contentLengths;
    std::set<Json> adLengths;
    for (const auto& hb : snapshot.heartbeats) {
        if (!hb.sid || hb.doc.value("sf", 0) != 7)
            continue;
        const bool ad = hb.doc.value("ad", false);
        if (ad) {
            ads.insert(*hb.sid);
            if (hb.doc.contains("tags"))
                csid = hb.doc.at("tags").value("q7.csid", "");
        } else {
            content.insert(*hb.sid);
        }
        EXPECT_EQ(hb.doc.value("fw", ""), expected.fw) << hb.body;
        if (hb.doc.contains("cl"))
            (ad ? adLengths : contentLengths).insert(hb.doc.at("cl"));
    }
    ASSERT_EQ(content.size(), 1u);
    ASSERT_EQ(ads.size(), 1u);
    EXPECT_EQ(csid, std::to_string(*content.begin())) << "the ad names its content session";
    EXPECT_EQ(contentLengths.count(2640), 1u) << "the content's 44 minutes";
    EXPECT_EQ(adLengths.count(15), 1u) << "the ad's 15 seconds";

    const auto events = eventsOf(snapshot);
    EXPECT_EQ(ofType(events, "TlmSessionEndEvent").size(), 2u);
    std::vector<std::string> seeks;
    for (const auto& ev : ofType(events, "TlmSeekEvent"))
        seeks.push_back(ev.value("act", ""));
    EXPECT_EQ(seeks, expected.seeks);
    const auto errors = ofType(events, "TlmErrorEvent");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].value("err", ""), expected.error) << errors[0].dump();
    EXPECT_EQ(errors[0].value("ft", !expected.fatal), expected.fatal) << errors[0].dump();

    // The ad break: "Velmora.PodStart" before "Velmora.PodEnd", both client side.
    std::vector<std::string> pods;
    for (const auto& ev : ofType(events, "TlmCustomEvent")) {
        pods.push_back(ev.value("name", ""));
        EXPECT_EQ(ev.value("attr", Json::object()).value("adType", ""), "Client Side") << ev.dump();
    }
    EXPECT_EQ(pods, (std::vector<std::string>{"Velmora.PodStart", "Velmora.PodEnd"}));

    // PLAYING, BUFFERING, PAUSED (where the content stands when the ad break ends),
    // NOTMONITORED (the ad), STOPPED.
    const auto states = changesOf(events, "ps");
    for (int state : {3, 6, 12, 98, 1})
        EXPECT_TRUE(hasValue(states, state)) << "no change to player state " << state;
    EXPECT_TRUE(hasValue(changesOf(events, "br"), 1200));
    EXPECT_TRUE(hasValue(changesOf(events, "br"), 2400)) << "the bitrate switch";
    EXPECT_TRUE(hasValue(changesOf(events, "br"), 800)) << "the ad's bitrate";
    EXPECT_EQ(hasValue(changesOf(events, "cdn"), "edge-a"), expected.cdn);
    EXPECT_TRUE(hasValue(changesOf(events, "al"), "en"));
    EXPECT_TRUE(hasValue(changesOf(events, "pj"), true)) << "the ad break pauses the join";
    EXPECT_FALSE(changesOf(events, "dfcnt").empty());
    bool chapter = false;
    for (const auto& tags : changesOf(events, "tags"))
        chapter = chapter || (tags.is_object() && tags.value("chapter", "") == "2");
    EXPECT_TRUE(chapter) << "the metadata update";
}

INSTANTIATE_TEST_SUITE_P(
    Configurations, PlayAgainstGateway,
    ::testing::Values(
        GatewayRun{"Defaults", {}, kSimulatedPlayer},
        GatewayRun{"InferenceAndDebugLog",
                   {"--inference", "--poll-interval", "100", "--log-level", "4"},
                   kSimulatedPlayer},
        GatewayRun{"ThroughTheWindowsComponent", {"--platform", "windows"}, kSimulatedPlayer},
        GatewayRun{"ThroughAMediaElementProxy",
                   {"--platform", "windows", "--player", "mediaelement"},
                   {"UWPMediaElement", {"pss"}, "segment 318 timed out", true, false}},
        GatewayRun{"ThroughAMediaPlayerProxy",
                   {"--platform", "windows", "--player", "mediaplayer"},
                   {"UWPMediaPlayer", {"pse"}, "Download Failed", false, false}}),
    [](const ::testing::TestParamInfo<GatewayRun>& row) { return std::string(row.param.name); });

// HTTPS with a certificate for 127.0.0.1 made here with the openssl program.
class PlayOverHttps : public ::testing::Test {
  protected:
    void SetUp() override {
        Child version({"/bin/sh", "-c", "exec openssl version"});
        if (version.finish(30s) != 0)
            GTEST_SKIP() << "no openssl program";
        Child openssl({"/bin/sh", "-c",
                       "exec openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                       "-nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
                       "-keyout '" +
                           dir_ / "key.pem" + "' -out '" + dir_ / "cert.pem" + "'"});
        ASSERT_EQ(openssl.finish(60s), 0) << openssl.output();
        GatewayOptions o = withInterval(1);
        o.tlsCertFile = dir_ / "cert.pem";
        o.tlsKeyFile = dir_ / "key.pem";
        server_ = startGateway(o);
        ASSERT_EQ(server_->baseUrl().rfind("https://127.0.0.1:", 0), 0u) << server_->baseUrl();
    }

    TempDir dir_;
    std::unique_ptr<GatewayServer> server_;
};

TEST_F(PlayOverHttps, TrustingTheTestsCertificateAuthority) {
    const PlayResult run =
        play({"--gateway", server_->baseUrl(), "--ca-file", dir_ / "cert.pem", "--seconds", "3"});
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_GT(run.sent(), 0) << run;
    EXPECT_EQ(run.acknowledged(), run.sent()) << run;
    EXPECT_EQ(static_cast<int>(server_->snapshot().heartbeatCount), run.sent());
    EXPECT_TRUE(server_->snapshot().problems.empty());
}

TEST_F(PlayOverHttps, WithoutTheCertificateAuthorityFailsCleanly) {
    const PlayResult run = play({"--gateway", server_->baseUrl(), "--seconds", "3"});
    ASSERT_EQ(run.status, 0) << "an unreachable gateway is not an error of the run\n" << run;
    EXPECT_GT(run.sent(), 0) << run;
    EXPECT_EQ(run.acknowledged(), 0) << run;
    EXPECT_NE(run.summary("result").find("heartbeats were not acknowledged"), std::string::npos)
        << run;
    EXPECT_EQ(server_->snapshot().heartbeatCount, 0u) << "no heartbeat got through";
}

TEST(PlayRun, ClientIdAssignedOnTheFirstRunIsSentByTheSecond) {
    GatewayOptions o = withInterval(1);
    o.assignClientId = true;
    auto server = startGateway(o);
    TempDir state;

    const PlayResult first =
        play({"--gateway", server->baseUrl(), "--state-dir", state.path(), "--seconds", "3"});
    ASSERT_EQ(first.status, 0) << first;
    const auto afterFirst = server->snapshot();
    ASSERT_FALSE(afterFirst.heartbeats.empty());
    EXPECT_EQ(afterFirst.heartbeats.front().doc.value("clid", ""), "0") << "nothing stored yet";
    const Json reply = Json::parse(afterFirst.heartbeats.front().reply);
    const std::string assigned = reply.value("clid", "");
    ASSERT_FALSE(assigned.empty()) << afterFirst.heartbeats.front().reply;

    std::ifstream stored(state / "VelmoraStuff");
    std::ostringstream content;
    content << stored.rdbuf();
    const std::string text = content.str();
    EXPECT_NE(text.find(assigned), std::string::npos) << "stored: " << text;

    const PlayResult second =
        play({"--gateway", server->baseUrl(), "--state-dir", state.path(), "--seconds", "3"});
    ASSERT_EQ(second.status, 0) << second;
    const auto afterSecond = server->snapshot();
    ASSERT_GT(afterSecond.heartbeats.size(), afterFirst.heartbeats.size());
    for (std::size_t i = afterFirst.heartbeats.size(); i < afterSecond.heartbeats.size(); ++i) {
        EXPECT_EQ(afterSecond.heartbeats[i].doc.value("clid", ""), assigned)
            << afterSecond.heartbeats[i].body;
    }
}

TEST(PlayRun, TheGatewaysIntervalSlowsTheHeartbeatsDown) {
    auto server = startGateway(withInterval(2));
    const PlayResult run =
        play({"--gateway", server->baseUrl(), "--hb-interval", "1", "--seconds", "4"});
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_EQ(run.acknowledged(), run.sent()) << run;

    // The timed heartbeats of the content session (not the final one, which cleanup sends).
    std::vector<std::chrono::system_clock::time_point> times;
    for (const auto& hb : server->snapshot().heartbeats) {
        if (hb.doc.value("sf", 0) != 7 || hb.doc.value("ad", true))
            continue;
        bool final = false;
        for (const auto& ev : hb.doc.value("evs", Json::array()))
            final = final || ev.value("t", "") == "TlmSessionEndEvent";
        if (!final)
            times.push_back(hb.received);
    }
    ASSERT_GE(times.size(), 2u);
    EXPECT_LE(times.size(), 3u) << "at one a second there would be four or five";
    for (std::size_t i = 1; i < times.size(); ++i) {
        EXPECT_GE(times[i] - times[i - 1], 1500ms) << "heartbeat " << i;
    }
}

// ---------------------------------------------------------------------------
// Runs against a gateway that is not there, or goes away
// ---------------------------------------------------------------------------

TEST(PlayRun, GatewayDownFromTheStart) {
    const int port = unusedPort();
    ASSERT_GT(port, 0);
    const auto started = std::chrono::steady_clock::now();
    const PlayResult run =
        play({"--gateway", "http://127.0.0.1:" + std::to_string(port), "--seconds", "3"});
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s) << run;
    EXPECT_GT(run.sent(), 0) << run;
    EXPECT_EQ(run.acknowledged(), 0) << run;
    EXPECT_EQ(run.summary("result"),
              "heartbeats were not acknowledged: the gateway could not be reached")
        << run;
    EXPECT_NE(run.output.find("noack "), std::string::npos) << "each failure is shown\n" << run;
}

// The vrl-gateway program, stopped while vrl-play is running.
TEST(PlayRun, GatewayStoppedMidRun) {
    Child gatewayProcess({VRL_GATEWAY_BINARY, "--port", "0", "--hb-interval", "1"});
    ASSERT_TRUE(gatewayProcess.started());
    const auto first = gatewayProcess.readLine();
    ASSERT_TRUE(first);
    const std::string prefix = "listening on ";
    ASSERT_EQ(first->rfind(prefix, 0), 0u) << *first;
    const std::string url = first->substr(prefix.size());

    Child player(playArgs({"--gateway", url, "--seconds", "4"}));
    ASSERT_TRUE(player.started());
    // Two heartbeats through, then the gateway goes.
    int heartbeats = 0;
    while (heartbeats < 2) {
        const auto line = gatewayProcess.readLine();
        ASSERT_TRUE(line) << "the gateway saw no heartbeats\n" << gatewayProcess.output();
        if (line->find(" sid=") != std::string::npos)
            ++heartbeats;
    }
    gatewayProcess.signal(SIGTERM);
    EXPECT_EQ(gatewayProcess.finish(30s), 0) << gatewayProcess.output();

    PlayResult run;
    run.status = player.finish();
    run.output = player.output();
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_GE(run.acknowledged(), 2) << run;
    EXPECT_LT(run.acknowledged(), run.sent()) << run;
    EXPECT_NE(run.summary("result").find("heartbeats were not acknowledged"), std::string::npos)
        << run;
}

// ---------------------------------------------------------------------------
// The command line and signals
// ---------------------------------------------------------------------------

TEST(PlayRun, InterruptEndsThePlaybackCleanlyAndSoon) {
    auto server = startGateway(withInterval(1));
    Child player(playArgs({"--gateway", server->baseUrl(), "--seconds", "600"}));
    ASSERT_TRUE(player.started());
    for (;;) {
        const auto line = player.readLine();
        ASSERT_TRUE(line) << player.output();
        if (line->find("player loading") != std::string::npos)
            break;  // the join would come only 48 s into the run
    }
    player.signal(SIGINT);
    const auto status = player.finish(60s);
    ASSERT_EQ(status, 0) << player.output();
    EXPECT_NE(player.output().find("interrupted: the remaining steps run now"), std::string::npos)
        << player.output();
    EXPECT_NE(player.output().find("client cleaned up"), std::string::npos) << player.output();
    // Cleanup still ran: both sessions were ended on the wire.
    EXPECT_EQ(ofType(eventsOf(server->snapshot()), "TlmSessionEndEvent").size(), 2u);
}

TEST(PlayRun, BadArgumentsExitWithTwo) {
    Child bad(playArgs({"--seconds", "soon"}));
    EXPECT_EQ(bad.finish(30s), 2);
    EXPECT_NE(bad.output().find("--seconds"), std::string::npos) << bad.output();

    Child unreadable(playArgs({"--ca-file", "/nonexistent/ca.pem", "--seconds", "1"}));
    EXPECT_EQ(unreadable.finish(30s), 2);
    EXPECT_NE(unreadable.output().find("cannot read /nonexistent/ca.pem"), std::string::npos)
        << unreadable.output();

    Child posixPlayer(playArgs({"--player", "mediaelement", "--seconds", "1"}));
    EXPECT_EQ(posixPlayer.finish(30s), 2);
    EXPECT_NE(posixPlayer.output().find("--player"), std::string::npos) << posixPlayer.output();

    Child help(playArgs({"--help"}));
    EXPECT_EQ(help.finish(30s), 0);
    EXPECT_NE(help.output().find("usage: vrl-play"), std::string::npos) << help.output();
    EXPECT_NE(help.output().find("--player"), std::string::npos) << help.output();
}

TEST(PlayRun, AKeyTheClientRefusesIsABadArgument) {
    const PlayResult run = play({"--gateway", "http://127.0.0.1:9", "--customer-key",
                                 std::string(49, 'k'), "--seconds", "1"});
    EXPECT_EQ(run.status, 2) << run;
    EXPECT_NE(run.output.find("vrl_client_init refused"), std::string::npos) << run;
}

}  // namespace
}  // namespace Velmora::play
