// SPDX-License-Identifier: Apache-2.0
// PosixPlatform HTTP: responses, failures, refusals, limits, TLS verification
// and shutdown with requests in flight, against a server on 127.0.0.1.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vrl/posix_platform.h"
#include "tests/posix/local_server.h"
#include "tests/posix/test_support.h"

// The test server's library is a prebuilt shared object without thread
// sanitizer instrumentation: its atomics are invisible to the sanitizer, which
// then reports races between the server's own threads. Those concern the
// server, never the platform under test, whose threads do not run its code.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libcpp-httplib.so\n";
}

namespace Velmora {
namespace {

using testing::Guarded;
using testing::kPatience;
using testing::LocalServer;
using testing::TempDir;

// libcurl honours the proxy variables of the environment; the local server is
// reached directly whatever the machine running the tests has configured.
const bool kDirectToLocalServer = ::setenv("no_proxy", "127.0.0.1", 1) == 0;

// What one request's callback saw.
struct Outcome {
    // A count rather than a flag, so a second delivery shows up; 0 means that the callback has not
    // run yet.
    int calls = 0;
    int status = 0;
    // Kept apart because a null body is stored as an empty string, which would otherwise look like
    // an empty response.
    bool bodyNull = false;
    std::string body;
    std::thread::id thread;
};

// Collects the callbacks of many requests; expect() gives each request its userData.
class Responses {
  public:
    // Reserves a slot and returns the ticket that leads back to it. As an argument of httpGet or
    // httpPost it runs before the request starts, so waitAll() already counts that request. Slots
    // are numbered in the order of these calls, from 0, and a ticket serves one request.
    void* expect() {
        return state_.update([this](State& s) {
            s.outcomes.emplace_back();
            s.tickets.push_back(std::make_unique<Ticket>(Ticket{this, s.outcomes.size() - 1}));
            return static_cast<void*>(s.tickets.back().get());
        });
    }

    // Static because the platform takes a plain function pointer; the ticket supplies the object.
    // The Responses must therefore outlive the delivery of its last callback.
    static void onResponse(int status, void* userData, const char* body, int length) {
        auto* ticket = static_cast<Ticket*>(userData);
        ticket->owner->state_.update([&](State& s) {
            Outcome& o = s.outcomes[ticket->index];
            ++o.calls;
            o.status = status;
            o.bodyNull = body == nullptr;
            // The length decides, not a terminator, so inner NULs survive. The text is copied
            // because the tests read it after the callback has returned, and a null pointer must
            // not reach the std::string constructor.
            o.body = body != nullptr ? std::string(body, static_cast<std::size_t>(length)) : "";
            o.thread = std::this_thread::get_id();
            return 0;
        });
    }

    // Covers the requests registered so far and returns true at once if there are none. A timer
    // that keeps calling expect() keeps adding slots that have to be answered too.
    bool waitAll() {
        return state_.waitFor([](State& s) {
            for (const Outcome& o : s.outcomes) {
                if (o.calls == 0) {
                    return false;
                }
            }
            return true;
        });
    }
    // The slot must exist already: at() throws std::out_of_range for an index that expect() has
    // not handed out.
    bool waitFor(std::size_t index) {
        return state_.waitFor([index](State& s) { return s.outcomes.at(index).calls > 0; });
    }
    // The predicate sees the whole list, including slots added after the wait began, so it can
    // look for a result whose index is not known beforehand.
    template <typename Pred>
    bool waitUntil(Pred&& pred) {
        return state_.waitFor([&](State& s) { return pred(s.outcomes); });
    }

    Outcome at(std::size_t index) {
        return state_.read([index](State& s) { return s.outcomes.at(index); });
    }
    // Returns a copy, which callbacks arriving later do not change.
    std::vector<Outcome> all() {
        return state_.read(
            [](State& s) { return std::vector<Outcome>(s.outcomes.begin(), s.outcomes.end()); });
    }

