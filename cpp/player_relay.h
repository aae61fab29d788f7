// SPDX-License-Identifier: Apache-2.0
// PlayerRelay: the player a Session hands the core in place of the
// application's own.
//
// The core polls the relay and gives it its notifier; the relay answers the
// getters from the attached player and passes the notifier on to it, and the
// Session reports through the notifier it captured. Swapping the player waits
// until no getter call into the previous one is in progress, which the core
// cannot promise when it is handed another player itself.
//
// Threads: getters on any thread (the core's timers, and re-entrantly from any
// notifier call); setMonitoringNotifier from the core on the thread of a
// Session's control operation; setPlayer and reset on that same thread, never
// overlapping setMonitoringNotifier (the Session serialises them). The relay
// holds its lock only to read and write its fields, never across a call into
// the player or the notifier.
//
// Lifetimes: made and kept by the client's state until the client is cleaned
// up; reset and reused by a later session once its own has been closed (a
// holder of the closed session's record may still call its getters, which then
// answer from the next session's player: harmless, and never a freed object).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "cpp/kept_texts.h"
#include "vrl/monitor.h"

namespace vrl::detail {

class PlayerRelay final : public Velmora::IVelmoraStreamerProxy {
  public:
    // Makes player (null: none) the one the getters answer from. The previous
    // player loses the notifier, the new one receives it (when the relay has
    // one); returns once no getter call into the previous player is running.
    void setPlayer(Velmora::IVelmoraStreamerProxy* player) noexcept;
    Velmora::IVelmoraStreamerProxy* player() const noexcept;

    // The notifier the core handed over last; null while not monitored.
    Velmora::IMonitorNotifier* notifier() const noexcept;

    // The encoded frame rate through the notifier, or kept until the core hands
    // one over.
    void setEncodedFrameRate(int32_t fps) noexcept;

    // Back to a new relay's state (no player, no notifier), for reuse.
    void reset() noexcept;

    void setMonitoringNotifier(Velmora::IMonitorNotifier* notifier) noexcept override;
    int32_t getPlayheadTimeMs() noexcept override;
    int32_t getBufferLengthMs() noexcept override;
    double getRenderedFrameRate() noexcept override;
    int32_t getMinBufferLengthMs() noexcept override;
    const char* getFrameworkName() noexcept override;
    const char* getFrameworkVersion() noexcept override;

  private:
    // Calls read(player) with a getter call counted as running; unknown when
    // there is no player or it throws.
    template <typename T, typename Read>
    T ask(T unknown, Read read) noexcept;

    mutable std::mutex mutex_;
    std::condition_variable idle_;  // signalled when calls_ drops to 0
    Velmora::IVelmoraStreamerProxy* player_ = nullptr;
    Velmora::IMonitorNotifier* notifier_ = nullptr;
    int calls_ = 0;           // getter calls into a player running now
    int32_t pendingFps_ = 0;  // encoded frame rate waiting for a notifier
    KeptTexts texts_;         // the framework texts handed to the core
};

}  // namespace vrl::detail
