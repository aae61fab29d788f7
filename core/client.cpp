// The one client of the process: initialisation and cleanup, the gateway rules,
// the IPv4 and IPv6 collection sessions, and the registry through which every
// caller, platform threads included, finds the client and its sessions.
//
// The registry (initialised flag, client, protocol, platform, session table,
// keys and the generation) lives behind one process-wide mutex and is never
// freed, so a lookup from a platform thread is safe at any time, also after
// cleanup. Lookups hand out counted references; cleanup detaches the table
// first (nothing is found from then on), closes every session and waits until
// the last reference is given back before it frees the client and the protocol.
#include "core/client.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "build_config.h"
#include "core/containers.h"
#include "core/heartbeat.h"
#include "core/log.h"
#include "core/protocol.h"
#include "core/session.h"
#include "core/session_log.h"

namespace {

constexpr size_t kMaxCustomerKey = 48;
constexpr int32_t kDefaultHbInterval = 20;

struct Registry {
    std::mutex mutex;
    bool initialised = false;
    vrlClient* client = nullptr;
    IProtocol* protocol = nullptr;
    Velmora::IPlatform* platform = nullptr;
    vrlDictionary* table = nullptr;  // key text -> vrlSession* (one reference each)
    uint32_t generation = 0;
    uint32_t nextKey = 1;
    int32_t globalKey = -1;
    int32_t ipv4Key = -1;
    int32_t ipv6Key = -1;
};

// Never destroyed: platform threads may still look things up at process exit.
Registry& registry() {
    static Registry* instance = new Registry;
    return *instance;
}

// Guards the client's id, gateway URL and gateway override, which reply
// handling changes while heartbeats are sent.
std::mutex& client_state_mutex() {
    static std::mutex* instance = new std::mutex;
    return *instance;
}

// The logger the storage callbacks write through, and the number of clients.
struct GlobalLogger {
    std::mutex mutex;
    vrlLogger* logger = nullptr;
    int32_t clients = 0;
};

GlobalLogger& global_logger() {
    static GlobalLogger* instance = new GlobalLogger;
    return *instance;
}

std::atomic<int32_t>& effective_hb_interval() {
    static std::atomic<int32_t> interval{kDefaultHbInterval};
    return interval;
}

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

// Frees the global logger if it was made for a client that is going away.
void forget_global_logger_of(const vrlClient* client) {
    GlobalLogger& global = global_logger();
    std::lock_guard<std::mutex> hold(global.mutex);
    if (global.logger != nullptr && global.logger->client == client) {
        delete global.logger;
        global.logger = nullptr;
    }
}

// Fills a new client: settings copy, gateway rules, stored client id, log lines.
void fill_client(vrlClient* client, const char* customerKey, Velmora::IPlatform* platform,
                 const vrlSettings* given);

vrlClient* build_client(const char* customerKey, Velmora::IPlatform* platform,
                        const vrlSettings* given) {
    auto client = std::make_unique<vrlClient>();
    {
        GlobalLogger& global = global_logger();
        std::lock_guard<std::mutex> hold(global.mutex);
        if (global.logger == nullptr) {
            global.logger = new vrlLogger{platform, client.get()};
        }
    }
    try {
        fill_client(client.get(), customerKey, platform, given);
    } catch (...) {
        forget_global_logger_of(client.get());
        throw;
    }
    {
        GlobalLogger& global = global_logger();
        std::lock_guard<std::mutex> hold(global.mutex);
        ++global.clients;
    }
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
                 static_cast<int>(settings->hbInterval), static_cast<int>(kDefaultHbInterval));
        settings->hbInterval = kDefaultHbInterval;
    }
    effective_hb_interval().store(settings->hbInterval);
    apply_gateway_rules(settings, client->customerKey);

    // The platform completes the load before returning; the callback fills the
    // process-wide client-id buffer.
    platform->load_data(vrl_client_load_callback, client);
    client->clientId = vrl_client_id_buffer();

    vrl_logf(client->logger.get(), 3, "gateway=%s", settings->gatewayURL.c_str());
    vrl_logf(client->logger.get(), 3, "hearbeat=%d(ms), monitor=%d(ms), pht monitoring=%s",
             static_cast<int>(settings->hbInterval), static_cast<int>(settings->pollInterval),
             settings->enablePlayerStateInference ? "true" : "false");
}

