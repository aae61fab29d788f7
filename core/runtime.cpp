// SPDX-License-Identifier: Apache-2.0
// The runtime: the process-wide state of the core (what each item is, how long
// it lives, its lock and who may touch it: runtime.h). Every item is made on
// first use, or constant initialised, and never destroyed: platform threads may
// still look things up, count a record out or write a line at process exit.
#include "core/runtime.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/client_records.h"
#include "core/containers.h"
#include "core/log.h"
#include "core/session.h"

namespace {

// The flag and the table change at different times: a table can be installed before initialised is
// set, and detached while it is still set. Lookups that test only the table therefore work during
// init, while those that also test the flag do not.
struct Registry {
    std::mutex mutex;
    bool initialised = false;
    vrlClient* client = nullptr;
    IProtocol* protocol = nullptr;
    Velmora::IPlatform* platform = nullptr;
    vrlDictionary* table = nullptr;  // key text -> vrlSession* (one reference each)
    // Goes up by one with each install and is never reset, so the first client has generation 1
    // and the next one 2.
    uint32_t generation = 0;
    uint32_t nextKey = 1;
    int32_t globalKey = -1;
    int32_t ipv4Key = -1;
    int32_t ipv6Key = -1;
};

// Never destroyed: platform threads may still look things up at process exit.
Registry& registry() {
    // The language runs this initialiser once even when several threads arrive together. Only the
    // pointer is static, so nothing is destroyed at process exit and the mutex stays usable.
    static Registry* instance = new Registry;
    return *instance;
}

// The caller must hold r.mutex. The result is null with *count 0 when there is no table, no usable
// entry or no memory; otherwise each pointer carries a reference that the caller has to give back.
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
    // Allocated with std::malloc because callers free the array with std::free, unlike the entry
    // array, which goes back through vrl_free.
    auto* sessions =
        static_cast<vrlSession**>(std::malloc(static_cast<size_t>(entries) * sizeof(vrlSession*)));
    int n = 0;
    if (sessions != nullptr) {
        for (int i = 0; i < entries; ++i) {
            auto* session = static_cast<vrlSession*>(all[i]->value);
            if (session != nullptr) {
                // The table's own reference keeps the record alive here: unregistering and
                // detaching need the same mutex, so the count cannot reach zero between reading
                // the pointer and adding to it.
                session->refs.fetch_add(1);
                sessions[n++] = session;
            }
        }
    }
    vrl_free(all);
    *count = n;
    // Entries without a session are skipped, so n can be below entries: three entries with one
    // null value give n = 2. A failed allocation also ends here, with no reference taken.
    if (n == 0) {
        std::free(sessions);
        return nullptr;
    }
    return sessions;
}

// The caller must hold r.mutex. The pointer is borrowed from the table, so a caller that hands it
// out must add a reference, or take over the table's, before the mutex is released.
vrlSession* lookup_locked(Registry& r, uint32_t key) {
    if (r.table == nullptr) {
        return nullptr;
    }
    char text[16];
    vrl_session_key_text(key, text);
    return static_cast<vrlSession*>(vrl_dict_get(r.table, text));
}

// Reply lock A, interval lock B and the count of live session records.
struct SharedLocks {
    std::mutex mutex;
    // Used together with the mutex above; the waiter tests live itself, so a wakeup alone proves
    // nothing.
    std::condition_variable released;  // signalled when the live count drops to 0
    void* lockA = nullptr;             // reply lock A
    void* lockB = nullptr;             // interval lock B
    bool exist = false;
    // Kept because the locks must be destroyed by the platform that created them, whichever
    // platform later records pass in.
    Velmora::IPlatform* platform = nullptr;  // that made the locks
    int32_t live = 0;                        // session records alive
};

SharedLocks& shared_locks() {
    static SharedLocks* instance = new SharedLocks;
    return *instance;
}

