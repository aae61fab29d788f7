// SPDX-License-Identifier: Apache-2.0
// HttpWorker: the engine's options for PosixPlatform and its results as the
// platform's callback statuses and texts.
#include "platform/posix/http_worker.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

namespace Velmora::posix {

namespace {

const char* const kTooManyText = "too many requests queued";
const char* const kUrlRefusedText = "URL refused: only http:// and https:// are allowed";
const char* const kShutdownRefusedText = "request refused: the platform is shutting down";
const char* const kShutdownAbortedText = "request aborted: the platform is shutting down";

curl::EngineOptions engineOptions(const PosixHttpLimits& limits, std::string caBundleFile) {
    curl::EngineOptions options;
    options.followRedirects = false;
    // The callback's length is an int.
    options.maxBodyBytes = std::min<std::size_t>(limits.maxBodyBytes, INT_MAX);
    // With the body cut to maxBodyBytes, a long response still ends as kResponse, so deliver()
    // reports it with status 0 instead of as a failure.
    options.longBody = curl::EngineOptions::LongBody::kCut;
    options.maxInFlight = limits.maxInFlight;
    options.maxQueued = limits.maxQueued;
    options.defaultTimeoutMs = HttpWorker::kDefaultTimeoutMs;
    options.maxConnectTimeoutMs = HttpWorker::kMaxConnectTimeoutMs;
    options.caBundleFile = std::move(caBundleFile);
    options.acceptEncoding = false;
    options.requireEveryOption = true;
    options.shutdownGrace = limits.shutdownGrace;
    return options;
}

// Picks the endings that submit() counts in refusals_. kShutdownAborted is left out although its
// callback gets the same kHttpShutdown status as kShutdownRefused, so refusals() can be lower than
// the number of callbacks that saw a negative status.
bool isRefusal(curl::Ending ending) {
    return ending == curl::Ending::kTooMany || ending == curl::Ending::kUrlRefused ||
           ending == curl::Ending::kShutdownRefused;
}

void call(HttpResponseCallback callback, void* userData, int status, const char* text,
          std::size_t length) {
    // A response body fits the int because engineOptions() caps it at INT_MAX.
    callback(status, userData, text, static_cast<int>(length));
}

void deliver(HttpResponseCallback callback, void* userData, const curl::Result& result) {
    if (callback == nullptr) {
        return;
    }
    // A new curl::Ending needs its own case here: a value that matches none leaves the switch
    // without a call, and that request would never be answered.
    switch (result.ending) {
        case curl::Ending::kResponse:
            // The text points into result, which the delivery task owns, so the pointer is good
            // only until the callback returns.
            call(callback, userData, 0, result.body.c_str(), result.body.size());
            return;
        case curl::Ending::kFailed:
        case curl::Ending::kBodyTooLarge:  // not with LongBody::kCut
        case curl::Ending::kNotSetUp:
            call(callback, userData, static_cast<int>(result.code), result.text.c_str(),
                 result.text.size());
            return;
        case curl::Ending::kTooMany:
            call(callback, userData, PosixPlatform::kHttpTooManyRequests, kTooManyText,
                 std::strlen(kTooManyText));
            return;
        case curl::Ending::kUrlRefused:
            call(callback, userData, PosixPlatform::kHttpUrlRefused, kUrlRefusedText,
                 std::strlen(kUrlRefusedText));
            return;
        case curl::Ending::kShutdownRefused:
            call(callback, userData, PosixPlatform::kHttpShutdown, kShutdownRefusedText,
                 std::strlen(kShutdownRefusedText));
            return;
        case curl::Ending::kShutdownAborted:
            call(callback, userData, PosixPlatform::kHttpShutdown, kShutdownAbortedText,
                 std::strlen(kShutdownAbortedText));
            return;
    }
}

}  // namespace

HttpWorker::HttpWorker(const PosixHttpLimits& limits, std::string caBundleFile)
    : engine_(engineOptions(limits, std::move(caBundleFile))) {}

void HttpWorker::submit(HttpResponseCallback callback, void* userData, curl::Request request) {
    engine_.submit(std::move(request), [this, callback, userData](curl::Result& result) {
        // Counted before the null check, so a refused request without a callback still shows in
        // refusals(). The ending must also be read before result is moved from below.
        if (isRefusal(result.ending)) {
            refusals_.fetch_add(1, std::memory_order_relaxed);
        }
        if (callback == nullptr) {
            return;
        }
        // The task takes the result over because it may run after this completion has returned.
        // The captures leave out this: deliver() needs nothing from the worker.
        delivery_.run([callback, userData, result = std::move(result)] {
            deliver(callback, userData, result);
        });
    });
}

}  // namespace Velmora::posix
