// SPDX-License-Identifier: Apache-2.0
// Windows::Foundation: the generic event handler delegates (and, through
// shim/Platform.h, EventRegistrationToken), TimeSpan, the asynchronous
// operation interfaces with the stand-in's operation object, and Uri.
//
// Part of the stand-in for the Windows Runtime on non-Windows builds. Type
// arguments are spelled as the rim's handles: TypedEventHandler<MediaPlayer^,
// Object^> is TypedEventHandler<Ref<MediaPlayer>, Ref<Object>>.
#pragma once

#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>

#include "shim/Platform.h"

namespace Windows::Foundation {

// Invoked with the sender and the event's arguments.
template <class TSender, class TResult>
using TypedEventHandler = Platform::Delegate<void(TSender, TResult)>;

// Invoked with the sender as an object and the event's arguments.
template <class T>
using EventHandler = Platform::Delegate<void(Platform::Ref<Platform::Object>, T)>;

// ---- Time ---------------------------------------------------------------------

// A length of time in 100-nanosecond units (Windows::Foundation::TimeSpan).
struct TimeSpan {
    std::int64_t Duration = 0;
};

// ---- Asynchronous operations ----------------------------------------------------

// The result code of a finished operation (Windows::Foundation::HResult).
struct HResult {
    HRESULT Value = S_OK;
};

enum class AsyncStatus : int { Started = 0, Completed = 1, Canceled = 2, Error = 3 };

// What every asynchronous operation offers. Cancel on a running operation ends
// it as Canceled (its completion handler still runs); on a finished one it does
// nothing. Close releases the result; a running operation cannot be closed.
class IAsyncInfo : public virtual Platform::Object {
  public:
    virtual unsigned int Id() = 0;
    virtual AsyncStatus Status() = 0;
    // S_OK unless the operation ended in Error.
    virtual HResult ErrorCode() = 0;
    virtual void Cancel() = 0;
    virtual void Close() = 0;
};

template <class TResult>
class IAsyncOperation;
template <class TResult, class TProgress>
class IAsyncOperationWithProgress;
class IAsyncAction;

template <class TResult>
using AsyncOperationCompletedHandler =
    Platform::Delegate<void(Platform::Ref<IAsyncOperation<TResult>>, AsyncStatus)>;
template <class TResult, class TProgress>
using AsyncOperationWithProgressCompletedHandler = Platform::Delegate<void(
    Platform::Ref<IAsyncOperationWithProgress<TResult, TProgress>>, AsyncStatus)>;
using AsyncActionCompletedHandler =
    Platform::Delegate<void(Platform::Ref<IAsyncAction>, AsyncStatus)>;

// The completion handler may be set once (a second set raises
// E_ILLEGAL_DELEGATE_ASSIGNMENT). It runs once, on a thread-pool thread, when
// the operation finishes, also when it had finished before the handler was set.
// GetResults: the result after Completed; the failure's exception kind after
// Error; E_ILLEGAL_METHOD_CALL while Started; the cancellation code after
// Canceled.
template <class TResult>
class IAsyncOperation : public IAsyncInfo {
  public:
    using ResultType = TResult;
    using CompletedHandlerType = AsyncOperationCompletedHandler<TResult>;
    virtual void Completed(Platform::Ref<CompletedHandlerType> handler) = 0;
    virtual Platform::Ref<CompletedHandlerType> Completed() = 0;
    virtual TResult GetResults() = 0;
};

// As IAsyncOperation; progress reports are not modelled.
template <class TResult, class TProgress>
class IAsyncOperationWithProgress : public IAsyncInfo {
  public:
    using ResultType = TResult;
    using CompletedHandlerType = AsyncOperationWithProgressCompletedHandler<TResult, TProgress>;
    virtual void Completed(Platform::Ref<CompletedHandlerType> handler) = 0;
    virtual Platform::Ref<CompletedHandlerType> Completed() = 0;
    virtual TResult GetResults() = 0;
};

// As IAsyncOperation without a result.
class IAsyncAction : public IAsyncInfo {
  public:
    using ResultType = void;
    using CompletedHandlerType = AsyncActionCompletedHandler;
    virtual void Completed(Platform::Ref<CompletedHandlerType> handler) = 0;
    virtual Platform::Ref<CompletedHandlerType> Completed() = 0;
    virtual void GetResults() = 0;
};

// ---- Uri ------------------------------------------------------------------------

// Windows::Foundation::Uri: an absolute address, parsed on construction. A text
// that is not an absolute URI (no scheme, a bad scheme, an empty or malformed
// host after "//", a port that is not a number up to 65535, spaces or control
// characters) raises InvalidArgumentException. The scheme and host are kept in
// lower case; the rest as given.
class Uri final : public virtual Platform::Object {
  public:
    explicit Uri(Platform::Ref<Platform::String> text);