  private:
    struct Ticket {
        Responses* owner;
        std::size_t index;
    };
    struct State {
        std::deque<Outcome> outcomes;
        // The platform holds raw ticket pointers as userData. The unique_ptr keeps those addresses
        // valid when the vector reallocates.
        std::vector<std::unique_ptr<Ticket>> tickets;
    };
    Guarded<State> state_;
};

// A port on 127.0.0.1 that nothing listens on (bound once, then released).
int closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    // The port stays zero, so bind lets the kernel choose a free one and getsockname then reads it
    // back. If either call fails, the result stays -1.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

// Limits left at their defaults come from passing {}. The empty sink keeps the platform's console
// lines out of the test output.
PosixPlatformOptions optionsWith(const PosixHttpLimits& limits) {
    PosixPlatformOptions options;
    options.http = limits;
    options.consoleSink = [](const std::string&) {};
    return options;
}

class PosixHttpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The variable was set during static initialisation, before a test could create a
        // platform; a failed setenv is reported here.
        ASSERT_TRUE(kDirectToLocalServer);
        ASSERT_TRUE(server.running());
    }

    // Expects exactly one callback, on a thread other than the test's.
    void expectDeliveredOnce(const Outcome& o) {
        // A failed request must deliver text as well, so the body is checked for null whatever the
        // status. The count comes first because an outcome without a callback holds a default
        // thread id, which also differs from the test's.
        EXPECT_EQ(o.calls, 1);
        EXPECT_FALSE(o.bodyNull);
        EXPECT_NE(o.thread, std::this_thread::get_id());
    }

    // Both members are built before the test body runs and destroyed after it, so they outlive a
    // platform declared there, including the callbacks its destructor delivers.
    LocalServer server;
    Responses responses;
};

struct ResponseCase {
    const char* name;
    std::string path;
    std::string body;
};

// Status 0 means that a response arrived, not that the HTTP code was a success: the error page and
// the redirects count too, with their own bodies. A followed redirect would show as a body other
// than "moved".
TEST_F(PosixHttpTest, DeliversEveryHttpResponseWithStatusZero) {
    const std::vector<ResponseCase> cases = {
        {"ok", "/hello", "hello world"},
        {"server error page", "/error", "boom"},
        {"redirect to another protocol is not followed", "/redirect?to=file:///etc/passwd",
         "moved"},
        {"redirect over http is not followed either", "/redirect?to=/hello", "moved"},
    };
    PosixPlatform platform(optionsWith({}));
    for (const ResponseCase& c : cases) {
        platform.httpGet(&Responses::onResponse, server.url(c.path).c_str(), 5000,
                         responses.expect());
    }
    // The scheme is case-insensitive.
    const std::string upper = "HTTP" + server.url("/hello").substr(4);
    platform.httpGet(&Responses::onResponse, upper.c_str(), 5000, responses.expect());

    ASSERT_TRUE(responses.waitAll());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const Outcome o = responses.at(i);
        expectDeliveredOnce(o);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.body, cases[i].body);
    }
    EXPECT_EQ(responses.at(cases.size()).status, 0);
    EXPECT_EQ(responses.at(cases.size()).body, "hello world");
}

TEST_F(PosixHttpTest, PostSendsBodyOfGivenLengthAndContentType) {
    PosixPlatform platform(optionsWith({}));
    // The length counts, not the terminator: an inner NUL goes out, the tail does not.
    const char body[] = "{\"a\":1}\0tail";
    // Ten bytes are the 7 of {"a":1}, the NUL and the first two letters of "tail".
    platform.httpPost(&Responses::onResponse, server.url("/echo").c_str(), "application/json", body,
                      10, 5000, responses.expect(), 0);
    // A body larger than a kilobyte goes out without waiting for "100 Continue".
    const std::string large(50 * 1024, 'x');
    platform.httpPost(&Responses::onResponse, server.url("/echo").c_str(), "text/plain",
                      large.c_str(), static_cast<int>(large.size()), 5000, responses.expect(), 1);

    ASSERT_TRUE(responses.waitAll());
    const Outcome small = responses.at(0);
    expectDeliveredOnce(small);
    EXPECT_EQ(small.status, 0);
    // The length is given because the literal holds a NUL: 16 for the content type, 4 for "|10|"
    // and 10 for the body make 30.
    EXPECT_EQ(small.body, std::string("application/json|10|{\"a\":1}\0ta", 30));
    const Outcome big = responses.at(1);
    EXPECT_EQ(big.status, 0);
    // 50 * 1024 is 51200, the length the echo reports ahead of the body.
    EXPECT_EQ(big.body, "text/plain|51200|" + large);
}

