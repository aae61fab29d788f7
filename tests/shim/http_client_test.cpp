// SPDX-License-Identifier: Apache-2.0
// HttpClient of the stand-in: Uri parsing, the scripted transport (responses,
// failures, delays on the manual clock, cancel) and real requests over
// loopback to a cpp-httplib server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "shim/Testing.h"
#include "shim/Windows.Foundation.h"
#include "shim/Windows.Web.Http.h"

// The test server's library is a prebuilt shared object without thread
// sanitizer instrumentation; races the sanitizer sees among its own threads
// concern the server only.
extern "C" const char* __tsan_default_suppressions() {
    // The sanitizer's runtime finds this function by its exact name, hence the C linkage. The
    // pattern covers races whose stack goes through that library; others are still reported.
    return "race:libcpp-httplib.so\n";
}

using Platform::Ref;
using Platform::ref_new;
using Platform::String;
using Windows::Foundation::AsyncStatus;
using Windows::Foundation::Uri;
using Windows::Web::Http::HttpClient;
using Windows::Web::Http::HttpStatusCode;
using Windows::Web::Http::HttpStringContent;
using Windows::Web::Http::ResponseOperation;
using namespace std::chrono_literals;

namespace {

// Upper bound for the waits in this file. They end as soon as their condition holds, so the full
// time is spent only when something has gone wrong.
constexpr auto kPatience = 20s;

// libcurl honours proxy variables; the local server is always reached directly.
const bool kDirect = ::setenv("no_proxy", "127.0.0.1", 1) == 0;

// Null and empty both come out as empty text, so the comparisons need no separate null case.
std::u16string text(const Ref<String>& s) {
    return s ? std::u16string(s->Data(), s->Length()) : std::u16string();
}

// Widens byte by byte, which is right for ASCII addresses only.
Ref<Uri> uri(const std::string& address) {
    return ref_new<Uri>(ref_new<String>(std::u16string(address.begin(), address.end()).c_str()));
}

Ref<HttpStringContent> json(const char16_t* body) {
    return ref_new<HttpStringContent>(Ref<String>(body),
                                      Windows::Storage::Streams::UnicodeEncoding::Utf8,
                                      Ref<String>(u"application/json"));
}

// What a request came to: the response's status and body, or the failure.
struct Result {
    // Started also means that no end was seen: a wait that times out returns this default, and the
    // status checks then fail.
    AsyncStatus status = AsyncStatus::Started;
    int httpStatus = 0;
    std::u16string body;
    // Holds the code of the request or of the body read, whichever failed; bodyFailed tells the
    // two apart.
    HRESULT failure = S_OK;
    bool bodyFailed = false;
};

// Follows one request through both continuations, as the rim does.
class Follow {
  public:
    // Registers the handlers at once. They hold the shared state and not the Follow object, so
    // they may run on another thread or after this object is gone.
    explicit Follow(const Ref<ResponseOperation>& operation) {
        auto state = state_;
        operation->Completed(ref_new<ResponseOperation::CompletedHandlerType>(
            [state](Ref<ResponseOperation> done, AsyncStatus status) {
                // Covers both errors and cancellation. There is no response to fetch in these
                // cases, so the handler returns before GetResults().
                if (status != AsyncStatus::Completed) {
                    state->finish([&](Result& r) {
                        r.status = status;
                        r.failure = done->ErrorCode().Value;
                    });
                    return;
                }
                auto response = done->GetResults();
                const int code = static_cast<int>(response->StatusCode());
                // The body is a second operation with an end of its own, so the result is not
                // finished until that one ends too.
                auto reading = response->Content()->ReadAsStringAsync();
                reading->Completed(ref_new<Windows::Web::Http::BodyOperation::CompletedHandlerType>(
                    [state, code](Ref<Windows::Web::Http::BodyOperation> body, AsyncStatus s) {
                        state->finish([&](Result& r) {
                            // The request did complete, so this stays Completed even when reading
                            // the body fails. Tests of a read failure must look at bodyFailed.
                            r.status = AsyncStatus::Completed;
                            r.httpStatus = code;
                            if (s == AsyncStatus::Completed) {
                                r.body = text(body->GetResults());
                            } else {
                                r.bodyFailed = true;
                                r.failure = body->ErrorCode().Value;
                            }
                        });
                    }));
            }));
    }

    // Waits (bounded) for the end.
    Result wait() {
        std::unique_lock<std::mutex> lock(state_->lock);
        // The predicate is checked before sleeping, so an end that came before this call is not
        // missed, and a spurious wake-up does not end the wait.
        state_->changed.wait_for(lock, kPatience, [&] { return state_->done; });
        // Copies the result while the lock is still held, because a late handler may yet write to
        // it.
        return state_->result;
    }
    bool done() {
        std::lock_guard<std::mutex> hold(state_->lock);
        return state_->done;
    }

