// SPDX-License-Identifier: Apache-2.0
// The client records of the core: the client object and the logger pair that
// the log writer is handed (the settings record is public: vrl/client.h).
//
// The client lifecycle (initialisation, cleanup, the gateway rules) fills and
// releases these records; here they are plain data with owning members, so a
// record frees what it owns when it goes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "vrl/client.h"

struct vrlClient;

// Where a log line goes (platform) and whose settings filter it (client).
// Owns neither; both must outlive every vrl_log call made with the pair.
struct vrlLogger {
    Velmora::IPlatform* platform = nullptr;  // not owned
    vrlClient* client = nullptr;             // not owned
};

// The client object. Owns its settings copy, its texts and its logger.
struct vrlClient {
    std::unique_ptr<vrlSettings> settings;       // own copy, gateway URLs rewritten
    std::string clientId;                        // persistent client id; empty when none stored
    std::string customerKey;                     // copy of the key given at init
    uint32_t instanceId = 0;                     // random number drawn at construction
    std::optional<std::string> gatewayOverride;  // last gateway set by the server, if any
    std::unique_ptr<vrlLogger> logger;           // {platform, this client}
    Velmora::IPlatform* platform = nullptr;      // not owned
};