TEST_F(PosixHttpTest, ReusesTheConnectionForTheNextRequest) {
    PosixPlatform platform(optionsWith({}));
    platform.httpGet(&Responses::onResponse, server.url("/peer").c_str(), 5000, responses.expect());
    // The first request must be complete before the second starts; two at once could need two
    // connections.
    ASSERT_TRUE(responses.waitFor(0));
    platform.httpGet(&Responses::onResponse, server.url("/peer").c_str(), 5000, responses.expect());
    ASSERT_TRUE(responses.waitFor(1));
    EXPECT_EQ(responses.at(0).status, 0);
    // Without this check two empty answers would compare equal and prove nothing about the
    // connection.
    EXPECT_FALSE(responses.at(0).body.empty());
    EXPECT_EQ(responses.at(0).body, responses.at(1).body);
}

struct FailureCase {
    const char* name;
    std::string url;
    int timeoutMs;
    int expectedStatus;  // 0 = any failure status
};

TEST_F(PosixHttpTest, FailuresWithoutResponseCarryStatusAndText) {
    // Replaces the 4 letters of "http" with "https" and keeps host and port, so a TLS handshake
    // meets a server that speaks plain HTTP.
    const std::string https = "https" + server.url("/hello").substr(4);
    // The statuses are libcurl's own error codes. The slow path is held until the gate opens,
    // which this test does not do, so the 300 ms timeout must end that request.
    const std::vector<FailureCase> cases = {
        {"connection refused", "http://127.0.0.1:" + std::to_string(closedPort()) + "/", 5000,
         CURLE_COULDNT_CONNECT},
        {"timeout", server.url("/slow"), 300, CURLE_OPERATION_TIMEDOUT},
        {"TLS to a plain HTTP server", https, 5000, 0},
    };
    PosixPlatform platform(optionsWith({}));
    for (const FailureCase& c : cases) {
        platform.httpGet(&Responses::onResponse, c.url.c_str(), c.timeoutMs, responses.expect());
    }
    ASSERT_TRUE(responses.waitAll());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const Outcome o = responses.at(i);
        expectDeliveredOnce(o);
        EXPECT_NE(o.status, 0);
        // For the TLS case only failure itself is required, not a particular code.
        if (cases[i].expectedStatus != 0) {
            EXPECT_EQ(o.status, cases[i].expectedStatus);
        }
        EXPECT_FALSE(o.body.empty());
    }
}

TEST_F(PosixHttpTest, RefusesUrlsOtherThanHttpAndHttps) {
    const std::vector<std::string> urls = {
        "file:///etc/passwd",
        "FILE:///etc/passwd",
        "ftp://127.0.0.1:" + std::to_string(server.port()) + "/",
        "gopher://127.0.0.1/",
        "dict://127.0.0.1/",
        "127.0.0.1:" + std::to_string(server.port()) + "/hello",  // no scheme
        "",
        "http:/127.0.0.1/",
    };
    PosixPlatform platform(optionsWith({}));
    for (const std::string& url : urls) {
        platform.httpGet(&Responses::onResponse, url.c_str(), 5000, responses.expect());
    }
    // The null URL takes the slot after the listed ones, which is why the loop below runs up to
    // and including urls.size().
    platform.httpPost(&Responses::onResponse, nullptr, "text/plain", "x", 1, 5000,
                      responses.expect(), 0);
    ASSERT_TRUE(responses.waitAll());
    for (std::size_t i = 0; i <= urls.size(); ++i) {
        SCOPED_TRACE(i < urls.size() ? urls[i] : "null URL");
        const Outcome o = responses.at(i);
        // A refusal travels the same way as a response: one callback, on another thread and with a
        // text, not a call from inside httpGet.
        expectDeliveredOnce(o);
        EXPECT_EQ(o.status, PosixPlatform::kHttpUrlRefused);
        EXPECT_FALSE(o.body.empty());
    }
}