// The stored client id; guarded by the client state mutex.
char* stored_client_id() {
    // The trailing parentheses zero the buffer, so a read before the first store yields an empty
    // string.
    static char* instance = new char[VRL_CLIENT_ID_SIZE]();
    return instance;
}

std::atomic<int32_t> g_hbInterval{VRL_DEFAULT_HB_INTERVAL};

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

}  // namespace

// ---------------------------------------------------------------------------
// Registry
// ---------------------------------------------------------------------------

void vrl_session_key_text(uint32_t key, char (&text)[16]) {
    // Key 7 becomes "7". Keys from 2147483648 up print as negative numbers but stay distinct, and
    // the longest text, "-2147483648", takes 12 bytes with its terminator, so 16 is enough.
    std::snprintf(text, sizeof text, "%d", static_cast<int>(key));
}

vrlSession** vrl_client_sessions(int* count) {
    if (count == nullptr) {
        return nullptr;  // nobody could give the references back
    }
    *count = 0;
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    // This test is the difference from vrl_client_sessions_internal: sessions opened during init
    // stay hidden from callers until the client is marked initialised.
    if (!r.initialised) {
        return nullptr;
    }
    return snapshot_locked(r, count);
}

// count must not be null, as it is written without a check.
vrlSession** vrl_client_sessions_internal(int* count) {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    return snapshot_locked(r, count);
}

// Takes no registry mutex itself, so references are given back outside it, as the lock order
// demands. count must be the value that came with the array.
void vrl_client_sessions_release(vrlSession** sessions, int count) {
    if (sessions == nullptr) {
        return;
    }
    for (int i = 0; i < count; ++i) {
        vrl_session_release(sessions[i]);
    }
    std::free(sessions);
}

// Adds no reference, unlike vrl_session_acquire, so the result must not be passed to
// vrl_session_release on the strength of this call.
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
        // Counted before the mutex is released; afterwards another thread could unregister the
        // session and give back the table's reference.
        session->refs.fetch_add(1);
    }
    return session;
}

vrlSession* vrl_session_acquire_generation(uint32_t key, uint32_t generation) {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    // Keys restart at 1 for each client, so a key alone is ambiguous. A request made under
    // generation 1 for key 1 gets null once generation 2 is installed, even if that client has its
    // own session 1.
    if (generation != r.generation) {
        return nullptr;
    }
    vrlSession* session = lookup_locked(r, key);
    if (session != nullptr) {
        session->refs.fetch_add(1);
    }
    return session;
}

// Also returns 0 for a null session or a failed insert; in every such case the caller keeps its
// reference. 0 is free to mean failure because keys start at 1.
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
    // Advanced only after the insert succeeded, so a failed attempt uses up no key.
    ++r.nextKey;
    // Set after the insert but still under the mutex, so no lookup through the registry can return
    // the record before its key is in place.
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
    // The reference count is left alone: the reference the table held now belongs to the caller,
    // who must release it. Other holders keep theirs.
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

// Keeps answering after vrl_registry_forget_client has cleared the client and the protocol, until
// vrl_registry_forget_platform runs.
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

void vrl_client_set_ipv4_key(int32_t key) {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    r.ipv4Key = key;
}

void vrl_client_set_ipv6_key(int32_t key) {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    r.ipv6Key = key;
}

bool vrl_registry_in_use() {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    // Both tests are needed: a client being initialised has a table but no flag yet, and one being
    // cleaned up has the flag but no table any more.
    return r.initialised || r.table != nullptr;
}

// Installing and detaching leave these three keys as they are, so the values of an earlier client
// remain until this runs or a setter replaces them.
void vrl_registry_reset_keys() {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    r.globalKey = r.ipv4Key = r.ipv6Key = -1;
}

void vrl_registry_install(vrlClient* client, IProtocol* protocol, Velmora::IPlatform* platform,
                          vrlDictionary* table) {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    r.client = client;
    r.protocol = protocol;
    r.platform = platform;
    r.table = table;
    r.nextKey = 1;
    // Advanced in the same hold that installs the table, so no lookup can pair the new table with
    // the old generation.
    ++r.generation;
}

