// SPDX-License-Identifier: Apache-2.0
// What a vrl::Client and its Sessions share: whether the client is still
// initialised, the platform, the relays the core has been handed, and the
// records of the open sessions, whose loans to the core end with the client.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "cpp/player_relay.h"
#include "vrl/posix_platform.h"
#include "vrl/session.h"
#include "vrl/vrl.hpp"

namespace vrl::detail {

// One session as the layer keeps it. Owned by its Session; what the core
// borrows (the creation record and the relay) is released by the Session's
// close or, when the Client goes first, by the Client's cleanup.
struct SessionRecord {
    uint32_t key = 0;
    bool ad = false;
    // Serialises the control operations (close, attach, detach, ad breaks,
    // updates) and guards the fields below. Never held by a getter or notifier
    // path, so it may be held across core calls.
    std::mutex control;
    // The record vrl_session_create was given: the core reads and changes its
    // tags on later updates, so it lives until the session is cleaned up.
    std::unique_ptr<vrlMetadata> creator;
    PlayerRelay* relay = nullptr;  // from the client's pool; null once given back
    ContentInfo last;              // what the session was given so far
    int32_t adBreak = -1;          // the running break's VRL_AD_* type, -1 none
    bool detached = false;         // detachPlayer: monitoring waits for attachPlayer
};

struct ClientState {
    // Cleared first by the Client's destruction; Sessions check it before they
    // touch what their record lends the core, or the core.
    std::atomic<bool> alive{false};
    Velmora::IPlatform* platform = nullptr;
    std::unique_ptr<Velmora::PosixPlatform> ownedPlatform;

    // A relay from the pool (a new one when none is free); throws bad_alloc.
    PlayerRelay* takeRelay();
    // Resets relay and puts it back for a later session.
    void giveBack(PlayerRelay* relay) noexcept;
    // The open records, for the cleanup; add throws bad_alloc.
    void add(SessionRecord* record);
    void remove(SessionRecord* record) noexcept;

    // vrl_client_cleanup, then what every open record lent the core, the
    // relays and the platform the client made. Application thread.
    void cleanup() noexcept;

  private:
    std::mutex mutex_;                                  // guards the three lists
    std::vector<std::unique_ptr<PlayerRelay>> relays_;  // every relay made
    std::vector<PlayerRelay*> spare_;                   // reset, waiting for a session
    std::vector<SessionRecord*> open_;
};

// Builds the record and the core's session: a content session, or with
// contentKey an ad session linked to it. Null with ec set when refused.
std::unique_ptr<SessionRecord> openRecord(ClientState& client, const uint32_t* contentKey,
                                          const ContentInfo& info, const SessionOptions& options,
                                          std::error_code& ec) noexcept;

}  // namespace vrl::detail
