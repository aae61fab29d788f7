// SPDX-License-Identifier: Apache-2.0
// The frame of every operation that addresses a session by key: the
// not-initialised check, the lookup (holding a reference while the work runs)
// and the mirroring of a change onto the ad session linked to a content session
// while its ad break is server side; and that mirroring rule itself, which the
// monitor's player reports and an ad session's creation follow as well.
#pragma once

#include <cstdint>

#include "core/runtime.h"
#include "core/session.h"
#include "vrl/events.h"

// The mirroring rule: while a content session's ad type is server side, the ad
// break plays inside the content's stream, so the changes of the content
// session go on in the ad session linked to it (linkedAdKey) as well.
inline bool vrl_session_mirrors_to_ad(const vrlSession* s) {
    return s != nullptr && s->adType.load() == VRL_AD_SERVER_SIDE;
}

// The ad session the changes of s are mirrored to, with one reference of its
// own (vrl_session_release, or hold it in a vrlSessionRef), so an ad session
// closed on another thread is never touched after it is gone. Null when s does
// not mirror or its ad session is not open. Any thread.
inline vrlSession* vrl_session_acquire_mirror(const vrlSession* s) {
    if (!vrl_session_mirrors_to_ad(s)) {
        return nullptr;
    }
    const uint32_t key = s->linkedAdKey.load();
    return key != 0 && key != s->key ? vrl_session_acquire(key) : nullptr;
}

// Runs work(session, nullptr) on the session under key. With mirror set and the
// session mirroring to its ad session (the rule above), it then runs
// work(adSession, session) on the linked ad session, which is skipped silently
// when it is not open. Returns 0,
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
        if (mirror) {
            const vrlSessionRef ad(vrl_session_acquire_mirror(session.get()));
            if (ad) {
                work(ad.get(), session.get());
            }
        }
        return 0;
    } catch (...) {
        return 1;
    }
}