TEST_F(PosixHttpTest, QueuesRequestsBeyondTheInFlightLimitAndRefusesOnlyWhenTheQueueIsFull) {
    PosixHttpLimits limits;
    limits.maxInFlight = 2;
    limits.maxQueued = 1;
    PosixPlatform platform(optionsWith(limits));
    for (int i = 0; i < 2; ++i) {
        platform.httpGet(&Responses::onResponse, server.url("/slow").c_str(), 20000,
                         responses.expect());
    }
    // Both in-flight places must be taken before the next request, or it could start at once
    // instead of queueing and the one after it would not be refused.
    ASSERT_TRUE(server.waitForSlowArrivals(2));
    platform.httpGet(&Responses::onResponse, server.url("/hello").c_str(), 5000,
                     responses.expect());  // queued
    platform.httpGet(&Responses::onResponse, server.url("/hello").c_str(), 5000,
                     responses.expect());  // the queue is full
    ASSERT_TRUE(responses.waitFor(3));
    const Outcome refused = responses.at(3);
    expectDeliveredOnce(refused);
    EXPECT_EQ(refused.status, PosixPlatform::kHttpTooManyRequests);
    EXPECT_EQ(refused.body, "too many requests queued");
    EXPECT_EQ(platform.httpRefusals(), 1u);
    // The refusal was delivered while the queued request, slot 2, still waits for a place.
    EXPECT_EQ(responses.at(2).calls, 0);

    // Opening the gate ends the two slow requests, which frees the places that the queued one
    // needs.
    server.openGate();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(responses.waitFor(static_cast<std::size_t>(i)));
        expectDeliveredOnce(responses.at(static_cast<std::size_t>(i)));
        EXPECT_EQ(responses.at(static_cast<std::size_t>(i)).status, 0);
    }
    EXPECT_EQ(responses.at(2).body, "hello world");

    // The places are free again.
    platform.httpGet(&Responses::onResponse, server.url("/hello").c_str(), 5000,
                     responses.expect());
    ASSERT_TRUE(responses.waitFor(4));
    EXPECT_EQ(responses.at(4).status, 0);
    // The count still stands at the one refusal from before, so neither the queued request nor
    // this last one added to it.
    EXPECT_EQ(platform.httpRefusals(), 1u);
}

// A callback that holds the delivery thread until the test releases it.
struct Blocker {
    struct State {
        bool entered = false;
        bool released = false;
    };
    // Reports its entry first, so the test knows that the delivery thread is held, then waits.
    // released is not reset, so calling release() twice is harmless, as happens when a guard
    // repeats it at the end of a test.
    static void onResponse(int, void* userData, const char*, int) {
        auto* state = static_cast<Guarded<State>*>(userData);
        state->update([](State& s) { return s.entered = true; });
        state->waitFor([](State& s) { return s.released; });
    }
    void release() {
        state.update([](State& s) { return s.released = true; });
    }
    Guarded<State> state;
};

TEST_F(PosixHttpTest, BlockedCallbackDoesNotHoldBackTheNetwork) {
    Blocker blocker;
    PosixPlatform platform(optionsWith({}));
    // Declared after the platform and so destroyed before it. When an ASSERT leaves the test
    // early, the callback is let go before the platform's destructor runs, which would otherwise
    // meet a held delivery thread.
    struct ReleaseOnExit {
        Blocker& blocker;
        ~ReleaseOnExit() { blocker.release(); }
    } releaseOnExit{blocker};

    platform.httpGet(&Blocker::onResponse, server.url("/hello").c_str(), 5000, &blocker.state);
    ASSERT_TRUE(blocker.state.waitFor([](Blocker::State& s) { return s.entered; }));
    // The blocker's request did not call expect(), so this one has slot 0.
    platform.httpGet(&Responses::onResponse, server.url("/slow").c_str(), 20000,
                     responses.expect());
    ASSERT_TRUE(server.waitForSlowArrivals(1));
    server.openGate();
    // The server has answered while the first callback is still held, so the transfer went on
    // without the delivery thread.
    ASSERT_TRUE(server.waitForSlowAnswers(1));
    EXPECT_EQ(responses.at(0).calls, 0);  // its callback waits its turn

    blocker.release();
    ASSERT_TRUE(responses.waitFor(0));
    expectDeliveredOnce(responses.at(0));
    EXPECT_EQ(responses.at(0).body, "late");
}

