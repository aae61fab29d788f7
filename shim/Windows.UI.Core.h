// SPDX-License-Identifier: Apache-2.0
// Windows::UI::Core: the window of a user-interface thread (CoreWindow) and
// its dispatcher (CoreDispatcher), the queue that runs work on that thread.
//
// Part of the stand-in for the Windows Runtime on non-Windows builds. A thread
// has a window only when the test gave it one (shim::setThreadHasWindow, or
// the shim::UiThread helper of shim/Testing.h); CoreWindow::GetForCurrentThread
// gives null anywhere else. Nothing runs queued work by itself: the window's
// thread runs it in CoreDispatcher::ProcessEvents, which a test calls on that
// thread (shim::pumpDispatcher) or which the UiThread helper runs in a loop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "shim/Platform.h"
#include "shim/Windows.Foundation.h"

namespace Windows::UI::Core {

// Runs on the dispatcher's thread.
using DispatchedHandler = Platform::Delegate<void()>;

// Accepted and not modelled: all work runs in the order it was queued.
enum class CoreDispatcherPriority : int { Idle = -2, Low = -1, Normal = 0, High = 1 };

enum class CoreProcessEventsOption : int {
    ProcessOneAndAllPending = 0,  // waits for work if there is none, then runs what is queued
    ProcessOneIfPresent = 1,      // runs at most one item, never waits
    ProcessUntilQuit = 2,         // runs and waits until the window is closed
    ProcessAllIfPresent = 3,      // runs until the queue is empty, never waits
};

class CoreWindow;

// The work queue of one window's thread. RunAsync may be called from any
// thread; ProcessEvents only on the window's thread. Once the window is closed
// queued work is dropped (its action ends Canceled) and later RunAsync calls
// give an action that is already Canceled; the handler is released unrun.
class CoreDispatcher final : public virtual Platform::Object {
  public:
    // Queues handler and returns at once. The action completes when the
    // handler has returned, or ends in Error with what it raised (a
    // Platform::Exception's code; E_FAIL for anything else); the exception does
    // not leave ProcessEvents. Cancelling the action before the item runs keeps
    // it from running. A null handler raises InvalidArgumentException.
    Platform::Ref<Windows::Foundation::IAsyncAction> RunAsync(
        CoreDispatcherPriority priority, Platform::Ref<DispatchedHandler> handler);

    // Runs queued work on the calling thread as option says. Raises
    // RPC_E_WRONG_THREAD on any thread but the window's. Work may queue more
    // work and may call ProcessEvents itself.
    void ProcessEvents(CoreProcessEventsOption option);

    // Whether the calling thread is the window's thread.
    bool HasThreadAccess();

    // Made by the window (stand-in: by CoreWindow only).
    explicit CoreDispatcher(std::thread::id owner);
    ~CoreDispatcher() override;

    // Stand-in internals for the window and the test controls: ProcessEvents
    // returning the number of items run; dropping the queue for good; the
    // number of items waiting.
    std::size_t process(CoreProcessEventsOption option);
    void closeQueue();
    std::size_t pending();

  private:
    using Operation =
        Windows::Foundation::Details::AsyncOperation<Windows::Foundation::IAsyncAction>;
    struct Item {
        Platform::Ref<Operation> operation;
        Platform::Ref<DispatchedHandler> handler;
    };
    // Runs one queued item when there is one; waits for one first when wait
    // is set (until the queue closes). Returns whether an item ran.
    bool runOne(bool wait);

    const std::thread::id owner_;
    std::mutex lock_;
    std::condition_variable arrived_;  // work queued or the queue closed
    std::deque<Item> queue_;           // guarded by lock_
    bool closed_ = false;              // guarded by lock_
};

// The window of a user-interface thread.
class CoreWindow final : public virtual Platform::Object {
  public:
    // The calling thread's window; null on a thread without one.
    static Platform::Ref<CoreWindow> GetForCurrentThread();

    Platform::Ref<CoreDispatcher> Dispatcher() { return dispatcher_; }

    // Closes the window: ProcessEvents(ProcessUntilQuit) returns, the queued
    // work is dropped, and the window's thread has no window from now on.
    // A second call does nothing.
    void Close();

    explicit CoreWindow(std::thread::id owner);

    // Stand-in internals: whether Close has run.
    bool closed() const { return closed_.load(); }

  private:
    const Platform::Ref<CoreDispatcher> dispatcher_;
    std::atomic<bool> closed_{false};
};

}  // namespace Windows::UI::Core
