// Scoped holds of a session's state lock (vrlSession::lock).
//
// The state lock guards the session and monitor values that the heartbeat reads
// on a timer thread while the application, the player or the poll change them.
// It is held only for plain reads and writes of those values: never while the
// streamer proxy, a notifier or the protocol object is called, and never while an
// event is queued (the event header takes the protocol lock and calls the proxy).
// Lock order: reply lock A -> interval lock B -> registry -> state lock ->
// container locks. Two sessions' state locks are never held together.
#pragma once

#include "core/session.h"

// Holds session->lock for the lifetime of the object. A null session, platform or
// lock makes it a no-op. Any thread.
class vrlStateLock {
  public:
    explicit vrlStateLock(const vrlSession* session)
        : platform_(session != nullptr ? session->platform : nullptr),
          lock_(session != nullptr ? session->lock : nullptr) {
        if (platform_ != nullptr && lock_ != nullptr) {
            platform_->acquireLock(lock_);
        }
    }
    ~vrlStateLock() { unlock(); }
    vrlStateLock(const vrlStateLock&) = delete;
    vrlStateLock& operator=(const vrlStateLock&) = delete;

    // Releases early; the destructor then does nothing.
    void unlock() {
        if (platform_ != nullptr && lock_ != nullptr) {
            platform_->releaseLock(lock_);
        }
        platform_ = nullptr;
        lock_ = nullptr;
    }

  private:
    Velmora::IPlatform* platform_;
    void* lock_;
};
