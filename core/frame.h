// The frame of every operation that addresses a session by key: the
// not-initialised check, the lookup (holding a reference while the work runs)
// and the mirroring of a change onto the ad session linked to a content session
// while its ad break is server side.
#pragma once

#include <cstdint>

#include "core/runtime.h"
#include "core/session.h"
#include "vrl/events.h"

// Runs work(session, nullptr) on the session under key. With mirror set and the
// session's ad type server side, it then runs work(adSession, session) on the
// linked ad session, which is skipped silently when it is not open. Returns 0,
// or 1 when the client is not initialised or the key is unknown; an exception
// thrown by work is swallowed and answered with 1. Application thread.
template <typename Work>
int vrl_session_frame(uint32_t key, bool mirror, Work&& work) noexcept {
    try {
        if (!vrl_client_is_initialised()) {
            return 1;
        }
        const vrlSessionRef session(vrl_session_acquire(key));
        if (!session) {
            return 1;
        }
        work(session.get(), static_cast<vrlSession*>(nullptr));
        if (mirror && session->adType.load() == VRL_AD_SERVER_SIDE) {
            const uint32_t adKey = session->linkedAdKey.load();
            const vrlSessionRef ad(adKey != 0 ? vrl_session_acquire(adKey) : nullptr);
            if (ad) {
                work(ad.get(), session.get());
            }
        }
        return 0;
    } catch (...) {
        return 1;
    }
}
