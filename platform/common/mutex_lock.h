// SPDX-License-Identifier: Apache-2.0
// The locks of IPlatform as the platforms make them: a heap-allocated
// std::mutex behind the opaque handle, owned by the caller until it is
// destroyed.
//
// One failure rule for every platform: a lock that cannot be made is a null
// handle, never an exception. The interface lets a null handle through
// (acquire, release and destroy do nothing with it), and the core copes with
// it: a container whose lock is not made is not created, a session or the
// protocol keeps the null handle. Nothing raised here crosses into the core.
#pragma once

#include <mutex>
#include <new>

namespace Velmora::common {

inline void* createMutexLock() noexcept {
    return new (std::nothrow) std::mutex();
}

inline void acquireMutexLock(void* lock) {
    if (lock != nullptr) {
        static_cast<std::mutex*>(lock)->lock();
    }
}

inline void releaseMutexLock(void* lock) {
    if (lock != nullptr) {
        static_cast<std::mutex*>(lock)->unlock();
    }
}

inline void destroyMutexLock(void* lock) {
    delete static_cast<std::mutex*>(lock);
}

}  // namespace Velmora::common