struct BodyLimitCase {
    const char* name;
    std::size_t limit;
    std::size_t expectedLength;
};

// Cutting a body is not a failure: the status stays 0 and the kept part is the beginning. A limit
// of full + 1 shows that nothing is lost or padded when the body fits.
TEST_F(PosixHttpTest, CutsLongBodiesToTheLimit) {
    const std::size_t full = LocalServer::bigBody().size();
    const std::vector<BodyLimitCase> cases = {
        {"default limit", PosixHttpLimits{}.maxBodyBytes, 64 * 1024},
        {"small limit", 1000, 1000},
        {"limit above the body size", full + 1, full},
    };
    for (const BodyLimitCase& c : cases) {
        SCOPED_TRACE(c.name);
        PosixHttpLimits limits;
        limits.maxBodyBytes = c.limit;
        PosixPlatform platform(optionsWith(limits));
        Responses local;
        platform.httpGet(&Responses::onResponse, server.url("/big").c_str(), 20000, local.expect());
        ASSERT_TRUE(local.waitAll());
        const Outcome o = local.at(0);
        expectDeliveredOnce(o);
        EXPECT_EQ(o.status, 0);
        ASSERT_EQ(o.body.size(), c.expectedLength);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing both bodies, which can run
        // to 64 KiB and more.
        EXPECT_TRUE(o.body == LocalServer::bigBody().substr(0, c.expectedLength));
    }
}

// A callback may start the next request from inside itself.
struct Chain {
    PosixPlatform* platform;
    std::string url;
    Guarded<std::vector<int>> statuses;
};

// Runs as the callback of the request before it. The size after the push decides: at 1 and 2
// another request starts, at 3 the chain ends. That request starts after update() has returned,
// outside the guarded section.
void chainStep(int status, void* userData, const char*, int) {
    auto* chain = static_cast<Chain*>(userData);
    const std::size_t done = chain->statuses.update([status](std::vector<int>& s) {
        s.push_back(status);
        return s.size();
    });
    if (done < 3) {
        chain->platform->httpGet(&chainStep, chain->url.c_str(), 5000, chain);
    }
}

TEST_F(PosixHttpTest, CallbackMayStartAnotherRequest) {
    PosixPlatform platform(optionsWith({}));
    Chain chain{&platform, server.url("/hello"), {}};
    platform.httpGet(&chainStep, chain.url.c_str(), 5000, &chain);
    ASSERT_TRUE(chain.statuses.waitFor([](std::vector<int>& s) { return s.size() == 3; }));
    EXPECT_EQ(chain.statuses.read([](std::vector<int>& s) { return s; }),
              (std::vector<int>{0, 0, 0}));
}

// --- TLS ---------------------------------------------------------------------

// A self-signed certificate for the given subjectAltName, made with the
// openssl tool; false when the tool is not available.
bool makeCertificate(const TempDir& dir, const std::string& name, const std::string& altName) {
    // Writes name.key and name.pem into the directory. The key has no passphrase, so a server can
    // load it unattended, and the tool's output is discarded, leaving the exit status as the
    // result.
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=vrl-test -addext subjectAltName=" +
        altName + " -keyout " + (dir / (name + ".key")) + " -out " + (dir / (name + ".pem")) +
        " >/dev/null 2>&1";
    // A missing tool makes the shell exit non-zero, and so does an option that the installed one
    // rejects; both give false.
    return std::system(command.c_str()) == 0;
}

struct TlsCase {
    const char* name;
    std::string altName;
    bool trustIt;  // the certificate is the CA bundle
    bool succeeds;
};

