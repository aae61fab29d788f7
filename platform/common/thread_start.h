// SPDX-License-Identifier: Apache-2.0
// Starting the platform's own threads with asynchronous signals blocked.
//
// The host application decides which of its threads handle signals; the
// platform's worker threads never do. Blocking SIGPIPE there also keeps a write
// to a closed socket from killing the process. The synchronous fault signals
// stay unblocked so that crashes are still reported as crashes.
#pragma once

#include <signal.h>

#include <thread>
#include <utility>

namespace Velmora::common {

// Starts fn on a new thread whose signal mask blocks every asynchronous
// signal; the calling thread's mask is unchanged afterwards. Throws what
// std::thread throws.
template <typename Fn>
std::thread startThreadWithSignalsBlocked(Fn&& fn) {
    sigset_t blocked;
    sigfillset(&blocked);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) {
        sigdelset(&blocked, sig);
    }
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    struct Restore {
        sigset_t* mask;
        ~Restore() { pthread_sigmask(SIG_SETMASK, mask, nullptr); }
    } restore{&previous};
    return std::thread(std::forward<Fn>(fn));
}

}  // namespace Velmora::common
