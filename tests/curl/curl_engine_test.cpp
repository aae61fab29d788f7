// SPDX-License-Identifier: Apache-2.0
// curl::Engine against a server on 127.0.0.1: the options the platforms set
// differently (redirects, the body limit and what a longer body comes to, the
// default time limit), the queue behind the in-flight limit and a cancelled
// request's place.
// The rest of the engine is tested through the platforms (tests/posix,
// tests/shim, tests/windows).
#include "platform/curl/curl_engine.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/posix/local_server.h"
#include "tests/posix/test_support.h"

// The test server's library is a prebuilt shared object without thread
// sanitizer instrumentation; races the sanitizer sees among its own threads
// concern the server only.
extern "C" const char* __tsan_default_suppressions() {
    // The pattern matches race reports that have this library's name in a stack; a race reported
    // without it still shows.
    return "race:libcpp-httplib.so\n";
}

namespace Velmora::curl {
namespace {

using testing::Guarded;
using testing::LocalServer;

// libcurl honours the proxy variables; the local server is always reached directly.
const bool kDirect = ::setenv("no_proxy", "127.0.0.1", 1) == 0;

// What one request's completion saw.
struct Seen {
    // Stays 0 until the completion runs, which is how the tests tell a cancelled or still pending
    // request. It is counted rather than flagged, so that a completion run twice shows as 2.
    int calls = 0;
    Result result;
    std::thread::id thread;
    int order = 0;  // 1 for the first completion of the set, and so on
};

// Hands out completions and keeps what each saw.
class Completions {
  public:
    // Slots are numbered in the order of the calls: the first expect() of a test is at(0), the
    // second at(1), whether or not their completions ever run.
    Completion expect() {
        const std::size_t index = state_.update([](std::vector<Seen>& all) {
            all.emplace_back();
            return all.size() - 1;
        });
        // The index is captured, not a reference to the slot, since a later expect() may make the
        // vector reallocate.
        return [this, index](Result& result) {
            state_.update([&](std::vector<Seen>& all) {
                Seen& seen = all[index];
                ++seen.calls;
                seen.result = result;
                seen.thread = std::this_thread::get_id();
                // Incremented before it is stored, so 0 keeps meaning "not completed".
                seen.order = ++completed_;
                return 0;
            });
        };
    }

    // Looks at calls and not at the result, because the slot holds a default Result from expect()
    // on.
    bool waitFor(std::size_t index) {
        return state_.waitFor([index](std::vector<Seen>& all) { return all[index].calls > 0; });
    }
    // Returns a copy, which the test can examine without the lock while other completions still
    // write to their slots.
    Seen at(std::size_t index) {
        return state_.read([index](std::vector<Seen>& all) { return all[index]; });
    }

  private:
    Guarded<std::vector<Seen>> state_;
    int completed_ = 0;  // under state_'s lock
};

// A timeoutMs of 0 leaves the request without a limit of its own, so the engine's defaultTimeoutMs
// applies to it.
Request get(const std::string& url, int timeoutMs = 0) {
    Request request;
    request.url = url;
    request.timeoutMs = timeoutMs;
    return request;
}

// gtest builds a new fixture for each test, so each one has its own server, and a gate opened in
// one test does not let slow answers through in the next.
class CurlEngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(kDirect);
        ASSERT_TRUE(server.running());
    }

    // The one completion of request on an engine of its own.
    Seen runOne(const EngineOptions& options, Request request) {
        // A new engine for each call keeps the options of one table row from reaching the next.
        Engine engine(options);
        Completions completions;
        engine.submit(std::move(request), completions.expect());
        EXPECT_TRUE(completions.waitFor(0));
        const Seen seen = completions.at(0);
        EXPECT_EQ(seen.calls, 1);
        // The completion has to come from a thread other than the one that submitted the request.
        EXPECT_NE(seen.thread, std::this_thread::get_id());
        return seen;
    }

    LocalServer server;
};

// httpStatus and body are compared only when ending is kResponse; the 0 and empty body of the
// other rows are fillers.
struct RedirectCase {
    const char* name;
    bool follow;
    long maxRedirects;
    std::string path;
    Ending ending;
    CURLcode code;
    long httpStatus;
    std::string body;
};

