// HttpWorker: HTTP requests on one thread that drives a libcurl multi handle.
//
// Requests are copied on submission and handed to the worker thread, which adds
// them to the multi handle, so connections are kept and reused between
// requests to the same host. Every request gets its callback exactly once, on
// the worker thread: a response of any HTTP status with its body (status 0),
// or a failure status with a short error text.
//
// Only http and https are spoken, also after a redirect (redirects are not
// followed anyway), and TLS peer and host verification are always on.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "platform/platform.h"
#include "vrl/posix_platform.h"

namespace Velmora::posix {

// One request as the caller gave it.
struct HttpRequest {
    HttpResponseCallback callback = nullptr;  // may be null: the request runs unobserved
    void* userData = nullptr;
    std::string url;
    std::string contentType;  // POST only; empty = no Content-Type header
    std::string body;         // POST only
    bool post = false;
    int timeoutMs = 0;  // whole request; <= 0 = kDefaultTimeoutMs
};

class HttpWorker {
  public:
    static constexpr int kDefaultTimeoutMs = 30000;
    static constexpr int kMaxConnectTimeoutMs = 10000;

    // Initialises libcurl once per process and starts the worker thread.
    // Throws std::runtime_error when libcurl cannot be set up.
    HttpWorker(const PosixHttpLimits& limits, std::string caBundleFile);
    // beginShutdown(), waitDrained(), finish().
    ~HttpWorker();

    HttpWorker(const HttpWorker&) = delete;
    HttpWorker& operator=(const HttpWorker&) = delete;

    // Any thread; never blocks on the network. Refusals (limit, URL scheme,
    // shutdown) are delivered on the worker thread as well; once the worker
    // has finished, inline on the caller's thread.
    void submit(HttpRequest request);

    // Shutdown in three steps, each idempotent and meant for the owner's
    // thread (never the worker). beginShutdown refuses new requests and starts
    // the grace period; waitDrained returns once nothing is in flight (finished,
    // or aborted when the grace ran out); finish aborts what is left, delivers
    // pending refusals and joins the worker thread.
    void beginShutdown();
    void waitDrained();
    void finish();

  private:
    using Clock = std::chrono::steady_clock;
    struct Transfer;

    void run();
    void start(std::unique_ptr<Transfer> transfer);
    void completeDone();
    void abortAll(std::deque<std::unique_ptr<Transfer>>& waiting);
    void releaseSlot();  // one request in flight less
    // libcurl's body sink: keeps at most the body limit, then stops the transfer.
    static size_t onBodyData(char* data, size_t size, size_t count, void* userData);
    static void fail(Transfer& transfer, int status, const std::string& text);

    const PosixHttpLimits limits_;
    const std::string caBundleFile_;
    CURLM* multi_ = nullptr;  // the worker's, except for curl_multi_wakeup

    std::mutex mutex_;
    std::condition_variable drained_;
    std::deque<std::unique_ptr<Transfer>> pending_;  // accepted, not yet on the multi handle
    std::deque<std::unique_ptr<Transfer>> refused_;  // to be failed by the worker
    std::size_t inFlight_ = 0;                       // pending_ plus those on the multi handle
    bool refusing_ = false;
    bool finishing_ = false;
    bool workerDone_ = false;
    Clock::time_point deadline_;  // end of the shutdown grace

    // Worker thread only: the transfers on the multi handle, by easy handle.
    std::unordered_map<CURL*, std::unique_ptr<Transfer>> active_;
    std::thread thread_;
};

}  // namespace Velmora::posix