  private:
    // Shared by the test and the handlers; the lock guards both the flag and the result.
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        bool done = false;
        Result result;
        // Fills in the result and sets the flag under one lock, so a waiter that sees the flag
        // also sees a fully written result.
        template <class F>
        void finish(F&& f) {
            std::lock_guard<std::mutex> hold(lock);
            f(result);
            done = true;
            changed.notify_all();
        }
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

shim::ScriptedHttpResponse respond(int status, std::string body,
                                   std::chrono::nanoseconds delay = 0ns) {
    shim::ScriptedHttpResponse answer;
    answer.status = status;
    answer.body = std::move(body);
    answer.delay = delay;
    return answer;
}

// A script entry that stands for a failed request: the code is set and the other fields keep their
// defaults.
shim::ScriptedHttpResponse failWith(HRESULT code) {
    shim::ScriptedHttpResponse answer;
    answer.failure = code;
    return answer;
}

class ScriptedHttp : public ::testing::Test {
  protected:
    // With the manual pool nothing completes on its own. A test decides when, by running the
    // pool's work or moving the clock, which makes the in-flight counts exact.
    void SetUp() override {
        shim::setManualThreadPool(true);
        shim::scriptHttp(true);
        shim::clearHttpScript();
    }
    void TearDown() override {
        // Left-over work is run first, while the scripted transport and the manual pool are still
        // in place; the following lines take both away.
        shim::runThreadPoolWork();
        shim::scriptHttp(false);
        shim::clearHttpScript();
        shim::setManualThreadPool(false);
    }
};

}  // namespace

TEST(UriTest, PartsOfValidAddresses) {
    struct Case {
        const char* name;
        const char16_t* input;
        const char16_t* absolute;
        const char16_t* host;
        // Takes the scheme's default when the address names no port, 443 or 80 here, and is -1 for
        // a scheme without a known one.
        int port;
        const char16_t* path;
        const char16_t* query;
    };
    const Case cases[] = {
        {"plain", u"https://gw.example/0/wsg", u"https://gw.example/0/wsg", u"gw.example", 443,
         u"/0/wsg", u""},
        {"no path", u"http://Host.Example", u"http://host.example/", u"host.example", 80, u"/",
         u""},
        {"port and query", u"http://127.0.0.1:8080/ping.ping?comp=x&d=1#f",
         u"http://127.0.0.1:8080/ping.ping?comp=x&d=1#f", u"127.0.0.1", 8080, u"/ping.ping",
         u"?comp=x&d=1"},
        {"default port dropped", u"HTTPS://a.example:443/x", u"https://a.example/x", u"a.example",
         443, u"/x", u""},
        {"ipv6", u"http://[::1]:9/", u"http://[::1]:9/", u"[::1]", 9, u"/", u""},
        {"other scheme", u"ftp://files.example/a", u"ftp://files.example/a", u"files.example", -1,
         u"/a", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = ref_new<Uri>(Ref<String>(c.input));
        EXPECT_EQ(text(parsed->AbsoluteUri()), c.absolute);
        EXPECT_EQ(text(parsed->Host()), c.host);
        EXPECT_EQ(parsed->Port(), c.port);
        EXPECT_EQ(text(parsed->Path()), c.path);
        EXPECT_EQ(text(parsed->Query()), c.query);
        // The raw form is the input exactly as given, before any of that normalising.
        EXPECT_EQ(text(parsed->RawUri()), c.input);
    }
}

TEST(UriTest, MalformedAddressesRaise) {
    const char16_t* cases[] = {
        u"",
        u"gw.example/0/wsg",          // no scheme
        u"://gw.example",             // empty scheme
        u"1http://gw.example",        // scheme starts with a digit
        u"http:/gw.example",          // http without an authority
        u"http://",                   // no host
        u"http://gw example/",        // space
        u"http://gw.example:port/",   // port not a number
        u"http://gw.example:70000/",  // port out of range
        u"http://[::1/",              // unclosed literal
        u"http://gw.example/\n",      // control character
    };
    for (const char16_t* input : cases) {
        // Narrows the input unit by unit to name the case in a failure message, which works
        // because the inputs are ASCII.
        SCOPED_TRACE(std::string(input, input + std::char_traits<char16_t>::length(input)));
        EXPECT_THROW(ref_new<Uri>(Ref<String>(input)), Platform::InvalidArgumentException);
    }
    EXPECT_THROW(ref_new<Uri>(nullptr), Platform::InvalidArgumentException);
}

TEST_F(ScriptedHttp, ResponseOfAnyStatusIsDeliveredAndTheRequestRecorded) {
    shim::queueHttpResponse(respond(500, "<h1>down</h1>"));
    auto client = ref_new<HttpClient>();
    // The body holds one non-ASCII character, so the bytes recorded below show that it is sent as
    // UTF-8: U+00E9 becomes C3 A9.
    Follow follow(client->PostAsync(uri("https://gw.example/0/wsg"), json(u"{\"a\":\"\u00e9\"}")));
    // The request counts as in flight until the pool's work is run on the next line, although its
    // answer is already queued.
    EXPECT_EQ(shim::httpRequestsInFlight(), 1u);
    shim::runThreadPoolWork();
    Result r = follow.wait();
    // Status 500 is still a completed operation; Error is kept for requests that get no response.
    EXPECT_EQ(r.status, AsyncStatus::Completed);
    EXPECT_EQ(r.httpStatus, 500);
    EXPECT_EQ(r.body, u"<h1>down</h1>");
    EXPECT_EQ(shim::httpRequestsInFlight(), 0u);

    auto requests = shim::httpRequests();
    // Guards the element access below, which would be undefined on an empty list.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].uri, u"https://gw.example/0/wsg");
    // The content was created with the bare media type; the charset comes from the encoding passed
    // beside it.
    EXPECT_EQ(requests[0].contentType, "application/json; charset=utf-8");
    EXPECT_EQ(requests[0].body, "{\"a\":\"\xc3\xa9\"}");
}

TEST_F(ScriptedHttp, FailuresEndTheOperationInError) {
    shim::queueHttpResponse(failWith(WININET_E_NAME_NOT_RESOLVED));
    auto client = ref_new<HttpClient>();
    Follow follow(client->GetAsync(uri("http://nowhere.example/")));
    shim::runThreadPoolWork();
    Result r = follow.wait();
    EXPECT_EQ(r.status, AsyncStatus::Error);
    EXPECT_EQ(r.failure, WININET_E_NAME_NOT_RESOLVED);

    // An empty script: the connection fails.
    Follow second(client->GetAsync(uri("http://nowhere.example/")));
    shim::runThreadPoolWork();
    // Nothing was queued for this second request. A forgotten script entry therefore shows up as a
    // failed connection and not as a hang.
    EXPECT_EQ(second.wait().failure, WININET_E_CANNOT_CONNECT);
}

TEST_F(ScriptedHttp, ReadFailureReachesTheBodyOperation) {
    shim::ScriptedHttpResponse answer;
    answer.body = "cut";
    // Set on its own, without a request failure, so the response arrives and only reading its body
    // goes wrong. The text "cut" is then not delivered.
    answer.readFailure = WININET_E_CONNECTION_RESET;
    shim::queueHttpResponse(answer);
    // The client is a temporary and is gone after this statement, so the operation must not depend
    // on the caller keeping it.
    Follow follow(ref_new<HttpClient>()->GetAsync(uri("http://gw.example/")));
    shim::runThreadPoolWork();
    Result r = follow.wait();
    EXPECT_TRUE(r.bodyFailed);
    EXPECT_EQ(r.failure, WININET_E_CONNECTION_RESET);
}

TEST_F(ScriptedHttp, DelayCountsOnTheManualClockAndCancelEndsTheWait) {
    // Answers are used in the order in which requests are made: the first request gets "late" and
    // the second would get "never".
    shim::queueHttpResponse(respond(200, "late", 50ms));
    shim::queueHttpResponse(respond(200, "never", 50ms));
    auto client = ref_new<HttpClient>();
    Follow first(client->GetAsync(uri("http://gw.example/1")));
    auto second = client->GetAsync(uri("http://gw.example/2"));
    Follow secondFollow(second);
    // One millisecond short of the 50 ms delay. The single millisecond added further down reaches
    // it exactly, which pins the boundary.
    shim::advanceManualClock(49ms);
    EXPECT_FALSE(first.done());
    second->Cancel();
    // The cancelled request leaves the count at once, without waiting for its delay: of the two,
    // one remains.
    EXPECT_EQ(shim::httpRequestsInFlight(), 1u);
    shim::advanceManualClock(1ms);
    EXPECT_EQ(first.wait().body, u"late");
    EXPECT_EQ(secondFollow.wait().status, AsyncStatus::Canceled);
    EXPECT_EQ(shim::httpRequestsInFlight(), 0u);
    // Shows that the cancelled request also took its delay timer along, so nothing is left to fire
    // later.
    EXPECT_EQ(shim::scheduledTimers(), 0u);
}

TEST_F(ScriptedHttp, OnlyHttpAndHttpsAreSent) {
    auto client = ref_new<HttpClient>();
    // The refusal is raised by the call itself, so there is no operation to follow, and the
    // address is a valid Uri that merely has the wrong scheme.
    EXPECT_THROW(client->GetAsync(uri("ftp://files.example/a")),
                 Platform::InvalidArgumentException);
    EXPECT_THROW(client->GetAsync(nullptr), Platform::InvalidArgumentException);
    client->Close();
    EXPECT_THROW(client->GetAsync(uri("http://gw.example/")), Platform::ObjectDisposedException);
    // None of the refused calls may leave a trace in the record, including the one made after
    // Close().
    EXPECT_TRUE(shim::httpRequests().empty());
}

// ---- Over loopback ------------------------------------------------------------------

namespace {

// Real HTTP server on its own thread for the tests that go through the actual transport. The
// constructor returns once it is running or the patience has run out; the destructor stops it and
// joins the thread.
class LoopbackServer {
  public:
    LoopbackServer() {
        // One request per connection: stop() then need not wait for idle
        // keep-alive connections of the client's connection cache.
        server_.set_keep_alive_max_count(1);
        server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            // Puts the content type and the body into one text, so a single comparison in the test
            // covers both.
            res.set_content(req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
        });
        server_.Get("/error", [](const httplib::Request&, httplib::Response& res) {
            res.status = 500;
            res.set_content("boom", "text/plain");
        });
        // Holds its answer back until the destructor releases it, or until the patience runs out,
        // so a client can cancel while the request is still open.
        server_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock<std::mutex> lock(lock_);
            released_.wait_for(lock, kPatience, [this] { return release_; });
            res.set_content("late", "text/plain");
        });
        // Binding happens here and not on the server's thread, so the port is known before that
        // thread starts and needs no lock. The routes above are also in place by then.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        const auto until = std::chrono::steady_clock::now() + kPatience;
        // Keeps a test from sending a request, or the destructor from calling stop(), while the
        // server is still starting.
        while (!server_.is_running() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(1ms);
        }
    }
    ~LoopbackServer() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            // The release must come before stop() and join(): a /slow handler that is still
            // waiting would otherwise hold up the shutdown for up to the full patience.
            release_ = true;
            released_.notify_all();
        }
        // Ends listen_after_bind(), without which the join below would not return.
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

  private:
    httplib::Server server_;
    int port_ = -1;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable released_;
    bool release_ = false;
};

