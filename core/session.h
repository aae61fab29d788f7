// SPDX-License-Identifier: Apache-2.0
// Sessions: one monitored playback, or one of the library's own internal sessions.
//
// A session owns a monitor (content and ad kinds), an event queue, a log queue, a
// queue of pending-heartbeat records and a repeating heartbeat timer. The API
// addresses it by its small integer key; the wire and log lines use the random sid.
//
// Lifetimes. Session records are reference counted. The session table holds one
// reference; every platform callback (heartbeat tick, HTTP completion, monitor
// poll, interval change) that reaches a session by key takes its own reference
// with vrl_session_acquire and gives it back with vrl_session_release. Cleanup
// removes the key from the table, stops the session (timers cancelled: no tick
// runs after that), sends the session-end event and the final heartbeat, and
// drops the table's reference; the record's resources are released by whoever
// drops the last reference. A callback that arrives after cleanup finds nothing.
// Locks A and B and the live-session count belong to the records (they are
// kept in the runtime, runtime.h): the last record released destroys the locks,
// so a holder of a reference may take them.
// Client cleanup waits until every record is released before it frees the
// client and the protocol object; request contexts carry the client generation.
//
// Timers: a session's timer id is read and written under lock B only; stop sets
// `stopped` and cancels the timer under B, and nothing creates a timer for a
// stopped session. cancelTimer is never called under a lock a tick takes.
//
// The session state lock (`lock`) guards the session and monitor values that the
// heartbeat reads on a timer thread while the application, the player or the
// poll change them. It is held only for plain reads and writes of those values:
// never while the streamer proxy, a notifier or the protocol object is called,
// and never while an event is queued (the event header takes the protocol lock
// and calls the proxy). Two sessions' state locks are never held together. Every
// platform lock is held through a vrlLockGuard (lock_guard.h).
//
// Lock order (never taken in another order):
//   reply lock A -> interval lock B -> registry mutex -> session state lock
//   -> container locks.
// The registry mutex and what it guards are described in runtime.h, as are the
// mutexes of the runtime's other items, each of which is taken alone.
// The protocol lock is taken only around the event header (it calls the proxy).
// No core lock is held while calling the platform's HTTP, a streamer proxy or a
// notifier, except the protocol lock around "pht"/"bl".
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/containers.h"
#include "platform/platform.h"
#include "vrl/session.h"

struct vrlClient;
struct vrlLogger;
struct vrlMonitor;
struct vrlPingSender;
class IProtocol;

namespace Velmora {
class IVelmoraStreamerProxy;
}

// True for the global kinds (2, 3, 4).
inline bool vrl_session_type_is_global(int32_t kind) {
    return kind == VRL_SESSION_GLOBAL || kind == VRL_SESSION_GLOBAL_IPV4 ||
           kind == VRL_SESSION_GLOBAL_IPV6;
}

