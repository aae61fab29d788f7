// The network transport of the stand-in's HttpClient: libcurl easy handles on
// one multi handle, driven by a thread of its own that starts with the first
// transfer. Submissions and cancellations are queued under a lock and the
// thread is woken with curl_multi_wakeup; only that thread touches the multi
// handle otherwise. The transport object is never destroyed; at exit
// (std::atexit) the thread ends and running transfers are dropped.
#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/common/thread_start.h"
#include "shim/http_transport.h"

namespace Windows::Web::Http::Details {

namespace {

// The stack's own limits.
constexpr long kTimeoutMs = 60000;
constexpr std::size_t kMaxBody = 64u * 1024u * 1024u;

struct Transfer {
    Transfer(std::uint64_t transferId, TransferRequest r, TransferDone d)
        : id(transferId), request(std::move(r)), done(std::move(d)) {}
    ~Transfer() {
        if (easy != nullptr) {
            curl_easy_cleanup(easy);
        }
        curl_slist_free_all(headers);
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    const std::uint64_t id;
    TransferRequest request;
    TransferDone done;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string body;
    bool tooLarge = false;
    char errorText[CURL_ERROR_SIZE] = {};
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (bytes > kMaxBody - transfer->body.size()) {
        transfer->tooLarge = true;
        return 0;
    }
    try {
        transfer->body.append(data, bytes);
    } catch (...) {
        transfer->tooLarge = true;
        return 0;
    }
    return bytes;
}

std::u16string widen(const std::string& text) {
    return std::u16string(text.begin(), text.end());  // curl's texts are ASCII
}

TransferOutcome failureOf(CURLcode code, const Transfer& t) {
    TransferOutcome outcome;
    const std::string detail = t.errorText[0] != '\0' ? t.errorText : curl_easy_strerror(code);
    std::u16string text;
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            outcome.failure = WININET_E_NAME_NOT_RESOLVED;
            text = u"The server name or address could not be resolved";
            break;
        case CURLE_COULDNT_CONNECT:
            outcome.failure = WININET_E_CANNOT_CONNECT;
            text = u"A connection with the server could not be established";
            break;
        case CURLE_OPERATION_TIMEDOUT:
            outcome.failure = WININET_E_TIMEOUT;
            text = u"The operation timed out";
            break;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            outcome.failure = WININET_E_SECURE_FAILURE;
            text = u"A security error occurred";
            break;
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
            outcome.failure = WININET_E_CONNECTION_RESET;
            text = u"The connection with the server was reset";
            break;
        case CURLE_WRITE_ERROR:
            if (t.tooLarge) {
                outcome.failure = E_NOT_SUFFICIENT_BUFFER;
                text = u"The response is too large";
                break;
            }
            [[fallthrough]];
        default:
            outcome.failure = WININET_E_INVALID_SERVER_RESPONSE;
            text = u"The request failed";
            break;
    }
    outcome.message = text + u" (" + widen(detail) + u").";
    return outcome;
}

class Transport {
  public:
    static Transport& get() {
        static Transport* instance = [] {
            auto* transport = new Transport;
            std::atexit([] { get().stop(); });
            return transport;
        }();
        return *instance;
    }

    std::uint64_t start(TransferRequest request, TransferDone done) {
        std::lock_guard<std::mutex> hold(lock_);
        const std::uint64_t id = ++lastId_;
        if (stopping_) {
            return id;  // dropped: the process is exiting
        }
        if (multi_ == nullptr) {
            if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK ||
                (multi_ = curl_multi_init()) == nullptr) {
                throw std::runtime_error("libcurl could not be initialised");
            }
            thread_ = Velmora::common::startThreadWithSignalsBlocked([this] { run(); });
        }
        pending_.push_back(std::make_unique<Transfer>(id, std::move(request), std::move(done)));
        ++inFlight_;
        curl_multi_wakeup(multi_);
        return id;
    }

    void cancel(std::uint64_t id) {
        std::unique_ptr<Transfer> dropped;
        std::lock_guard<std::mutex> hold(lock_);
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if ((*it)->id == id) {
                dropped = std::move(*it);
                pending_.erase(it);
                --inFlight_;
                return;
            }
        }
        if (multi_ != nullptr && !stopping_) {
            cancels_.push_back(id);
            curl_multi_wakeup(multi_);
        }
    }

    std::size_t inFlight() {
        std::lock_guard<std::mutex> hold(lock_);
        return inFlight_;
    }

