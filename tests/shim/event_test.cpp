// SPDX-License-Identifier: Apache-2.0
// Delegates and event sources: registration tokens, raising, weakly bound
// handlers, handlers that change the registrations, and raising from many
// threads.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "shim/Platform.h"
#include "shim/Testing.h"
#include "shim/Windows.Foundation.h"

using Platform::Delegate;
using Platform::Event;
using Platform::Object;
using Platform::Ref;
using Platform::ref_new;
using Platform::WeakReference;
using Windows::Foundation::EventRegistrationToken;

namespace {

using ValueHandler = Delegate<void(Ref<Object>, int)>;

// An event source as a runtime class declares one.
class Source final : public virtual Object {
  public:
    // Public, so the tests can add with +=, remove with the returned token and raise the event
    // themselves.
    Event<ValueHandler> ValueChanged;
};

// Target for handlers bound to a member function. The tests count its live instances to see
// whether a registration owns it.
class Listener final : public virtual Object {
  public:
    void OnValueChanged(Ref<Object>, int value) { received.push_back(value); }
    int Twice(int value) { return 2 * value; }
    std::vector<int> received;
};

// The handler keeps a reference to the vector, so the vector must outlive any raise. The id tells
// the tests which registration ran and in what order.
Ref<ValueHandler> recordInto(std::vector<int>& calls, int id) {
    return ref_new<ValueHandler>([&calls, id](Ref<Object>, int) { calls.push_back(id); });
}

}  // namespace

TEST(EventTest, HandlersRunInRegistrationOrderWithTheArguments) {
    auto source = ref_new<Source>();
    std::vector<int> values;
    // The source is captured by reference on purpose: a captured Ref would make the source own a
    // handler that owns the source, and neither would be released.
    source->ValueChanged += ref_new<ValueHandler>([&values, &source](Ref<Object> sender, int v) {
        EXPECT_TRUE(sender == source);
        values.push_back(v);
    });
    std::vector<int> order;
    source->ValueChanged += recordInto(order, 2);
    source->ValueChanged.raise(source, 7);
    EXPECT_EQ(values, std::vector<int>{7});
    EXPECT_EQ(order, std::vector<int>{2});
}

TEST(EventTest, TokensAreDistinctAndRemoveOnlyTheirRegistration) {
    Source source;
    std::vector<int> calls;
    EventRegistrationToken first = source.ValueChanged += recordInto(calls, 1);
    EventRegistrationToken second = source.ValueChanged += recordInto(calls, 2);
    EXPECT_NE(first.Value, second.Value);
    EXPECT_EQ(source.ValueChanged.handlerCount(), 2u);

    source.ValueChanged -= first;
    EXPECT_EQ(source.ValueChanged.handlerCount(), 1u);
    source.ValueChanged.raise(nullptr, 0);
    EXPECT_EQ(calls, std::vector<int>{2});

    // Removing with a used or unknown token is a quiet no-op: it raises nothing and leaves the
    // remaining registration alone.
    source.ValueChanged -= first;                        // already removed
    source.ValueChanged -= EventRegistrationToken{999};  // never handed out
    EXPECT_EQ(source.ValueChanged.handlerCount(), 1u);
}

TEST(EventTest, NullHandlerIsRefused) {
    Source source;
    // The refusal comes when the handler is added, so the list stays empty and a raise does not
    // meet a null handler.
    EXPECT_THROW(source.ValueChanged += Ref<ValueHandler>(), Platform::InvalidArgumentException);
    EXPECT_EQ(source.ValueChanged.handlerCount(), 0u);
}

TEST(EventTest, WeaklyBoundHandlerDoesNothingOnceTheTargetIsGone) {
    Source source;
    auto listener = ref_new<Listener>();
    // Wrapping the target in a WeakReference chooses the weak binding; passing the Ref itself, as
    // the next test does, makes the delegate an owner.
    source.ValueChanged +=
        ref_new<ValueHandler>(WeakReference(listener), &Listener::OnValueChanged);
    EXPECT_EQ(shim::liveCount<Listener>(), 1u);

    source.ValueChanged.raise(nullptr, 1);
    EXPECT_EQ(listener->received, std::vector<int>{1});

    listener.reset();  // the registration does not keep it alive
    EXPECT_EQ(shim::liveCount<Listener>(), 0u);
    // The handler is still registered and is called, but it finds its target gone and returns
    // without raising an error.
    source.ValueChanged.raise(nullptr, 2);
    EXPECT_EQ(shim::liveCount<Listener>(), 0u);
    // Dead targets are not cleaned up by a raise, so a source that sees many short-lived listeners
    // keeps their handlers until the tokens are removed.
    EXPECT_EQ(source.ValueChanged.handlerCount(), 1u);  // stays until removed
}