// The three cases separate the two checks: the first fails on the untrusted issuer, the third has
// a trusted certificate and fails on the host name alone, and the second passes both.
TEST(PosixHttpTlsTest, VerifiesPeerAndHostAlways) {
    const std::vector<TlsCase> cases = {
        {"untrusted certificate", "IP:127.0.0.1", false, false},
        {"trusted certificate for the host", "IP:127.0.0.1", true, true},
        {"trusted certificate for another host", "DNS:elsewhere.example", true, false},
    };
    TempDir dir;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const TlsCase& c = cases[i];
        SCOPED_TRACE(c.name);
        // The cases share one directory, so the index keeps their files apart: cert0.pem,
        // cert1.pem and so on.
        const std::string name = "cert" + std::to_string(i);
        if (!makeCertificate(dir, name, c.altName)) {
            GTEST_SKIP() << "openssl tool not available";
        }
        LocalServer server(dir / (name + ".pem"), dir / (name + ".key"));
        ASSERT_TRUE(server.running());
        PosixPlatformOptions options = optionsWith({});
        if (c.trustIt) {
            // The certificate is self-signed, so it serves as its own issuer in the bundle.
            options.caBundleFile = dir / (name + ".pem");
        }
        PosixPlatform platform(options);
        Responses responses;
        platform.httpGet(&Responses::onResponse, server.url("/hello").c_str(), 5000,
                         responses.expect());
        ASSERT_TRUE(responses.waitAll());
        const Outcome o = responses.at(0);
        EXPECT_EQ(o.calls, 1);
        if (c.succeeds) {
            EXPECT_EQ(o.status, 0);
            EXPECT_EQ(o.body, "hello world");
        } else {
            // libcurl reports the untrusted issuer and the wrong host name with the same code; the
            // body adds its error text to a failure message.
            EXPECT_EQ(o.status, CURLE_PEER_FAILED_VERIFICATION) << o.body;
        }
    }
}

// --- Shutdown ----------------------------------------------------------------

TEST_F(PosixHttpTest, ShutdownAbortsWhatOutlastsTheGrace) {
    constexpr int kSlow = 4;
    auto started = std::chrono::steady_clock::now();
    {
        // The inner scope exists for its end: the platform's destructor is the shutdown being
        // measured.
        PosixHttpLimits limits;
        limits.shutdownGrace = std::chrono::milliseconds(200);
        PosixPlatform platform(optionsWith(limits));
        for (int i = 0; i < kSlow; ++i) {
            platform.httpGet(&Responses::onResponse, server.url("/slow").c_str(), 60000,
                             responses.expect());
        }
        platform.httpGet(&Responses::onResponse, server.url("/hello").c_str(), 60000,
                         responses.expect());
        ASSERT_TRUE(server.waitForSlowArrivals(kSlow));
        // Slot kSlow is the quick request, registered after the slow ones. It must be complete
        // before the shutdown begins, or it could be aborted as well.
        ASSERT_TRUE(responses.waitFor(kSlow));
        // Taken last, so the measured time covers the destructor and not the set-up.
        started = std::chrono::steady_clock::now();
    }
    // The slow requests would be held for kPatience: the grace cut them short.
    EXPECT_LT(std::chrono::steady_clock::now() - started, kPatience / 2);
    // Read without waiting: the aborted requests must have had their callbacks by the time the
    // destructor returned.
    const std::vector<Outcome> atReturn = responses.all();
    for (int i = 0; i < kSlow; ++i) {
        expectDeliveredOnce(atReturn[static_cast<std::size_t>(i)]);
        EXPECT_EQ(atReturn[static_cast<std::size_t>(i)].status, PosixPlatform::kHttpShutdown);
    }
    EXPECT_EQ(atReturn[kSlow].status, 0);

    // The server answers the aborted requests now; nothing reaches the callbacks.
    server.openGate();
    // Once the server is through with the aborted requests, a late answer has had its chance to
    // cause a second callback.
    ASSERT_TRUE(server.waitForSlowAnswers(kSlow));
    for (const Outcome& o : responses.all()) {
        EXPECT_EQ(o.calls, 1);
    }
}