TEST_F(CurlEngineTest, RedirectsAreDeliveredOrFollowedOverHttpOnly) {
    // The second hop's address, escaped as the query's value.
    const std::string twoHops = "/redirect?to=%2Fredirect%3Fto%3D%252Fhello";
    // Decoding the query once turns %252F into %2F, so the first answer points to
    // /redirect?to=%2Fhello and the second to /hello. Those are two redirects: within a limit of
    // 10, one too many for a limit of 1.
    const std::vector<RedirectCase> cases = {
        {"not followed: the redirect is the response", false, 10, "/redirect?to=/hello",
         Ending::kResponse, CURLE_OK, 302, "moved"},
        {"followed", true, 10, "/redirect?to=/hello", Ending::kResponse, CURLE_OK, 200,
         "hello world"},
        {"followed over two hops", true, 10, twoHops, Ending::kResponse, CURLE_OK, 200,
         "hello world"},
        {"more hops than allowed", true, 1, twoHops, Ending::kFailed, CURLE_TOO_MANY_REDIRECTS, 0,
         ""},
        {"followed to http and https only", true, 10, "/redirect?to=file:///etc/passwd",
         Ending::kFailed, CURLE_UNSUPPORTED_PROTOCOL, 0, ""},
    };
    for (const RedirectCase& c : cases) {
        SCOPED_TRACE(c.name);
        EngineOptions options;
        options.followRedirects = c.follow;
        options.maxRedirects = c.maxRedirects;
        const Seen seen = runOne(options, get(server.url(c.path)));
        EXPECT_EQ(seen.result.ending, c.ending);
        EXPECT_EQ(seen.result.code, c.code) << seen.result.text;
        if (c.ending == Ending::kResponse) {
            EXPECT_EQ(seen.result.httpStatus, c.httpStatus);
            EXPECT_EQ(seen.result.body, c.body);
        } else {
            EXPECT_FALSE(seen.result.text.empty());
        }
    }
}

struct BodyLimitCase {
    const char* name;
    EngineOptions::LongBody longBody;
    std::size_t limit;
    std::string path;
    Ending ending;
    bool cut;
    std::size_t length;  // of the body delivered
};

// The limit itself is still allowed. "hello world" has 11 bytes: with a limit of 11 it arrives
// whole and cut is false in both modes, with a limit of 10 it becomes "hello worl" or fails.
TEST_F(CurlEngineTest, BodyLongerThanTheLimitIsCutOrFailsAsConfigured) {
    using LongBody = EngineOptions::LongBody;
    const std::string hello = "hello world";
    const std::vector<BodyLimitCase> cases = {
        {"cut", LongBody::kCut, 1000, "/big", Ending::kResponse, true, 1000},
        {"cut one byte over", LongBody::kCut, hello.size() - 1, "/hello", Ending::kResponse, true,
         hello.size() - 1},
        {"cut mode, body of exactly the limit", LongBody::kCut, hello.size(), "/hello",
         Ending::kResponse, false, hello.size()},
        {"fail", LongBody::kFail, 1000, "/big", Ending::kBodyTooLarge, false, 0},
        {"fail one byte over", LongBody::kFail, hello.size() - 1, "/hello", Ending::kBodyTooLarge,
         false, 0},
        {"fail mode, body of exactly the limit", LongBody::kFail, hello.size(), "/hello",
         Ending::kResponse, false, hello.size()},
    };
    for (const BodyLimitCase& c : cases) {
        SCOPED_TRACE(c.name);
        EngineOptions options;
        options.longBody = c.longBody;
        options.maxBodyBytes = c.limit;
        const Seen seen = runOne(options, get(server.url(c.path), 20000));
        EXPECT_EQ(seen.result.ending, c.ending) << seen.result.text;
        EXPECT_EQ(seen.result.cut, c.cut);
        if (c.ending == Ending::kResponse) {
            EXPECT_EQ(seen.result.httpStatus, 200);
            const std::string& full = c.path == "/big" ? LocalServer::bigBody() : hello;
            ASSERT_EQ(seen.result.body.size(), c.length);
            // Compared inside EXPECT_TRUE so that a mismatch does not print both bodies.
            EXPECT_TRUE(seen.result.body == full.substr(0, c.length));
        } else {
            // libcurl reports a write error when its write callback refuses data; the ending is
            // what tells a too long body from other failures. Nothing of the part already received
            // is delivered.
            EXPECT_EQ(seen.result.code, CURLE_WRITE_ERROR);
            EXPECT_TRUE(seen.result.body.empty());
            EXPECT_FALSE(seen.result.text.empty());
        }
    }
}