// A port on 127.0.0.1 where nothing listens (bound and closed again).
int closedPort() {
    // The port field stays zero, so the system picks a free port on bind, and getsockname reads
    // back which one. If either call fails, the result is 0.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        // The socket address holds the port in network byte order.
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

}  // namespace

TEST(LoopbackHttpTest, PostSendsBodyAndContentType) {
    // These tests have no fixture, so the real transport and thread pool are in use. Completion
    // comes from another thread, and wait() really blocks.
    LoopbackServer server;
    auto client = ref_new<HttpClient>();
    Follow follow(client->PostAsync(uri(server.url("/echo")), json(u"{\"x\":1}")));
    Result r = follow.wait();
    EXPECT_EQ(r.status, AsyncStatus::Completed);
    EXPECT_EQ(r.httpStatus, 200);
    EXPECT_EQ(r.body, u"application/json; charset=utf-8|{\"x\":1}");
}

TEST(LoopbackHttpTest, ErrorPageIsAResponse) {
    LoopbackServer server;
    Follow follow(ref_new<HttpClient>()->GetAsync(uri(server.url("/error"))));
    Result r = follow.wait();
    // As with the scripted transport, an error page counts as a completed request, and its body
    // can be read.
    EXPECT_EQ(r.status, AsyncStatus::Completed);
    EXPECT_EQ(r.httpStatus, 500);
    EXPECT_EQ(r.body, u"boom");
}