void vrl_registry_mark_initialised() {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    r.initialised = true;
}

// First of the three cleanup steps, before vrl_registry_forget_client and
// vrl_registry_forget_platform. The initialised flag stays set, so vrl_registry_in_use remains
// true until the last step.
bool vrl_registry_detach(vrlRegistryDetached* out) {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    if (!r.initialised) {
        return false;
    }
    // The snapshot's references come on top of the table's: a session held only by the table goes
    // from 1 to 2, and both have to be given back before its record can go.
    out->sessions = snapshot_locked(r, &out->count);
    // From here on no lookup finds a session of this client.
    out->table = r.table;
    // Done in the same hold as the snapshot, so no session can be registered in between and be
    // missing from it.
    r.table = nullptr;
    out->client = r.client;
    out->protocol = r.protocol;
    return true;
}

void vrl_registry_forget_client() {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    r.client = nullptr;
    r.protocol = nullptr;
}

void vrl_registry_forget_platform() {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    r.platform = nullptr;
    // Cleared in the last step, because from here on vrl_registry_in_use is false and a new client
    // may be installed.
    r.initialised = false;
}

// ---------------------------------------------------------------------------
// Shared session locks
// ---------------------------------------------------------------------------

void vrl_session_shared_acquire(Velmora::IPlatform* platform) {
    SharedLocks& sh = shared_locks();
    std::lock_guard<std::mutex> hold(sh.mutex);
    // Only the first record creates the locks; for later ones the platform argument is ignored
    // while the existing pair is in use.
    if (!sh.exist) {
        if (sh.lockA == nullptr) {
            sh.lockA = platform->createLock();
        }
        if (sh.lockB == nullptr) {
            sh.lockB = platform->createLock();
        }
        sh.platform = platform;
        sh.exist = true;
    }
    // Counted in the same hold that makes the locks, so a release on another thread cannot destroy
    // them before this record counts.
    ++sh.live;
}

void vrl_session_shared_release() {
    SharedLocks& sh = shared_locks();
    std::lock_guard<std::mutex> hold(sh.mutex);
    // With two records alive, the first release leaves 1 and changes nothing; the second reaches 0
    // and tears the locks down. The count is held at 0 rather than going negative.
    if (--sh.live <= 0) {
        sh.live = 0;
        if (sh.exist && sh.platform != nullptr) {
            // The platform must therefore outlive the last session record.
            sh.platform->destroyLock(sh.lockA);
            sh.platform->destroyLock(sh.lockB);
        }
        sh.lockA = nullptr;
        sh.lockB = nullptr;
        sh.platform = nullptr;
        sh.exist = false;
        // Signalled after the locks are gone, and the waiter needs this mutex to continue, so it
        // finds the teardown finished.
        sh.released.notify_all();
    }
}

void* vrl_session_lock_a() {
    SharedLocks& sh = shared_locks();
    std::lock_guard<std::mutex> hold(sh.mutex);
    return sh.lockA;
}

void* vrl_session_lock_b() {
    SharedLocks& sh = shared_locks();
    std::lock_guard<std::mutex> hold(sh.mutex);
    return sh.lockB;
}

int32_t vrl_session_live_count() {
    SharedLocks& sh = shared_locks();
    std::lock_guard<std::mutex> hold(sh.mutex);
    return sh.live;
}

void vrl_session_wait_all_released() {
    SharedLocks& sh = shared_locks();
    std::unique_lock<std::mutex> hold(sh.mutex);
    // Returns at once if nothing is alive. The condition is tested again after each wakeup, so a
    // record counted in meanwhile makes it wait on; there is no timeout.
    sh.released.wait(hold, [&sh] { return sh.live == 0; });
}

// ---------------------------------------------------------------------------
// Client state and the client id
// ---------------------------------------------------------------------------

std::mutex& vrl_client_state_mutex() {
    static std::mutex* instance = new std::mutex;
    return *instance;
}

