// SPDX-License-Identifier: Apache-2.0
// WinPlatform's HTTP: the callback of every request exactly once, on the
// thread pool; responses of any status with status 0; failures (connection,
// name, TLS, malformed URL, other schemes, a failed body read) with a nonzero
// status, the failure's text and the debug lines; the time limit; and, over
// loopback, real requests, also in flight when their platform goes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/win_platform.h"
#include "shim/Testing.h"

// The test server's library is a prebuilt shared object without thread
// sanitizer instrumentation; races the sanitizer sees among its own threads
// concern the server only.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libcpp-httplib.so\n";
}

using VelmoraUWP::WinPlatform;
using namespace std::chrono_literals;

namespace {

// Upper bound for waits that an event normally ends, so a passing run does not spend it. It
// exceeds the 10000 ms limit the loopback requests use, so a request that times out still reports
// before the wait gives up.
constexpr auto kPatience = 20s;
// Evaluated during static initialization, so the variable is in the environment before a test
// sends its first request. The last argument, 1, replaces a value inherited from the shell;
// loopback requests then bypass a configured proxy.
const bool kDirect = ::setenv("no_proxy", "127.0.0.1", 1) == 0;

// What one request's callback saw; requests get one each as their userData.
struct Outcome {
    // Guards the fields below, which the callback may write from a pool thread. The platform holds
    // only a raw pointer to the Outcome, so the object must stay alive until its request has
    // called back.
    std::mutex lock;
    std::condition_variable changed;
    int calls = 0;
    int status = 0;
    std::string body;
    // Starts at -1 so that a callback that never ran differs from one that delivered an empty
    // body.
    int length = -1;
    std::thread::id thread;

    // Static, so that it converts to the plain function pointer the platform takes; userData must
    // point to an Outcome. Notifying while the lock is held keeps a waiter from returning from
    // wait() and destroying the Outcome while notify_all still uses its condition variable.
    static void onResponse(int status, void* userData, const char* body, int length) {
        auto* o = static_cast<Outcome*>(userData);
        std::lock_guard<std::mutex> hold(o->lock);
        ++o->calls;
        o->status = status;
        // Copies exactly length bytes, including embedded NULs, so a body cut at a NUL shows what
        // the platform passed and not how the string was built here. A null body gets a marker,
        // since it would otherwise look like an empty one.
        o->body = body != nullptr ? std::string(body, static_cast<std::size_t>(length)) : "<null>";
        o->length = length;
        o->thread = std::this_thread::get_id();
        o->changed.notify_all();
    }
    // The predicate also covers a callback that ran before the wait began. Returns false if none
    // came within kPatience.
    bool wait() {
        std::unique_lock<std::mutex> held(lock);
        return changed.wait_for(held, kPatience, [&] { return calls > 0; });
    }
    int callsNow() {
        std::lock_guard<std::mutex> hold(lock);
        return calls;
    }
};

shim::ScriptedHttpResponse respond(int status, std::string body,
                                   std::chrono::nanoseconds delay = 0ns) {
    shim::ScriptedHttpResponse answer;
    answer.status = status;
    answer.body = std::move(body);
    answer.delay = delay;
    return answer;
}

// Runs WinPlatform against scripted answers, a hand-driven thread pool and a manual clock. Nothing
// is delivered until the test runs the pool or advances the clock, so tests can check the state
// between two steps and read the outcome without waiting.
class ScriptedRequests : public ::testing::Test {
  protected:
    void SetUp() override {
        shim::setManualThreadPool(true);
        shim::scriptHttp(true);
        shim::clearHttpScript();
        // platform_ is a fixture member and thus constructed before SetUp, so this also drops the
        // lines its constructor wrote.
        shim::clearDebugOutput();
    }
    void TearDown() override {
        // Drains queued work while the script and the manual pool are still in force; work left
        // over would otherwise run under the next test's settings.
        shim::runThreadPoolWork();
        shim::scriptHttp(false);
        shim::clearHttpScript();
        shim::setManualThreadPool(false);
        shim::clearDebugOutput();
    }
    void post(Outcome& outcome, const char* url = "https://gw.example/0/wsg",
              int timeoutMs = 10000) {
        // The 9 is the byte count of {"sid":1}, passed separately from the text.
        platform_.httpPost(Outcome::onResponse, url, "application/json", "{\"sid\":1}", 9,
                           timeoutMs, &outcome, 0);
    }
    WinPlatform platform_;
};

}  // namespace

