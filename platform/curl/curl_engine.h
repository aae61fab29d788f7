// SPDX-License-Identifier: Apache-2.0
// Engine: HTTP requests on one thread that drives a libcurl multi handle. The
// HTTP of PosixPlatform and of the stand-in's HttpClient both run on it; what
// they do differently is set in EngineOptions.
//
// Requests are copied on submission and handed to the worker thread, which adds
// them to the multi handle, so connections are kept and reused between
// requests to the same host. Every request ends in exactly one call of its
// completion, on the worker thread, unless it is cancelled first: a response
// of any HTTP status, a failure of the transfer, or a refusal. Once the worker
// has finished (during shutdown), a refusal runs inline on the caller's thread.
//
// Only http and https are spoken, also after a redirect, and TLS peer and host
// verification are always on.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace Velmora::curl {

struct EngineOptions {
    // What a body longer than maxBodyBytes comes to.
    enum class LongBody {
        kCut,   // its first maxBodyBytes, delivered as the response (the transfer is stopped)
        kFail,  // an Ending::kBodyTooLarge failure
    };

    // A redirect response is delivered as it is, or followed (at most maxRedirects times).
    bool followRedirects = false;
    long maxRedirects = 10;
    std::size_t maxBodyBytes = 64 * 1024;
    LongBody longBody = LongBody::kCut;
    // Transfers on the multi handle at a time (each holds a connection).
    std::size_t maxInFlight = std::numeric_limits<std::size_t>::max();
    // Accepted requests waiting, oldest first, for one of the maxInFlight
    // places; a request arriving when the queue is full is refused
    // (Ending::kTooMany). 0 = refused as soon as maxInFlight are running.
    std::size_t maxQueued = 0;
    // The whole request's time limit when the request gives none (timeoutMs <= 0).
    int defaultTimeoutMs = 30000;
    // The longest the connection may take, within the request's limit; 0 = libcurl's own limit.
    int maxConnectTimeoutMs = 0;
    // PEM file of trusted certificate authorities; empty = the system's bundle.
    std::string caBundleFile;
    // Ask for every content encoding libcurl can decode, and decode the body.
    bool acceptEncoding = false;
    // A request whose transfer option libcurl does not take is failed
    // (Ending::kNotSetUp) rather than sent; when false it is sent with the
    // options libcurl took. Failures to allocate fail the request either way.
    bool requireEveryOption = true;
    // How long beginShutdown lets requests in flight finish before they are aborted.
    std::chrono::milliseconds shutdownGrace{0};
};

struct Request {
    std::string url;
    std::string contentType;  // POST only; empty = no Content-Type header of ours
    std::string body;         // POST only
    bool post = false;
    int timeoutMs = 0;  // whole request; <= 0 = EngineOptions::defaultTimeoutMs
};

// How a request ended.
enum class Ending {
    kResponse,         // a response was read: httpStatus, body
    kFailed,           // libcurl ended the transfer without one: code, text
    kBodyTooLarge,     // LongBody::kFail and the body passed the limit: code, text
    kNotSetUp,         // the transfer could not be set up: code, text
    kTooMany,          // refused: maxInFlight running and maxQueued waiting
    kUrlRefused,       // refused: the URL does not start with http:// or https://
    kShutdownRefused,  // refused: the engine is shutting down
    kShutdownAborted,  // accepted, then aborted when the shutdown grace ran out
};

struct Result {
    Ending ending = Ending::kResponse;
    CURLcode code = CURLE_OK;
    long httpStatus = 0;
    bool cut = false;  // kResponse: the body was cut to maxBodyBytes
    std::string body;  // kResponse
    // kFailed, kBodyTooLarge: libcurl's error text, else the code's; kNotSetUp:
    // the code's text (or the multi handle's); refusals: empty.
    std::string text;
};

// Runs once per request with its result, which it may move from. What it
// raises is dropped: the worker keeps running.
using Completion = std::function<void(Result& result)>;

class Engine {
  public:
    // Initialises libcurl once per process and starts the worker thread.
    // Throws std::runtime_error when libcurl cannot be set up, and what
    // std::thread throws.
    explicit Engine(EngineOptions options);
    // beginShutdown(), waitDrained(), finish().
    ~Engine();

    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Any thread; never blocks on the network. Refusals (scheme, limit,
    // shutdown) are completed on the worker thread as well; once the worker
    // has finished, inline. Returns the id that cancel takes (never 0).
    std::uint64_t submit(Request request, Completion completion);

    // The request's completion will not run, unless it already is running or
    // done; its transfer is aborted. An unknown or ended id does nothing.
    void cancel(std::uint64_t id);

    // Requests accepted and neither completed nor cancelled (running or queued).
    std::size_t inFlight();

    // Shutdown in three steps, each idempotent and meant for the owner's
    // thread (never the worker). beginShutdown refuses new requests and starts
    // the grace period; waitDrained returns once nothing is in flight (finished,
    // or aborted when the grace ran out); finish aborts what is left, completes
    // pending refusals and joins the worker thread.
    void beginShutdown();
    void waitDrained();
    void finish();

  private:
    using Clock = std::chrono::steady_clock;
    struct Transfer;
    using TransferList = std::deque<std::unique_ptr<Transfer>>;

    void run();
    void start(std::unique_ptr<Transfer> transfer);
    // Sets up the easy handle; CURLE_OK, or why the transfer cannot be sent.
    CURLcode setUp(Transfer& transfer);
    void completeDone();
    // Under the lock: moves queued transfers into accepted while places are free.
    void takeStartable(TransferList& accepted);
    // A queued transfer could start now.
    bool startableWaiting();
    void cancelActive(const std::vector<std::uint64_t>& ids);
    void abortAll(TransferList& waiting);
    void releaseSlot();  // one request in flight less
    // libcurl's body sink: keeps at most the body limit, then stops the transfer.
    static std::size_t onBodyData(char* data, std::size_t size, std::size_t count, void* userData);
    static void complete(Transfer& transfer, Result& result);
    static void completeWith(Transfer& transfer, Ending ending, CURLcode code, std::string text);

    const EngineOptions options_;
    CURLM* multi_ = nullptr;  // the worker's, except for curl_multi_wakeup

    std::mutex mutex_;
    std::condition_variable drained_;
    TransferList pending_;                // accepted, not yet on the multi handle (oldest first)
    TransferList refused_;                // to be completed by the worker
    std::vector<std::uint64_t> cancels_;  // of transfers on the multi handle
    std::uint64_t lastId_ = 0;
    std::size_t inFlight_ = 0;       // pending_ plus those on the multi handle
    const std::size_t maxAccepted_;  // maxInFlight + maxQueued, at most SIZE_MAX
    bool refusing_ = false;
    bool finishing_ = false;
    bool workerDone_ = false;
    Clock::time_point deadline_;  // end of the shutdown grace

    // Worker thread only: the transfers on the multi handle, by easy handle.
    std::unordered_map<CURL*, std::unique_ptr<Transfer>> active_;
    std::thread thread_;
};

}  // namespace Velmora::curl
