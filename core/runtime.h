// SPDX-License-Identifier: Apache-2.0
// The runtime: everything of the core that lives for the process, in one place.
//
// What one client or one session owns hangs off its record (client_records.h,
// session.h); the items below are the only state of the core that no record
// owns. runtime.cpp holds every one of them. For each: what it is, how long it
// lives, the lock that guards it and who may touch it.
//
//   Registry: the initialised flag, the client, its protocol object and
//     platform, the session table (key text -> session, one reference each), the
//     next key, the internal-session keys and the client generation.
//     Lives: never freed, so a lookup from a platform thread is safe at any time,
//     also after cleanup and at process exit. vrl_client_init installs a client
//     in it, vrl_client_cleanup detaches and forgets it.
//     Lock: the registry mutex; every registry function is one hold of it.
//     Touched: only through the registry functions below. Lookups from any
//     thread; filling and emptying by the client lifecycle (client.cpp).
//
//   Shared session locks: reply lock A, interval lock B and the count of live
//     session records.
//     Lives: the count for the process; the two platform locks from the first
//     session record built until the last one is released (made and destroyed
//     on the platform of the first record).
//     Lock: the shared-locks mutex.
//     Touched: session.cpp counts records in and out; a holder of a session
//     reference may take A (around reply handling) and B (around timer changes);
//     client cleanup waits for the count to reach 0.
//
//   Client state: the client's id (vrlClient::clientId), its gateway URL and its
//     gateway override.
//     Lives: with the client record; the mutex for the process.
//     Lock: the client state mutex.
//     Touched: reply handling (under lock A) changes them on a completion thread
//     while heartbeats and pings read them on others; the client id only through
//     vrl_client_copy_id and vrl_client_set_id, the gateway through client.h.
//
//   Stored client id: the id last read from or written to the platform's
//     storage, at most VRL_CLIENT_ID_MAX bytes, in a buffer of VRL_CLIENT_ID_SIZE.
//     Lives: the process. It outlives client cleanup: a later client whose
//     storage holds no id starts with it.
//     Lock: the client state mutex.
//     Touched: the storage callbacks and vrl_client_save_client_id write it; the
//     client construction reads it (vrl_client_id_buffer).
//
//   Heartbeat interval: the seconds every heartbeat timer runs with.
//     Lives: the process; init stores the settings' value, replies change it.
//     Lock: none (atomic).
//     Touched: vrl_client_store_hb_interval writes; any thread reads.
//
//   Global logger: the logger the storage callbacks write through (made for the
//     first client built) and the number of clients alive.
//     Lives: from the first client built until the last one is destroyed.
//     Lock: the global logger mutex, also held while its line is written.
//     Touched: client construction and destruction; any thread writes lines.
//
//   Container platform pointers: the platforms through which new dictionaries
//     and queues make their locks and all of them take and give back locks.
//     Lives: vrl_client_init installs them, vrl_client_cleanup clears them.
//     Lock: none (atomic).
//     Touched: written through vrl_dict_set_platform and vrl_queue_set_platform
//     (containers.h); read by containers.cpp only.
//
//   Log threshold: the console threshold cached from the client's settings.
//     Lives: the process; every vrl_client_init makes it reload.
//     Lock: none (atomic, relaxed).
//     Touched: log.cpp only.
//
//   Local-time mutex: serialises std::localtime, whose result is shared by the
//     whole process.
//     Lives: the process. Touched: log.cpp only, around the call and the copy.
//
// Lock order (session.h): reply lock A -> interval lock B -> registry mutex ->
// session state lock -> container locks. While the registry mutex is held only
// the session table's own container locks are taken, and no reference is given
// back under it. The shared-locks mutex, the client state mutex, the global
// logger mutex and the local-time mutex are each taken alone: no core lock is
// taken while one of them is held.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/platform.h"
#include "vrl/client.h"

struct vrlClient;
struct vrlDictionary;
class IProtocol;

// ---------------------------------------------------------------------------
// Registry (every function is safe from any thread, also after cleanup)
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
// client cleanup on). Pair with vrl_session_release (or hold it in a
// vrlSessionRef).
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
// Filling and emptying the registry (the client lifecycle, application thread)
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

