// SPDX-License-Identifier: Apache-2.0
// SimulatedPlayer: the playback model, the player thread and its task queue.
//
// The model keeps an anchor (playhead and buffer at a time point) and derives the
// values of any later moment from the state: playing moves the playhead at normal
// speed and fills the buffer at half that rate, paused keeps filling it, stalled keeps
// it low. Every command settles the anchor at its own moment first.
#include "tools/play/simulated_player.h"

#include <algorithm>
#include <utility>

namespace Velmora::play {

// Runs player commands one at a time on a thread of their own. A command becomes a task with up to
// three parts: a change to the model, a report to the notifier, and a follow-up change. submit()
// queues it and usually waits until run() marks it done, while the getters read the model directly
// on the calling thread. taskMutex_ guards the queue, modelMutex_ the playback values and
// notifierMutex_ the listener; run() releases the first before it takes either of the others.
struct SimulatedPlayer::Task {
    std::function<void()> change;
    Report report;
    std::function<void()> after;
    bool done = false;  // taskMutex_
};

// The thread enters run() as soon as thread_ is constructed, so whatever run() uses must be
// declared before it in the class: members are initialised in declaration order, not in the order
// written here. For the same reason now_ must come before anchorTime_.
SimulatedPlayer::SimulatedPlayer(std::string frameworkName, std::string frameworkVersion,
                                 int32_t durationMs, Now now)
    : frameworkName_(std::move(frameworkName)),
      frameworkVersion_(std::move(frameworkVersion)),
      durationMs_(std::max<int32_t>(durationMs, 1)),
      now_(std::move(now)),
      anchorTime_(now_()),
      thread_([this] { run(); }) {}

// run() leaves only when the queue is empty, so commands already queued still make their reports
// before join() returns. A notifier that is still set must stay valid until then.
SimulatedPlayer::~SimulatedPlayer() {
    {
        std::lock_guard<std::mutex> lock(taskMutex_);
        stopping_ = true;
    }
    taskChanged_.notify_all();
    thread_.join();
}

// True means done, or merely queued when wait is false; false means the player is stopping or
// kCommandTimeout ran out. After a timeout the task stays queued and still runs later, which is
// why caller and queue share its ownership. A waiting call made on the player thread itself, such
// as from inside a report, cannot be served and lasts the whole timeout.
bool SimulatedPlayer::submit(std::function<void()> change, Report report, bool wait,
                             std::function<void()> after) {
    auto task = std::make_shared<Task>();
    task->change = std::move(change);
    task->report = std::move(report);
    task->after = std::move(after);
    std::unique_lock<std::mutex> lock(taskMutex_);
    if (stopping_)
        return false;
    tasks_.push_back(task);
    taskChanged_.notify_all();
    if (!wait)
        return true;
    return taskChanged_.wait_for(lock, kCommandTimeout, [&] { return task->done; });
}

void SimulatedPlayer::run() {
    std::unique_lock<std::mutex> lock(taskMutex_);
    for (;;) {
        taskChanged_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty())
            return;  // stopping, and every command has run
        std::shared_ptr<Task> task = tasks_.front();
        tasks_.pop_front();
        lock.unlock();
        if (task->change) {
            std::lock_guard<std::mutex> model(modelMutex_);
            task->change();
        }
        if (task->report) {
            // modelMutex_ is free during the report, so the notifier can ask for the playhead or
            // buffer without a deadlock. notifierMutex_ stays held so that the notifier cannot be
            // replaced in mid-report. With none set, the report is dropped.
            std::lock_guard<std::mutex> reporting(notifierMutex_);
            if (notifier_ != nullptr) {
                task->report(*notifier_);
                reports_.fetch_add(1, std::memory_order_relaxed);
            }
        }
        if (task->after) {
            std::lock_guard<std::mutex> model(modelMutex_);
            task->after();
        }
        lock.lock();
        task->done = true;
        taskChanged_.notify_all();
    }
}

