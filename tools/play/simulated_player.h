// SPDX-License-Identifier: Apache-2.0
// SimulatedPlayer: a streamer proxy whose playhead, buffer and frame rate move like a
// player's, and which reports to its monitor from a thread of its own.
//
// The application side gives it commands (load, play, pause, stall, seek, switch
// bitrate, stop); each runs on the player thread, which changes the playback model and
// reports the change through the notifier the core handed over, the way a player's
// event callbacks would. The core polls the getters on its timer thread at any time.
//
// Locks: modelMutex_ guards the playback model and is never held while calling out;
// notifierMutex_ is held while the player thread reports, so setMonitoringNotifier(null)
// returns only when no report to the old notifier is running, and none starts after.
// Frames render only once PLAYING has been reported, as a player's first frame follows
// its "playing" event; so a monitor that watches the frame rate never sees a rendered
// frame from a player that has not said it plays.
// The getters take modelMutex_ only, so a report that makes the core read the player
// back (the event header reads the playhead) does not deadlock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/monitor.h"

namespace Velmora::play {

class SimulatedPlayer final : public Velmora::IVelmoraStreamerProxy {
  public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    // What the player is doing.
    enum class State { Idle, Buffering, Playing, Paused, Stopped };

    // The rendition being played.
    struct Stream {
        int32_t bitrateKbps = 0;
        std::string cdn;
        std::string resource;
    };

    // Model constants.
    static constexpr int32_t kMaxBufferMs = 12000;    // the buffer fills up to this
    static constexpr int32_t kMinBufferMs = 2000;     // getMinBufferLengthMs
    static constexpr int32_t kStalledBufferMs = 250;  // buffer while stalled
    static constexpr double kFrameRate = 30.0;        // rendered while playing
    static constexpr int32_t kEncodedFrameRate = 30;

    // A player for content of durationMs. `now` is the clock the model runs on.
    SimulatedPlayer(std::string frameworkName, std::string frameworkVersion, int32_t durationMs,
                    Now now = &Clock::now);
    // Stops the player thread. The core must have let go of the player (session
    // cleaned up) before.
    ~SimulatedPlayer() override;

    SimulatedPlayer(const SimulatedPlayer&) = delete;
    SimulatedPlayer& operator=(const SimulatedPlayer&) = delete;

    // Commands, from the application's thread. Each runs on the player thread after
    // the ones before it and returns true once it has run, false when it had not run
    // within the timeout (it still runs later).
    bool load(Stream stream);  // buffering at 0 before the first frame
    bool play();               // playing; the first play reports the stream as well
    bool pause();
    bool stall();                   // buffering mid-playback: the playhead stops
    bool seek(int32_t positionMs);  // the playhead jumps; the buffer starts empty
    bool switchBitrate(int32_t kbps);
    bool stop();
    // Returns once every command and report submitted before it has run (a new
    // notifier's announcement included).
    bool sync();

    // The model now, for the application and tests.
    State state() const;
    Stream stream() const;
    // Reports made to a notifier so far.
    int reportsMade() const;

    // IVelmoraStreamerProxy (any thread).
    void setMonitoringNotifier(Velmora::IMonitorNotifier* notifier) override;
    int32_t getPlayheadTimeMs() override;
    int32_t getBufferLengthMs() override;
    double getRenderedFrameRate() override;
    int32_t getMinBufferLengthMs() override;
    const char* getFrameworkName() override;
    const char* getFrameworkVersion() override;

    // How long a command waits for the player thread.
    static constexpr std::chrono::seconds kCommandTimeout{10};

  private:
    struct Task;
    using Report = std::function<void(Velmora::IMonitorNotifier&)>;

    // Runs change (under modelMutex_), then report (under notifierMutex_, when a
    // notifier is held), then after (under modelMutex_) on the player thread; waits
    // for all three when `wait` is set.
    bool submit(std::function<void()> change, Report report, bool wait,
                std::function<void()> after = {});
    void run();
    // Moves the model's anchor to now (modelMutex_ held).
    void settleLocked(Clock::time_point now);
    int32_t playheadLocked(Clock::time_point now) const;
    int32_t bufferLocked(Clock::time_point now) const;
    static int32_t playerStateCode(State state);

    const std::string frameworkName_;
    const std::string frameworkVersion_;
    const int32_t durationMs_;
    const Now now_;

    mutable std::mutex modelMutex_;  // guards the model below
    State state_ = State::Idle;
    Stream stream_;
    bool streamReported_ = false;   // the first play reports the stream
    bool rendering_ = false;        // frames render (once PLAYING has been reported)
    int32_t anchorPlayheadMs_ = 0;  // playhead at anchorTime_
    int32_t anchorBufferMs_ = 0;    // buffer at anchorTime_
    Clock::time_point anchorTime_;

    std::mutex notifierMutex_;  // held while reporting; guards notifier_
    Velmora::IMonitorNotifier* notifier_ = nullptr;
    std::atomic<int> reports_{0};  // reports made so far

    mutable std::mutex taskMutex_;  // guards the task queue and the stop flag
    std::condition_variable taskChanged_;
    std::deque<std::shared_ptr<Task>> tasks_;
    bool stopping_ = false;

    std::thread thread_;  // last: starts after everything above exists
};

}  // namespace Velmora::play