// One session. Fields follow the session's data model; texts that may be absent
// are optionals. Fields read by the heartbeat on a timer thread while the
// application (or a player) changes them are guarded by `lock` (the session state
// lock): the metadata texts, tags, languages, duration, isLive, encoded frame
// rate, and the monitor's shared values.
struct vrlSession {
    uint32_t sid = 0;                      // random; "sid", printed with "%d"
    std::atomic<uint32_t> hbSequence{0};   // next heartbeat "seq"
    uint32_t eventSequence = 0;            // next event "seq" (protocol lock)
    std::mutex eventOrder;                 // numbers and pushes queued events in one hold
    uint32_t queuedEventSequence = 0;      // next "seq" of a queued event (eventOrder)
    std::atomic<bool> sendLogs{false};     // set by the gateway ("slg")
    int32_t isLive = -1;                   // -1 until known, then 0 or 1
    vrlMonitor* monitor = nullptr;         // owned; content and ad sessions only
    uint64_t timerId = 0;                  // heartbeat timer, 0 = none (lock B)
    vrlQueue* logQueue = nullptr;          // session log entries (owned char*), capacity 64
    std::optional<std::string> assetName;  // current metadata values
    std::optional<std::string> viewerId;
    std::optional<std::string> playerName;
    std::optional<std::string> streamURL;
    vrlDictionary* tags = nullptr;           // current tags, owned
    uint64_t startTime = 0;                  // clock (ms since 1970) when built
    int32_t duration = 0;                    // seconds, 0 = unknown
    bool playerMaySetDuration = true;        // false once the application gave one
    int32_t encodedFrameRate = 0;            // "efps"
    std::atomic<int32_t> maxHbInfos{2};      // set by the gateway ("maxhbinfos")
    bool suppressPlayerErrors = false;       // from the create call
    std::string subtitleLanguage;            // "sl"
    std::string captionLanguage;             // "cal"
    std::string audioLanguage;               // "al"
    vrlMetadata* creatorMetadata = nullptr;  // not owned; the record given at creation
    vrlClient* client = nullptr;             // not owned
    vrlQueue* eventQueue = nullptr;          // pending event dictionaries, capacity 512
    IProtocol* protocol = nullptr;           // not owned; the client's shared object
    Velmora::IPlatform* platform = nullptr;  // not owned
    vrlLogger* logger = nullptr;             // owned {platform, client}
    void* lock = nullptr;                    // session state lock (platform lock)
    std::string queueTrace;                  // queue activity since the last heartbeat (traceLock)
    void* traceLock = nullptr;               // guards queueTrace (platform lock)
    vrlPingSender* pingSender = nullptr;     // owned
    int32_t kind = VRL_SESSION_CONTENT;      // vrlSessionType
    std::atomic<int32_t> adType{0};          // 0 client side, 1 server side
    vrlQueue* pendingHeartbeats = nullptr;   // pending-heartbeat dictionaries, capacity 64
    uint32_t key = 0;                        // the table key
    std::atomic<uint32_t> linkedAdKey{0};    // content session: key of its last ad session
    std::atomic<bool> closing{false};        // set first when the session is destroyed
    std::atomic<bool> stopped{false};        // timers may no longer be (re)created (lock B)
    std::atomic<int32_t> refs{1};            // references (table + callbacks in progress)
    uint32_t generation = 0;                 // client generation that built the record
};

// Shared capacities.
constexpr int VRL_EVENT_QUEUE_CAPACITY = 512;
constexpr int VRL_LOG_QUEUE_CAPACITY = 64;
constexpr int VRL_PENDING_QUEUE_CAPACITY = 64;

// Milliseconds from the session's build to now, truncated to 32 bits: the "st"
// of heartbeats and events, and the times of the queue trace.
inline uint32_t vrl_session_elapsed_ms(const vrlSession* s, int64_t now) {
    return static_cast<uint32_t>(static_cast<uint64_t>(now) - s->startTime);
}

// ---------------------------------------------------------------------------
// Internal operations
// ---------------------------------------------------------------------------

// Gives back a reference; the last one releases the record and everything it owns.
void vrl_session_release(vrlSession* session);

// Holds one session reference and gives it back when it goes out of scope.
class vrlSessionRef {
  public:
    vrlSessionRef() = default;
    explicit vrlSessionRef(vrlSession* session) : session_(session) {}
    ~vrlSessionRef() { vrl_session_release(session_); }
    vrlSessionRef(const vrlSessionRef&) = delete;
    vrlSessionRef& operator=(const vrlSessionRef&) = delete;
    vrlSession* get() const { return session_; }
    vrlSession* operator->() const { return session_; }
    explicit operator bool() const { return session_ != nullptr; }

  private:
    vrlSession* session_ = nullptr;
};

// Builds a record of the given kind (not registered, not started) holding one
// reference for the caller; null on failure. Counts the record in with the
// runtime, which creates locks A and B when no session record exists yet.
vrlSession* vrl_session_build(int32_t kind, vrlMetadata* metadata, Velmora::IPlatform* platform,
                              vrlClient* client);

// Starts a session: heartbeat timer (period hbInterval * 1000 ms) and the first
// heartbeat at once; session log "vrlSessionStart".
void vrl_session_start(vrlSession* session);

// Stops a session: "vrl_session_stop", heartbeat timer cancelled (waits for a
// running tick), monitor suspended. No timer is created for it afterwards.
void vrl_session_stop(vrlSession* session);

// Destroys a stopped session: closing set, session-end event, final heartbeat.
// The monitor and every other resource are released by the last
// vrl_session_release: walkers that still hold the record (vrl_client_sessions)
// may queue events through it until they give it back.
void vrl_session_destroy(vrlSession* session);