// Call with modelMutex_ held and before changing state_, since the time since the last anchor is
// valued by the state that held during it. Settling after the switch to Paused would lose the
// playing time.
void SimulatedPlayer::settleLocked(Clock::time_point now) {
    anchorPlayheadMs_ = playheadLocked(now);
    anchorBufferMs_ = std::max<int32_t>(bufferLocked(now), 0);
    anchorTime_ = now;
}

// Only Playing moves the playhead: 1500 ms after an anchor at 70800 it is 72300, and it never
// passes durationMs_. A moment before the anchor counts as no time elapsed.
int32_t SimulatedPlayer::playheadLocked(Clock::time_point now) const {
    if (state_ != State::Playing)
        return anchorPlayheadMs_;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - anchorTime_).count();
    const long long at =
        static_cast<long long>(anchorPlayheadMs_) + std::max<long long>(elapsed, 0);
    return static_cast<int32_t>(std::min<long long>(at, durationMs_));
}

int32_t SimulatedPlayer::bufferLocked(Clock::time_point now) const {
    const long long elapsed = std::max<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - anchorTime_).count(), 0);
    // With an empty buffer at the anchor, 4000 ms later playing gives 2000 and paused 6000, before
    // the limits below.
    long long buffer = anchorBufferMs_;
    switch (state_) {
        case State::Idle:
            return -1;  // nothing loaded: not known
        case State::Stopped:
            return 0;
        case State::Buffering:
            return kStalledBufferMs;
        case State::Playing:
            buffer += elapsed / 2;  // downloads at 1.5x while playing at 1x
            break;
        case State::Paused:
            buffer += elapsed + elapsed / 2;
            break;
    }
    // Never more than what is left of the content.
    const long long left = static_cast<long long>(durationMs_) - playheadLocked(now);
    return static_cast<int32_t>(
        std::max<long long>(std::min({buffer, left, 1LL * kMaxBufferMs}), 0));
}

int32_t SimulatedPlayer::playerStateCode(State state) {
    switch (state) {
        case State::Buffering:
            return VRL_STATE_BUFFERING;
        case State::Playing:
            return VRL_STATE_PLAYING;
        case State::Paused:
            return VRL_STATE_PAUSED;
        case State::Stopped:
            return VRL_STATE_STOPPED;
        case State::Idle:
            break;
    }
    return VRL_STATE_UNKNOWN;
}

bool SimulatedPlayer::load(Stream stream) {
    return submit(
        [this, stream = std::move(stream)] {
            settleLocked(now_());
            stream_ = stream;
            // Makes the next play() announce the stream, frame rate and duration again.
            streamReported_ = false;
            state_ = State::Buffering;
            rendering_ = false;
            anchorPlayheadMs_ = 0;
            anchorBufferMs_ = 0;
        },
        [](IMonitorNotifier& n) { n.setPlayerState(VRL_STATE_BUFFERING); }, true);
}

bool SimulatedPlayer::play() {
    // The report is built on the player thread from the model as the change left it.
    auto first = std::make_shared<bool>(false);
    auto stream = std::make_shared<Stream>();
    return submit(
        [this, first, stream] {
            settleLocked(now_());
            state_ = State::Playing;
            *first = !streamReported_;
            streamReported_ = true;
            *stream = stream_;
        },
        [this, first, stream](IMonitorNotifier& n) {
            if (*first) {
                // A player knows its rendition, frame rate and length by the first frame.
                n.setStreamInfo(stream->bitrateKbps, stream->cdn.c_str(), stream->resource.c_str());
                n.setEncodedFrameRate(kEncodedFrameRate);
                n.setDuration(durationMs_ / 1000);
            }
            // rendering_ is set only after this report, so getRenderedFrameRate() stays 0 until
            // PLAYING has been told.
            n.setPlayerState(VRL_STATE_PLAYING);
        },
        true, [this] { rendering_ = state_ == State::Playing; });
}

bool SimulatedPlayer::pause() {
    return submit(
        [this] {
            settleLocked(now_());
            state_ = State::Paused;
            rendering_ = false;
        },
        [](IMonitorNotifier& n) { n.setPlayerState(VRL_STATE_PAUSED); }, true);
}

