// HttpWorker: the libcurl multi loop, request setup and the shutdown sequence.
//
// Lifetime of a request: submit() copies it into a Transfer and queues it
// (pending_, or refused_ when it cannot be accepted); the worker moves pending
// transfers onto the multi handle (active_), and each ends in exactly one
// callback: when libcurl reports it done, when its setup fails, or when the
// shutdown grace runs out. A slot of the in-flight limit is held from
// acceptance until just before the callback.
#include "platform/posix/http_worker.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "platform/common/thread_start.h"

namespace Velmora::posix {

namespace {

std::once_flag curlGlobalOnce;
CURLcode curlGlobalResult = CURLE_OK;

// libcurl's global state is set up once per process and never torn down:
// other users of libcurl in the same process may still need it.
bool initCurlOnce() {
    std::call_once(curlGlobalOnce,
                   [] { curlGlobalResult = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return curlGlobalResult == CURLE_OK;
}

bool hasPrefixIgnoringCase(const std::string& text, const char* prefix) {
    std::size_t i = 0;
    for (; prefix[i] != '\0'; ++i) {
        if (i >= text.size() || std::tolower(static_cast<unsigned char>(text[i])) !=
                                    static_cast<unsigned char>(prefix[i])) {
            return false;
        }
    }
    return true;
}

bool schemeAllowed(const std::string& url) {
    return hasPrefixIgnoringCase(url, "http://") || hasPrefixIgnoringCase(url, "https://");
}

const char* const kTooManyText = "too many requests in flight";
const char* const kUrlRefusedText = "URL refused: only http:// and https:// are allowed";
const char* const kShutdownRefusedText = "request refused: the platform is shutting down";
const char* const kShutdownAbortedText = "request aborted: the platform is shutting down";

}  // namespace

struct HttpWorker::Transfer {
    explicit Transfer(HttpRequest r) : request(std::move(r)) {}
    ~Transfer() {
        if (easy != nullptr) {
            curl_easy_cleanup(easy);
        }
        curl_slist_free_all(headers);
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    HttpRequest request;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string response;
    std::size_t maxBody = 0;
    bool truncated = false;  // the body reached maxBody and the transfer was stopped
    char errorText[CURL_ERROR_SIZE] = {};
    // For refusals: the status and text the worker delivers.
    int refusalStatus = 0;
    const char* refusalText = "";
};

size_t HttpWorker::onBodyData(char* data, size_t size, size_t count, void* userData) {
    auto* transfer = static_cast<HttpWorker::Transfer*>(userData);
    const size_t bytes = size * count;
    const size_t room = transfer->maxBody - transfer->response.size();
    try {
        if (bytes > room) {
            transfer->response.append(data, room);
            transfer->truncated = true;
            return 0;  // ends the transfer with CURLE_WRITE_ERROR
        }
        transfer->response.append(data, bytes);
        return bytes;
    } catch (...) {
        return 0;
    }
}

HttpWorker::HttpWorker(const PosixHttpLimits& limits, std::string caBundleFile)
    : limits_(limits), caBundleFile_(std::move(caBundleFile)) {
    if (!initCurlOnce()) {
        throw std::runtime_error("libcurl could not be initialised");
    }
    multi_ = curl_multi_init();
    if (multi_ == nullptr) {
        throw std::runtime_error("libcurl multi handle could not be created");
    }
    try {
        thread_ = common::startThreadWithSignalsBlocked([this] { run(); });
    } catch (...) {
        curl_multi_cleanup(multi_);
        throw;
    }
}

HttpWorker::~HttpWorker() {
    beginShutdown();
    waitDrained();
    finish();
    curl_multi_cleanup(multi_);
}

void HttpWorker::submit(HttpRequest request) {
    auto transfer = std::make_unique<Transfer>(std::move(request));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!workerDone_) {
            if (refusing_) {
                transfer->refusalStatus = PosixPlatform::kHttpShutdown;
                transfer->refusalText = kShutdownRefusedText;
                refused_.push_back(std::move(transfer));
            } else if (!schemeAllowed(transfer->request.url)) {
                transfer->refusalStatus = PosixPlatform::kHttpUrlRefused;
                transfer->refusalText = kUrlRefusedText;
                refused_.push_back(std::move(transfer));
            } else if (inFlight_ >= limits_.maxInFlight) {
                transfer->refusalStatus = PosixPlatform::kHttpTooManyRequests;
                transfer->refusalText = kTooManyText;
                refused_.push_back(std::move(transfer));
            } else {
                ++inFlight_;
                pending_.push_back(std::move(transfer));
            }
            curl_multi_wakeup(multi_);
            return;
        }
    }
    // The worker has finished: nobody else can deliver the refusal.
    fail(*transfer, PosixPlatform::kHttpShutdown, kShutdownRefusedText);
}

void HttpWorker::beginShutdown() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!refusing_) {
        refusing_ = true;
        deadline_ = Clock::now() + limits_.shutdownGrace;
        if (!workerDone_) {
            curl_multi_wakeup(multi_);
        }
    }
}