TEST(LoopbackHttpTest, RefusedConnectionEndsInError) {
    const int port = closedPort();
    Follow follow(
        ref_new<HttpClient>()->GetAsync(uri("http://127.0.0.1:" + std::to_string(port) + "/")));
    Result r = follow.wait();
    EXPECT_EQ(r.status, AsyncStatus::Error);
    // The same code that the scripted transport gives for an empty script, so code tested against
    // either one sees the same failure.
    EXPECT_EQ(r.failure, WININET_E_CANNOT_CONNECT);
}

TEST(LoopbackHttpTest, CancelAbortsARunningRequest) {
    // Declared first and so destroyed last, after the operation and its follower; its destructor
    // then frees the handler that is still waiting.
    LoopbackServer server;
    auto operation = ref_new<HttpClient>()->GetAsync(uri(server.url("/slow")));
    Follow follow(operation);
    // Gives the request time to reach the server, so that the cancel meets one that is under way.
    std::this_thread::sleep_for(20ms);
    operation->Cancel();
    EXPECT_EQ(follow.wait().status, AsyncStatus::Canceled);
    const auto until = std::chrono::steady_clock::now() + kPatience;
    // The operation can report its cancellation before the transport has let go of the connection,
    // so the count is polled up to a deadline; the check after the loop decides.
    while (shim::httpRequestsInFlight() != 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(shim::httpRequestsInFlight(), 0u);
}