void destroy_client(vrlClient* client) {
    if (client == nullptr) {
        return;
    }
    {
        GlobalLogger& global = global_logger();
        std::lock_guard<std::mutex> hold(global.mutex);
        if (--global.clients <= 0) {
            global.clients = 0;
            delete global.logger;
            global.logger = nullptr;
        }
    }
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

vrlSession** snapshot_locked(Registry& r, int* count) {
    *count = 0;
    if (r.table == nullptr) {
        return nullptr;
    }
    int entries = 0;
    vrlDictEntry** all = vrl_dict_entries(r.table, &entries);
    if (all == nullptr || entries <= 0) {
        vrl_free(all);
        return nullptr;
    }
    auto* sessions =
        static_cast<vrlSession**>(std::malloc(static_cast<size_t>(entries) * sizeof(vrlSession*)));
    int n = 0;
    if (sessions != nullptr) {
        for (int i = 0; i < entries; ++i) {
            auto* session = static_cast<vrlSession*>(all[i]->value);
            if (session != nullptr) {
                session->refs.fetch_add(1);
                sessions[n++] = session;
            }
        }
    }
    vrl_free(all);
    *count = n;
    if (n == 0) {
        std::free(sessions);
        return nullptr;
    }
    return sessions;
}

vrlSession* lookup_locked(Registry& r, uint32_t key) {
    if (r.table == nullptr) {
        return nullptr;
    }
    char text[16];
    vrl_session_key_text(key, text);
    return static_cast<vrlSession*>(vrl_dict_get(r.table, text));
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

void vrl_session_key_text(uint32_t key, char (&text)[16]) {
    std::snprintf(text, sizeof text, "%d", static_cast<int>(key));
}

int vrl_client_init(const char* customerKey, Velmora::IPlatform* platform,
                    const vrlSettings* settings) {
    try {
        Registry& r = registry();
        {
            std::lock_guard<std::mutex> hold(r.mutex);
            if (r.initialised || r.table != nullptr || platform == nullptr) {
                return 1;
            }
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
        {
            std::lock_guard<std::mutex> hold(r.mutex);
            r.globalKey = r.ipv4Key = r.ipv6Key = -1;
        }
        vrl_dict_set_platform(platform);
        vrl_queue_set_platform(platform);
        vrlClient* client = build_client(customerKey, platform, settings);
        vrlDictionary* table = vrl_dict_create();
        IProtocol* protocol = new protocol24(platform, client);
        {
            std::lock_guard<std::mutex> hold(r.mutex);
            r.client = client;
            r.protocol = protocol;
            r.platform = platform;
            r.table = table;
            r.nextKey = 1;
            ++r.generation;
        }
        vrl_client_start_ip_collection(client);
        {
            std::lock_guard<std::mutex> hold(r.mutex);
            r.initialised = true;
        }
        return 0;
    } catch (...) {
        return 1;
    }
}

int vrl_client_cleanup() {
    Registry& r = registry();
    vrlDictionary* table = nullptr;
    vrlSession** sessions = nullptr;
    int count = 0;
    vrlClient* client = nullptr;
    IProtocol* protocol = nullptr;
    {
        std::lock_guard<std::mutex> hold(r.mutex);
        if (!r.initialised) {
            return 1;
        }
        sessions = snapshot_locked(r, &count);
        // From here on no lookup finds a session of this client.
        table = r.table;
        r.table = nullptr;
        client = r.client;
        protocol = r.protocol;
    }
    for (int i = 0; i < count; ++i) {
        vrlSession* session = sessions[i];
        try {
            vrl_session_stop(session);
            vrl_session_destroy(session);
        } catch (...) {
            // Go on with the others; the references are given back below.
        }
        vrl_session_release(session);  // the snapshot's reference
        vrl_session_release(session);  // the table's reference
    }
    std::free(sessions);
    vrl_dict_destroy(table);
    {
        std::lock_guard<std::mutex> hold(r.mutex);
        r.globalKey = r.ipv4Key = r.ipv6Key = -1;
    }
    // Callbacks still holding a session use the client and the protocol object.
    vrl_session_wait_all_released();
    {
        std::lock_guard<std::mutex> hold(r.mutex);
        r.client = nullptr;
        r.protocol = nullptr;
    }
    destroy_client(client);
    delete protocol;
    vrl_dict_set_platform(nullptr);
    vrl_queue_set_platform(nullptr);
    {
        std::lock_guard<std::mutex> hold(r.mutex);
        r.platform = nullptr;
        r.initialised = false;
    }
    return 0;
}

vrlSession** vrl_client_sessions(int* count) {
    if (count == nullptr) {
        return nullptr;  // nobody could give the references back
    }
    *count = 0;
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    if (!r.initialised) {
        return nullptr;
    }
    return snapshot_locked(r, count);
}

vrlSession** vrl_client_sessions_internal(int* count) {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    return snapshot_locked(r, count);
}

void vrl_client_sessions_release(vrlSession** sessions, int count) {
    if (sessions == nullptr) {
        return;
    }
    for (int i = 0; i < count; ++i) {
        vrl_session_release(sessions[i]);
    }
    std::free(sessions);
}

vrlSession* vrl_session_find(uint32_t key) {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    if (!r.initialised) {
        return nullptr;
    }
    return lookup_locked(r, key);
}

vrlSession* vrl_session_acquire(uint32_t key) {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    vrlSession* session = lookup_locked(r, key);
    if (session != nullptr) {
        session->refs.fetch_add(1);
    }
    return session;
}

vrlSession* vrl_session_acquire_generation(uint32_t key, uint32_t generation) {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    if (generation != r.generation) {
        return nullptr;
    }
    vrlSession* session = lookup_locked(r, key);
    if (session != nullptr) {
        session->refs.fetch_add(1);
    }
    return session;
}

uint32_t vrl_session_register(vrlSession* session) {
    if (session == nullptr) {
        return 0;
    }
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    if (r.table == nullptr) {
        return 0;
    }
    const uint32_t key = r.nextKey;
    char text[16];
    vrl_session_key_text(key, text);
    if (vrl_dict_put(r.table, text, session, VRL_TYPE_POINTER) != 1) {
        return 0;
    }
    ++r.nextKey;
    session->key = key;
    return key;
}

vrlSession* vrl_session_unregister(uint32_t key) {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    vrlSession* session = lookup_locked(r, key);
    if (session != nullptr) {
        char text[16];
        vrl_session_key_text(key, text);
        vrl_dict_remove(r.table, text);
    }
    return session;
}

bool vrl_client_is_initialised() {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    return r.initialised;
}

vrlClient* vrl_client_current() {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    return r.client;
}

IProtocol* vrl_client_protocol() {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    return r.protocol;
}

Velmora::IPlatform* vrl_client_platform() {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    return r.platform;
}

uint32_t vrl_client_generation() {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    return r.generation;
}

int32_t vrl_client_global_key() {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    return r.globalKey;
}

void vrl_client_set_global_key(int32_t key) {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    r.globalKey = key;
}

int32_t vrl_client_ipv4_key() {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    return r.ipv4Key;
}

int32_t vrl_client_ipv6_key() {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    return r.ipv6Key;
}

void vrl_client_start_ip_collection(vrlClient* client) {
    if (client == nullptr) {
        return;
    }
    std::string ipv4;
    {
        std::lock_guard<std::mutex> hold(client_state_mutex());
        ipv4 = client->settings->ipv4GatewayURL;
    }
    const std::string host =
        contains(ipv4, VRL_TEST_GATEWAY_HOST) ? VRL_TEST_GATEWAY_HOST : VRL_DEFAULT_GATEWAY_HOST;
    Registry& r = registry();
    if (vrl_client_ipv4_key() == -1) {
        const int32_t key = create_collection_session(client, "ipv4." + host);
        std::lock_guard<std::mutex> hold(r.mutex);
        r.ipv4Key = key;
    }
    if (vrl_client_ipv6_key() == -1) {
        const int32_t key = create_collection_session(client, "ipv6." + host);
        std::lock_guard<std::mutex> hold(r.mutex);
        r.ipv6Key = key;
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
    std::lock_guard<std::mutex> hold(client_state_mutex());
    client->gatewayOverride = std::string(url);
    client->settings->gatewayURL = url;
}

std::string vrl_client_base_url(vrlClient* client, int32_t kind) {
    if (client == nullptr || client->settings == nullptr) {
        return std::string();
    }
    std::lock_guard<std::mutex> hold(client_state_mutex());
    switch (kind) {
        case VRL_SESSION_GLOBAL_IPV4:
            return client->settings->ipv4GatewayURL;
        case VRL_SESSION_GLOBAL_IPV6:
            return client->settings->ipv6GatewayURL;
        default:
            return client->settings->gatewayURL;
    }
}

std::string vrl_client_copy_id(const vrlClient* client) {
    if (client == nullptr) {
        return std::string();
    }
    std::lock_guard<std::mutex> hold(client_state_mutex());
    return client->clientId;
}

void vrl_client_set_id(vrlClient* client, const char* clientId) {
    if (client == nullptr || clientId == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> hold(client_state_mutex());
    client->clientId = clientId;
}

int32_t vrl_client_hb_interval() {
    return effective_hb_interval().load();
}

void vrl_client_store_hb_interval(int32_t seconds) {
    if (seconds > 0) {
        effective_hb_interval().store(seconds);
    }
}

void vrl_client_global_log(int level, const char* text) {
    GlobalLogger& global = global_logger();
    std::lock_guard<std::mutex> hold(global.mutex);
    if (global.logger != nullptr) {
        vrl_log(global.logger, level, text);
    }
}