void HttpWorker::waitDrained() {
    std::unique_lock<std::mutex> lock(mutex_);
    drained_.wait(lock, [this] { return inFlight_ == 0 || workerDone_; });
}

void HttpWorker::finish() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        refusing_ = true;
        finishing_ = true;
        deadline_ = std::min(deadline_, Clock::now());
        if (!workerDone_) {
            curl_multi_wakeup(multi_);
        }
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

void HttpWorker::fail(Transfer& transfer, int status, const std::string& text) {
    if (transfer.request.callback == nullptr) {
        return;
    }
    try {
        transfer.request.callback(status, transfer.request.userData, text.c_str(),
                                  static_cast<int>(text.size()));
    } catch (...) {
        // The receiver's failure is its own; the worker keeps running.
    }
}

void HttpWorker::releaseSlot() {
    std::lock_guard<std::mutex> lock(mutex_);
    --inFlight_;
    if (inFlight_ == 0) {
        drained_.notify_all();
    }
}

void HttpWorker::start(std::unique_ptr<Transfer> transfer) {
    Transfer& t = *transfer;
    const HttpRequest& r = t.request;
    t.easy = curl_easy_init();
    if (t.easy == nullptr) {
        releaseSlot();
        fail(t, CURLE_OUT_OF_MEMORY, curl_easy_strerror(CURLE_OUT_OF_MEMORY));
        return;
    }
    t.maxBody = std::min<std::size_t>(limits_.maxBodyBytes, INT_MAX);
    const long timeoutMs = r.timeoutMs > 0 ? r.timeoutMs : kDefaultTimeoutMs;
    const long connectTimeoutMs = std::min<long>(timeoutMs, kMaxConnectTimeoutMs);

    // Every option is checked: a request whose safety options cannot be set
    // is failed rather than sent.
    CURLcode rc = CURLE_OK;
    auto set = [&rc](CURLcode result) {
        if (rc == CURLE_OK) {
            rc = result;
        }
    };
    CURL* e = t.easy;
    set(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorText));
    set(curl_easy_setopt(e, CURLOPT_URL, r.url.c_str()));
#if LIBCURL_VERSION_NUM >= 0x075500
    set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
#else
    set(curl_easy_setopt(e, CURLOPT_PROTOCOLS,
                         static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS)));
    set(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS,
                         static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS)));