    Platform::Ref<Platform::String> AbsoluteUri() { return absolute_; }
    Platform::Ref<Platform::String> RawUri() { return raw_; }
    Platform::Ref<Platform::String> SchemeName() { return scheme_; }
    Platform::Ref<Platform::String> Host() { return host_; }
    // The port given, else 80 for http and 443 for https, else -1.
    int Port() { return port_; }
    // From the first "/" after the host up to "?" or "#" (may be empty).
    Platform::Ref<Platform::String> Path() { return path_; }
    // From "?" up to "#", the "?" included (may be empty).
    Platform::Ref<Platform::String> Query() { return query_; }
    Platform::Ref<Platform::String> ToString() override { return absolute_; }

  private:
    Platform::Ref<Platform::String> raw_;
    Platform::Ref<Platform::String> absolute_;
    Platform::Ref<Platform::String> scheme_;
    Platform::Ref<Platform::String> host_;
    Platform::Ref<Platform::String> path_;
    Platform::Ref<Platform::String> query_;
    int port_ = -1;
};

}  // namespace Windows::Foundation

// ---- The machinery behind the asynchronous operations ------------------------------

namespace Windows::Foundation::Details {

constexpr HRESULT E_ILLEGAL_METHOD_CALL = static_cast<HRESULT>(0x8000000Eu);
constexpr HRESULT E_ILLEGAL_STATE_CHANGE = static_cast<HRESULT>(0x8000000Du);
constexpr HRESULT E_ILLEGAL_DELEGATE_ASSIGNMENT = static_cast<HRESULT>(0x80000018u);
// HRESULT_FROM_WIN32(ERROR_CANCELLED): what a canceled operation reports.
constexpr HRESULT E_CANCELLED = static_cast<HRESULT>(0x800704C7u);

// Queues work on the thread pool (Windows.System.Threading): a pool thread, or
// the manual queue of the test controls. Work that raises is abandoned. After
// the process began to exit the work is dropped.
void postWork(std::function<void()> work);

// Raises the exception kind of hresult with message (absent: the code's text).
[[noreturn]] void raiseFailure(HRESULT hresult, Platform::Ref<Platform::String> message);

// A new operation id, unique in the process.
unsigned int nextAsyncId() noexcept;

template <class T>
struct ResultSlot {
    T value{};
};
template <>
struct ResultSlot<void> {};

// The operation object behind IAsyncOperation, IAsyncOperationWithProgress and
// IAsyncAction (I). Its producer finishes it with complete() or fail(), from
// any thread, and learns of a Cancel through the hook given to onCancel. The
// first of complete, fail and Cancel decides the outcome; the others do
// nothing and return false.
template <class I>
class AsyncOperation final : public I {
  public:
    using Result = typename I::ResultType;
    using Handler = typename I::CompletedHandlerType;

    AsyncOperation() : id_(nextAsyncId()) {}

    unsigned int Id() override { return id_; }

    AsyncStatus Status() override {
        std::lock_guard<std::mutex> hold(lock_);
        return status_;
    }

    HResult ErrorCode() override {
        std::lock_guard<std::mutex> hold(lock_);
        return HResult{status_ == AsyncStatus::Error ? error_ : S_OK};
    }

    void Cancel() override {
        std::function<void()> hook;
        Platform::Ref<Handler> handler;
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (status_ != AsyncStatus::Started) {
                return;
            }
            status_ = AsyncStatus::Canceled;
            hook = std::move(cancelHook_);
            handler = std::move(handler_);
        }
        if (hook) {
            hook();
        }
        dispatch(std::move(handler), AsyncStatus::Canceled);
    }