  private:
    void stop() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (stopping_) {
                return;
            }
            stopping_ = true;
            if (multi_ != nullptr) {
                curl_multi_wakeup(multi_);
            }
        }
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    void setUp(Transfer& t) {
        const TransferRequest& r = t.request;
        t.easy = curl_easy_init();
        if (t.easy == nullptr) {
            throw std::bad_alloc();
        }
        CURL* e = t.easy;
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorText);
        curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
#if LIBCURL_VERSION_NUM >= 0x075500
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
        curl_easy_setopt(e, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS,
                         static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, kTimeoutMs);
        curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
        if (r.post) {
            curl_easy_setopt(e, CURLOPT_POST, 1L);
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(r.body.size()));
            const std::string header = "Content-Type: " + r.contentType;
            t.headers = curl_slist_append(t.headers, header.c_str());
            t.headers = curl_slist_append(t.headers, "Expect:");
            if (t.headers == nullptr) {
                throw std::bad_alloc();
            }
            curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
        } else {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        }
    }

    void finish(std::unique_ptr<Transfer> transfer, TransferOutcome outcome) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            --inFlight_;
        }
        try {
            transfer->done(std::move(outcome));
        } catch (...) {
            // The receiver's failure is its own.
        }
    }

    void completeDone() {
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
            if (message->msg != CURLMSG_DONE) {
                continue;
            }
            CURL* easy = message->easy_handle;
            const CURLcode result = message->data.result;
            auto found = active_.find(easy);
            if (found == active_.end()) {
                continue;
            }
            std::unique_ptr<Transfer> transfer = std::move(found->second);
            active_.erase(found);
            curl_multi_remove_handle(multi_, easy);
            if (result == CURLE_OK) {
                TransferOutcome outcome;
                long status = 0;
                curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
                outcome.status = static_cast<int>(status);
                outcome.body = std::move(transfer->body);
                finish(std::move(transfer), std::move(outcome));
            } else {
                TransferOutcome outcome = failureOf(result, *transfer);
                finish(std::move(transfer), std::move(outcome));
            }
        }
    }

    void run() {
        for (;;) {
            std::deque<std::unique_ptr<Transfer>> accepted;
            std::vector<std::uint64_t> cancels;
            {
                std::lock_guard<std::mutex> hold(lock_);
                if (stopping_) {
                    break;
                }
                accepted.swap(pending_);
                cancels.swap(cancels_);
            }
            for (std::uint64_t id : cancels) {
                for (auto it = active_.begin(); it != active_.end(); ++it) {
                    if (it->second->id == id) {
                        curl_multi_remove_handle(multi_, it->first);
                        active_.erase(it);
                        std::lock_guard<std::mutex> hold(lock_);
                        --inFlight_;
                        break;
                    }
                }
            }
            for (auto& transfer : accepted) {
                try {
                    setUp(*transfer);
                    if (curl_multi_add_handle(multi_, transfer->easy) != CURLM_OK) {
                        throw std::bad_alloc();
                    }
                    CURL* easy = transfer->easy;
                    active_.emplace(easy, std::move(transfer));
                } catch (...) {
                    TransferOutcome outcome;
                    outcome.failure = E_OUTOFMEMORY;
                    outcome.message = u"The request could not be set up.";
                    finish(std::move(transfer), std::move(outcome));
                }
            }
            int running = 0;
            curl_multi_perform(multi_, &running);
            completeDone();
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
        for (auto& entry : active_) {
            curl_multi_remove_handle(multi_, entry.first);
        }
        active_.clear();  // dropped without done: the process is exiting
        std::deque<std::unique_ptr<Transfer>> dropped;
        std::lock_guard<std::mutex> hold(lock_);
        dropped.swap(pending_);
    }

    std::mutex lock_;
    // Guarded by lock_.
    std::deque<std::unique_ptr<Transfer>> pending_;
    std::vector<std::uint64_t> cancels_;
    std::uint64_t lastId_ = 0;
    std::size_t inFlight_ = 0;
    bool stopping_ = false;
    CURLM* multi_ = nullptr;  // set once under lock_; then the thread's (and curl_multi_wakeup's)
    // The transport thread's own.
    std::unordered_map<CURL*, std::unique_ptr<Transfer>> active_;
    std::thread thread_;
};

}  // namespace

std::uint64_t startTransfer(TransferRequest request, TransferDone done) {
    return Transport::get().start(std::move(request), std::move(done));
}

void cancelTransfer(std::uint64_t id) {
    Transport::get().cancel(id);
}

std::size_t transfersInFlight() {
    return Transport::get().inFlight();
}

}  // namespace Windows::Web::Http::Details
