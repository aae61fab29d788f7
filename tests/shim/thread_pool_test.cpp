// SPDX-License-Identifier: Apache-2.0
// Thread-pool timers and work items of the stand-in: real ticks on pool
// threads, Cancel that does not wait for a running handler, the manual mode on
// the test's clock, and the asynchronous operation objects.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "shim/Testing.h"
#include "shim/Windows.Foundation.h"
#include "shim/Windows.System.Threading.h"

using Platform::Ref;
using Platform::ref_new;
using Windows::Foundation::AsyncStatus;
using Windows::Foundation::IAsyncAction;
using Windows::Foundation::TimeSpan;
using Windows::System::Threading::ThreadPool;
using Windows::System::Threading::ThreadPoolTimer;
using Windows::System::Threading::TimerElapsedHandler;
using Windows::System::Threading::WorkItemHandler;
using namespace std::chrono_literals;

namespace {

// An upper limit for waits. A passing test goes on as soon as its condition holds, so a generous
// value costs time only on failure.
constexpr auto kPatience = 20s;

TimeSpan ms(std::int64_t count) {
    // TimeSpan counts units of 100 ns, 10000 to the millisecond, so ms(5) is a duration of 50000.
    return TimeSpan{count * 10000};
}

// A condition to wait for with a bounded wait.
class Signal {
  public:
    void add() {
        std::lock_guard<std::mutex> hold(lock_);
        ++count_;
        // Notifying while the lock is held means a waiter cannot see the new count, return and
        // destroy the Signal before this call is done.
        changed_.notify_all();
    }
    int count() {
        std::lock_guard<std::mutex> hold(lock_);
        return count_;
    }
    // Waits for a total of at least `count`, not for that many new ones. The count never goes
    // down, so a late caller returns at once; false means that the time ran out.
    bool waitFor(int count) {
        std::unique_lock<std::mutex> lock(lock_);
        return changed_.wait_for(lock, kPatience, [&] { return count_ >= count; });
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    int count_ = 0;
};

// A gate that a handler waits at until the test opens it.
class Gate {
  public:
    void open() {
        std::lock_guard<std::mutex> hold(lock_);
        // The gate stays open, so a handler that arrives after open() passes without waiting.
        open_ = true;
        changed_.notify_all();
    }
    bool wait() {
        std::unique_lock<std::mutex> lock(lock_);
        // The limit keeps a handler from blocking its thread for good if the test never opens the
        // gate.
        return changed_.wait_for(lock, kPatience, [&] { return open_; });
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = false;
};

class ManualPool : public ::testing::Test {
  protected:
    // In manual mode nothing runs by itself: work waits for runThreadPoolWork() and timers for
    // advanceManualClock(), both called by the test.
    void SetUp() override { shim::setManualThreadPool(true); }
    void TearDown() override {
        // Queued work is run while manual mode still holds. Only then is the switch set back, so
        // that tests using real pool threads find the normal mode.
        shim::runThreadPoolWork();
        shim::setManualThreadPool(false);
    }
};

}  // namespace

TEST(ThreadPoolTimerTest, PeriodicTimerTicksOnPoolThreadsUntilCancelled) {
    Signal ticks;
    std::atomic<bool> onTestThread{false};
    const auto testThread = std::this_thread::get_id();
    auto timer = ThreadPoolTimer::CreatePeriodicTimer(
        ref_new<TimerElapsedHandler>([&](Ref<ThreadPoolTimer>) {
            // Gathers over all ticks, so a single one on the test thread is enough to leave the
            // flag set.
            onTestThread = onTestThread || std::this_thread::get_id() == testThread;
            ticks.add();
        }),
        ms(5));
    ASSERT_TRUE(ticks.waitFor(3));
    timer->Cancel();
    // A tick may have been running when Cancel returned; none starts after it.
    std::this_thread::sleep_for(20ms);
    // The baseline is read after a pause that lets a running tick finish. The 50 ms that follow
    // span ten periods of 5 ms, so a timer that was still active would show.
    const int settled = ticks.count();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ticks.count(), settled);
    EXPECT_FALSE(onTestThread);
    EXPECT_EQ(timer->Period().Duration, 50000);
}

TEST(ThreadPoolTimerTest, OneShotTimerTicksOnceAndIsKeptAliveByThePool) {
    Signal ticks;
    // The returned handle is not kept, so only the pool can hold the timer until its tick.
    ThreadPoolTimer::CreateTimer(ref_new<TimerElapsedHandler>([&](Ref<ThreadPoolTimer> timer) {
                                     EXPECT_EQ(timer->Delay().Duration, 10000);
                                     ticks.add();
                                 }),
                                 ms(1));  // the handle is dropped at once
    ASSERT_TRUE(ticks.waitFor(1));
    // Thirty times the delay, enough for a wrongly repeating timer to tick again.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(ticks.count(), 1);
}

TEST(ThreadPoolTimerTest, CancelDoesNotWaitForARunningHandler) {
    Gate gate;
    Signal entered;
    Signal left;
    auto timer = ThreadPoolTimer::CreatePeriodicTimer(
        ref_new<TimerElapsedHandler>([&](Ref<ThreadPoolTimer>) {
            entered.add();
            gate.wait();
            left.add();
        }),
        ms(1));
    ASSERT_TRUE(entered.waitFor(1));
    timer->Cancel();
    // The handler is held at the gate, which opens only on the next line. Had Cancel waited for
    // it, the handler would have left when its own wait timed out, and this count would be 1.
    EXPECT_EQ(left.count(), 0);  // Cancel returned while the handler still runs
    gate.open();
    ASSERT_TRUE(left.waitFor(1));
    std::this_thread::sleep_for(20ms);
    // With a period of 1 ms many ticks fall due while the handler is blocked. None may overlap it,
    // and none may start after the cancel.
    EXPECT_EQ(entered.count(), 1);
}

TEST(ThreadPoolTimerTest, BadArgumentsRaise) {
    auto handler = ref_new<TimerElapsedHandler>([](Ref<ThreadPoolTimer>) {});
    EXPECT_THROW(ThreadPoolTimer::CreatePeriodicTimer(nullptr, ms(1)),
                 Platform::InvalidArgumentException);
    // The handler is valid here, so the zero period alone causes the exception.
    EXPECT_THROW(ThreadPoolTimer::CreatePeriodicTimer(handler, TimeSpan{0}),
                 Platform::InvalidArgumentException);
    EXPECT_THROW(ThreadPoolTimer::CreateTimer(nullptr, ms(1)), Platform::InvalidArgumentException);
    EXPECT_THROW(ThreadPool::RunAsync(nullptr), Platform::InvalidArgumentException);
}

TEST_F(ManualPool, TicksFollowTheManualClockOnTheAdvancingThread) {
    // Needs no lock, because in manual mode the ticks run on the thread that advances the clock.
    std::vector<char> order;
    const auto testThread = std::this_thread::get_id();
    auto a = ThreadPoolTimer::CreatePeriodicTimer(
        ref_new<TimerElapsedHandler>([&](Ref<ThreadPoolTimer>) {
            EXPECT_EQ(std::this_thread::get_id(), testThread);
            order.push_back('a');
        }),
        ms(10));
    auto b = ThreadPoolTimer::CreatePeriodicTimer(
        ref_new<TimerElapsedHandler>([&](Ref<ThreadPoolTimer>) { order.push_back('b'); }), ms(15));
    // The return value is the number of ticks run. Timer a falls due at 10 ms, so 9 ms run none.
    EXPECT_EQ(shim::advanceManualClock(9ms), 0u);
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(shim::advanceManualClock(1ms), 1u);   // a at 10
    // Moves the clock from 10 to 29 ms. That covers b at 15 and a at 20, in order of due time; the
    // next ticks, both at 30, stay out.
    EXPECT_EQ(shim::advanceManualClock(19ms), 2u);  // b at 15, a at 20
    EXPECT_EQ(order, (std::vector<char>{'a', 'b', 'a'}));
    a->Cancel();
    b->Cancel();
    EXPECT_EQ(shim::advanceManualClock(100ms), 0u);
}

TEST_F(ManualPool, AHandlerMayCancelItsOwnTimer) {
    int ticks = 0;
    auto timer = ThreadPoolTimer::CreatePeriodicTimer(
        ref_new<TimerElapsedHandler>([&](Ref<ThreadPoolTimer> self) {
            ++ticks;
            // Cancelling from inside the handler has to take effect within the same advance, or
            // the remaining 9 ms would bring nine more ticks.
            self->Cancel();
        }),
        ms(1));
    shim::advanceManualClock(10ms);
    EXPECT_EQ(ticks, 1);
    EXPECT_EQ(shim::scheduledTimers(), 0u);
}

TEST_F(ManualPool, WorkWaitsForTheTestAndCompletesItsOperation) {
    bool ran = false;
    AsyncStatus seen = AsyncStatus::Started;
    Ref<IAsyncAction> action =
        ThreadPool::RunAsync(ref_new<WorkItemHandler>([&](Ref<IAsyncAction>) { ran = true; }));
    // Set while the work is still queued, so this handler is itself queued only once the item has
    // finished.
    action->Completed(ref_new<Windows::Foundation::AsyncActionCompletedHandler>(
        [&](Ref<IAsyncAction>, AsyncStatus status) { seen = status; }));
    EXPECT_FALSE(ran);
    EXPECT_EQ(shim::pendingThreadPoolWork(), 1u);
    // The run also picks up work queued while it is under way, so the completion handler runs
    // within the same call and brings the count to 2.
    EXPECT_EQ(shim::runThreadPoolWork(), 2u);  // the item, then its completion handler
    EXPECT_TRUE(ran);
    EXPECT_EQ(seen, AsyncStatus::Completed);
    EXPECT_NO_THROW(action->GetResults());
}

TEST_F(ManualPool, WorkThatRaisesEndsInErrorWithItsCode) {
    Ref<IAsyncAction> action = ThreadPool::RunAsync(
        ref_new<WorkItemHandler>([](Ref<IAsyncAction>) { throw Platform::FailureException(); }));
    // The exception must not escape from this call. It is kept in the action as status and code,
    // and GetResults() raises it again for whoever asks.
    shim::runThreadPoolWork();
    EXPECT_EQ(action->Status(), AsyncStatus::Error);
    EXPECT_EQ(action->ErrorCode().Value, E_FAIL);
    EXPECT_THROW(action->GetResults(), Platform::FailureException);
}

TEST_F(ManualPool, WorkCancelledBeforeItStartsDoesNotRun) {
    bool ran = false;
    Ref<IAsyncAction> action =
        ThreadPool::RunAsync(ref_new<WorkItemHandler>([&](Ref<IAsyncAction>) { ran = true; }));
    // The item stays in the queue after this, so the run below has to notice the cancellation and
    // skip its handler.
    action->Cancel();
    shim::runThreadPoolWork();
    EXPECT_FALSE(ran);
    EXPECT_EQ(action->Status(), AsyncStatus::Canceled);
}

TEST_F(ManualPool, OperationRules) {
    using Operation =
        Windows::Foundation::Details::AsyncOperation<Windows::Foundation::IAsyncOperation<int>>;
    using Handler = Windows::Foundation::AsyncOperationCompletedHandler<int>;
    auto operation = ref_new<Operation>();
    EXPECT_EQ(operation->Status(), AsyncStatus::Started);
    EXPECT_THROW(operation->GetResults(), Platform::Exception);
    EXPECT_THROW(operation->Close(), Platform::Exception);  // still running
    // The return value tells whether this call settled the operation. Only the first does, so the
    // later 8 is refused and Cancel leaves the status alone.
    EXPECT_TRUE(operation->complete(7));
    EXPECT_FALSE(operation->complete(8));  // the first outcome stays
    operation->Cancel();                   // finished: nothing happens
    EXPECT_EQ(operation->Status(), AsyncStatus::Completed);

    int result = 0;
    operation->Completed(ref_new<Handler>([&](Ref<Windows::Foundation::IAsyncOperation<int>> done,
                                              AsyncStatus) { result = done->GetResults(); }));
    // A handler set on a finished operation is queued and not called on the spot, so setting it
    // never runs the caller's code inside Completed().
    EXPECT_EQ(result, 0);  // set after completion: still runs on the pool
    shim::runThreadPoolWork();
    EXPECT_EQ(result, 7);
    // The handler can be set only once, even after the first has already run.
    EXPECT_THROW(operation->Completed(ref_new<Handler>(
                     [](Ref<Windows::Foundation::IAsyncOperation<int>>, AsyncStatus) {})),
                 Platform::Exception);
}

TEST_F(ManualPool, CancelRunsTheHookAndReportsCanceled) {
    using Operation =
        Windows::Foundation::Details::AsyncOperation<Windows::Foundation::IAsyncOperation<int>>;
    auto operation = ref_new<Operation>();
    int hooks = 0;
    // The hook lets whoever carries out the operation stop its work. It must run once even if
    // Cancel is called again.
    operation->onCancel([&] { ++hooks; });
    operation->Cancel();
    operation->Cancel();
    EXPECT_EQ(hooks, 1);
    // Cancelling is an outcome too, so a result that arrives later is refused and the status stays
    // Canceled.
    EXPECT_FALSE(operation->complete(1));
    EXPECT_EQ(operation->Status(), AsyncStatus::Canceled);
    try {
        operation->GetResults();
        ADD_FAILURE() << "GetResults of a canceled operation returned";
    } catch (const Platform::Exception& e) {
        EXPECT_EQ(e.HResult(), Windows::Foundation::Details::E_CANCELLED);
    }
}

TEST(ThreadPoolWorkTest, BlockedWorkDoesNotHoldUpOtherWork) {
    Gate gate;
    Signal done;
    ThreadPool::RunAsync(ref_new<WorkItemHandler>([&](Ref<IAsyncAction>) {
        gate.wait();
        done.add();
    }));
    ThreadPool::RunAsync(ref_new<WorkItemHandler>([&](Ref<IAsyncAction>) {
        // The first item adds its mark only after its wait ends, and this item opens the gate. A
        // pool that ran items strictly one after another would leave this one stuck behind the
        // blocked one.
        done.add();
        gate.open();
    }));
    EXPECT_TRUE(done.waitFor(2));
}