// ---------------------------------------------------------------------------
// Shared session locks (any thread)
// ---------------------------------------------------------------------------

// Counts a session record in (vrl_session_build); the first one makes locks A
// and B on platform.
void vrl_session_shared_acquire(Velmora::IPlatform* platform);

// Counts a session record out (its last reference given back); the last one
// destroys locks A and B and wakes vrl_session_wait_all_released.
void vrl_session_shared_release();

// The shared reply lock A and interval lock B. They exist while at least one
// session record exists (built and not yet released for the last time), so a
// caller holding a session reference may use them. Null otherwise.
void* vrl_session_lock_a();
void* vrl_session_lock_b();

// Number of session records alive (built, last reference not yet given back).
int32_t vrl_session_live_count();

// Blocks until every session record has been released (client cleanup waits
// here for callbacks that still hold sessions). Never call it while holding a
// session reference.
void vrl_session_wait_all_released();

// ---------------------------------------------------------------------------
// Client state and the client id (any thread)
// ---------------------------------------------------------------------------

// The longest client id adopted, from the platform's storage or from a reply.
constexpr size_t VRL_CLIENT_ID_MAX = 48;
// The buffer of the stored client id, terminator included.
constexpr size_t VRL_CLIENT_ID_SIZE = 512;

// The client state mutex: guards the client's id, gateway URL and gateway
// override (client.cpp takes it for the gateway).
std::mutex& vrl_client_state_mutex();

// A copy of the client's id (empty for a null client or when none is known);
// replaces it (a null client or id does nothing).
std::string vrl_client_copy_id(const vrlClient* client);
void vrl_client_set_id(vrlClient* client, const char* clientId);

// Keeps id as the stored client id (cut to VRL_CLIENT_ID_SIZE - 1 bytes).
void vrl_client_store_id(const char* id);

// The stored client id (NUL-terminated, never null). The pointer is for reading
// on the application thread while no reply is handled (tests, client
// construction).
const char* vrl_client_id_buffer();

// ---------------------------------------------------------------------------
// Heartbeat interval (any thread)
// ---------------------------------------------------------------------------

// The interval before any client set one.
constexpr int32_t VRL_DEFAULT_HB_INTERVAL = 20;

// The heartbeat interval in seconds that session timers run with (always
// positive): the settings' hbInterval at init, then every interval the gateway
// set. The settings record keeps the configured value, which is not changed
// afterwards (it is read without a lock).
int32_t vrl_client_hb_interval();

// Only stores seconds as the interval that timers created from now on run with
// (0 or below is ignored); running timers keep their period. Use it where no
// session timer runs yet (client init); to change the interval of running
// sessions call vrl_client_set_hb_interval (heartbeat.h), which stores through
// this and re-times every timer.
void vrl_client_store_hb_interval(int32_t seconds);

// ---------------------------------------------------------------------------
// Global logger (client construction and destruction; lines from any thread)
// ---------------------------------------------------------------------------

// Makes the global logger {platform, client} unless there is one.
void vrl_global_logger_open(Velmora::IPlatform* platform, vrlClient* client);

// Frees the global logger if it was made for client (a construction that
// failed).
void vrl_global_logger_forget(const vrlClient* client);

// Counts a client built; counts one destroyed (the last one frees the logger).
void vrl_global_logger_add_client();
void vrl_global_logger_remove_client();

// Writes text through the global logger that the storage callbacks use;
// nothing when no client exists.
void vrl_client_global_log(int level, const char* text);

// ---------------------------------------------------------------------------
// Container platform pointers, log threshold, local-time mutex
// ---------------------------------------------------------------------------

// The log threshold's value that makes the next line reload it.
constexpr int VRL_LOG_THRESHOLD_UNLOADED = 5;

namespace vrl_runtime {

// Read on every container lock, hence variables rather than calls. Constant
// initialised, so they are usable before any static constructor runs.
extern std::atomic<Velmora::IPlatform*> dictPlatform;   // dictionaries' locks
extern std::atomic<Velmora::IPlatform*> queuePlatform;  // queues' locks

// The cached console threshold (read on every line).
extern std::atomic<int> logThreshold;

// Serialises std::localtime and the copy of its result.
std::mutex& local_time_mutex();

}  // namespace vrl_runtime
