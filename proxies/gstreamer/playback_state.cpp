// SPDX-License-Identifier: Apache-2.0
// PlaybackState: the state rules and the seek tracking.
#include "proxies/gstreamer/playback_state.h"

#include "vrl/monitor.h"

namespace vrl::gst {

using namespace pipeline;

void PlaybackState::seed(int currentState, int pendingState) {
    current_ = currentState;
    pending_ = pendingState;
}

SeekStep PlaybackState::stateChanged(int oldState, int newState, int pendingState) {
    SeekStep step;
    // The same old, new and pending state is the sign of a preroll lost to a flush. startSeek has
    // to run before current_ and pending_ are overwritten, since it reads both through
    // playerState.
    const bool lostState = oldState == kPaused && newState == kPaused && pendingState == kPaused;
    if (lostState && !seeking_) {
        step = startSeek();  // holds the state from before the loss
    }
    current_ = newState;
    pending_ = pendingState;
    // READY reached from NULL on the way up fails the oldState test, so it clears nothing.
    if (newState == kNull || (newState == kReady && oldState > kReady)) {
        eos_ = false;
        error_ = false;
        buffering_ = false;
        if (seeking_) {
            step = endSeek();
        }
        return step;
    }
    if (lostState) {
        return step;
    }
    // PLAYING that arrives before ASYNC_DONE leaves the seek open; asyncDone then ends it, because
    // current_ is already PLAYING.
    if (seeking_ && !awaitingAsyncDone_ && newState == kPlaying) {
        step = endSeek();
    }
    return step;
}

void PlaybackState::buffering(int percent) {
    buffering_ = percent < 100;
}

void PlaybackState::endOfStream() {
    eos_ = true;
}

void PlaybackState::error() {
    error_ = true;
}

SeekStep PlaybackState::asyncDone() {
    if (!seeking_ || !awaitingAsyncDone_) {
        return {};
    }
    awaitingAsyncDone_ = false;
    // With PAUSED current and PLAYING pending, only the wait is cleared here, and the later change
    // to PLAYING ends the seek in stateChanged. With PAUSED as the target it ends at once.
    if (target() == kPlaying && current_ != kPlaying) {
        return {};  // ends once the pipeline is PLAYING again
    }
    return endSeek();
}

SeekStep PlaybackState::resetTime() {
    return seeking_ ? SeekStep{} : startSeek();
}

SeekStep PlaybackState::seekRequested() {
    return startSeek();
}

SeekStep PlaybackState::seekRefused() {
    return seeking_ ? endSeek() : SeekStep{};
}

SeekStep PlaybackState::settled(int settledState) {
    if (!seeking_ || (settledState != kPaused && settledState != kPlaying)) {
        return {};
    }
    current_ = settledState;
    pending_ = kVoidPending;
    return endSeek();
}

SeekStep PlaybackState::startSeek() {
    // A second seek during the first keeps the state already held. It is read before eos_ is
    // cleared, so a seek made after the end shows STOPPED while under way.
    if (!seeking_) {
        held_ = playerState();
    }
    seeking_ = true;
    awaitingAsyncDone_ = true;
    eos_ = false;  // a seek after the end plays again
    SeekStep step;
    step.started = true;
    return step;
}

SeekStep PlaybackState::endSeek() {
    seeking_ = false;
    awaitingAsyncDone_ = false;
    SeekStep step;
    step.ended = true;
    return step;
}

int32_t PlaybackState::playerState() const {
    if (error_ || eos_) {
        return VRL_STATE_STOPPED;
    }
    // The pending state counts before the current one: PLAYING with READY pending already reports
    // STOPPED.
    const int goal = target();
    if (goal <= kReady) {
        return VRL_STATE_STOPPED;  // stopped, or on the way down
    }
    if (current_ <= kReady) {
        return VRL_STATE_BUFFERING;  // on the way to PAUSED or PLAYING: loading
    }
    // Tested before the seek, so buffering shows through the held state.
    if (buffering_) {
        return VRL_STATE_BUFFERING;
    }
    if (seeking_) {
        return held_;
    }
    if (current_ == kPaused) {
        // Prerolling on the way to PLAYING.
        return goal == kPlaying ? VRL_STATE_BUFFERING : VRL_STATE_PAUSED;
    }
    return VRL_STATE_PLAYING;
}

bool PlaybackState::rendering() const {
    // The held state can be PLAYING during a seek, hence the second test.
    return playerState() == VRL_STATE_PLAYING && !seeking_;
}

}  // namespace vrl::gst
