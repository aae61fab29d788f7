// SPDX-License-Identifier: Apache-2.0
// HttpClient, its content classes and the scripted transport of the test
// controls.
//
// A request becomes one operation object. The network transport
// (http_transport.h) or the script finishes it; a Cancel reaches the transport
// through the operation's cancel hook. Both count the request as in flight
// from its start until it is finished or cancelled.
#include <atomic>
#include <climits>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shim/Testing.h"
#include "shim/Windows.System.Threading.h"
#include "shim/Windows.Web.Http.h"
#include "shim/http_transport.h"

namespace Windows::Web::Http {

namespace {

using Platform::Ref;
using Platform::String;
using Windows::Foundation::Details::AsyncOperation;

using ResponseOperationObject = AsyncOperation<ResponseOperation>;
using BodyOperationObject = AsyncOperation<BodyOperation>;

// State shared by HttpClient::send, the in-flight counter and the test controls below. Responses
// are taken from the front in the order they were queued; requests are appended as they are sent.
struct Script {
    std::mutex lock;
    // All guarded by lock.
    bool on = false;
    std::deque<shim::ScriptedHttpResponse> responses;
    // Filled for network requests too, not just while scripting is on.
    std::vector<shim::RecordedHttpRequest> requests;
    std::size_t inFlight = 0;
};

// The static's initialisation is thread-safe, so the first callers may race. A request that ends
// late in the exit still finds a live lock.
Script& script() {
    static Script* instance = new Script;  // never destroyed: usable at exit
    return *instance;
}

// Converts in two passes: the first call, with no buffer, returns the byte count, and the second
// fills a string of that size. One unit such as U+00E9 gives two bytes. Null and empty text return
// early, since the conversion does not accept a zero length.
std::string utf8(const Ref<String>& text) {
    if (!text || text->IsEmpty()) {
        return {};
    }
    // The conversion takes its length as an int, so a longer text would turn negative in the cast
    // below.
    if (text->Length() > static_cast<unsigned int>(INT_MAX)) {
        throw Platform::InvalidArgumentException();
    }
    const int units = static_cast<int>(text->Length());
    const int bytes =
        WideCharToMultiByte(CP_UTF8, 0, text->Data(), units, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text->Data(), units, out.data(), bytes, nullptr, nullptr);
    return out;
}

// The reverse of utf8(), with the same two passes. Oversized input throws;
// BufferedContent::ReadAsStringAsync turns that into a failed operation.
Ref<String> fromUtf8(const std::string& bytes) {
    if (bytes.empty()) {
        return Platform::ref_new<String>();
    }
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
        throw Platform::Exception(E_NOT_SUFFICIENT_BUFFER);
    }
    const int length = static_cast<int>(bytes.size());
    const int units = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), length, nullptr, 0);
    std::u16string text(static_cast<std::size_t>(units), u'\0');
    MultiByteToWideChar(CP_UTF8, 0, bytes.data(), length, text.data(), units);
    return Platform::ref_new<String>(text.c_str(), static_cast<unsigned int>(text.size()));
}

Ref<String> stringOf(const std::u16string& text) {
    return Platform::ref_new<String>(text.c_str(), static_cast<unsigned int>(text.size()));
}

// A received body, decoded when it is read.
class BufferedContent final : public IHttpContent {
  public:
    // Both values are fixed here and not consumed by a read, so the body can be read repeatedly,
    // each time through a new operation.
    BufferedContent(std::string bytes, HRESULT readFailure)
        : bytes_(std::move(bytes)), readFailure_(readFailure) {}

    // The operation is already finished when it is returned. Decoding errors go into the operation
    // instead of being thrown, so a caller meets them where it awaits the result.
    Ref<BodyOperation> ReadAsStringAsync() override {
        auto operation = Platform::ref_new<BodyOperationObject>();
        // Lets a response arrive with its status and still fail when its body is read. Network
        // responses pass S_OK here; a scripted one can pass a failure.
        if (readFailure_ != S_OK) {
            operation->fail(readFailure_, Platform::Details::uncheckedString(
                                              u"The response content could not be read."));
        } else {
            try {
                operation->complete(fromUtf8(bytes_));
            } catch (const Platform::Exception& e) {
                operation->fail(e.HResult(), e.Message());
            }
        }
        return operation;
    }

  private:
    const std::string bytes_;
    const HRESULT readFailure_;
};

// Counts a request in flight until the first of its ends.
class InFlight {
  public:
    // Takes the script lock, as end() does. The mutex is not recursive, so neither may run while
    // the caller holds that lock; send() releases it before making this object.
    InFlight() {
        Script& s = script();
        std::lock_guard<std::mutex> hold(s.lock);
        ++s.inFlight;
    }
    void end() {
        // Completion and cancel may race on different threads. exchange() returns the old value,
        // so just one of them sees false and lowers the count; a second decrement could wrap the
        // unsigned count.
        if (!ended_.exchange(true)) {
            Script& s = script();
            std::lock_guard<std::mutex> hold(s.lock);
            --s.inFlight;
        }
    }

