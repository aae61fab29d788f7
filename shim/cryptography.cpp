// SPDX-License-Identifier: Apache-2.0
// CryptographicBuffer::GenerateRandomNumber from the system's generator, and
// the queue of numbers of the test controls.
#include <sys/random.h>

#include <cerrno>
#include <deque>
#include <mutex>

#include "shim/Testing.h"
#include "shim/Windows.Security.Cryptography.h"

namespace {

// Produces 32-bit random numbers, preferring those a test has queued over the kernel's. One
// process-wide queue behind a mutex links the two sides: the shim functions fill and empty it, and
// GenerateRandomNumber takes from its front on whichever thread calls.
struct Queued {
    std::mutex lock;
    std::deque<std::uint32_t> numbers;  // guarded by lock
};

Queued& queued() {
    static Queued* instance = new Queued;  // never destroyed: usable at exit
    return *instance;
}

}  // namespace

namespace Windows::Security::Cryptography {

std::uint32_t CryptographicBuffer::GenerateRandomNumber() {
    {
        Queued& q = queued();
        std::lock_guard<std::mutex> hold(q.lock);
        // After queueing 7 and 9, two calls return 7 and 9 and the third falls through to the
        // system, with the lock already released.
        if (!q.numbers.empty()) {
            const std::uint32_t number = q.numbers.front();
            q.numbers.pop_front();
            return number;
        }
    }
    std::uint32_t number = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&number);
    std::size_t have = 0;
    // getrandom may deliver fewer bytes than asked: after 3 of 4, the next round asks for 1 at
    // offset 3.
    while (have < sizeof number) {
        const ssize_t got = ::getrandom(bytes + have, sizeof number - have, 0);
        if (got < 0) {
            // A signal interrupted the call before any byte came, so the same request is repeated;
            // other errors raise.
            if (errno == EINTR) {
                continue;
            }
            throw Platform::FailureException();
        }
        have += static_cast<std::size_t>(got);
    }
    return number;
}

}  // namespace Windows::Security::Cryptography

namespace shim {

void queueRandomNumbers(const std::vector<std::uint32_t>& numbers) {
    Queued& q = queued();
    std::lock_guard<std::mutex> hold(q.lock);
    // Appended, so numbers not yet taken from an earlier call still come out first.
    q.numbers.insert(q.numbers.end(), numbers.begin(), numbers.end());
}

void clearRandomNumbers() {
    Queued& q = queued();
    std::lock_guard<std::mutex> hold(q.lock);
    q.numbers.clear();
}

}  // namespace shim