bool SimulatedPlayer::stall() {
    return submit(
        [this] {
            settleLocked(now_());
            state_ = State::Buffering;
            rendering_ = false;
        },
        [](IMonitorNotifier& n) { n.setPlayerState(VRL_STATE_BUFFERING); }, true);
}

// Keeps the state and reports nothing. A position outside the content is pulled to its nearest
// end, and the buffer starts again from empty.
bool SimulatedPlayer::seek(int32_t positionMs) {
    return submit(
        [this, positionMs] {
            settleLocked(now_());
            anchorPlayheadMs_ = std::clamp<int32_t>(positionMs, 0, durationMs_);
            anchorBufferMs_ = 0;
        },
        nullptr, true);
}

bool SimulatedPlayer::switchBitrate(int32_t kbps) {
    // The stored cdn and resource stay as they are; the notifier gets the bitrate, with null for
    // the other two.
    return submit([this, kbps] { stream_.bitrateKbps = kbps; },
                  [kbps](IMonitorNotifier& n) { n.setStreamInfo(kbps, nullptr, nullptr); }, true);
}

bool SimulatedPlayer::sync() {
    // An empty task. Tasks run in queue order, so once it is done, every command queued before it
    // has finished too.
    return submit(nullptr, nullptr, true);
}

bool SimulatedPlayer::stop() {
    return submit(
        [this] {
            settleLocked(now_());
            state_ = State::Stopped;
            rendering_ = false;
        },
        [](IMonitorNotifier& n) { n.setPlayerState(VRL_STATE_STOPPED); }, true);
}

SimulatedPlayer::State SimulatedPlayer::state() const {
    std::lock_guard<std::mutex> lock(modelMutex_);
    return state_;
}

SimulatedPlayer::Stream SimulatedPlayer::stream() const {
    std::lock_guard<std::mutex> lock(modelMutex_);
    return stream_;
}

int SimulatedPlayer::reportsMade() const {
    return reports_.load(std::memory_order_relaxed);
}

void SimulatedPlayer::setMonitoringNotifier(IMonitorNotifier* notifier) {
    {
        // Waits out a report in progress, so once this lock is gained the previous notifier gets
        // no more calls. Never call this from inside a report, which already holds this
        // non-recursive mutex.
        std::lock_guard<std::mutex> lock(notifierMutex_);
        notifier_ = notifier;
    }
    if (notifier == nullptr)
        return;
    // A player handed a new listener tells it where it stands, from its own thread.
    auto state = std::make_shared<State>(State::Idle);
    auto stream = std::make_shared<Stream>();
    auto known = std::make_shared<bool>(false);
    // Queued without waiting, so the caller may be gone before the report is made; sync() waits
    // for it. An Idle player sends no state, and the stream is told only if a play() has announced
    // it since the last load().
    submit(
        [this, state, stream, known] {
            *state = state_;
            *stream = stream_;
            *known = streamReported_;
        },
        [state, stream, known](IMonitorNotifier& n) {
            if (*known) {
                n.setStreamInfo(stream->bitrateKbps, stream->cdn.c_str(), stream->resource.c_str());
                n.setEncodedFrameRate(kEncodedFrameRate);
            }
            if (*state != State::Idle)
                n.setPlayerState(playerStateCode(*state));
        },
        false);
}

int32_t SimulatedPlayer::getPlayheadTimeMs() {
    std::lock_guard<std::mutex> lock(modelMutex_);
    return state_ == State::Idle ? -1 : playheadLocked(now_());
}

int32_t SimulatedPlayer::getBufferLengthMs() {
    std::lock_guard<std::mutex> lock(modelMutex_);
    return bufferLocked(now_());
}

double SimulatedPlayer::getRenderedFrameRate() {
    std::lock_guard<std::mutex> lock(modelMutex_);
    return state_ == State::Playing && rendering_ ? kFrameRate : 0.0;
}

int32_t SimulatedPlayer::getMinBufferLengthMs() {
    return kMinBufferMs;
}

const char* SimulatedPlayer::getFrameworkName() {
    return frameworkName_.c_str();
}

const char* SimulatedPlayer::getFrameworkVersion() {
    return frameworkVersion_.c_str();
}

}  // namespace Velmora::play