    void Close() override {
        ResultSlot<Result> dropped;
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (status_ == AsyncStatus::Started) {
                raiseFailure(E_ILLEGAL_STATE_CHANGE, nullptr);
            }
            closed_ = true;
            std::swap(dropped, result_);
        }
    }

    void Completed(Platform::Ref<Handler> handler) override {
        AsyncStatus finished;
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (closed_) {
                throw Platform::ObjectDisposedException();
            }
            if (handlerSet_) {
                raiseFailure(E_ILLEGAL_DELEGATE_ASSIGNMENT, nullptr);
            }
            handlerSet_ = true;
            if (status_ == AsyncStatus::Started) {
                handler_ = std::move(handler);
                return;
            }
            finished = status_;
        }
        dispatch(std::move(handler), finished);
    }

    Platform::Ref<Handler> Completed() override {
        std::lock_guard<std::mutex> hold(lock_);
        return handler_;
    }

    Result GetResults() override {
        std::lock_guard<std::mutex> hold(lock_);
        if (closed_) {
            throw Platform::ObjectDisposedException();
        }
        switch (status_) {
            case AsyncStatus::Completed:
                if constexpr (std::is_void_v<Result>) {
                    return;
                } else {
                    return result_.value;
                }
            case AsyncStatus::Error:
                raiseFailure(error_, message_);
            case AsyncStatus::Canceled:
                raiseFailure(E_CANCELLED, nullptr);
            case AsyncStatus::Started:
                break;
        }
        raiseFailure(E_ILLEGAL_METHOD_CALL, nullptr);
    }

    // Producer side. hook runs once, outside the operation's lock, on the
    // thread that calls Cancel; not at all once the operation has finished.
    void onCancel(std::function<void()> hook) {
        std::lock_guard<std::mutex> hold(lock_);
        if (status_ == AsyncStatus::Started) {
            cancelHook_ = std::move(hook);
        }
    }

    template <class R = Result, class = std::enable_if_t<!std::is_void_v<R>>>
    bool complete(R value) {
        Platform::Ref<Handler> handler;
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (status_ != AsyncStatus::Started) {
                return false;
            }
            status_ = AsyncStatus::Completed;
            result_.value = std::move(value);
            handler = std::move(handler_);
            hook = std::move(cancelHook_);
        }
        dispatch(std::move(handler), AsyncStatus::Completed);
        return true;
    }

    template <class R = Result, class = std::enable_if_t<std::is_void_v<R>>>
    bool complete() {
        return finish(AsyncStatus::Completed, S_OK, nullptr);
    }

    bool fail(HRESULT error, Platform::Ref<Platform::String> message) {
        return finish(AsyncStatus::Error, error, std::move(message));
    }

  private:
    bool finish(AsyncStatus status, HRESULT error, Platform::Ref<Platform::String> message) {
        Platform::Ref<Handler> handler;
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (status_ != AsyncStatus::Started) {
                return false;
            }
            status_ = status;
            error_ = error;
            message_ = std::move(message);
            handler = std::move(handler_);
            hook = std::move(cancelHook_);
        }
        dispatch(std::move(handler), status);
        return true;
    }

    // The handler is released by the pool work once it has run.
    void dispatch(Platform::Ref<Handler> handler, AsyncStatus status) {
        if (!handler) {
            return;
        }
        Platform::Ref<I> self(static_cast<I*>(this));
        postWork([handler = std::move(handler), self = std::move(self), status] {
            handler->Invoke(self, status);
        });
    }

    const unsigned int id_;
    std::mutex lock_;
    AsyncStatus status_ = AsyncStatus::Started;  // guarded by lock_, as everything below
    bool handlerSet_ = false;
    bool closed_ = false;
    HRESULT error_ = S_OK;
    Platform::Ref<Platform::String> message_;
    ResultSlot<Result> result_;
    Platform::Ref<Handler> handler_;
    std::function<void()> cancelHook_;
};

}  // namespace Windows::Foundation::Details