std::string vrl_client_copy_id(const vrlClient* client) {
    if (client == nullptr) {
        return std::string();
    }
    std::lock_guard<std::mutex> hold(vrl_client_state_mutex());
    // The returned string is built before the mutex is released, so a concurrent vrl_client_set_id
    // cannot change it halfway.
    return client->clientId;
}

void vrl_client_set_id(vrlClient* client, const char* clientId) {
    if (client == nullptr || clientId == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> hold(vrl_client_state_mutex());
    client->clientId = clientId;
}

void vrl_client_store_id(const char* id) {
    std::lock_guard<std::mutex> hold(vrl_client_state_mutex());
    // id must not be null. snprintf cuts and terminates: an id of 600 bytes is kept as its first
    // 511 plus the terminator.
    std::snprintf(stored_client_id(), VRL_CLIENT_ID_SIZE, "%s", id);
}

const char* vrl_client_id_buffer() {
    return stored_client_id();
}

// ---------------------------------------------------------------------------
// Heartbeat interval
// ---------------------------------------------------------------------------

int32_t vrl_client_hb_interval() {
    return g_hbInterval.load();
}

void vrl_client_store_hb_interval(int32_t seconds) {
    // Keeps the interval positive for its readers: storing 0 or -5 leaves the previous value,
    // which is 20 until something else is stored.
    if (seconds > 0) {
        g_hbInterval.store(seconds);
    }
}

// ---------------------------------------------------------------------------
// Global logger
// ---------------------------------------------------------------------------

void vrl_global_logger_open(Velmora::IPlatform* platform, vrlClient* client) {
    GlobalLogger& global = global_logger();
    std::lock_guard<std::mutex> hold(global.mutex);
    // A logger that already exists keeps its platform and client, even when a second client is
    // built.
    if (global.logger == nullptr) {
        global.logger = new vrlLogger{platform, client};
    }
}

void vrl_global_logger_forget(const vrlClient* client) {
    GlobalLogger& global = global_logger();
    std::lock_guard<std::mutex> hold(global.mutex);
    // The comparison protects a logger made for another client. The client count is not touched
    // here.
    if (global.logger != nullptr && global.logger->client == client) {
        delete global.logger;
        global.logger = nullptr;
    }
}

void vrl_global_logger_add_client() {
    GlobalLogger& global = global_logger();
    std::lock_guard<std::mutex> hold(global.mutex);
    ++global.clients;
}

void vrl_global_logger_remove_client() {
    GlobalLogger& global = global_logger();
    std::lock_guard<std::mutex> hold(global.mutex);
    // The logger is freed in the same hold that counts the last client out, so a line being
    // written on another thread finishes first.
    if (--global.clients <= 0) {
        global.clients = 0;
        delete global.logger;
        global.logger = nullptr;
    }
}

// The mutex is held for the whole write, which keeps the logger from being freed under it. Code
// reached from vrl_log must not call back into the global logger functions, or it would deadlock.
void vrl_client_global_log(int level, const char* text) {
    GlobalLogger& global = global_logger();
    std::lock_guard<std::mutex> hold(global.mutex);
    if (global.logger != nullptr) {
        vrl_log(global.logger, level, text);
    }
}

// ---------------------------------------------------------------------------
// Container platform pointers, log threshold, local-time mutex
// ---------------------------------------------------------------------------

namespace vrl_runtime {

std::atomic<Velmora::IPlatform*> dictPlatform{nullptr};
std::atomic<Velmora::IPlatform*> queuePlatform{nullptr};
// Starts at the unloaded marker, so the first line written loads the real threshold.
std::atomic<int> logThreshold{VRL_LOG_THRESHOLD_UNLOADED};

// Created on first use and never destroyed, so lines written during process exit can still take
// it.
std::mutex& local_time_mutex() {
    static std::mutex* instance = new std::mutex;
    return *instance;
}

}  // namespace vrl_runtime
