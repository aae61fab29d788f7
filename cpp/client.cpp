// SPDX-License-Identifier: Apache-2.0
// vrl::Client: the one client of the process, its platform, and the cleanup of
// what the core borrowed from its sessions.
#include "vrl/client.h"

#include <cstdint>
#include <limits>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

#include "cpp/client_state.h"

namespace vrl {

namespace {

constexpr size_t kMaxCustomerKey = 48;

// Whether a vrl::Client exists in this process; the mutex also keeps two
// creations apart.
struct ProcessClient {
    std::mutex mutex;
    bool exists = false;
};

ProcessClient& processClient() {
    static ProcessClient* instance = new ProcessClient;  // never destroyed
    return *instance;
}

template <typename Rep>
bool fitsInt32(Rep count) {
    return count >= std::numeric_limits<int32_t>::min() &&
           count <= std::numeric_limits<int32_t>::max();
}

}  // namespace

namespace detail {

PlayerRelay* ClientState::takeRelay() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!spare_.empty()) {
        PlayerRelay* relay = spare_.back();
        spare_.pop_back();
        return relay;
    }
    // Room for every relay in spare_, so that giving one back never allocates.
    spare_.reserve(relays_.size() + 1);
    relays_.push_back(std::make_unique<PlayerRelay>());
    return relays_.back().get();
}

void ClientState::giveBack(PlayerRelay* relay) noexcept {
    if (relay == nullptr) {
        return;
    }
    relay->reset();
    std::lock_guard<std::mutex> hold(mutex_);
    spare_.push_back(relay);
}

void ClientState::add(SessionRecord* record) {
    std::lock_guard<std::mutex> hold(mutex_);
    open_.push_back(record);
}

void ClientState::remove(SessionRecord* record) noexcept {
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto it = open_.begin(); it != open_.end(); ++it) {
        if (*it == record) {
            open_.erase(it);
            return;
        }
    }
}

void ClientState::cleanup() noexcept {
    alive.store(false);
    // Every session ends here; once it returns no record of the core is left, so
    // nothing calls a relay or reads a creation record any more.
    vrl_client_cleanup();
    std::vector<SessionRecord*> open;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        open.swap(open_);
    }
    for (SessionRecord* record : open) {
        std::lock_guard<std::mutex> hold(record->control);
        if (record->relay != nullptr) {
            record->relay->reset();
            record->relay = nullptr;
        }
        // Its tags were made under the platform, which still exists.
        record->creator.reset();
    }
    {
        std::lock_guard<std::mutex> hold(mutex_);
        spare_.clear();
        relays_.clear();
    }
    ownedPlatform.reset();
    platform = nullptr;
}

}  // namespace detail

Client::Client() noexcept = default;

Client Client::create(ClientOptions options, std::error_code& ec) noexcept {
    ec.clear();
    if (options.customerKey.size() > kMaxCustomerKey) {
        ec = Errc::customer_key_too_long;
        return Client();
    }
    if (!fitsInt32(options.heartbeatInterval.count()) || !fitsInt32(options.pollInterval.count())) {
        ec = Errc::invalid_argument;
        return Client();
    }
    ProcessClient& process = processClient();
    std::lock_guard<std::mutex> hold(process.mutex);
    if (process.exists) {
        ec = Errc::client_exists;
        return Client();
    }
    try {
        auto state = std::make_shared<detail::ClientState>();
        state->platform = options.platform;
        if (state->platform == nullptr) {
            try {
                state->ownedPlatform =
                    std::make_unique<Velmora::PosixPlatform>(std::move(options.posix));
            } catch (const std::bad_alloc&) {
                throw;
            } catch (...) {
                ec = Errc::platform_failed;
                return Client();
            }
            state->platform = state->ownedPlatform.get();
        }
        vrlSettings settings;
        if (!options.gatewayUrl.empty()) {
            settings.gatewayURL = options.gatewayUrl;
        }
        settings.hbInterval = static_cast<int32_t>(options.heartbeatInterval.count());
        settings.pollInterval = static_cast<int32_t>(options.pollInterval.count());
        settings.logLevel = static_cast<int32_t>(options.logLevel);
        settings.enablePlayerStateInference = options.inferPlayerState ? 1 : 0;
        // The key is short enough and the platform and settings are given: the core
        // refuses only when it is initialised already.
        if (vrl_client_init(options.customerKey.c_str(), state->platform, &settings) != 0) {
            ec = Errc::already_initialised;
            return Client();
        }
        state->alive.store(true);
        process.exists = true;
        Client client;
        client.state_ = std::move(state);
        return client;
    } catch (const std::bad_alloc&) {
        ec = std::make_error_code(std::errc::not_enough_memory);
        return Client();
    }
}

Client::Client(ClientOptions options) {
    std::error_code ec;
    *this = create(std::move(options), ec);
    if (ec) {
        throw std::system_error(ec);
    }
}

Client::~Client() {
    if (state_ == nullptr) {
        return;
    }
    state_->cleanup();
    state_.reset();
    ProcessClient& process = processClient();
    std::lock_guard<std::mutex> hold(process.mutex);
    process.exists = false;
}

Client::Client(Client&& other) noexcept : state_(std::move(other.state_)) {}

Client& Client::operator=(Client&& other) noexcept {
    if (this != &other) {
        {
            Client gone(std::move(*this));  // cleaned up before other's state moves in
        }
        state_ = std::move(other.state_);
    }
    return *this;
}

Velmora::IPlatform* Client::platform() const noexcept {
    return state_ != nullptr ? state_->platform : nullptr;
}

Session Client::openSession(const ContentInfo& info, const SessionOptions& options,
                            std::error_code& ec) noexcept {
    ec.clear();
    if (state_ == nullptr) {
        ec = Errc::empty_object;
        return Session();
    }
    std::unique_ptr<detail::SessionRecord> record =
        detail::openRecord(*state_, nullptr, info, options, ec);
    if (record == nullptr) {
        return Session();
    }
    return Session(state_, std::move(record));
}

Session Client::openSession(const ContentInfo& info, std::error_code& ec) noexcept {
    return openSession(info, SessionOptions(), ec);
}

Session Client::openSession(const ContentInfo& info, const SessionOptions& options) {
    std::error_code ec;
    Session session = openSession(info, options, ec);
    if (ec) {
        throw std::system_error(ec);
    }
    return session;
}

}  // namespace vrl