TEST_F(ScriptedRequests, ErrorPageArrivesWithStatusZero) {
    shim::queueHttpResponse(respond(500, "<h1>oops</h1>"));
    Outcome outcome;
    post(outcome);
    EXPECT_EQ(outcome.callsNow(), 0);  // nothing before the pool runs
    shim::runThreadPoolWork();
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.body, "<h1>oops</h1>");
    EXPECT_EQ(outcome.length, 13);
    // An HTTP error page counts as a delivered response, so it leaves no failure lines.
    EXPECT_TRUE(shim::debugWrites().empty());

    const auto requests = shim::httpRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].uri, u"https://gw.example/0/wsg");
    // The caller passes only "application/json"; the charset is added on the way out.
    EXPECT_EQ(requests[0].contentType, "application/json; charset=utf-8");
    EXPECT_EQ(requests[0].body, "{\"sid\":1}");
}

TEST_F(ScriptedRequests, GetDeliversTheBodyUpToItsFirstNul) {
    // The explicit 7 (2 + 1 + 4 bytes) is needed because construction from the bare literal would
    // stop at the NUL, and the answer would hold no bytes after it.
    shim::queueHttpResponse(respond(200, std::string("ok\0rest", 7)));
    Outcome outcome;
    platform_.httpGet(Outcome::onResponse, "https://ping.example/ping.ping?comp=x", 5000, &outcome);
    shim::runThreadPoolWork();
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.body, "ok");
    EXPECT_EQ(shim::httpRequests().at(0).method, "GET");
}

TEST_F(ScriptedRequests, FailuresCallBackOnceWithStatusTextAndDebugLines) {
    struct Case {
        const char* name;
        const char* url;
        shim::ScriptedHttpResponse answer;  // used when the request is sent
        int status;
        std::string text;
    };
    auto failure = [](HRESULT code, std::u16string message) {
        shim::ScriptedHttpResponse answer;
        answer.failure = code;
        answer.failureMessage = std::move(message);
        return answer;
    };
    // The request itself succeeds with 200 and only reading the body fails. The callback must then
    // get the read's error code, not the status 0 of a response.
    shim::ScriptedHttpResponse unreadable = respond(200, "x");
    unreadable.readFailure = WININET_E_CONNECTION_RESET;
    const Case cases[] = {
        {"connection refused", "https://gw.example/0/wsg",
         failure(WININET_E_CANNOT_CONNECT, u"no connection"), WININET_E_CANNOT_CONNECT,
         "no connection"},
        {"name not resolved", "https://gw.example/0/wsg",
         failure(WININET_E_NAME_NOT_RESOLVED, u"no such host"), WININET_E_NAME_NOT_RESOLVED,
         "no such host"},
        {"TLS", "https://gw.example/0/wsg", failure(WININET_E_SECURE_FAILURE, u"bad certificate"),
         WININET_E_SECURE_FAILURE, "bad certificate"},
        {"body read fails", "https://gw.example/0/wsg", unreadable, WININET_E_CONNECTION_RESET,
         "The response content could not be read."},
        {"malformed URL", "not a url", {}, E_INVALIDARG, "The text is not a valid absolute URI."},
        {"empty URL", "", {}, E_INVALIDARG, "The text is not a valid absolute URI."},
        {"other scheme",
         "ftp://gw.example/0/wsg",
         {},
         E_INVALIDARG,
         "Only http and https addresses can be used."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Keeps an answer that a rejected URL left unused from being handed to the next case.
        shim::clearHttpScript();
        shim::clearDebugOutput();
        shim::queueHttpResponse(c.answer);
        Outcome outcome;
        post(outcome, c.url);
        EXPECT_EQ(outcome.callsNow(), 0);  // never on the caller's thread
        shim::runThreadPoolWork();
        // post() uses a limit of 10 s, so a timer left behind by the failed request would fire
        // within these 20 s and show up as a second call.
        shim::advanceManualClock(20s);  // past the time limit: still one call
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_NE(outcome.status, 0);
        EXPECT_EQ(outcome.body, c.text);
        // Widening char by char is correct only because the expected texts are all ASCII.
        const std::u16string wide(c.text.begin(), c.text.end());
        // Comparing the whole vector fixes the number and order of writes: the constant line
        // first, then the failure's text.
        EXPECT_EQ(shim::debugWrites(), (std::vector<std::u16string>{
                                           u"The Exception occured while connecting \n", wide}));
    }
    EXPECT_EQ(shim::httpRequestsInFlight(), 0u);
}

TEST_F(ScriptedRequests, TimeLimitCancelsTheRequestAndReportsIt) {
    // The answer is due at 10 s and the limit is 5 s, so the timer wins.
    shim::queueHttpResponse(respond(200, "too late", 10s));
    Outcome outcome;
    post(outcome, "https://gw.example/0/wsg", 5000);
    shim::runThreadPoolWork();
    EXPECT_EQ(shim::httpRequestsInFlight(), 1u);
    // Stops one millisecond short; the next step reaches exactly 5000 ms, which shows that the
    // limit fires at its value and not before.
    shim::advanceManualClock(4999ms);
    EXPECT_EQ(outcome.calls, 0);
    shim::advanceManualClock(1ms);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.status, WININET_E_TIMEOUT);
    EXPECT_EQ(outcome.body, "The request did not finish within its time limit.");
    EXPECT_EQ(shim::httpRequestsInFlight(), 0u);  // cancelled, not left running
    // Moves to 25 s, past the 10 s at which the answer was due, to show that a late answer causes
    // no second call.
    shim::advanceManualClock(20s);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(shim::scheduledTimers(), 0u);
}

