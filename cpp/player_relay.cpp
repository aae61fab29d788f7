// SPDX-License-Identifier: Apache-2.0
// PlayerRelay: getters answered from the attached player with the calls in
// progress counted, the notifier passed on, and the shield that keeps a
// player's exceptions out of the core.
#include "cpp/player_relay.h"

#include <utility>

namespace vrl::detail {

namespace {

// Calls player->setMonitoringNotifier(notifier); what the player throws stays here.
void handOver(Velmora::IVelmoraStreamerProxy* player,
              Velmora::IMonitorNotifier* notifier) noexcept {
    // Callers pass what they read without testing it: previous is null on a first attach, player
    // is null on a detach.
    if (player == nullptr) {
        return;
    }
    try {
        player->setMonitoringNotifier(notifier);
    } catch (...) {
        // The player's failure is its own; the core goes on.
    }
}

}  // namespace

// Counts the call instead of holding the lock across it, so the player may re-enter the relay
// while it answers. The count is what setPlayer waits on.
template <typename T, typename Read>
T PlayerRelay::ask(T unknown, Read read) noexcept {
    Velmora::IVelmoraStreamerProxy* player = nullptr;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        player = player_;
        if (player == nullptr) {
            return unknown;
        }
        // Raised under the same lock that read player_, so setPlayer either sees this call counted
        // or has already swapped the pointer. Counting later would let it return while the old
        // player is still in use.
        ++calls_;
    }
    T value = unknown;
    try {
        value = read(*player);
    } catch (...) {
        value = unknown;
    }
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Only the last call out wakes the waiter: with two running, 2 to 1 is silent and 1 to 0
        // notifies.
        if (--calls_ == 0) {
            idle_.notify_all();
        }
    }
    return value;
}

void PlayerRelay::setPlayer(Velmora::IVelmoraStreamerProxy* player) noexcept {
    Velmora::IVelmoraStreamerProxy* previous = nullptr;
    Velmora::IMonitorNotifier* notifier = nullptr;
    {
        std::unique_lock<std::mutex> hold(mutex_);
        previous = player_;
        // Attaching the same player again must not hand it the notifier a second time.
        if (previous == player) {
            return;
        }
        // Swapped before the wait, so getters that start from here on no longer reach the previous
        // player.
        player_ = player;
        notifier = notifier_;
        // The wait releases mutex_, which running getters need to count themselves out. Calling
        // this method from inside a player's getter would wait for that very call and never
        // return.
        idle_.wait(hold, [this] { return calls_ == 0; });
    }
    // Done after the lock is released, because a player may report at once and so re-enter the
    // getters. The previous player lets go first, so two players never report together.
    if (notifier != nullptr) {
        handOver(previous, nullptr);
        handOver(player, notifier);
    }
}

Velmora::IVelmoraStreamerProxy* PlayerRelay::player() const noexcept {
    std::lock_guard<std::mutex> hold(mutex_);
    return player_;
}

Velmora::IMonitorNotifier* PlayerRelay::notifier() const noexcept {
    std::lock_guard<std::mutex> hold(mutex_);
    return notifier_;
}

void PlayerRelay::setEncodedFrameRate(int32_t fps) noexcept {
    Velmora::IMonitorNotifier* notifier = nullptr;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        notifier = notifier_;
        if (notifier == nullptr) {
            // Only the latest rate is kept: 25 and then 30 before a notifier arrives delivers 30.
            pendingFps_ = fps;
            return;
        }
    }
    notifier->setEncodedFrameRate(fps);
}

void PlayerRelay::reset() noexcept {
    // Must run while notifier_ is still set, or setPlayer would skip telling the outgoing player
    // to drop it. It also takes mutex_ itself, so it comes before the lock. The kept texts stay,
    // since pointers to them may still be in use.
    setPlayer(nullptr);
    std::lock_guard<std::mutex> hold(mutex_);
    notifier_ = nullptr;
    pendingFps_ = 0;
}

void PlayerRelay::setMonitoringNotifier(Velmora::IMonitorNotifier* notifier) noexcept {
    Velmora::IVelmoraStreamerProxy* player = nullptr;
    int32_t fps = 0;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        notifier_ = notifier;
        player = player_;
        if (notifier != nullptr) {
            // Takes the waiting rate and clears it, so it is delivered once. A null notifier
            // leaves it waiting.
            fps = std::exchange(pendingFps_, 0);
        }
    }
    handOver(player, notifier);
    // fps stays 0 when notifier is null, so this test also keeps the call off a null pointer.
    if (fps > 0) {
        notifier->setEncodedFrameRate(fps);
    }
}

int32_t PlayerRelay::getPlayheadTimeMs() noexcept {
    return ask<int32_t>(-1,
                        [](Velmora::IVelmoraStreamerProxy& p) { return p.getPlayheadTimeMs(); });
}

int32_t PlayerRelay::getBufferLengthMs() noexcept {
    return ask<int32_t>(-1,
                        [](Velmora::IVelmoraStreamerProxy& p) { return p.getBufferLengthMs(); });
}

// An unknown frame rate is 0.0, where the millisecond getters answer -1.
double PlayerRelay::getRenderedFrameRate() noexcept {
    return ask<double>(0.0,
                       [](Velmora::IVelmoraStreamerProxy& p) { return p.getRenderedFrameRate(); });
}

int32_t PlayerRelay::getMinBufferLengthMs() noexcept {
    return ask<int32_t>(-1,
                        [](Velmora::IVelmoraStreamerProxy& p) { return p.getMinBufferLengthMs(); });
}

// The text is copied inside the counted call, so setPlayer cannot return and let the player go
// before the copy is made. Null is tested first because a string_view cannot be built from it.
const char* PlayerRelay::getFrameworkName() noexcept {
    return ask<const char*>(nullptr, [this](Velmora::IVelmoraStreamerProxy& p) {
        const char* text = p.getFrameworkName();
        return text != nullptr ? texts_.keep(text) : nullptr;
    });
}

const char* PlayerRelay::getFrameworkVersion() noexcept {
    return ask<const char*>(nullptr, [this](Velmora::IVelmoraStreamerProxy& p) {
        const char* text = p.getFrameworkVersion();
        return text != nullptr ? texts_.keep(text) : nullptr;
    });
}

}  // namespace vrl::detail