TEST(EventTest, StronglyBoundHandlerKeepsTheTargetUntilRemoved) {
    Source source;
    auto listener = ref_new<Listener>();
    EventRegistrationToken token = source.ValueChanged +=
        ref_new<ValueHandler>(listener, &Listener::OnValueChanged);
    // The plain pointer does not own the listener. It stays valid because the registration holds
    // the last reference, and so must not be used after the removal below.
    Listener* raw = listener.get();
    listener.reset();
    EXPECT_EQ(shim::liveCount<Listener>(), 1u);
    source.ValueChanged.raise(nullptr, 5);
    EXPECT_EQ(raw->received, std::vector<int>{5});

    // Releases the delegate, and with it the last reference to the listener.
    source.ValueChanged -= token;
    EXPECT_EQ(shim::liveCount<Listener>(), 0u);
}

TEST(EventTest, DelegateResultsAndWeakResultOnceGone) {
    using Doubler = Delegate<int(int)>;
    auto listener = ref_new<Listener>();
    auto weak = ref_new<Doubler>(WeakReference(listener), &Listener::Twice);
    auto strong = ref_new<Doubler>([](int v) { return v + 1; });
    // Twice gives 2 * 4 = 8 through the weak binding while the listener lives; after the reset
    // below the same call gives 0 instead of raising.
    EXPECT_EQ(weak->Invoke(4), 8);
    EXPECT_EQ((*strong)(4), 5);
    listener.reset();
    EXPECT_EQ(weak->Invoke(4), 0);
}

TEST(EventTest, HandlerMayRemoveItselfAndAddOthersDuringARaise) {
    Source source;
    std::vector<int> calls;
    // Declared before the handler and captured by reference, because the token exists only once +=
    // has returned. The handler reads it later, during the raise.
    EventRegistrationToken self{};
    self = source.ValueChanged += ref_new<ValueHandler>([&](Ref<Object>, int) {
        calls.push_back(1);
        // Removing itself in the middle of a raise does not disturb that raise: handler 2 still
        // gets its turn, which gives 1, 2.
        source.ValueChanged -= self;
        source.ValueChanged += recordInto(calls, 3);
    });
    source.ValueChanged += recordInto(calls, 2);

    source.ValueChanged.raise(nullptr, 0);  // the handler added now waits for the next raise
    EXPECT_EQ(calls, (std::vector<int>{1, 2}));
    calls.clear();
    // The list now holds 2 and then 3, because 3 was registered after 2 and handler 1 is gone.
    source.ValueChanged.raise(nullptr, 0);
    EXPECT_EQ(calls, (std::vector<int>{2, 3}));
}

TEST(EventTest, HandlerExceptionEndsTheRaiseAndReachesTheRaiser) {
    Source source;
    std::vector<int> calls;
    // Registered first on purpose: the empty vector at the end then proves that the handler after
    // it was skipped.
    source.ValueChanged +=
        ref_new<ValueHandler>([](Ref<Object>, int) { throw Platform::ObjectDisposedException(); });
    source.ValueChanged += recordInto(calls, 2);
    EXPECT_THROW(source.ValueChanged.raise(nullptr, 0), Platform::ObjectDisposedException);
    EXPECT_TRUE(calls.empty());
}

TEST(EventThreadingTest, RaiseAddAndRemoveFromManyThreads) {
    Source source;
    std::atomic<int> invocations{0};
    // Two threads raise at the same time, so the counter has to be atomic.
    auto counting =
        ref_new<ValueHandler>([&invocations](Ref<Object>, int) { invocations.fetch_add(1); });
    source.ValueChanged += counting;

    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&source] {
            for (int i = 0; i < 500; ++i) {
                source.ValueChanged.raise(nullptr, i);
            }
        });
    }
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&source, &counting] {
            for (int i = 0; i < 500; ++i) {
                // The same delegate is registered many times over. The token stands for one
                // registration and not for the delegate, so a removal leaves the permanent one and
                // the other thread's in place.
                EventRegistrationToken token = source.ValueChanged += counting;
                source.ValueChanged -= token;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(source.ValueChanged.handlerCount(), 1u);
    // The permanent handler accounts for 2 * 500 = 1000 calls. Temporary registrations caught by a
    // raise add to that by chance, so the check is a lower bound.
    EXPECT_GE(invocations.load(), 1000);  // the permanent handler saw every raise
}

TEST(EventThreadingTest, WeakTargetDyingWhileAnotherThreadRaises) {
    // Repeated because the moment at which the listener dies relative to a raise differs from run
    // to run.
    for (int round = 0; round < 20; ++round) {
        Source source;
        auto listener = ref_new<Listener>();
        source.ValueChanged +=
            ref_new<ValueHandler>(WeakReference(listener), &Listener::OnValueChanged);
        std::atomic<bool> go{false};
        std::thread raiser([&] {
            // Holds the raiser back until the main thread is about to release the listener.
            // Without it, the raises or the release could be over before the other side starts.
            while (!go.load()) {
            }
            for (int i = 0; i < 100; ++i) {
                source.ValueChanged.raise(nullptr, i);
            }
        });
        go.store(true);
        listener.reset();  // the last release may happen here or inside a raise
        // The raiser uses the source by reference, so it must end before the source goes out of
        // scope and before the live count is taken.
        raiser.join();
        EXPECT_EQ(shim::liveCount<Listener>(), 0u);
    }
}
