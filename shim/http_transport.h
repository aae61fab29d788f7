// SPDX-License-Identifier: Apache-2.0
// The network transport behind the stand-in's HttpClient (internal to shim/):
// libcurl transfers on the engine of platform/curl, driven by one thread of
// their own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "shim/Win32.h"

namespace Windows::Web::Http::Details {

struct TransferRequest {
    bool post = false;
    std::string url;          // absolute http or https URL
    std::string contentType;  // POST: the Content-Type header value
    std::string body;         // POST
};

// A response (failure S_OK) or a failure before one was read.
struct TransferOutcome {
    HRESULT failure = S_OK;
    std::u16string message;  // with a failure
    int status = 0;
    std::string body;
};

using TransferDone = std::function<void(TransferOutcome)>;

// Starts a transfer. done runs exactly once, on the transport thread, unless
// the transfer is cancelled first; it is released there in either case. When
// the process exits, transfers still running are dropped without done.
// Returns the id for cancelTransfer.
std::uint64_t startTransfer(TransferRequest request, TransferDone done);
// Aborts a transfer; done will not run. An unknown or finished id does nothing.
void cancelTransfer(std::uint64_t id);
// Transfers started and not yet finished or cancelled.
std::size_t transfersInFlight();

}  // namespace Windows::Web::Http::Details
