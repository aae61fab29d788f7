// SPDX-License-Identifier: Apache-2.0
// The windows of user-interface threads and their dispatchers, the per-thread
// window of the test controls and the UiThread helper.
//
// Each thread has at most one window, held by a thread-local slot: the test
// gives the thread one (setThreadHasWindow) and takes it away again, and the
// slot closes the window when the thread ends. A dispatcher is a queue served
// only by ProcessEvents on its window's thread.
#include <future>
#include <utility>
#include <vector>

#include "shim/Testing.h"
#include "shim/Windows.UI.Core.h"

namespace {

using Platform::Ref;
using Windows::UI::Core::CoreDispatcher;
using Windows::UI::Core::CoreProcessEventsOption;
using Windows::UI::Core::CoreWindow;

// The calling thread's window. Closed when the thread ends, so the work still
// queued there is released.
struct ThreadWindow {
    Ref<CoreWindow> window;
    ~ThreadWindow() {
        if (Ref<CoreWindow> closing = std::move(window)) {
            closing->Close();
        }
    }
};

thread_local ThreadWindow current;

}  // namespace

namespace Windows::UI::Core {

CoreDispatcher::CoreDispatcher(std::thread::id owner) : owner_(owner) {}

CoreDispatcher::~CoreDispatcher() = default;

Ref<Windows::Foundation::IAsyncAction> CoreDispatcher::RunAsync(CoreDispatcherPriority /*priority*/,
                                                                Ref<DispatchedHandler> handler) {
    if (!handler) {
        throw Platform::InvalidArgumentException();
    }
    auto operation = Platform::ref_new<Operation>();
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (!closed_) {
            queue_.push_back(Item{operation, std::move(handler)});
            arrived_.notify_one();
            return operation;
        }
    }
    operation->Cancel();
    return operation;  // the handler is released unrun
}

void CoreDispatcher::ProcessEvents(CoreProcessEventsOption option) {
    process(option);
}

std::size_t CoreDispatcher::process(CoreProcessEventsOption option) {
    if (std::this_thread::get_id() != owner_) {
        throw Platform::Exception(
            RPC_E_WRONG_THREAD,
            Platform::Details::uncheckedString(u"The dispatcher belongs to another thread."));
    }
    std::size_t ran = 0;
    switch (option) {
        case CoreProcessEventsOption::ProcessOneIfPresent:
            ran += runOne(false) ? 1u : 0u;
            break;
        case CoreProcessEventsOption::ProcessAllIfPresent:
            while (runOne(false)) {
                ++ran;
            }
            break;
        case CoreProcessEventsOption::ProcessOneAndAllPending:
            if (runOne(true)) {
                ++ran;
                while (runOne(false)) {
                    ++ran;
                }
            }
            break;
        case CoreProcessEventsOption::ProcessUntilQuit:
            while (runOne(true)) {
                ++ran;
            }
            break;
    }
    return ran;
}

bool CoreDispatcher::HasThreadAccess() {
    return std::this_thread::get_id() == owner_;
}

bool CoreDispatcher::runOne(bool wait) {
    Item item;
    {
        std::unique_lock<std::mutex> hold(lock_);
        if (wait) {
            arrived_.wait(hold, [this] { return !queue_.empty() || closed_; });
        }
        if (queue_.empty()) {
            return false;
        }
        item = std::move(queue_.front());
        queue_.pop_front();
    }
    using Windows::Foundation::AsyncStatus;
    if (item.operation->Status() != AsyncStatus::Started) {
        return true;  // cancelled while it waited
    }
    try {
        item.handler->Invoke();
        item.operation->complete();
    } catch (const Platform::Exception& e) {
        item.operation->fail(e.HResult(), e.Message());
    } catch (...) {
        item.operation->fail(E_FAIL, nullptr);
    }
    return true;
}

void CoreDispatcher::closeQueue() {
    std::deque<Item> dropped;
    {
        std::lock_guard<std::mutex> hold(lock_);
        closed_ = true;
        std::swap(dropped, queue_);
        arrived_.notify_all();
    }
    for (Item& item : dropped) {
        item.operation->Cancel();
    }
    // The handlers, and what they hold, are released here, outside the lock.
}

std::size_t CoreDispatcher::pending() {
    std::lock_guard<std::mutex> hold(lock_);
    return queue_.size();
}

CoreWindow::CoreWindow(std::thread::id owner)
    : dispatcher_(Platform::ref_new<CoreDispatcher>(owner)) {}

Ref<CoreWindow> CoreWindow::GetForCurrentThread() {
    if (current.window && current.window->closed()) {
        current.window = nullptr;
    }
    return current.window;
}

void CoreWindow::Close() {
    if (closed_.exchange(true)) {
        return;
    }
    dispatcher_->closeQueue();
}

}  // namespace Windows::UI::Core

namespace shim {

void setThreadHasWindow(bool on) {
    Ref<CoreWindow> window = CoreWindow::GetForCurrentThread();
    if (on && !window) {
        current.window = Platform::ref_new<CoreWindow>(std::this_thread::get_id());
    } else if (!on && window) {
        current.window = nullptr;
        window->Close();
    }
}

bool threadHasWindow() {
    return static_cast<bool>(CoreWindow::GetForCurrentThread());
}

std::size_t pumpDispatcher() {
    Ref<CoreWindow> window = CoreWindow::GetForCurrentThread();
    if (!window) {
        return 0;
    }
    return window->Dispatcher()->process(CoreProcessEventsOption::ProcessAllIfPresent);
}

std::size_t pendingDispatcherWork() {
    Ref<CoreWindow> window = CoreWindow::GetForCurrentThread();
    return window ? window->Dispatcher()->pending() : 0;
}

UiThread::UiThread() {
    std::promise<Ref<CoreWindow>> started;
    std::future<Ref<CoreWindow>> window = started.get_future();
    // The thread owns the promise: it may still be inside set_value when the
    // constructor returns.
    thread_ = std::thread([started = std::move(started)]() mutable {
        setThreadHasWindow(true);
        Ref<CoreWindow> own = CoreWindow::GetForCurrentThread();
        Ref<CoreDispatcher> dispatcher = own->Dispatcher();
        started.set_value(std::move(own));
        dispatcher->ProcessEvents(CoreProcessEventsOption::ProcessUntilQuit);
        setThreadHasWindow(false);
    });
    window_ = window.get();
    dispatcher_ = window_->Dispatcher();
    id_ = thread_.get_id();
}

UiThread::~UiThread() {
    // Last in the queue, so the work queued before still runs.
    post([window = window_] { window->Close(); });
    thread_.join();
}

void UiThread::post(std::function<void()> work) {
    dispatcher_->RunAsync(Windows::UI::Core::CoreDispatcherPriority::Normal,
                          Platform::ref_new<Windows::UI::Core::DispatchedHandler>(std::move(work)));
}

}  // namespace shim
