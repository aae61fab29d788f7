// SPDX-License-Identifier: Apache-2.0
// The windows and dispatchers of the stand-in: a window only where the test
// gives one, work run in order by ProcessEvents on the window's thread alone,
// failing and cancelled work, what closing drops, and the UiThread helper.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "shim/Testing.h"
#include "shim/Windows.Graphics.Display.h"
#include "shim/Windows.UI.Core.h"

namespace {

using Platform::Ref;
using Platform::ref_new;
using Windows::Foundation::AsyncStatus;
using Windows::Foundation::IAsyncAction;
using Windows::UI::Core::CoreDispatcher;
using Windows::UI::Core::CoreDispatcherPriority;
using Windows::UI::Core::CoreProcessEventsOption;
using Windows::UI::Core::CoreWindow;
using Windows::UI::Core::DispatchedHandler;

// Checks how work queued on a thread's window is run, cancelled or refused. The fixture gives the
// test thread a window before a test and takes it away afterwards, so state does not carry over. A
// test queues work through RunAsync and then drains it on the same thread with ProcessEvents or
// the shim's pump; until then nothing runs. The outcome is read from the status of the returned
// action and from variables the lambdas write. The closing UiThread test does without the fixture,
// because that helper brings its own thread and window.
class Dispatcher : public ::testing::Test {
  protected:
    void SetUp() override { shim::setThreadHasWindow(true); }
    void TearDown() override { shim::setThreadHasWindow(false); }

    // Precondition: the calling thread has a window. GetForCurrentThread gives null otherwise, and
    // the result is dereferenced here without a check.
    static Ref<CoreDispatcher> own() { return CoreWindow::GetForCurrentThread()->Dispatcher(); }

