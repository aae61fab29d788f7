// SPDX-License-Identifier: Apache-2.0
// The one client of the process: initialisation and cleanup, the gateway rules
// and the IPv4 and IPv6 collection sessions. The client, its protocol object and
// its sessions are installed in and detached from the runtime's registry
// (runtime.h), through which every caller finds them; the client state mutex
// and the global logger are the runtime's too.
#include "core/client.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "build_config.h"
#include "core/client_records.h"
#include "core/containers.h"
#include "core/heartbeat.h"
#include "core/log.h"
#include "core/protocol.h"
#include "core/runtime.h"
#include "core/session.h"

namespace {

constexpr size_t kMaxCustomerKey = 48;

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// The gateway rules: the default gateway is rewritten for the customer; a custom
// one stays and the collection sessions probe the test gateway.
void apply_gateway_rules(vrlSettings* settings, const std::string& key) {
    const std::string host = VRL_DEFAULT_GATEWAY_HOST;
    const std::string secure = "https://" + host;
    const std::string plain = "http://" + host;
    const std::string& given = settings->gatewayURL;
    if (contains(given, secure.c_str()) || contains(given, plain.c_str())) {
        const char* scheme = contains(given, "https") ? "https://" : "http://";
        settings->gatewayURL = scheme + key + "." + host;
        settings->ipv4GatewayURL = "https://" + key + ".ipv4." + host;
        settings->ipv6GatewayURL = "https://" + key + ".ipv6." + host;
    } else {
        const std::string test = VRL_TEST_GATEWAY_HOST;
        settings->ipv4GatewayURL = "https://" + key + ".ipv4." + test;
        settings->ipv6GatewayURL = "https://" + key + ".ipv6." + test;
    }
}

// Fills a new client: settings copy, gateway rules, stored client id, log lines.
void fill_client(vrlClient* client, const char* customerKey, Velmora::IPlatform* platform,
                 const vrlSettings* given);

vrlClient* build_client(const char* customerKey, Velmora::IPlatform* platform,
                        const vrlSettings* given) {
    auto client = std::make_unique<vrlClient>();
    vrl_global_logger_open(platform, client.get());
    try {
        fill_client(client.get(), customerKey, platform, given);
    } catch (...) {
        vrl_global_logger_forget(client.get());
        throw;
    }
    vrl_global_logger_add_client();
    return client.release();
}

void fill_client(vrlClient* client, const char* customerKey, Velmora::IPlatform* platform,
                 const vrlSettings* given) {
    client->platform = platform;
    client->logger.reset(new vrlLogger{platform, client});
    client->customerKey = customerKey;
    client->instanceId = platform->getRandomNumber();

    auto settingsCopy = std::make_unique<vrlSettings>();
    vrlSettings* settings = settingsCopy.get();
    if (given != nullptr) {
        if (!given->gatewayURL.empty()) {
            settings->gatewayURL = given->gatewayURL;
        }
        settings->hbInterval = given->hbInterval;
        settings->logLevel = given->logLevel;
        settings->pollInterval = given->pollInterval;
        settings->enablePlayerStateInference = given->enablePlayerStateInference != 0;
    }
    client->settings = std::move(settingsCopy);
    // A period of 0 or below would make every heartbeat timer spin.
    if (settings->hbInterval <= 0) {
        vrl_logf(client->logger.get(), 2, "ignore hbInterval=%d(sec): using %d(sec)",
                 static_cast<int>(settings->hbInterval), static_cast<int>(VRL_DEFAULT_HB_INTERVAL));
        settings->hbInterval = VRL_DEFAULT_HB_INTERVAL;
    }
    vrl_client_store_hb_interval(settings->hbInterval);
    apply_gateway_rules(settings, client->customerKey);

    // The platform completes the load before returning; the callback fills the
    // stored client id (runtime.h), which keeps the last one when storage has none.
    platform->load_data(vrl_client_load_callback, client);
    client->clientId = vrl_client_id_buffer();

    vrl_logf(client->logger.get(), 3, "gateway=%s", settings->gatewayURL.c_str());
    // The text is a compatibility contract with the log parsing that reads these
    // lines: "hearbeat" and the "(ms)" printed beside the interval in seconds stay
    // as they are.
    vrl_logf(client->logger.get(), 3, "hearbeat=%d(ms), monitor=%d(ms), pht monitoring=%s",
             static_cast<int>(settings->hbInterval), static_cast<int>(settings->pollInterval),
             settings->enablePlayerStateInference ? "true" : "false");
}

void destroy_client(vrlClient* client) {
    if (client == nullptr) {
        return;
    }
    vrl_global_logger_remove_client();
    delete client;
}

// Opens one collection session for domain; its key, or -1.
int32_t create_collection_session(vrlClient* client, const std::string& domain) {
    auto metadata = std::make_unique<vrlMetadata>();
    metadata->tags = vrl_dict_create();
    vrl_dict_put_string(metadata->tags, "q7.IPV4IPV6Collection", "T");
    vrl_dict_put_string(metadata->tags, "q7.domain", domain.c_str());
    const int32_t kind =
        contains(domain, "ipv4") ? VRL_SESSION_GLOBAL_IPV4 : VRL_SESSION_GLOBAL_IPV6;
    vrlSession* session = vrl_session_build(kind, metadata.get(), client->platform, client);
    if (session == nullptr) {
        return -1;
    }
    // The record goes right after the start: the session never reads it again.
    session->creatorMetadata = nullptr;
    const uint32_t key = vrl_session_register(session);
    if (key == 0) {
        vrl_session_release(session);
        return -1;
    }
    vrl_session_start(session);
    return static_cast<int32_t>(key);
}

}  // namespace

const char* vrl_default_gateway_url() {
    return "https://" VRL_DEFAULT_GATEWAY_HOST;
}

const char* vrl_default_gateway_host() {
    return VRL_DEFAULT_GATEWAY_HOST;
}

const char* vrl_test_gateway_host() {
    return VRL_TEST_GATEWAY_HOST;
}

int vrl_client_init(const char* customerKey, Velmora::IPlatform* platform,
                    const vrlSettings* settings) {
    try {
        if (vrl_registry_in_use() || platform == nullptr) {
            return 1;
        }
        if (customerKey == nullptr) {
            platform->consoleLog("client init: customer_key is NULL\n");
            return 1;
        }
        if (settings == nullptr) {
            platform->consoleLog("client init: settings is NULL\n");
            return 1;
        }
        if (std::strlen(customerKey) > kMaxCustomerKey) {
            platform->consoleLog("client init: customer_key not found or invalid\n");
            return 1;
        }
        // Each initialisation reads its own settings' log level afresh.
        vrl_log_reset_threshold();
        vrl_registry_reset_keys();
        vrl_dict_set_platform(platform);
        vrl_queue_set_platform(platform);
        vrlClient* client = build_client(customerKey, platform, settings);
        vrlDictionary* table = vrl_dict_create();
        IProtocol* protocol = new protocol24(platform, client);
        vrl_registry_install(client, protocol, platform, table);
        vrl_client_start_ip_collection(client);
        vrl_registry_mark_initialised();
        return 0;
    } catch (...) {
        return 1;
    }
}

int vrl_client_cleanup() {
    vrlRegistryDetached detached;
    if (!vrl_registry_detach(&detached)) {
        return 1;
    }
    for (int i = 0; i < detached.count; ++i) {
        vrlSession* session = detached.sessions[i];
        try {
            vrl_session_stop(session);
            vrl_session_destroy(session);
        } catch (...) {
            // Go on with the others; the references are given back below.
        }
        vrl_session_release(session);  // the snapshot's reference
        vrl_session_release(session);  // the table's reference
    }
    std::free(detached.sessions);
    vrl_dict_destroy(detached.table);
    vrl_registry_reset_keys();
    // Callbacks still holding a session use the client and the protocol object.
    vrl_session_wait_all_released();
    vrl_registry_forget_client();
    destroy_client(detached.client);
    delete detached.protocol;
    vrl_dict_set_platform(nullptr);
    vrl_queue_set_platform(nullptr);
    vrl_registry_forget_platform();
    return 0;
}

void vrl_client_start_ip_collection(vrlClient* client) {
    if (client == nullptr) {
        return;
    }
    std::string ipv4;
    {
        std::lock_guard<std::mutex> hold(vrl_client_state_mutex());
        ipv4 = client->settings->ipv4GatewayURL;
    }
    const std::string host =
        contains(ipv4, VRL_TEST_GATEWAY_HOST) ? VRL_TEST_GATEWAY_HOST : VRL_DEFAULT_GATEWAY_HOST;
    if (vrl_client_ipv4_key() == -1) {
        vrl_client_set_ipv4_key(create_collection_session(client, "ipv4." + host));
    }
    if (vrl_client_ipv6_key() == -1) {
        vrl_client_set_ipv6_key(create_collection_session(client, "ipv6." + host));
    }
}

const char* vrl_client_get_gateway(vrlClient* client) {
    if (client == nullptr || client->settings == nullptr) {
        return nullptr;
    }
    return client->settings->gatewayURL.c_str();
}

void vrl_client_set_gateway(vrlClient* client, const char* url) {
    if (client == nullptr || client->settings == nullptr || url == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> hold(vrl_client_state_mutex());
    client->gatewayOverride = std::string(url);
    client->settings->gatewayURL = url;
}

std::string vrl_client_base_url(vrlClient* client, int32_t kind) {
    if (client == nullptr || client->settings == nullptr) {
        return std::string();
    }
    std::lock_guard<std::mutex> hold(vrl_client_state_mutex());
    switch (kind) {
        case VRL_SESSION_GLOBAL_IPV4:
            return client->settings->ipv4GatewayURL;
        case VRL_SESSION_GLOBAL_IPV6:
            return client->settings->ipv6GatewayURL;
        default:
            return client->settings->gatewayURL;
    }
}