  private:
    std::atomic<bool> ended_{false};
};

// Ends the operation in one of two ways. With a failure code, status and body are ignored, and an
// empty message becomes a null string. Otherwise the operation completes whatever the status is: a
// 404 is a response, not a failure.
void deliver(const Ref<ResponseOperationObject>& operation, HRESULT failure,
             const std::u16string& message, int status, std::string body, HRESULT readFailure) {
    if (failure != S_OK) {
        operation->fail(failure, message.empty() ? nullptr : stringOf(message));
        return;
    }
    auto content = Platform::ref_new<BufferedContent>(std::move(body), readFailure);
    operation->complete(
        Platform::ref_new<HttpResponseMessage>(static_cast<HttpStatusCode>(status), content));
}

}  // namespace

HttpStringContent::HttpStringContent(Ref<String> content)
    : HttpStringContent(std::move(content), Windows::Storage::Streams::UnicodeEncoding::Utf8,
                        nullptr) {}

HttpStringContent::HttpStringContent(Ref<String> content,
                                     Windows::Storage::Streams::UnicodeEncoding encoding)
    : HttpStringContent(std::move(content), encoding, nullptr) {}

HttpStringContent::HttpStringContent(Ref<String> content,
                                     Windows::Storage::Streams::UnicodeEncoding encoding,
                                     Ref<String> mediaType) {
    // Checked before the conversion, so an unsupported encoding leaves no half-built content.
    if (encoding != Windows::Storage::Streams::UnicodeEncoding::Utf8) {
        throw Platform::NotImplementedException(
            Platform::Details::uncheckedString(u"The stand-in sends UTF-8 text only."));
    }
    body_ = utf8(content);
    // A null or empty media type falls back to text/plain. The charset is appended in both cases:
    // "application/json" becomes "application/json; charset=utf-8", so a media type passed in
    // should not carry its own charset.
    contentType_ = mediaType && !mediaType->IsEmpty() ? utf8(mediaType) : "text/plain";
    contentType_ += "; charset=utf-8";
}

// Decodes the stored UTF-8 back to a string, and the operation is finished before it is returned.
Ref<BodyOperation> HttpStringContent::ReadAsStringAsync() {
    auto operation = Platform::ref_new<BodyOperationObject>();
    operation->complete(fromUtf8(body_));
    return operation;
}

HttpClient::HttpClient() = default;

// Null content is allowed: send() then posts an empty body with the default content type.
Ref<ResponseOperation> HttpClient::PostAsync(Ref<Windows::Foundation::Uri> uri,
                                             Ref<IHttpContent> content) {
    return send(true, std::move(uri), std::move(content));
}

Ref<ResponseOperation> HttpClient::GetAsync(Ref<Windows::Foundation::Uri> uri) {
    return send(false, std::move(uri), nullptr);
}

// Makes later calls of send() throw. Requests already started are not touched, and calling it
// again changes nothing.
void HttpClient::Close() {
    std::lock_guard<std::mutex> hold(lock_);
    closed_ = true;
}

