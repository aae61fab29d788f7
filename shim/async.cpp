// SPDX-License-Identifier: Apache-2.0
// The non-template helpers of the asynchronous operations: ids and the raise
// of a failure with its message.
#include <atomic>

#include "shim/Windows.Foundation.h"

namespace Windows::Foundation::Details {

// Numbers asynchronous operations and turns a failure code, with or without a text, into a thrown
// exception. The two functions share no state: ids come from one process-wide counter, while
// raising first settles the message and then picks the exception type.
unsigned int nextAsyncId() noexcept {
    static std::atomic<unsigned int> last{0};
    // fetch_add returns the value before the addition, so the first id is 1. Relaxed order is
    // enough because only the number itself has to be unique; after 4294967295 the count wraps to
    // 0.
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

void raiseFailure(HRESULT hresult, Platform::Ref<Platform::String> message) {
    // A text from the caller is kept as it is; only a null one is replaced.
    if (!message) {
        switch (hresult) {
            case E_ILLEGAL_METHOD_CALL:
                message = Platform::Details::uncheckedString(
                    u"The operation has not finished: it has no results yet.");
                break;
            case E_ILLEGAL_STATE_CHANGE:
                message =
                    Platform::Details::uncheckedString(u"A running operation cannot be closed.");
                break;
            case E_ILLEGAL_DELEGATE_ASSIGNMENT:
                message = Platform::Details::uncheckedString(
                    u"The completion handler has already been set.");
                break;
            case E_CANCELLED:
                message = Platform::Details::uncheckedString(u"The operation was canceled.");
                break;
            // The message stays null here, and the exception's constructor then fills in its
            // default for the code.
            default:
                break;
        }
    }
    switch (hresult) {
        case E_BOUNDS:
            throw Platform::OutOfBoundsException(message);
        case RO_E_CLOSED:
            throw Platform::ObjectDisposedException(message);
        case E_NOTIMPL:
            throw Platform::NotImplementedException(message);
        case E_INVALIDARG:
            throw Platform::InvalidArgumentException(message);
        case E_FAIL:
            throw Platform::FailureException(message);
        case E_OUTOFMEMORY:
            throw Platform::OutOfMemoryException(message);
        // The four codes given a text above have no class of their own, so E_CANCELLED, for one,
        // arrives here and is told apart by its HRESULT.
        default:
            throw Platform::Exception(hresult, message);
    }
}

}  // namespace Windows::Foundation::Details