#endif
    set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
    set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
    if (!caBundleFile_.empty()) {
        set(curl_easy_setopt(e, CURLOPT_CAINFO, caBundleFile_.c_str()));
    }
    set(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeoutMs));
    set(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs));
    set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBodyData));
    set(curl_easy_setopt(e, CURLOPT_WRITEDATA, &t));
    if (r.post) {
        set(curl_easy_setopt(e, CURLOPT_POST, 1L));
        set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data()));
        set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(r.body.size())));
        if (!r.contentType.empty()) {
            const std::string header = "Content-Type: " + r.contentType;
            t.headers = curl_slist_append(t.headers, header.c_str());
        }
        // No "Expect: 100-continue" round trip before larger bodies.
        t.headers = curl_slist_append(t.headers, "Expect:");
        if (t.headers == nullptr) {
            set(CURLE_OUT_OF_MEMORY);
        }
        set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers));
    } else {
        set(curl_easy_setopt(e, CURLOPT_HTTPGET, 1L));
    }
    if (rc != CURLE_OK) {
        releaseSlot();
        fail(t, static_cast<int>(rc), curl_easy_strerror(rc));
        return;
    }
    const CURLMcode added = curl_multi_add_handle(multi_, e);
    if (added != CURLM_OK) {
        releaseSlot();
        fail(t, CURLE_FAILED_INIT, curl_multi_strerror(added));
        return;
    }
    active_.emplace(e, std::move(transfer));
}

void HttpWorker::completeDone() {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg != CURLMSG_DONE) {
            continue;
        }
        CURL* easy = message->easy_handle;
        const CURLcode result = message->data.result;
        auto it = active_.find(easy);
        if (it == active_.end()) {
            continue;
        }
        std::unique_ptr<Transfer> transfer = std::move(it->second);
        active_.erase(it);
        curl_multi_remove_handle(multi_, easy);
        releaseSlot();
        Transfer& t = *transfer;
        if (result == CURLE_OK || (result == CURLE_WRITE_ERROR && t.truncated)) {
            if (t.request.callback != nullptr) {
                try {
                    t.request.callback(0, t.request.userData, t.response.c_str(),
                                       static_cast<int>(t.response.size()));
                } catch (...) {
                    // As in fail().
                }
            }
        } else {
            fail(t, static_cast<int>(result),
                 t.errorText[0] != '\0' ? t.errorText : curl_easy_strerror(result));
        }
    }
}

void HttpWorker::abortAll(std::deque<std::unique_ptr<Transfer>>& waiting) {
    for (auto& transfer : waiting) {
        releaseSlot();
        fail(*transfer, PosixPlatform::kHttpShutdown, kShutdownAbortedText);
    }
    waiting.clear();
    while (!active_.empty()) {
        auto it = active_.begin();
        std::unique_ptr<Transfer> transfer = std::move(it->second);
        active_.erase(it);
        curl_multi_remove_handle(multi_, transfer->easy);
        releaseSlot();
        fail(*transfer, PosixPlatform::kHttpShutdown, kShutdownAbortedText);
    }
}

void HttpWorker::run() {
    for (;;) {
        std::deque<std::unique_ptr<Transfer>> accepted;
        std::deque<std::unique_ptr<Transfer>> refused;
        bool graceOver = false;
        bool finishing = false;
        int waitMs = 1000;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            accepted.swap(pending_);
            refused.swap(refused_);
            finishing = finishing_;
            if (refusing_) {
                const Clock::time_point now = Clock::now();
                if (now >= deadline_) {
                    graceOver = true;
                } else {
                    const auto left =
                        std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now).count();
                    waitMs = static_cast<int>(std::min<decltype(left)>(left, waitMs));
                }
            }
            if (finishing && accepted.empty() && refused.empty() && active_.empty()) {
                workerDone_ = true;
                drained_.notify_all();
                return;
            }
        }
        for (auto& transfer : refused) {
            fail(*transfer, transfer->refusalStatus, transfer->refusalText);
        }
        refused.clear();
        if (graceOver) {
            abortAll(accepted);
        } else {
            for (auto& transfer : accepted) {
                start(std::move(transfer));
            }
            accepted.clear();
        }
        int running = 0;
        curl_multi_perform(multi_, &running);
        completeDone();
        if (finishing) {
            continue;  // straight back to the exit check
        }
        curl_multi_poll(multi_, nullptr, 0, waitMs, nullptr);
    }
}

}  // namespace Velmora::posix