    // The lambda is moved into the handler, so whatever it captured by value lives as long as the
    // queued item does. The tests that count Held objects depend on this.
    template <class F>
    static Ref<IAsyncAction> queue(const Ref<CoreDispatcher>& dispatcher, F work) {
        return dispatcher->RunAsync(CoreDispatcherPriority::Normal,
                                    ref_new<DispatchedHandler>(std::move(work)));
    }
};

// Something a queued item can hold, to see when it is released.
class Held final : public virtual Platform::Object {};

TEST_F(Dispatcher, OnlyAThreadGivenAWindowHasOne) {
    Ref<CoreWindow> window = CoreWindow::GetForCurrentThread();
    ASSERT_TRUE(window);
    EXPECT_EQ(CoreWindow::GetForCurrentThread(), window);
    EXPECT_TRUE(window->Dispatcher()->HasThreadAccess());
    EXPECT_NO_THROW(Windows::Graphics::Display::DisplayInformation::GetForCurrentView());

    // The window belongs to the thread and not to the process: this new thread has none, although
    // the fixture's window still exists. Pumping without a window is allowed and reports 0 items.
    std::thread([&] {
        EXPECT_FALSE(CoreWindow::GetForCurrentThread());
        EXPECT_FALSE(shim::threadHasWindow());
        EXPECT_FALSE(window->Dispatcher()->HasThreadAccess());
        EXPECT_THROW(Windows::Graphics::Display::DisplayInformation::GetForCurrentView(),
                     Platform::Exception);
        EXPECT_EQ(shim::pumpDispatcher(), 0u);
    }).join();

    shim::setThreadHasWindow(false);
    EXPECT_FALSE(CoreWindow::GetForCurrentThread());
    shim::setThreadHasWindow(true);
    // The variable still holds the first window, so the new one cannot reuse its address and the
    // comparison is meaningful.
    EXPECT_NE(CoreWindow::GetForCurrentThread(), window);  // a new one
}

TEST_F(Dispatcher, WorkRunsInOrderOnlyWhenTheThreadProcessesEvents) {
    Ref<CoreDispatcher> dispatcher = own();
    std::vector<std::string> ran;
    std::vector<Ref<IAsyncAction>> actions;
    for (const char* name : {"a", "b", "c"}) {
        // The name is captured as a pointer to a string literal, which outlives the loop, while
        // ran is captured by reference and must outlive the queued work.
        actions.push_back(queue(dispatcher, [&ran, name, dispatcher] {
            ran.push_back(name);
            if (std::string(name) == "b") {
                // Queued while b is running, so it joins the back of the queue, behind c.
                queue(dispatcher, [&ran] { ran.push_back("queued by b"); });
            }
        }));
    }
    EXPECT_EQ(shim::pendingDispatcherWork(), 3u);
    EXPECT_EQ(actions[0]->Status(), AsyncStatus::Started);

    dispatcher->ProcessEvents(CoreProcessEventsOption::ProcessOneIfPresent);
    EXPECT_EQ(ran, (std::vector<std::string>{"a"}));
    EXPECT_EQ(actions[0]->Status(), AsyncStatus::Completed);

    // Starts with b and c waiting and goes on until the queue is empty, which includes the item
    // that b adds on the way. That leaves 0 for the pump below.
    dispatcher->ProcessEvents(CoreProcessEventsOption::ProcessAllIfPresent);
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c", "queued by b"}));
    EXPECT_EQ(shim::pumpDispatcher(), 0u);
    for (const auto& action : actions) {
        EXPECT_EQ(action->Status(), AsyncStatus::Completed);
    }
}

TEST_F(Dispatcher, FailingWorkEndsItsActionAndTheRestRuns) {
    Ref<CoreDispatcher> dispatcher = own();
    bool later = false;
    auto failing = queue(dispatcher, [] { throw Platform::OutOfBoundsException(); });
    auto cancelled = queue(dispatcher, [&later] { later = true; });
    auto last = queue(dispatcher, [] {});
    // Cancelled before the pump, so its lambda is skipped, but the item stays in the queue.
    cancelled->Cancel();
    // Counts items taken from the queue and not lambdas that succeeded: one throws, one is skipped
    // as cancelled and one completes, which makes 3. The exception stays in its action and does
    // not leave the pump.
    EXPECT_EQ(shim::pumpDispatcher(), 3u);
    EXPECT_EQ(failing->Status(), AsyncStatus::Error);
    EXPECT_EQ(failing->ErrorCode().Value, E_BOUNDS);
    EXPECT_EQ(cancelled->Status(), AsyncStatus::Canceled);
    EXPECT_FALSE(later);
    EXPECT_EQ(last->Status(), AsyncStatus::Completed);
    // A null handler is refused by the call itself, so there is no action to inspect.
    EXPECT_THROW(dispatcher->RunAsync(CoreDispatcherPriority::Normal, nullptr),
                 Platform::InvalidArgumentException);
}

TEST_F(Dispatcher, ProcessEventsBelongsToTheWindowsThread) {
    Ref<CoreDispatcher> dispatcher = own();
    std::thread([&] {
        // The exception has to be caught inside the lambda: one that escapes a std::thread
        // function ends the process.
        try {
            dispatcher->ProcessEvents(CoreProcessEventsOption::ProcessAllIfPresent);
            ADD_FAILURE() << "processed on another thread";
        } catch (const Platform::Exception& e) {
            EXPECT_EQ(e.HResult(), RPC_E_WRONG_THREAD);
        }
        // Queuing from any thread is fine.
        queue(dispatcher, [] {});
    }).join();
    // The one item is the empty lambda queued from the other thread; its owner thread runs it
    // here.
    EXPECT_EQ(shim::pumpDispatcher(), 1u);
}

TEST_F(Dispatcher, ClosingDropsTheQueueAndRefusesLaterWork) {
    Ref<CoreDispatcher> dispatcher = own();
    auto held = ref_new<Held>();
    bool ran = false;
    auto waiting = queue(dispatcher, [held, &ran] { ran = true; });
    // Drops the test's own reference, which leaves the queued lambda as the sole owner of the
    // object.
    held = nullptr;
    EXPECT_EQ(shim::liveCount<Held>(), 1u);

    shim::setThreadHasWindow(false);
    EXPECT_EQ(shim::liveCount<Held>(), 0u);  // released unrun
    EXPECT_EQ(waiting->Status(), AsyncStatus::Canceled);

    // The object is created inside the capture, so the refused handler alone owns it. A count of 0
    // afterwards shows that a closed dispatcher does not hold on to the handler, even while the
    // action is still referenced.
    auto late = queue(dispatcher, [keep = ref_new<Held>(), &ran] { ran = true; });
    EXPECT_EQ(late->Status(), AsyncStatus::Canceled);
    EXPECT_EQ(shim::liveCount<Held>(), 0u);
    EXPECT_FALSE(ran);
    EXPECT_EQ(dispatcher->pending(), 0u);
}

TEST_F(Dispatcher, AThreadsWindowClosesWhenTheThreadEnds) {
    // Declared outside the thread so that the dispatcher outlives the window it came from.
    Ref<CoreDispatcher> dispatcher;
    std::thread([&] {
        shim::setThreadHasWindow(true);
        dispatcher = CoreWindow::GetForCurrentThread()->Dispatcher();
        // The thread ends with this item still queued and without giving up its window, so the
        // cleanup must come from the end of the thread.
        queue(dispatcher, [held = ref_new<Held>()] {});
    }).join();
    EXPECT_EQ(shim::liveCount<Held>(), 0u);
    EXPECT_EQ(queue(dispatcher, [] {})->Status(), AsyncStatus::Canceled);
}

TEST(UiThread, RunsWorkOnItsOwnThreadWithAWindow) {
    std::vector<int> order;
    {
        // The inner scope ends the helper's life before the last check, so the destructor's
        // handling of queued work is part of the test.
        shim::UiThread ui;
        EXPECT_NE(ui.id(), std::this_thread::get_id());
        EXPECT_TRUE(ui.run([] { return shim::threadHasWindow(); }));
        EXPECT_TRUE(ui.run([&] { return ui.dispatcher()->HasThreadAccess(); }));
        EXPECT_EQ(ui.run([] { return 41 + 1; }), 42);
        // An exception thrown on the helper's thread comes back to the caller with its type kept.
        EXPECT_THROW(ui.run([]() -> int { throw Platform::FailureException(); }),
                     Platform::FailureException);
        // Nested: run from the thread itself runs at once.
        EXPECT_EQ(ui.run([&] { return ui.run([] { return 7; }); }), 7);

        ui.post([&] { order.push_back(1); });
        ui.post([&] { order.push_back(2); });
        // Waits for both posted items, so the vector can be read here without a lock.
        ui.drain();
        EXPECT_EQ(order, (std::vector<int>{1, 2}));
        ui.post([&] { order.push_back(3); });  // still runs: queued before the end
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace
