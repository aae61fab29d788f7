// SPDX-License-Identifier: Apache-2.0
// sendHttpRequest: the request as an exchange object shared by its
// continuations.
//
// On the caller's thread the texts are converted, the URI parsed and the
// time-limit timer started; a work item then creates the HttpClient and
// starts the request; the response continuation starts reading the body; the
// body continuation delivers it. Whichever of them ends the exchange first
// (the body, a failure, the time limit) claims it: it cancels what still runs
// and calls the callback; the others find it claimed and do nothing.
//
// Lifetimes: the running operation holds the exchange through its completion
// handler; the exchange holds the operation only weakly (to cancel it) and the
// timer's handler holds the exchange weakly, so no cycle is left when a
// request never finishes (at exit).
#include "platform/windows/win_http.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "shim/Platform.h"
#include "shim/Win32.h"
#include "shim/Windows.Foundation.h"
#include "shim/Windows.Storage.Streams.h"
#include "shim/Windows.System.Threading.h"
#include "shim/Windows.Web.Http.h"
#include "winrt/base/strings.h"

namespace VelmoraUWP::detail {

namespace {

using Platform::Ref;
using Platform::String;
using Platform::WeakReference;
using Windows::Foundation::AsyncStatus;
using Windows::Foundation::IAsyncAction;
using Windows::Foundation::IAsyncInfo;
using Windows::Foundation::TimeSpan;
using Windows::Foundation::Uri;
using Windows::System::Threading::ThreadPool;
using Windows::System::Threading::ThreadPoolTimer;
using Windows::System::Threading::TimerElapsedHandler;
using Windows::System::Threading::WorkItemHandler;
using Windows::Web::Http::BodyOperation;
using Windows::Web::Http::HttpClient;
using Windows::Web::Http::HttpResponseMessage;
using Windows::Web::Http::HttpStringContent;
using Windows::Web::Http::ResponseOperation;

using ResponseHandler = ResponseOperation::CompletedHandlerType;
using BodyHandler = BodyOperation::CompletedHandlerType;

struct Failure {
    HRESULT code = E_FAIL;
    Ref<String> message;  // may be absent
};

class Exchange : public std::enable_shared_from_this<Exchange> {
  public:
    explicit Exchange(const HttpRequest& request)
        : callback_(request.callback),
          userData_(request.userData),
          post_(request.post),
          timeoutMs_(request.timeoutMs) {}

    // Caller's thread; raises what the conversions and the URI raise.
    void prepare(const char* url, const char* contentType, const char* body) {
        if (post_) {
            contentType_ = stringFromUtf8(contentType);
            body_ = stringFromUtf8(body);
        }
        uri_ = Platform::ref_new<Uri>(stringFromUtf8(url));
    }

    // Caller's thread; raises what the timer raises.
    void startTimeLimit() {
        if (timeoutMs_ <= 0) {
            return;
        }
        std::weak_ptr<Exchange> weak = weak_from_this();
        auto timer = ThreadPoolTimer::CreateTimer(
            Platform::ref_new<TimerElapsedHandler>([weak](Ref<ThreadPoolTimer>) {
                if (auto self = weak.lock()) {
                    self->timedOut();
                }
            }),
            TimeSpan{static_cast<std::int64_t>(timeoutMs_) * 10000});
        std::lock_guard<std::mutex> hold(lock_);
        if (claimed_) {
            timer->Cancel();
        } else {
            timer_ = std::move(timer);
        }
    }

    // The work item: the client and the request.
    void begin() {
        try {
            auto client = Platform::ref_new<HttpClient>();
            Ref<ResponseOperation> operation;
            if (post_) {
                auto content = Platform::ref_new<HttpStringContent>(
                    body_, Windows::Storage::Streams::UnicodeEncoding::Utf8, contentType_);
                operation = client->PostAsync(uri_, content);
            } else {
                operation = client->GetAsync(uri_);
            }
            if (!track(operation, client)) {
                operation->Cancel();
                client->Close();
                return;
            }
            std::shared_ptr<Exchange> self = shared_from_this();
            operation->Completed(Platform::ref_new<ResponseHandler>(
                [self](Ref<ResponseOperation> done, AsyncStatus) { self->onResponse(done); }));
        } catch (const Platform::Exception& e) {
            fail(Failure{e.HResult(), e.Message()});
        }
    }

    void fail(const Failure& failure) {
        std::string text;
        try {
            text = utf8FromString(failure.message);
        } catch (...) {
            text.clear();
        }
        claim(failure.code != S_OK ? failure.code : E_FAIL, text, &failure);
    }

