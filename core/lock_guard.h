// SPDX-License-Identifier: Apache-2.0
// The one scoped hold of a platform lock in the core.
//
// Every platform lock the core takes (a session's state lock and trace lock,
// reply lock A, interval lock B, the protocol lock, the containers' locks) is
// held by a vrlLockGuard for one scope, so that every way out of the scope, an
// exception included, gives the lock back. A lock would be acquired and released
// by hand only where its hold must cross a function boundary; the core has no
// such hold.
//
// The order in which the core's locks are taken is written in session.h; what
// each lock guards is written beside the lock (session.h, runtime.h,
// protocol.h, containers.cpp).
#pragma once

#include "platform/platform.h"

// Holds lock on platform for the lifetime of the object. A null platform or lock
// makes it a no-op (as the platform does for a null handle): a container made
// while no platform was installed has no locks. Any thread.
class vrlLockGuard {
  public:
    vrlLockGuard(Velmora::IPlatform* platform, void* lock) : platform_(platform), lock_(lock) {
        if (platform_ != nullptr && lock_ != nullptr) {
            platform_->acquireLock(lock_);
        }
    }
    ~vrlLockGuard() {
        if (platform_ != nullptr && lock_ != nullptr) {
            platform_->releaseLock(lock_);
        }
    }
    vrlLockGuard(const vrlLockGuard&) = delete;
    vrlLockGuard& operator=(const vrlLockGuard&) = delete;

  private:
    Velmora::IPlatform* const platform_;
    void* const lock_;
};