// Bad arguments throw from here, before the request is recorded or counted. After that the request
// is recorded, the script or the network is chosen, and later failures are reported through the
// returned operation.
Ref<ResponseOperation> HttpClient::send(bool post, Ref<Windows::Foundation::Uri> uri,
                                        Ref<IHttpContent> content) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (closed_) {
            throw Platform::ObjectDisposedException();
        }
    }
    if (!uri) {
        throw Platform::InvalidArgumentException();
    }
    const Ref<String> scheme = uri->SchemeName();
    // The transport relies on this check: it treats a refused address as a case that HttpClient
    // rules out.
    if (scheme != Ref<String>(u"http") && scheme != Ref<String>(u"https")) {
        throw Platform::InvalidArgumentException(
            Platform::Details::uncheckedString(u"Only http and https addresses can be used."));
    }
    Details::TransferRequest request;
    request.post = post;
    request.url = utf8(uri->AbsoluteUri());
    if (post && content) {
        // The encoded bytes and the header come from HttpStringContent, so other content, such as
        // the body of a received response, is turned down.
        auto text = Platform::dynamic_ref_cast<HttpStringContent>(content);
        if (!text) {
            throw Platform::NotImplementedException(
                Platform::Details::uncheckedString(u"The stand-in sends string content only."));
        }
        request.body = text->encodedBody();
        request.contentType = text->contentTypeHeader();
    } else if (post) {
        // The same header that HttpStringContent builds when it has no media type.
        request.contentType = "text/plain; charset=utf-8";
    }

    // Copies the fields now, because the network path moves the request into the transport. For a
    // GET, content type and body are empty.
    shim::RecordedHttpRequest record{post ? "POST" : "GET",
                                     std::u16string(uri->AbsoluteUri()->Data()),
                                     request.contentType, request.body};
    bool scripted = false;
    shim::ScriptedHttpResponse answer;
    {
        Script& s = script();
        // Recording, reading the mode and taking the response happen under one lock. Concurrent
        // requests therefore get different responses, in the order they are recorded, and a switch
        // of scripting during send() does not split the decision.
        std::lock_guard<std::mutex> hold(s.lock);
        s.requests.push_back(std::move(record));
        scripted = s.on;
        if (scripted) {
            // With scripting on, an empty queue makes the request fail; it does not fall through
            // to the network.
            if (s.responses.empty()) {
                answer.failure = WININET_E_CANNOT_CONNECT;
                answer.failureMessage = u"No scripted response is left for this request.";
            } else {
                answer = std::move(s.responses.front());
                s.responses.pop_front();
            }
        }
    }

    auto operation = Platform::ref_new<ResponseOperationObject>();
    // Counted before the work is started, so that a quick completion cannot lower the count before
    // it was raised. The completion and the cancel hook share this object.
    auto inFlight = std::make_shared<InFlight>();
    if (!scripted) {
        const std::uint64_t id = Details::startTransfer(
            std::move(request), [operation, inFlight](Details::TransferOutcome outcome) {
                // Ends the count before the operation finishes, so a completion handler that asks
                // for the requests in flight no longer finds this one.
                inFlight->end();
                deliver(operation, outcome.failure, outcome.message, outcome.status,
                        std::move(outcome.body), S_OK);
            });
        // Set after the start because it needs the id. If the transfer has finished by then, both
        // calls in the hook do nothing.
        operation->onCancel([id, inFlight] {
            inFlight->end();
            Details::cancelTransfer(id);
        });
        return operation;
    }

    // Owns copies of all it needs, since it runs after send() may have returned. It serves both
    // the immediate and the delayed path.
    auto finish = [operation, inFlight, answer] {
        inFlight->end();
        deliver(operation, answer.failure, answer.failureMessage, answer.status, answer.body,
                answer.readFailure);
    };
    if (answer.delay.count() <= 0) {
        // The hook leaves the posted work in place and just ends the count; the end() in finish
        // then changes nothing.
        operation->onCancel([inFlight] { inFlight->end(); });
        Windows::Foundation::Details::postWork(std::move(finish));
        return operation;
    }
    using Windows::System::Threading::ThreadPoolTimer;
    using Windows::System::Threading::TimerElapsedHandler;
    // TimeSpan counts ticks of 100 ns, so the delay is divided as nanoseconds: 5,000,000 becomes
    // 50,000 ticks, which is 5 ms.
    auto timer = ThreadPoolTimer::CreateTimer(
        Platform::ref_new<TimerElapsedHandler>([finish](Ref<ThreadPoolTimer>) { finish(); }),
        Windows::Foundation::TimeSpan{answer.delay.count() / 100});
    // Weakly: the pool holds the timer while it waits, and the timer holds the
    // operation.
    operation->onCancel([inFlight, waiting = Platform::WeakReference(timer)] {
        inFlight->end();
        // Resolves to null once the timer is gone, and then there is nothing left to cancel.
        if (auto pending = waiting.Resolve<ThreadPoolTimer>()) {
            pending->Cancel();
        }
    });
    return operation;
}

}  // namespace Windows::Web::Http

namespace shim {

using Windows::Web::Http::script;

// Affects requests sent from now on. Queued responses and recorded requests are kept.
void scriptHttp(bool on) {
    auto& s = script();
    std::lock_guard<std::mutex> hold(s.lock);
    s.on = on;
}

bool httpScripted() {
    auto& s = script();
    std::lock_guard<std::mutex> hold(s.lock);
    return s.on;
}

// Responses may be queued before scripting is turned on; they wait until a scripted request takes
// them.
void queueHttpResponse(const ScriptedHttpResponse& response) {
    auto& s = script();
    std::lock_guard<std::mutex> hold(s.lock);
    s.responses.push_back(response);
}

// Returns a copy, so the caller can walk it without the lock while further requests are recorded.
std::vector<RecordedHttpRequest> httpRequests() {
    auto& s = script();
    std::lock_guard<std::mutex> hold(s.lock);
    return s.requests;
}

// Leaves the mode and the in-flight count alone. Running requests will still lower that count, so
// a reset to zero here would make it wrap.
void clearHttpScript() {
    auto& s = script();
    std::lock_guard<std::mutex> hold(s.lock);
    s.responses.clear();
    s.requests.clear();
}

// Covers scripted and network requests alike, because send() makes an InFlight for both.
std::size_t httpRequestsInFlight() {
    auto& s = script();
    std::lock_guard<std::mutex> hold(s.lock);
    return s.inFlight;
}

}  // namespace shim
