// SPDX-License-Identifier: Apache-2.0
// Engine: the libcurl multi loop, request setup, cancellation and the shutdown
// sequence.
//
// Lifetime of a request: submit() copies it into a Transfer and queues it
// (pending_, or refused_ when it cannot be accepted); the worker moves pending
// transfers onto the multi handle (active_), and each ends in exactly one
// completion: when libcurl reports it done, when its setup fails, or when the
// shutdown grace runs out; or in none when it is cancelled. A slot of the
// in-flight limit is held from acceptance until just before the completion
// (or the cancellation).
#include "platform/curl/curl_engine.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "platform/common/thread_start.h"

namespace Velmora::curl {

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

// Appends a header line; false (with the list as it was) when out of memory.
bool appendHeader(curl_slist*& headers, const char* line) {
    curl_slist* longer = curl_slist_append(headers, line);
    if (longer == nullptr) {
        return false;
    }
    headers = longer;
    return true;
}

}  // namespace

struct Engine::Transfer {
    Transfer(Request r, Completion c) : request(std::move(r)), completion(std::move(c)) {}
    ~Transfer() {
        if (easy != nullptr) {
            curl_easy_cleanup(easy);
        }
        curl_slist_free_all(headers);
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    std::uint64_t id = 0;  // set under the engine's lock
    Request request;
    Completion completion;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string body;
    std::size_t maxBody = 0;
    bool cutLongBody = true;  // LongBody::kCut
    bool cut = false;         // the body reached maxBody and was cut there
    bool tooLarge = false;    // the body could not be kept (LongBody::kFail)
    char errorText[CURL_ERROR_SIZE] = {};
    // For refusals: how the worker completes it.
    Ending refusal = Ending::kShutdownRefused;
};

std::size_t Engine::onBodyData(char* data, std::size_t size, std::size_t count, void* userData) {
    auto* transfer = static_cast<Engine::Transfer*>(userData);
    const std::size_t bytes = size * count;
    const std::size_t room = transfer->maxBody - transfer->body.size();
    try {
        if (bytes > room) {
            if (transfer->cutLongBody) {
                transfer->body.append(data, room);
                transfer->cut = true;
            } else {
                transfer->tooLarge = true;
            }
            return 0;  // ends the transfer with CURLE_WRITE_ERROR
        }
        transfer->body.append(data, bytes);
        return bytes;
    } catch (...) {
        // A body that cannot be kept is too large when long bodies fail; when
        // they are cut, the transfer fails with the write error.
        transfer->tooLarge = !transfer->cutLongBody;
        return 0;
    }
}

Engine::Engine(EngineOptions options)
    : options_(std::move(options)),
      maxAccepted_(options_.maxQueued >
                           std::numeric_limits<std::size_t>::max() - options_.maxInFlight
                       ? std::numeric_limits<std::size_t>::max()
                       : options_.maxInFlight + options_.maxQueued) {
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

Engine::~Engine() {
    beginShutdown();
    waitDrained();
    finish();
    curl_multi_cleanup(multi_);
}

std::uint64_t Engine::submit(Request request, Completion completion) {
    auto transfer = std::make_unique<Transfer>(std::move(request), std::move(completion));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::uint64_t id = ++lastId_;
        transfer->id = id;
        if (!workerDone_) {
            if (refusing_) {
                transfer->refusal = Ending::kShutdownRefused;
                refused_.push_back(std::move(transfer));
            } else if (!schemeAllowed(transfer->request.url)) {
                transfer->refusal = Ending::kUrlRefused;
                refused_.push_back(std::move(transfer));
            } else if (inFlight_ >= maxAccepted_) {
                transfer->refusal = Ending::kTooMany;
                refused_.push_back(std::move(transfer));
            } else {
                ++inFlight_;
                pending_.push_back(std::move(transfer));
            }
            curl_multi_wakeup(multi_);
            return id;
        }
    }
    // The worker has finished: nobody else can complete the refusal.
    completeWith(*transfer, Ending::kShutdownRefused, CURLE_OK, {});
    return transfer->id;
}

void Engine::cancel(std::uint64_t id) {
    std::unique_ptr<Transfer> dropped;  // released after the lock
    std::lock_guard<std::mutex> lock(mutex_);
    auto byId = [id](const std::unique_ptr<Transfer>& t) { return t->id == id; };
    auto waiting = std::find_if(pending_.begin(), pending_.end(), byId);
    if (waiting != pending_.end()) {
        dropped = std::move(*waiting);
        pending_.erase(waiting);
        --inFlight_;
        if (inFlight_ == 0) {
            drained_.notify_all();
        }
        return;
    }
    auto refused = std::find_if(refused_.begin(), refused_.end(), byId);
    if (refused != refused_.end()) {
        dropped = std::move(*refused);
        refused_.erase(refused);
        return;
    }
    if (!workerDone_ && id != 0 && id <= lastId_) {
        cancels_.push_back(id);
        curl_multi_wakeup(multi_);
    }
}

std::size_t Engine::inFlight() {
    std::lock_guard<std::mutex> lock(mutex_);
    return inFlight_;
}

void Engine::beginShutdown() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!refusing_) {
        refusing_ = true;
        deadline_ = Clock::now() + options_.shutdownGrace;
        if (!workerDone_) {
            curl_multi_wakeup(multi_);
        }
    }
}

