// The registry through which every caller, platform threads included, finds the
// client and its sessions: the session table, the internal-session keys and the
// generation, behind one process-wide mutex (rules in registry.h).
#include "core/registry.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/containers.h"
#include "core/session.h"

namespace {

// Process-wide state guarded by mutex. Each public function that touches it locks once, and the
// helpers ending in _locked expect the lock to be held. std::mutex is not recursive, so code
// holding it must not call another public function that locks.
struct Registry {
    std::mutex mutex;
    // Set separately from vrl_registry_install, so a client can be installed and register sessions
    // before vrl_session_find and vrl_client_sessions begin to answer.
    bool initialised = false;
    // The registry does not own these three objects: it stores the pointers, hands them out and
    // clears them, but deletes none of them.
    vrlClient* client = nullptr;
    IProtocol* protocol = nullptr;
    Velmora::IPlatform* platform = nullptr;
    vrlDictionary* table = nullptr;  // key text -> vrlSession* (one reference each)
    // Keys restart at 1 with each install, so key 3 of an earlier client can equal key 3 of the
    // present one. The generation tells them apart.
    uint32_t generation = 0;
    // Starts at 1 because vrl_session_register returns 0 for failure.
    uint32_t nextKey = 1;
    // -1 means that no key is set, here and for the two keys below.
    int32_t globalKey = -1;
    int32_t ipv4Key = -1;
    int32_t ipv6Key = -1;
};

// Never destroyed: platform threads may still look things up at process exit.
Registry& registry() {
    // C++ makes the first initialisation of a local static thread-safe, so concurrent first calls
    // share one registry.
    static Registry* instance = new Registry;
    return *instance;
}

// Copies the table into a malloc'd array and takes one reference per session while the lock is
// held, so the sessions outlive a later removal from the table. An empty result is null with a
// count of 0, not an empty array. The array goes back through vrl_client_sessions_release.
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
            // Null values are skipped without leaving a hole: n counts what was stored and may be
            // lower than entries. If malloc failed, n stays 0 and no reference was taken.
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

// Returns a borrowed pointer without adding a reference; a caller that lets the session out of the
// lock for longer use has to add one first.
vrlSession* lookup_locked(Registry& r, uint32_t key) {
    if (r.table == nullptr) {
        return nullptr;
    }
    char text[16];
    vrl_session_key_text(key, text);
    return static_cast<vrlSession*>(vrl_dict_get(r.table, text));
}

}  // namespace

void vrl_session_key_text(uint32_t key, char (&text)[16]) {
    // The longest result, "-2147483648", takes 12 bytes with its terminator and fits in 16. Keys
    // above 2147483647 print as negative numbers, which does no harm to lookups because storing
    // and finding use this same text.
    std::snprintf(text, sizeof text, "%d", static_cast<int>(key));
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

// Does not test initialised, so it also lists sessions registered before
// vrl_registry_mark_initialised. count must not be null here.
vrlSession** vrl_client_sessions_internal(int* count) {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    return snapshot_locked(r, count);
}

// Gives back the references without holding the registry lock, then frees the array with the
// counterpart of the malloc in snapshot_locked.
void vrl_client_sessions_release(vrlSession** sessions, int count) {
    if (sessions == nullptr) {
        return;
    }
    for (int i = 0; i < count; ++i) {
        vrl_session_release(sessions[i]);
    }
    std::free(sessions);
}

// Adds no reference, so the result is good only while someone else keeps the session alive; use
// vrl_session_acquire to hold on to it.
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
        // Taken under the same lock as the lookup, so the session cannot be unregistered and
        // released in between. The caller owes one vrl_session_release.
        session->refs.fetch_add(1);
    }
    return session;
}

vrlSession* vrl_session_acquire_generation(uint32_t key, uint32_t generation) {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    // Compared in the same hold as the lookup, so no install can slip in between. Work started
    // under generation 1 gets null once generation 2 is installed, even if its key is in use
    // again.
    if (generation != r.generation) {
        return nullptr;
    }
    vrlSession* session = lookup_locked(r, key);
    if (session != nullptr) {
        session->refs.fetch_add(1);
    }
    return session;
}

// On success the table takes over the caller's reference, as none is added here. On 0 nothing was
// stored and the reference stays with the caller.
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
    // Advanced only after the put succeeded, so a failed attempt does not use up a key.
    ++r.nextKey;
    session->key = key;
    return key;
}

// Hands the table's reference to the caller, who must release it. Of two threads removing the same
// key only one gets the session; the other gets null.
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

// The lock covers only the read of the pointer and does not keep the client alive afterwards; the
// same holds for the protocol and platform getters.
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
    // Stays true until both shutdown steps are done: vrl_registry_detach empties the table and
    // vrl_registry_forget_platform clears the flag.
    return r.initialised || r.table != nullptr;
}

void vrl_registry_reset_keys() {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    r.globalKey = r.ipv4Key = r.ipv6Key = -1;
}

// Overwrites the table pointer without freeing the old table, so an earlier client must have been
// detached first.
void vrl_registry_install(vrlClient* client, IProtocol* protocol, Velmora::IPlatform* platform,
                          vrlDictionary* table) {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    r.client = client;
    r.protocol = protocol;
    r.platform = platform;
    r.table = table;
    r.nextKey = 1;
    ++r.generation;
}

void vrl_registry_mark_initialised() {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    r.initialised = true;
}

bool vrl_registry_detach(vrlRegistryDetached* out) {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    if (!r.initialised) {
        return false;
    }
    // Must come before the table is cleared, since the snapshot is read from it. These references
    // are additional: the caller also receives the table's own one per session through out->table.
    out->sessions = snapshot_locked(r, &out->count);
    // From here on no lookup finds a session of this client.
    out->table = r.table;
    r.table = nullptr;
    out->client = r.client;
    out->protocol = r.protocol;
    return true;
}

// Follows the detach. The platform stays set, so vrl_client_platform still answers while the rest
// is shut down.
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
    // Cleared last, together with the platform; from here vrl_registry_detach returns false again.
    r.initialised = false;
}