// Posts a request on every tick, as a heartbeat timer does.
struct Poster {
    PosixPlatform* platform;
    Responses* responses;
    std::string url;
};

// Each tick takes a new slot, so the number of outcomes grows until the timer stops. The poster
// and its Responses must outlive the platform that runs the timer.
void postOnTick(void* userData) {
    auto* poster = static_cast<Poster*>(userData);
    poster->platform->httpPost(&Responses::onResponse, poster->url.c_str(), "application/json",
                               "{}", 2, 5000, poster->responses->expect(), 0);
}

TEST_F(PosixHttpTest, ShutdownLetsRequestsFinishWithinTheGraceAndRefusesNewOnes) {
    // A separate thread is needed because the test's own thread is inside the platform's
    // destructor while the gate has to be opened. It is declared outside the scope so that it can
    // be joined afterwards.
    std::thread opener;
    Poster poster{nullptr, &responses, server.url("/echo")};  // outlives the platform
    {
        PosixHttpLimits limits;
        // The grace is long enough for the slow request to finish normally; the destructor is
        // expected to wait for it.
        limits.shutdownGrace = kPatience;
        PosixPlatform platform(optionsWith(limits));
        poster.platform = &platform;
        platform.httpGet(&Responses::onResponse, server.url("/slow").c_str(), 60000,
                         responses.expect());
        ASSERT_TRUE(server.waitForSlowArrivals(1));
        platform.createTimer(&postOnTick, &poster, 0, 10);

        // Once a tick's request has been refused during shutdown, let the slow one finish.
        opener = std::thread([this] {
            // The shutdown status can appear only after the destructor has begun, so the gate
            // stays closed until then and the slow request is in flight during the shutdown.
            responses.waitUntil([](const std::deque<Outcome>& all) {
                for (const Outcome& o : all) {
                    if (o.status == PosixPlatform::kHttpShutdown) {
                        return true;
                    }
                }
                return false;
            });
            server.openGate();
        });
    }
    opener.join();
    const std::vector<Outcome> all = responses.all();
    ASSERT_GE(all.size(), 2u);
    // Slot 0 is the slow request, registered before the timer existed. Its status 0 shows that the
    // grace let it finish.
    EXPECT_EQ(all[0].status, 0);
    EXPECT_EQ(all[0].body, "late");
    int refused = 0;
    for (const Outcome& o : all) {
        expectDeliveredOnce(o);
        // A tick's request either completed or was refused; a timeout or a connection error would
        // show up here.
        EXPECT_TRUE(o.status == 0 || o.status == PosixPlatform::kHttpShutdown) << o.status;
        refused += o.status == PosixPlatform::kHttpShutdown ? 1 : 0;
    }
    EXPECT_GE(refused, 1);
}

TEST_F(PosixHttpTest, RepeatedShutdownWithRequestsAndTimersInFlight) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        Responses local;
        // Declared before the platform's scope, so the timer and the callbacks can use both until
        // the destructor returns.
        Poster poster{nullptr, &local, server.url("/echo")};
        {
            PosixHttpLimits limits;
            // Rounds 0, 3, 6 and so on get no grace, the others 20 ms. The delayed requests ask
            // for 50 ms, so both settings can end with requests in flight.
            limits.shutdownGrace = std::chrono::milliseconds(round % 3 == 0 ? 0 : 20);
            PosixPlatform platform(optionsWith(limits));
            poster.platform = &platform;
            platform.createTimer(&postOnTick, &poster, 0, 1);
            for (int i = 0; i < 3; ++i) {
                platform.httpGet(&Responses::onResponse, server.url("/delay?ms=50").c_str(), 60000,
                                 local.expect());
                platform.httpGet(&Responses::onResponse, server.url("/hello").c_str(), 60000,
                                 local.expect());
            }
        }
        // There is no wait here: the destructor must have delivered one callback for every slot,
        // those taken by the timer's ticks included.
        for (const Outcome& o : local.all()) {
            EXPECT_EQ(o.calls, 1);
        }
    }
}

}  // namespace
}  // namespace Velmora