TEST_F(ScriptedRequests, AnswerBeforeTheTimeLimitStopsItsTimer) {
    shim::queueHttpResponse(respond(200, "{\"t\":1}", 100ms));
    Outcome outcome;
    post(outcome, "https://gw.example/0/wsg", 5000);
    // Advancing the clock is enough to deliver the answer here. With 100 ms of 5000 ms used, the
    // timer is still pending and must be removed by the completion, which the timer count below
    // checks.
    shim::advanceManualClock(100ms);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(shim::scheduledTimers(), 0u);
}

TEST_F(ScriptedRequests, RequestWithoutCallbackRunsUnobserved) {
    shim::queueHttpResponse(respond(200, "pong"));
    // With no callback there is no Outcome to inspect, so the checks go through the shim's record:
    // the request was sent and has finished.
    platform_.httpGet(nullptr, "https://ping.example/ping.ping", 5000, nullptr);
    shim::runThreadPoolWork();
    EXPECT_EQ(shim::httpRequests().size(), 1u);
    EXPECT_EQ(shim::httpRequestsInFlight(), 0u);
}

// ---- Over loopback ----------------------------------------------------------------

namespace {

// A real HTTP server on its own thread. Its /slow handlers block at a gate, which lets a test hold
// requests in flight and decide when they are answered.
class LoopbackServer {
  public:
    LoopbackServer() {
        // Closes each connection after one request, so no idle keep-alive connection occupies a
        // server thread during shutdown.
        server_.set_keep_alive_max_count(1);
        // Echoes the content type and the body in one string, so a single comparison on the client
        // side checks what arrived over the wire.
        server_.Post("/0/wsg", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.get_header_value("Content-Type") + "|" + req.body,
                            "application/json");
        });
        server_.Get("/error", [](const httplib::Request&, httplib::Response& res) {
            res.status = 500;
            res.set_content("boom", "text/plain");
        });
        server_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock<std::mutex> lock(lock_);
            ++arrived_;
            changed_.notify_all();
            // Waiting releases the lock, so several handlers can block here together while
            // openGate() and waitArrivals() still get in. The time bound frees a handler even if
            // the gate stays shut.
            changed_.wait_for(lock, kPatience, [this] { return open_; });
            res.set_content("late", "text/plain");
        });
        // Binding before the thread starts means port_ is set and url() is usable once the
        // constructor returns; the system picks a free port, so parallel runs do not collide.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        const auto until = std::chrono::steady_clock::now() + kPatience;
        while (!server_.is_running() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(1ms);
        }
    }
    ~LoopbackServer() {
        // Must come before stop() and join(): a handler still blocked at the gate would delay the
        // shutdown by up to kPatience. The join is required because destroying a joinable
        // std::thread terminates the process.
        openGate();
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    void openGate() {
        std::lock_guard<std::mutex> hold(lock_);
        // Stays true for the rest of the server's life, so later /slow requests pass straight
        // through.
        open_ = true;
        changed_.notify_all();
    }
    // Counts arrivals since the server was built; the number does not drop when handlers finish.
    bool waitArrivals(int count) {
        std::unique_lock<std::mutex> lock(lock_);
        return changed_.wait_for(lock, kPatience, [&] { return arrived_ >= count; });
    }

  private:
    httplib::Server server_;
    int port_ = -1;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable changed_;
    int arrived_ = 0;
    bool open_ = false;
};

