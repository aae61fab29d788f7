// SPDX-License-Identifier: Apache-2.0
// One HTTP request of WinPlatform on the Windows Runtime: HttpClient with
// continuations on the thread pool, its own time limit, and exactly one
// callback.
#pragma once

#include "platform/platform.h"

namespace VelmoraUWP::detail {

struct HttpRequest {
    Velmora::HttpResponseCallback callback = nullptr;  // may be null: nobody is told
    void* userData = nullptr;
    bool post = false;
    const char* url = nullptr;          // NUL-terminated UTF-8, read during the call only
    const char* contentType = nullptr;  // POST only; as url
    const char* body = nullptr;         // POST only; as url
    int timeoutMs = 0;                  // <= 0: the HTTP stack's own limit only
};

// Starts the request and returns before any network activity; never raises.
// The callback runs exactly once, on a thread-pool thread: status 0 with the
// body of any response (whatever its status code, length = strlen of the
// UTF-8 text), or a failure HRESULT (nonzero) with the failure's text when no
// body could be read: a malformed URL, a scheme other than http or https, a
// failed connection, name resolution or TLS handshake, or the time limit.
// Each failure also writes "The Exception occured while connecting \n" and its
// text to the debugger output. Only when the thread pool refuses work does the
// callback run on the calling thread.
void sendHttpRequest(const HttpRequest& request) noexcept;

}  // namespace VelmoraUWP::detail
