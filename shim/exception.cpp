// SPDX-License-Identifier: Apache-2.0
// Platform::Exception and its kinds. The default messages are the stand-in's
// own short texts, not the system's.
#include <cstdio>
#include <string>

#include "shim/Platform.h"

namespace Platform {

namespace {

// Builds platform exceptions from HRESULTs and makes sure each has a message. The derived classes
// only fix the code and pass it to the Exception base, which falls back to defaultMessage when no
// text is given. throwForHResult goes the other way, from a bare code to the matching class, so a
// handler can catch by type or compare the code.
Ref<String> defaultMessage(HRESULT hresult) {
    switch (hresult) {
        case E_BOUNDS:
            return Details::uncheckedString(u"Out of bounds.");
        case RO_E_CLOSED:
            return Details::uncheckedString(u"The object has been closed.");
        case E_NOTIMPL:
            return Details::uncheckedString(u"Not implemented.");
        case E_INVALIDARG:
            return Details::uncheckedString(u"Invalid argument.");
        case E_FAIL:
            return Details::uncheckedString(u"Unspecified failure.");
        case E_OUTOFMEMORY:
            return Details::uncheckedString(u"Out of memory.");
        case CLASS_E_CLASSNOTAVAILABLE:
            return Details::uncheckedString(u"Class not available.");
        default:
            break;
    }
    // The text takes 19 characters and a terminator, well within 32: 0x80070005 gives "Failure
    // 0x80070005."
    char buffer[32];
    // HRESULT is signed while %X expects an unsigned int, hence the cast; failure codes are
    // negative and print as their eight hex digits.
    std::snprintf(buffer, sizeof buffer, "Failure 0x%08X.", static_cast<unsigned int>(hresult));
    // Widens char by char into UTF-16, which is correct because the formatted text is pure ASCII.
    std::u16string text(buffer, buffer + std::char_traits<char>::length(buffer));
    return Details::uncheckedString(text.c_str());
}

}  // namespace

Exception::Exception(HRESULT hresult) : hresult_(hresult), message_(defaultMessage(hresult)) {}

// A null message is replaced by the default, so callers such as raiseFailure may pass null on. The
// test runs before the move, so the reference is still intact when it is checked.
Exception::Exception(HRESULT hresult, Ref<String> message)
    : hresult_(hresult), message_(message ? std::move(message) : defaultMessage(hresult)) {}

Exception::~Exception() = default;

// In this class and those below, the code is set by the type and cannot be chosen by the caller,
// which keeps the caught type and the stored HRESULT in agreement.
OutOfBoundsException::OutOfBoundsException() : Exception(E_BOUNDS) {}
OutOfBoundsException::OutOfBoundsException(Ref<String> message)
    : Exception(E_BOUNDS, std::move(message)) {}

ObjectDisposedException::ObjectDisposedException() : Exception(RO_E_CLOSED) {}
ObjectDisposedException::ObjectDisposedException(Ref<String> message)
    : Exception(RO_E_CLOSED, std::move(message)) {}

NotImplementedException::NotImplementedException() : Exception(E_NOTIMPL) {}
NotImplementedException::NotImplementedException(Ref<String> message)
    : Exception(E_NOTIMPL, std::move(message)) {}

InvalidArgumentException::InvalidArgumentException() : Exception(E_INVALIDARG) {}
InvalidArgumentException::InvalidArgumentException(Ref<String> message)
    : Exception(E_INVALIDARG, std::move(message)) {}

FailureException::FailureException() : Exception(E_FAIL) {}
FailureException::FailureException(Ref<String> message) : Exception(E_FAIL, std::move(message)) {}

OutOfMemoryException::OutOfMemoryException() : Exception(E_OUTOFMEMORY) {}
OutOfMemoryException::OutOfMemoryException(Ref<String> message)
    : Exception(E_OUTOFMEMORY, std::move(message)) {}

namespace Details {

// Uses the same pairs of code and class as raiseFailure in async.cpp; a new class needs a case in
// both, or the same code would raise different types depending on the path.
void throwForHResult(HRESULT hresult) {
    switch (hresult) {
        case E_BOUNDS:
            throw OutOfBoundsException();
        case RO_E_CLOSED:
            throw ObjectDisposedException();
        case E_NOTIMPL:
            throw NotImplementedException();
        case E_INVALIDARG:
            throw InvalidArgumentException();
        case E_FAIL:
            throw FailureException();
        case E_OUTOFMEMORY:
            throw OutOfMemoryException();
        // Codes without a class end here, among them CLASS_E_CLASSNOTAVAILABLE, which has its own
        // text but is thrown as the base type. A success code would be thrown too, so callers must
        // check before calling.
        default:
            throw Exception(hresult);
    }
}

}  // namespace Details

}  // namespace Platform