  private:
    void onResponse(const Ref<ResponseOperation>& operation) {
        try {
            Ref<HttpResponseMessage> response = operation->GetResults();
            Ref<BodyOperation> reading = response->Content()->ReadAsStringAsync();
            if (!track(reading, nullptr)) {
                reading->Cancel();
                return;
            }
            std::shared_ptr<Exchange> self = shared_from_this();
            reading->Completed(Platform::ref_new<BodyHandler>(
                [self](Ref<BodyOperation> done, AsyncStatus) { self->onBody(done); }));
        } catch (const Platform::Exception& e) {
            fail(Failure{e.HResult(), e.Message()});
        }
    }

    void onBody(const Ref<BodyOperation>& operation) {
        std::string text;
        try {
            text = utf8FromString(operation->GetResults());
        } catch (const Platform::Exception& e) {
            fail(Failure{e.HResult(), e.Message()});
            return;
        }
        text.resize(std::strlen(text.c_str()));
        claim(0, text, nullptr);
    }

    void timedOut() {
        Failure failure{WININET_E_TIMEOUT, nullptr};
        try {
            failure.message = Ref<String>(u"The request did not finish within its time limit.");
        } catch (const Platform::Exception&) {
        }
        fail(failure);
    }

    // Remembers the running operation (and the client) for a later cancel;
    // false when the exchange was claimed meanwhile.
    bool track(const Ref<IAsyncInfo>& operation, const Ref<HttpClient>& client) {
        std::lock_guard<std::mutex> hold(lock_);
        if (claimed_) {
            return false;
        }
        running_ = WeakReference(operation);
        if (client) {
            client_ = client;
        }
        return true;
    }

    // Ends the exchange once: stops the timer, cancels what still runs, writes
    // the failure lines and calls the callback.
    void claim(int status, const std::string& text, const Failure* failure) {
        Ref<ThreadPoolTimer> timer;
        Ref<HttpClient> client;
        WeakReference running;
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (claimed_) {
                return;
            }
            claimed_ = true;
            timer = std::move(timer_);
            client = std::move(client_);
            running = std::move(running_);
        }
        try {
            if (timer) {
                timer->Cancel();
            }
            if (auto operation = running.Resolve<IAsyncInfo>()) {
                operation->Cancel();
            }
            if (client) {
                client->Close();
            }
            if (failure != nullptr) {
                OutputDebugStringW(u"The Exception occured while connecting \n");
                if (failure->message) {
                    OutputDebugStringW(failure->message->Data());
                }
            }
        } catch (const Platform::Exception&) {
            // Nothing of this may keep the callback from running.
        }
        if (callback_ == nullptr) {
            return;
        }
        try {
            callback_(status, userData_, text.c_str(), static_cast<int>(text.size()));
        } catch (...) {
            // The receiver's failure is its own.
        }
    }

    const Velmora::HttpResponseCallback callback_;
    void* const userData_;
    const bool post_;
    const int timeoutMs_;
    // Set by prepare, read only afterwards.
    Ref<String> contentType_;
    Ref<String> body_;
    Ref<Uri> uri_;

    std::mutex lock_;
    // Guarded by lock_.
    bool claimed_ = false;
    Ref<ThreadPoolTimer> timer_;
    Ref<HttpClient> client_;
    WeakReference running_;
};

}  // namespace

void sendHttpRequest(const HttpRequest& request) noexcept {
    std::shared_ptr<Exchange> exchange;
    try {
        exchange = std::make_shared<Exchange>(request);
    } catch (...) {
        if (request.callback != nullptr) {
            static const char kText[] = "Out of memory.";
            request.callback(E_OUTOFMEMORY, request.userData, kText,
                             static_cast<int>(sizeof kText - 1));
        }
        return;
    }
    bool prepared = false;
    Failure early;
    try {
        exchange->prepare(request.url, request.contentType, request.body);
        exchange->startTimeLimit();
        prepared = true;
    } catch (const Platform::Exception& e) {
        early = Failure{e.HResult(), e.Message()};
    } catch (...) {
        early = Failure{E_OUTOFMEMORY, nullptr};
    }
    try {
        ThreadPool::RunAsync(
            Platform::ref_new<WorkItemHandler>([exchange, prepared, early](Ref<IAsyncAction>) {
                if (prepared) {
                    exchange->begin();
                } else {
                    exchange->fail(early);
                }
            }));
    } catch (...) {
        exchange->fail(prepared ? Failure{E_FAIL, nullptr} : early);
    }
}

}  // namespace VelmoraUWP::detail