// Finds a port that refuses connections: binding with port 0 makes the system choose a free one,
// getsockname reads it back, and the socket is closed without ever listening. Returns 0 if a call
// fails.
int closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

// Uses the real pool and clock, so callbacks arrive on other threads and tests must wait() before
// reading an Outcome.
class LoopbackRequests : public ::testing::Test {
  protected:
    void SetUp() override { shim::clearDebugOutput(); }
    void TearDown() override { shim::clearDebugOutput(); }
};

}  // namespace

TEST_F(LoopbackRequests, PostAndErrorPage) {
    LoopbackServer server;
    WinPlatform platform;
    Outcome posted;
    Outcome failedPage;
    const std::string url = server.url("/0/wsg");
    platform.httpPost(Outcome::onResponse, url.c_str(), "application/json", "{\"seq\":0}", 9, 10000,
                      &posted, 1);
    const std::string error = server.url("/error");
    platform.httpGet(Outcome::onResponse, error.c_str(), 10000, &failedPage);
    ASSERT_TRUE(posted.wait());
    ASSERT_TRUE(failedPage.wait());
    EXPECT_EQ(posted.status, 0);
    EXPECT_EQ(posted.body, "application/json; charset=utf-8|{\"seq\":0}");
    EXPECT_NE(posted.thread, std::this_thread::get_id());
    EXPECT_EQ(failedPage.status, 0);
    EXPECT_EQ(failedPage.body, "boom");
}

TEST_F(LoopbackRequests, RefusedConnectionCallsBackWithTheFailure) {
    WinPlatform platform;
    shim::clearDebugOutput();  // the device facts' lines
    Outcome outcome;
    const std::string url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/0/wsg";
    platform.httpPost(Outcome::onResponse, url.c_str(), "application/json", "{}", 2, 10000,
                      &outcome, 0);
    ASSERT_TRUE(outcome.wait());
    EXPECT_EQ(outcome.status, WININET_E_CANNOT_CONNECT);
    EXPECT_NE(outcome.body.find("could not be established"), std::string::npos);
    const auto writes = shim::debugWrites();
    // Stops the test here on a wrong count, because indexing an empty vector below would be
    // undefined.
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0], u"The Exception occured while connecting \n");
}

TEST_F(LoopbackRequests, SlowServerRunsIntoTheTimeLimit) {
    LoopbackServer server;
    WinPlatform platform;
    Outcome outcome;
    const std::string url = server.url("/slow");
    // The handler holds the answer back while the gate is shut, so the 200 ms limit decides.
    platform.httpGet(Outcome::onResponse, url.c_str(), 200, &outcome);
    ASSERT_TRUE(outcome.wait());
    EXPECT_EQ(outcome.status, WININET_E_TIMEOUT);
    server.openGate();
    const auto until = std::chrono::steady_clock::now() + kPatience;
    // The count drops on another thread, possibly after the callback has returned, hence the
    // polling. Once it is 0, no late answer can add a call, which makes the check of exactly one
    // call meaningful.
    while (shim::httpRequestsInFlight() != 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(shim::httpRequestsInFlight(), 0u);
    EXPECT_EQ(outcome.callsNow(), 1);
}

TEST_F(LoopbackRequests, RequestsInFlightOutliveTheirPlatform) {
    LoopbackServer server;
    // Declared outside the inner block so the outcomes outlive the platform. Each is held by
    // pointer because the address passed as userData must survive the vector's growth, and a mutex
    // makes Outcome immovable.
    std::vector<std::unique_ptr<Outcome>> outcomes;
    {
        WinPlatform platform;
        const std::string url = server.url("/slow");
        for (int i = 0; i < 3; ++i) {
            outcomes.push_back(std::make_unique<Outcome>());
            platform.httpGet(Outcome::onResponse, url.c_str(), 10000, outcomes.back().get());
        }
        // All three requests are now blocked in the server, so the platform is really destroyed
        // with them in flight. The gate opens only after the block ends.
        ASSERT_TRUE(server.waitArrivals(3));
    }
    server.openGate();
    for (auto& outcome : outcomes) {
        ASSERT_TRUE(outcome->wait());
        EXPECT_EQ(outcome->status, 0);
        EXPECT_EQ(outcome->body, "late");
    }
}