void Engine::waitDrained() {
    std::unique_lock<std::mutex> lock(mutex_);
    drained_.wait(lock, [this] { return inFlight_ == 0 || workerDone_; });
}

void Engine::finish() {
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

void Engine::complete(Transfer& transfer, Result& result) {
    if (!transfer.completion) {
        return;
    }
    try {
        transfer.completion(result);
    } catch (...) {
        // The receiver's failure is its own; the worker keeps running.
    }
}

void Engine::completeWith(Transfer& transfer, Ending ending, CURLcode code, std::string text) {
    Result result;
    result.ending = ending;
    result.code = code;
    result.text = std::move(text);
    complete(transfer, result);
}

void Engine::releaseSlot() {
    std::lock_guard<std::mutex> lock(mutex_);
    --inFlight_;
    if (inFlight_ == 0) {
        drained_.notify_all();
    }
}

CURLcode Engine::setUp(Transfer& t) {
    const Request& r = t.request;
    t.easy = curl_easy_init();
    if (t.easy == nullptr) {
        return CURLE_OUT_OF_MEMORY;
    }
    t.maxBody = options_.maxBodyBytes;
    t.cutLongBody = options_.longBody == EngineOptions::LongBody::kCut;
    const long timeoutMs = r.timeoutMs > 0 ? r.timeoutMs : options_.defaultTimeoutMs;

    // With requireEveryOption, a request whose safety options cannot be set
    // is failed rather than sent.
    CURLcode rc = CURLE_OK;
    auto set = [&rc, this](CURLcode result) {
        if (rc == CURLE_OK && options_.requireEveryOption) {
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
    set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, options_.followRedirects ? 1L : 0L));
    if (options_.followRedirects) {
        set(curl_easy_setopt(e, CURLOPT_MAXREDIRS, options_.maxRedirects));
    }
    set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
#if LIBCURL_VERSION_NUM >= 0x075700
    // Ending a transfer does not wait for a resolver thread still in
    // getaddrinfo: that thread finishes and cleans up on its own. Only a
    // shortcut, so a libcurl that does not take it still sends the request.
    curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
#endif
    set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
    if (!options_.caBundleFile.empty()) {
        set(curl_easy_setopt(e, CURLOPT_CAINFO, options_.caBundleFile.c_str()));
    }
    set(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeoutMs));
    if (options_.maxConnectTimeoutMs > 0) {
        set(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                             std::min<long>(timeoutMs, options_.maxConnectTimeoutMs)));
    }
    if (options_.acceptEncoding) {
        set(curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, ""));
    }
    set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBodyData));
    set(curl_easy_setopt(e, CURLOPT_WRITEDATA, &t));
    if (r.post) {
        set(curl_easy_setopt(e, CURLOPT_POST, 1L));
        set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data()));
        set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(r.body.size())));
        bool listed = true;
        if (!r.contentType.empty()) {
            const std::string header = "Content-Type: " + r.contentType;
            listed = appendHeader(t.headers, header.c_str());
        }
        // No "Expect: 100-continue" round trip before larger bodies.
        listed = listed && appendHeader(t.headers, "Expect:");
        if (!listed) {
            return rc != CURLE_OK ? rc : CURLE_OUT_OF_MEMORY;
        }
        set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers));
    } else {
        set(curl_easy_setopt(e, CURLOPT_HTTPGET, 1L));
    }
    return rc;
}

