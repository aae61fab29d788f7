// The registry: the process-wide record through which every caller, platform
// threads included, finds the client, its protocol object, its platform and its
// sessions.
//
// The registry (initialised flag, client, protocol, platform, session table,
// keys and the generation) lives behind one process-wide mutex and is never
// freed, so a lookup from a platform thread is safe at any time, also after
// cleanup. Lookups hand out counted references; cleanup detaches the table
// first (nothing is found from then on), closes every session and waits until
// the last reference is given back before it frees the client and the protocol.
//
// The registry mutex guards the client, the table and the keys. Its place in
// the lock order (session.h): reply lock A -> interval lock B -> registry mutex
// -> session state lock -> container locks. While it is held only the session
// table's own container locks are taken; no reference is given back under it.
//
// The client lifecycle (client.cpp) fills the registry at init and empties it at
// cleanup through the vrl_registry_* functions below; the public walkers
// vrl_client_sessions, vrl_client_sessions_release and vrl_session_find (declared
// in vrl/client.h) are defined in registry.cpp as well.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "vrl/client.h"

struct vrlClient;
struct vrlDictionary;
class IProtocol;

// ---------------------------------------------------------------------------
// Registry (process-wide; every function is safe from any thread, also after
// cleanup)
// ---------------------------------------------------------------------------

// True between a successful vrl_client_init and the end of vrl_client_cleanup.
bool vrl_client_is_initialised();

// The client, its protocol object and platform, or null when there is none. A
// caller holding a session reference may use them until it gives it back.
vrlClient* vrl_client_current();
IProtocol* vrl_client_protocol();
Velmora::IPlatform* vrl_client_platform();

// Counts initialisations; records and request contexts carry it so that nothing
// from an earlier client reaches a later one's session with the same key.
uint32_t vrl_client_generation();

// The session under key with one more reference, or null when the key is
// unknown or there is no session table (before init builds it, from the start of
// client cleanup on). Safe from any thread, also after client cleanup. Pair with
// vrl_session_release (or hold it in a vrlSessionRef).
vrlSession* vrl_session_acquire(uint32_t key);

// The session under key built by the client of generation, with one more
// reference (vrl_session_release), or null.
vrlSession* vrl_session_acquire_generation(uint32_t key, uint32_t generation);

// Registers a built session under the next key (stores the key in the record);
// the table takes over the reference vrl_session_build handed out. 0 when there
// is no table (the record stays the caller's then).
uint32_t vrl_session_register(vrlSession* session);

// Removes key from the session table and hands the table's reference to the
// caller; null when absent.
vrlSession* vrl_session_unregister(uint32_t key);

// Snapshot of the table as vrl_client_sessions gives it, also while the client
// is still being initialised (the collection sessions are open then).
vrlSession** vrl_client_sessions_internal(int* count);

// Keys of the internal sessions; -1 = none. Application thread.
int32_t vrl_client_global_key();
void vrl_client_set_global_key(int32_t key);
int32_t vrl_client_ipv4_key();
void vrl_client_set_ipv4_key(int32_t key);
int32_t vrl_client_ipv6_key();
void vrl_client_set_ipv6_key(int32_t key);

// The decimal text of a session key as the table stores it.
void vrl_session_key_text(uint32_t key, char (&text)[16]);

// ---------------------------------------------------------------------------
// Filling and emptying the registry (the client lifecycle, application thread).
// Each function is one hold of the registry mutex.
// ---------------------------------------------------------------------------

// True while a client is initialised or its session table is still installed
// (init refuses then).
bool vrl_registry_in_use();

// Sets the three internal-session keys to -1.
void vrl_registry_reset_keys();

// Installs a new client with its protocol object, platform and (empty) session
// table, which the registry owns from here on; keys start at 1 again and the
// generation advances. Not yet initialised: vrl_registry_mark_initialised.
void vrl_registry_install(vrlClient* client, IProtocol* protocol, Velmora::IPlatform* platform,
                          vrlDictionary* table);

// Sets the initialised flag (the end of a successful init).
void vrl_registry_mark_initialised();

// What cleanup takes out of the registry in one hold of its mutex.
struct vrlRegistryDetached {
    vrlSession** sessions = nullptr;  // snapshot (one reference each; std::free the array)
    int count = 0;                    // entries of sessions
    vrlDictionary* table = nullptr;   // the session table, now the caller's
    vrlClient* client = nullptr;      // still installed (vrl_registry_forget_client)
    IProtocol* protocol = nullptr;    // still installed (vrl_registry_forget_client)
};

// The start of cleanup: snapshots the table and detaches it (from here on no
// lookup finds a session of this client). False, with *out untouched, when no
// client is initialised.
bool vrl_registry_detach(vrlRegistryDetached* out);

// Forgets the client and the protocol object (once no record holds them).
void vrl_registry_forget_client();

// Forgets the platform and clears the initialised flag (the end of cleanup).
void vrl_registry_forget_platform();
