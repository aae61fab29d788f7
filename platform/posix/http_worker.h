// SPDX-License-Identifier: Apache-2.0
// HttpWorker: PosixPlatform's HTTP on the libcurl engine (platform/curl).
//
// The engine runs the requests on its worker thread; this class sets it up
// with the platform's limits and turns each result into the callback of
// platform.h: a response of any HTTP status with its body (status 0), a
// failure with libcurl's (positive) CURLcode, or a refusal with one of
// PosixPlatform's negative statuses, always with a short error text on
// failure. Every request gets its callback exactly once, on the delivery
// thread: the engine's worker thread only hands results over, so a callback
// that takes long holds back other callbacks but never the network.
//
// Redirects are not followed, a body longer than the limit is cut to it and
// delivered as the response, and a request whose safety options cannot all be
// set is failed rather than sent.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/curl/curl_engine.h"
#include "platform/platform.h"
#include "platform/posix/task_thread.h"
#include "vrl/posix_platform.h"

namespace Velmora::posix {

class HttpWorker {
  public:
    static constexpr int kDefaultTimeoutMs = 30000;
    static constexpr int kMaxConnectTimeoutMs = 10000;

    // Starts the engine's worker thread. Throws std::runtime_error when
    // libcurl cannot be set up.
    HttpWorker(const PosixHttpLimits& limits, std::string caBundleFile);

    HttpWorker(const HttpWorker&) = delete;
    HttpWorker& operator=(const HttpWorker&) = delete;

    // Any thread; never blocks on the network. Refusals (limit, URL scheme,
    // shutdown) are delivered on the delivery thread as well; once both
    // threads have finished, inline on the caller's thread. callback may be
    // null: the request runs unobserved.
    void submit(HttpResponseCallback callback, void* userData, curl::Request request);

    // The engine's shutdown steps (see curl_engine.h); finish also delivers
    // every callback still waiting and joins the delivery thread. The
    // destructor runs whichever are left.
    void beginShutdown() { engine_.beginShutdown(); }
    void waitDrained() { engine_.waitDrained(); }
    void finish() {
        engine_.finish();
        delivery_.finish();
    }

    // Requests refused without being sent (any refusal status). Any thread.
    std::uint64_t refusals() const { return refusals_.load(std::memory_order_relaxed); }

  private:
    std::atomic<std::uint64_t> refusals_{0};
    // Declared before the engine: the engine's last completions (during its
    // destruction) still hand their callbacks over.
    TaskThread delivery_;
    curl::Engine engine_;
};

}  // namespace Velmora::posix
