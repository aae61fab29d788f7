// SPDX-License-Identifier: Apache-2.0
// The network transport of the stand-in's HttpClient: the libcurl engine of
// platform/curl, made with the first transfer, with the stack's own limits,
// and its results as the HRESULTs and texts of the Windows Runtime. The
// transport is never destroyed; at exit (std::atexit) the engine's thread ends
// and running transfers are dropped without their done.
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/curl/curl_engine.h"
#include "shim/http_transport.h"

namespace Windows::Web::Http::Details {

namespace {

using Velmora::curl::Ending;

// The stack's own limits.
constexpr int kTimeoutMs = 60000;
constexpr std::size_t kMaxBody = 64u * 1024u * 1024u;

Velmora::curl::EngineOptions engineOptions() {
    Velmora::curl::EngineOptions options;
    options.followRedirects = true;
    options.maxRedirects = 10;
    options.maxBodyBytes = kMaxBody;
    options.longBody = Velmora::curl::EngineOptions::LongBody::kFail;
    // No in-flight limit (the engine's default), no connect limit of its own:
    // the request's limit is the only one.
    options.defaultTimeoutMs = kTimeoutMs;
    options.maxConnectTimeoutMs = 0;
    options.acceptEncoding = true;
    // An option libcurl does not take leaves the request as libcurl sends it.
    options.requireEveryOption = false;
    // At exit nothing waits for a transfer.
    options.shutdownGrace = std::chrono::milliseconds(0);
    return options;
}

std::u16string widen(const std::string& text) {
    return std::u16string(text.begin(), text.end());  // curl's texts are ASCII
}

TransferOutcome failureOf(const Velmora::curl::Result& result) {
    TransferOutcome outcome;
    std::u16string text;
    switch (result.code) {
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
            if (result.ending == Ending::kBodyTooLarge) {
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
    outcome.message = text + u" (" + widen(result.text) + u").";
    return outcome;
}

TransferOutcome outcomeOf(Velmora::curl::Result& result) {
    TransferOutcome outcome;
    switch (result.ending) {
        case Ending::kResponse:
            outcome.status = static_cast<int>(result.httpStatus);
            outcome.body = std::move(result.body);
            return outcome;
        case Ending::kFailed:
        case Ending::kBodyTooLarge:
            return failureOf(result);
        case Ending::kNotSetUp:
            outcome.failure = E_OUTOFMEMORY;
            outcome.message = u"The request could not be set up.";
            return outcome;
        default:
            // Refusals the options and HttpClient rule out: no limit is set,
            // and HttpClient sends only http and https addresses.
            outcome.failure = E_FAIL;
            outcome.message = u"The request was refused.";
            return outcome;
    }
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

    // Throws std::runtime_error when the engine cannot be made; the next
    // transfer tries again.
    std::uint64_t start(TransferRequest request, TransferDone done) {
        Velmora::curl::Engine* engine = nullptr;
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (stopping_) {
                return 0;  // dropped: the process is exiting
            }
            if (!engine_) {
                engine_ = std::make_unique<Velmora::curl::Engine>(engineOptions());
            }
            engine = engine_.get();
        }
        Velmora::curl::Request transfer;
        transfer.post = request.post;
        transfer.url = std::move(request.url);
        transfer.contentType = std::move(request.contentType);
        transfer.body = std::move(request.body);
        return engine->submit(std::move(transfer),
                              [done = std::move(done)](Velmora::curl::Result& result) {
                                  if (result.ending == Ending::kShutdownRefused ||
                                      result.ending == Ending::kShutdownAborted) {
                                      return;  // dropped without done: the process is exiting
                                  }
                                  done(outcomeOf(result));
                              });
    }

    void cancel(std::uint64_t id) {
        if (Velmora::curl::Engine* engine = made()) {
            engine->cancel(id);
        }
    }

    std::size_t inFlight() {
        Velmora::curl::Engine* engine = made();
        return engine != nullptr ? engine->inFlight() : 0;
    }

  private:
    Velmora::curl::Engine* made() {
        std::lock_guard<std::mutex> hold(lock_);
        return engine_.get();
    }

    // Never destroys the engine: a transfer may still be started or
    // cancelled during the rest of the exit, and finds it refusing.
    void stop() {
        Velmora::curl::Engine* engine = nullptr;
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (stopping_) {
                return;
            }
            stopping_ = true;
            engine = engine_.get();
        }
        if (engine != nullptr) {
            engine->beginShutdown();
            engine->waitDrained();
            engine->finish();
        }
    }

    std::mutex lock_;
    // Guarded by lock_; the engine, once made, lives as long as the process.
    bool stopping_ = false;
    std::unique_ptr<Velmora::curl::Engine> engine_;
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