void Engine::start(std::unique_ptr<Transfer> transfer) {
    Transfer& t = *transfer;
    CURLcode rc = CURLE_OUT_OF_MEMORY;
    try {
        rc = setUp(t);
    } catch (...) {
        rc = CURLE_OUT_OF_MEMORY;  // the header line could not be made
    }
    if (rc != CURLE_OK) {
        releaseSlot();
        completeWith(t, Ending::kNotSetUp, rc, curl_easy_strerror(rc));
        return;
    }
    const CURLMcode added = curl_multi_add_handle(multi_, t.easy);
    if (added != CURLM_OK) {
        releaseSlot();
        completeWith(t, Ending::kNotSetUp, CURLE_FAILED_INIT, curl_multi_strerror(added));
        return;
    }
    CURL* easy = t.easy;
    active_.emplace(easy, std::move(transfer));
}

void Engine::completeDone() {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg != CURLMSG_DONE) {
            continue;
        }
        CURL* easy = message->easy_handle;
        const CURLcode code = message->data.result;
        auto it = active_.find(easy);
        if (it == active_.end()) {
            continue;
        }
        std::unique_ptr<Transfer> transfer = std::move(it->second);
        active_.erase(it);
        curl_multi_remove_handle(multi_, easy);
        releaseSlot();
        Transfer& t = *transfer;
        Result result;
        result.code = code;
        if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && t.cut)) {
            result.ending = Ending::kResponse;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &result.httpStatus);
            result.cut = t.cut;
            result.body = std::move(t.body);
        } else {
            result.ending =
                code == CURLE_WRITE_ERROR && t.tooLarge ? Ending::kBodyTooLarge : Ending::kFailed;
            result.text = t.errorText[0] != '\0' ? t.errorText : curl_easy_strerror(code);
        }
        complete(t, result);
    }
}

void Engine::cancelActive(const std::vector<std::uint64_t>& ids) {
    for (std::uint64_t id : ids) {
        auto it = std::find_if(active_.begin(), active_.end(),
                               [id](const auto& entry) { return entry.second->id == id; });
        if (it != active_.end()) {
            curl_multi_remove_handle(multi_, it->first);
            active_.erase(it);
            releaseSlot();
        }
    }
}

void Engine::abortAll(TransferList& waiting) {
    for (auto& transfer : waiting) {
        releaseSlot();
        completeWith(*transfer, Ending::kShutdownAborted, CURLE_OK, {});
    }
    waiting.clear();
    while (!active_.empty()) {
        auto it = active_.begin();
        std::unique_ptr<Transfer> transfer = std::move(it->second);
        active_.erase(it);
        curl_multi_remove_handle(multi_, transfer->easy);
        releaseSlot();
        completeWith(*transfer, Ending::kShutdownAborted, CURLE_OK, {});
    }
}

void Engine::takeStartable(TransferList& accepted) {
    // Counts what cancelActive is about to remove as running: the place it
    // frees is taken on the next round.
    while (!pending_.empty() && active_.size() + accepted.size() < options_.maxInFlight) {
        accepted.push_back(std::move(pending_.front()));
        pending_.pop_front();
    }
}

bool Engine::startableWaiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !pending_.empty() && active_.size() < options_.maxInFlight;
}

void Engine::run() {
    for (;;) {
        TransferList accepted;
        TransferList refused;
        std::vector<std::uint64_t> cancels;
        bool graceOver = false;
        bool finishing = false;
        int waitMs = 1000;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            refused.swap(refused_);
            cancels.swap(cancels_);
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
            if (graceOver) {
                accepted.swap(pending_);  // all of them aborted below
            } else {
                takeStartable(accepted);
            }
            if (finishing && accepted.empty() && refused.empty() && active_.empty()) {
                workerDone_ = true;
                drained_.notify_all();
                return;
            }
        }
        cancelActive(cancels);
        for (auto& transfer : refused) {
            completeWith(*transfer, transfer->refusal, CURLE_OK, {});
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
        if (finishing || startableWaiting()) {
            continue;  // straight back to the exit check, or to start the queued
        }
        curl_multi_poll(multi_, nullptr, 0, waitMs, nullptr);
    }
}

}  // namespace Velmora::curl
