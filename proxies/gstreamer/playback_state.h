// SPDX-License-Identifier: Apache-2.0
// PlaybackState: the player state and the seeks, worked out from what the
// pipeline tells about itself.
//
// It is fed the top-level pipeline's state changes, BUFFERING percentages, EOS,
// ERROR, ASYNC_DONE, RESET_TIME and the seeks the adapter makes, in the order the
// pipeline posted them, and answers the player state to report and whether a seek
// started or ended. One thread (the adapter's) uses it.
#pragma once

#include <cstdint>

namespace vrl::gst {

// The values of GstState (gst_player.cpp checks that they match).
namespace pipeline {
constexpr int kVoidPending = 0;
constexpr int kNull = 1;
constexpr int kReady = 2;
constexpr int kPaused = 3;
constexpr int kPlaying = 4;
}  // namespace pipeline

// What a step did to the seek under way.
struct SeekStep {
    bool started = false;  // a seek began (report its start)
    bool ended = false;    // the seek under way is over (report its end)
};

class PlaybackState {
  public:
    // Where the pipeline stands when the adapter starts (no seek is assumed).
    void seed(int currentState, int pendingState);
    // The pipeline's own STATE_CHANGED (old, new and pending GstState values).
    // Going down to READY or NULL ends EOS, an error, buffering and a seek. A lost
    // state (PAUSED to PAUSED with PAUSED pending: what a flushing seek does to a
    // prerolled pipeline) starts a seek unless one is under way; back in PLAYING
    // after the seek's ASYNC_DONE, the seek ends.
    SeekStep stateChanged(int oldState, int newState, int pendingState);
    // A BUFFERING message: below 100 the player buffers, at 100 (or above) it is
    // back to the pipeline's state.
    void buffering(int percent);
    void endOfStream();
    void error();
    // The pipeline's ASYNC_DONE: a seek under way ends here when the pipeline stays
    // PAUSED, and once it is PLAYING again otherwise.
    SeekStep asyncDone();
    // A sink's RESET_TIME (a flushing seek reached it): starts a seek unless one is
    // under way.
    SeekStep resetTime();
    // A seek the adapter makes: always starts one (a new target).
    SeekStep seekRequested();
    // The pipeline refused the adapter's seek: the seek under way ends.
    SeekStep seekRefused();
    // The pipeline is settled (no state change pending) in settledState, a while
    // after the seek under way started without completing: the seek ends. For
    // pipelines that never post the ASYNC_DONE of a seek (live ones).
    SeekStep settled(int settledState);

    // The VRL_STATE_* code to report.
    int32_t playerState() const;

    bool seeking() const { return seeking_; }
    // PLAYING and nothing else in the way (buffering, a seek, the end, an error).
    bool rendering() const;
    int current() const { return current_; }

  private:
    int target() const { return pending_ != pipeline::kVoidPending ? pending_ : current_; }
    SeekStep startSeek();
    SeekStep endSeek();

    int current_ = pipeline::kNull;
    int pending_ = pipeline::kVoidPending;
    bool buffering_ = false;
    bool eos_ = false;
    bool error_ = false;
    bool seeking_ = false;
    bool awaitingAsyncDone_ = false;
    int32_t held_ = 0;  // the state shown while a seek is under way
};

}  // namespace vrl::gst