// Both requests ask for /slow, which answers only once the gate is open. The first has no limit
// and ends after the default 300 ms; the second brings its own 20000 ms and must outlast that.
TEST_F(CurlEngineTest, DefaultTimeLimitCountsOnlyForRequestsWithoutTheirOwn) {
    EngineOptions options;
    options.defaultTimeoutMs = 300;
    Engine engine(options);
    Completions completions;
    engine.submit(get(server.url("/slow")), completions.expect());
    engine.submit(get(server.url("/slow"), 20000), completions.expect());
    ASSERT_TRUE(completions.waitFor(0));
    EXPECT_EQ(completions.at(0).result.ending, Ending::kFailed);
    EXPECT_EQ(completions.at(0).result.code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(completions.at(1).calls, 0);

    // Opened only after the first request has timed out; any earlier and it could be answered in
    // time.
    server.openGate();
    ASSERT_TRUE(completions.waitFor(1));
    EXPECT_EQ(completions.at(1).result.ending, Ending::kResponse);
    EXPECT_EQ(completions.at(1).result.body, "late");
}

TEST_F(CurlEngineTest, CancelledRequestIsNeverCompletedAndGivesItsSlotBack) {
    EngineOptions options;
    options.maxInFlight = 1;
    Engine engine(options);
    Completions completions;
    const std::uint64_t slow = engine.submit(get(server.url("/slow"), 20000), completions.expect());
    // Makes sure the cancel hits a transfer the server already holds, not one that has yet to
    // start.
    ASSERT_TRUE(server.waitForSlowArrivals(1));
    engine.cancel(slow);
    engine.cancel(slow + 100);  // unknown: nothing happens
    // The slot may be given back a little after cancel() returns, so the count is polled up to a
    // deadline.
    const auto until = std::chrono::steady_clock::now() + testing::kPatience;
    while (engine.inFlight() != 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(engine.inFlight(), 0u);

    // The gate is still closed, so with maxInFlight at 1 this request can complete only if the
    // cancel freed the slot. It is slot 1, as the cancelled request keeps slot 0.
    engine.submit(get(server.url("/hello")), completions.expect());
    ASSERT_TRUE(completions.waitFor(1));
    EXPECT_EQ(completions.at(1).result.ending, Ending::kResponse);
    EXPECT_EQ(completions.at(1).result.body, "hello world");

    // The server answers the cancelled request now; its completion does not run.
    server.openGate();
    ASSERT_TRUE(server.waitForSlowAnswers(1));
    // The check comes after the server's answer and finish(), so a wrongly kept completion has had
    // its chance to run.
    engine.finish();
    EXPECT_EQ(completions.at(0).calls, 0);
}

// One request in flight and two queued make three places, so the fourth is refused. Completion
// slots: 0 slow, 1 first queued, 2 cancelled, 3 refused, 4 the one that takes the freed place.
TEST_F(CurlEngineTest, QueuedRequestsStartOldestFirstAndOnlyAFullQueueRefuses) {
    EngineOptions options;
    options.maxInFlight = 1;
    options.maxQueued = 2;
    Engine engine(options);
    Completions completions;
    engine.submit(get(server.url("/slow"), 20000), completions.expect());
    ASSERT_TRUE(server.waitForSlowArrivals(1));
    engine.submit(get(server.url("/hello")), completions.expect());
    const std::uint64_t cancelled = engine.submit(get(server.url("/hello")), completions.expect());
    engine.submit(get(server.url("/hello")), completions.expect());  // the queue is full
    // The refusal arrives through the completion too, and while the gate still holds up everything
    // else.
    ASSERT_TRUE(completions.waitFor(3));
    EXPECT_EQ(completions.at(3).result.ending, Ending::kTooMany);
    // inFlight() counts queued requests as well: 1 running plus 2 waiting.
    EXPECT_EQ(engine.inFlight(), 3u);

    // A cancelled request leaves the queue and gives its place to the next one.
    engine.cancel(cancelled);
    engine.submit(get(server.url("/peer")), completions.expect());
    EXPECT_EQ(engine.inFlight(), 3u);
    server.openGate();
    ASSERT_TRUE(completions.waitFor(4));
    ASSERT_TRUE(completions.waitFor(1));
    EXPECT_EQ(completions.at(0).result.body, "late");
    EXPECT_EQ(completions.at(1).result.body, "hello world");
    // The refused request completed first and took order 1, so only relative order is compared:
    // here 2, 3 and 4 for slots 0, 1 and 4.
    EXPECT_LT(completions.at(0).order, completions.at(1).order);
    EXPECT_LT(completions.at(1).order, completions.at(4).order);
    // Shows that the freed place was really used: without it this request would have ended as
    // kTooMany.
    EXPECT_EQ(completions.at(4).result.ending, Ending::kResponse);
    engine.finish();
    EXPECT_EQ(completions.at(2).calls, 0);
}

}  // namespace
}  // namespace Velmora::curl
