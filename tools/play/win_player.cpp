// SPDX-License-Identifier: Apache-2.0
// WinSimulatedPlayer: the getters pass through; reports go through Forward, which
// holds the runtime notifier and makes its texts runtime strings.
#include "tools/play/win_player.h"

#include <utility>

#include "winrt/base/strings.h"

namespace Velmora::play {

using Platform::Ref;
using VelmoraUWP::IWinMonitorNotifier;

// The core-side notifier the SimulatedPlayer reports to. A failure of the runtime
// notifier (a closed bridge) drops the report: the player thread goes on.
class WinSimulatedPlayer::Forward final : public Velmora::IMonitorNotifier {
  public:
    explicit Forward(Ref<IWinMonitorNotifier> notifier) : notifier_(std::move(notifier)) {}

    void setPlayerState(int32_t state) override {
        guarded([&] { notifier_->setPlayerState(state); });
    }
    void setStreamInfo(int32_t bitrate, const char* cdnName, const char* resource) override {
        guarded([&] {
            notifier_->setStreamInfo(bitrate, VelmoraUWP::stringFromUtf8(cdnName),
                                     VelmoraUWP::stringFromUtf8(resource));
        });
    }
    void reportPlayerError(const char* message, int32_t severity) override {
        guarded(
            [&] { notifier_->reportPlayerError(VelmoraUWP::stringFromUtf8(message), severity); });
    }
    void logMessage(const char* level, const char* message) override {
        guarded([&] {
            notifier_->logMessage(VelmoraUWP::stringFromUtf8(level),
                                  VelmoraUWP::stringFromUtf8(message));
        });
    }
    void setDuration(int32_t seconds) override {
        guarded([&] { notifier_->setDuration(seconds); });
    }
    void setEncodedFrameRate(int32_t fps) override {
        guarded([&] { notifier_->setEncodedFrameRate(fps); });
    }
    void reportSeek(int32_t seekType, int32_t position) override {
        guarded([&] { notifier_->reportSeek(seekType, position); });
    }

  private:
    template <class Call>
    static void guarded(Call&& call) {
        try {
            call();
        } catch (const Platform::Exception&) {
        }
    }

    const Ref<IWinMonitorNotifier> notifier_;
};

WinSimulatedPlayer::WinSimulatedPlayer(std::shared_ptr<SimulatedPlayer> player)
    : player_(std::move(player)) {}

WinSimulatedPlayer::~WinSimulatedPlayer() {
    player_->setMonitoringNotifier(nullptr);
}

void WinSimulatedPlayer::setMonitoringNotifier(Ref<IWinMonitorNotifier> notifier) {
    std::lock_guard<std::mutex> hold(lock_);
    if (notifier == current_) {
        // The same bridge handed over again: the monitor was resumed (or suspended) and
        // has forgotten the player's state, so the player tells it where it stands.
        if (forward_) {
            player_->setMonitoringNotifier(forward_.get());
        }
        return;
    }
    std::unique_ptr<Forward> next = notifier ? std::make_unique<Forward>(notifier) : nullptr;
    player_->setMonitoringNotifier(next.get());  // waits for a report to the old one
    std::swap(forward_, next);
    current_ = std::move(notifier);
}

std::int32_t WinSimulatedPlayer::getPlayheadTimeMs() {
    return player_->getPlayheadTimeMs();
}

std::int32_t WinSimulatedPlayer::getBufferLengthMs() {
    return player_->getBufferLengthMs();
}

double WinSimulatedPlayer::getRenderedFrameRate() {
    return player_->getRenderedFrameRate();
}

std::int32_t WinSimulatedPlayer::getMinBufferLengthMs() {
    return player_->getMinBufferLengthMs();
}

Ref<Platform::String> WinSimulatedPlayer::getFrameworkName() {
    return VelmoraUWP::stringFromUtf8(player_->getFrameworkName());
}

Ref<Platform::String> WinSimulatedPlayer::getFrameworkVersion() {
    return VelmoraUWP::stringFromUtf8(player_->getFrameworkVersion());
}

}  // namespace Velmora::play
