// SPDX-License-Identifier: Apache-2.0
// Runtime objects: counted handles, the moment of destruction, weak
// references, interface casts and boxed values.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "shim/Platform.h"
#include "shim/Testing.h"

using Platform::Object;
using Platform::Ref;
using Platform::ref_new;
using Platform::String;
using Platform::WeakReference;

namespace {

// Runs a hook from its destructor, so a test sees the moment of death.
class Probe : public virtual Object {
  public:
    // The hook is optional. Whatever it captures by reference has to outlive the probe, so the
    // tests declare their flags and counters before the handle.
    explicit Probe(std::function<void()> onDestroyed = {}) : onDestroyed_(std::move(onDestroyed)) {}
    ~Probe() override {
        // Calling an empty std::function throws, and a throw out of a destructor, which is
        // noexcept by default, ends the program. Probes made without a hook must therefore skip
        // the call.
        if (onDestroyed_) {
            onDestroyed_();
        }
    }

  private:
    // Called on whichever thread destroys the probe, so the threading tests capture atomic
    // counters here while the others use plain variables.
    std::function<void()> onDestroyed_;
};

// Object is a virtual base so that a class with several interfaces holds a single Object. With
// plain inheritance Greeter would carry several, and its conversion to Object would be ambiguous.
class IGreeter : public virtual Object {
  public:
    virtual std::u16string greet() = 0;
};

class IClosable : public virtual Object {
  public:
    virtual void close() = 0;
};

// Two interfaces on one object: one count, one identity.
class Greeter final : public virtual Object, public IGreeter, public IClosable {
  public:
    std::u16string greet() override { return u"hello"; }
    void close() override {}
};

// Hands out a handle and a weak reference to itself while it is constructed.
class SelfRegistering final : public virtual Object {
  public:
    explicit SelfRegistering(WeakReference& weakOut) {
        // This handle is released when the constructor returns, before the caller has one of its
        // own. That release must not count as the last, or the object would be destroyed while
        // ref_new is still making it.
        Ref<SelfRegistering> self(this);
        weakOut = WeakReference(self);
    }
};

// Takes a handle to itself in its destructor, as a destructor that passes
// `this` to a helper does.
class TouchesItselfWhenDestroyed final : public virtual Object {
  public:
    explicit TouchesItselfWhenDestroyed(int& destroyed) : destroyed_(destroyed) {}
    ~TouchesItselfWhenDestroyed() override {
        // The count has already fallen to zero here, so this handle raises it and reset() drops it
        // again. The second fall must not start a second destruction.
        Ref<TouchesItselfWhenDestroyed> self(this);
        self.reset();
        // The counter belongs to the test, because the object is gone by the time the number of
        // destructor runs is checked.
        ++destroyed_;
    }

  private:
    int& destroyed_;
};

// Raises from its constructor after handing out a weak reference.
class FailsToConstruct final : public virtual Object {
  public:
    explicit FailsToConstruct(WeakReference& weakOut) {
        // The weak reference is taken from a bare `this` and outlives the object. Since the
        // constructor throws, this class's own destructor never runs; only the bases already built
        // are destroyed, and the weak reference must still learn that the object is gone.
        weakOut = WeakReference(this);
        throw std::runtime_error("constructor failed");
    }
};

}  // namespace

TEST(RefTest, NullHandleIsFalseAndEqualsNull) {
    Ref<Probe> none;
    Ref<Probe> alsoNone = nullptr;
    EXPECT_FALSE(none);
    EXPECT_TRUE(none == nullptr);
    EXPECT_TRUE(nullptr == none);
    EXPECT_TRUE(none == alsoNone);
    EXPECT_EQ(none.get(), nullptr);
}

// The references to the one probe go from 1 to 2 with the copy, to 1 with reset(), stay at 1
// through the move and reach 0 with the null assignment. The flag may flip only at that last step.
TEST(RefTest, LastReleaseRunsTheDestructorAtThatMoment) {
    bool destroyed = false;
    Ref<Probe> first = ref_new<Probe>([&destroyed] { destroyed = true; });
    Ref<Probe> second = first;  // a new reference
    EXPECT_EQ(shim::liveCount<Probe>(), 1u);

    first.reset();
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(shim::liveCount<Probe>(), 1u);

    // The source of a move is left null, so `second` no longer holds the probe and `moved` is its
    // only owner.
    Ref<Probe> moved = std::move(second);  // moves take no reference
    EXPECT_FALSE(second);
    EXPECT_FALSE(destroyed);

    moved = nullptr;
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(shim::liveCount<Probe>(), 0u);
}

TEST(RefTest, AssignmentReleasesTheOldObjectAndSurvivesSelfAssignment) {
    int destroyed = 0;
    Ref<Probe> a = ref_new<Probe>([&destroyed] { ++destroyed; });
    Ref<Probe> b = ref_new<Probe>([&destroyed] { ++destroyed; });
    Ref<Probe>& alias = a;
    // `alias` names the same handle, so this is a self-assignment of the only reference. An
    // assignment that released the old object before taking the new reference would destroy the
    // probe here.
    a = alias;
    EXPECT_EQ(destroyed, 0);
    // `a` held the only reference to the first probe, so that one dies now. The second probe then
    // has two owners and goes only after both resets below.
    a = b;
    EXPECT_EQ(destroyed, 1);
    EXPECT_TRUE(a == b);
    a.reset();
    b.reset();
    EXPECT_EQ(destroyed, 2);
}

TEST(RefTest, LiveObjectCountFollowsCreationAndDestruction) {
    // The count covers runtime objects of every type, so the checks compare with a starting value
    // instead of assuming zero.
    const std::size_t before = shim::liveObjects();
    {
        Ref<Probe> probe = ref_new<Probe>();
        Ref<Greeter> greeter = ref_new<Greeter>();
        EXPECT_EQ(shim::liveObjects(), before + 2);
    }
    EXPECT_EQ(shim::liveObjects(), before);
}

TEST(RefTest, InterfaceViewsShareOneCountAndOneIdentity) {
    Ref<Greeter> greeter = ref_new<Greeter>();
    Ref<IGreeter> asGreeter = greeter;
    Ref<IClosable> asClosable = greeter;
    // The interfaces are different parts of one Greeter and can lie at different addresses.
    // Comparing handles of different types must therefore go by the object and not by the raw
    // interface pointer.
    Ref<Object> asObject = asClosable;
    EXPECT_TRUE(asObject == asGreeter);
    EXPECT_TRUE(asClosable == greeter);

    // A cast from Object to an interface has to be resolved at run time, because Object is a
    // virtual base. If the object lacks the requested type the result is a null handle, as with
    // String below, and nothing is thrown.
    Ref<IGreeter> back = Platform::dynamic_ref_cast<IGreeter>(asObject);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->greet(), u"hello");
    EXPECT_FALSE(Platform::dynamic_ref_cast<String>(asObject));

    // Five handles share one count. After these four are released the Object handle alone keeps
    // the Greeter alive, and releasing it through the base type must still destroy the whole
    // Greeter.
    greeter.reset();
    asGreeter.reset();
    asClosable.reset();
    back.reset();
    EXPECT_EQ(shim::liveCount<Greeter>(), 1u);  // asObject still holds it
    asObject.reset();
    EXPECT_EQ(shim::liveCount<Greeter>(), 0u);
}

TEST(RefTest, MemberAccessThroughNullHandleAborts) {
    // The threadsafe style starts the test program afresh for the death test instead of carrying
    // on in a plain fork, which is unreliable once a process has started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Ref<Greeter> none;
    EXPECT_DEATH(none->greet(), "null runtime-object handle");
}

TEST(WeakReferenceTest, ResolvesWhileAliveAndToNullOnceGone) {
    Ref<Probe> probe = ref_new<Probe>();
    WeakReference weak(probe);
    WeakReference copy = weak;

    Ref<Probe> resolved = weak.Resolve<Probe>();
    EXPECT_TRUE(resolved == probe);
    // A resolved handle is a full owner. Were it kept, probe.reset() would not be the last release
    // and the probe would live on.
    resolved.reset();

    probe.reset();
    EXPECT_EQ(shim::liveCount<Probe>(), 0u);
    EXPECT_FALSE(weak.Resolve<Probe>());
    EXPECT_FALSE(copy.Resolve<Object>());
}

TEST(WeakReferenceTest, ResolvesToNullInsideTheDestructor) {
    WeakReference weak;
    // Starts as true so that the final check also fails if the hook never runs.
    bool resolvedDuringDestruction = true;
    Ref<Probe> probe = ref_new<Probe>([&weak, &resolvedDuringDestruction] {
        resolvedDuringDestruction = bool(weak.Resolve<Probe>());
    });
    // The hook captures `weak` by reference, so it sees this later assignment although the probe
    // was created while `weak` was still empty.
    weak = WeakReference(probe);
    // The destructor runs inside this call. The weak reference must already give null at that
    // point, or the hook would get an owning handle to an object that is being destroyed.
    probe.reset();
    EXPECT_FALSE(resolvedDuringDestruction);
}

TEST(WeakReferenceTest, ResolveToAnotherTypeGivesNullAndKeepsNothingAlive) {
    Ref<Probe> probe = ref_new<Probe>();
    WeakReference weak(probe);
    // The probe is alive but is no Greeter. A reference taken for the attempt must be given back,
    // or the live count below would stay at 1.
    EXPECT_FALSE(weak.Resolve<Greeter>());
    probe.reset();
    EXPECT_EQ(shim::liveCount<Probe>(), 0u);
}

TEST(WeakReferenceTest, EmptyReferenceResolvesToNull) {
    WeakReference empty;
    // The cast gives the null a pointer type, so it goes in as an object pointer. The result
    // behaves like a default-made reference.
    WeakReference fromNull(static_cast<const Object*>(nullptr));
    EXPECT_FALSE(empty.Resolve<Object>());
    EXPECT_FALSE(fromNull.Resolve<Object>());
}

TEST(ConstructionTest, ConstructorMayHandOutHandlesToItself) {
    WeakReference weak;
    Ref<SelfRegistering> object = ref_new<SelfRegistering>(weak);
    EXPECT_EQ(shim::liveCount<SelfRegistering>(), 1u);
    // A weak reference made before construction was complete has to work as usual afterwards and
    // lead to the same object.
    EXPECT_TRUE(weak.Resolve<SelfRegistering>() == object);
    object.reset();
    EXPECT_EQ(shim::liveCount<SelfRegistering>(), 0u);
    EXPECT_FALSE(weak.Resolve<SelfRegistering>());
}

TEST(RefTest, HandleTakenInsideTheDestructorDoesNotDestroyAgain) {
    int destroyed = 0;
    // The temporary handle is the only owner, so the destructor, with its inner handle, runs to
    // its end within this statement.
    ref_new<TouchesItselfWhenDestroyed>(destroyed).reset();
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(shim::liveCount<TouchesItselfWhenDestroyed>(), 0u);
}

TEST(ConstructionTest, ConstructorThatRaisesLeavesNothingBehind) {
    const std::size_t before = shim::liveObjects();
    WeakReference weak;
    EXPECT_THROW(ref_new<FailsToConstruct>(weak), std::runtime_error);
    EXPECT_EQ(shim::liveObjects(), before);
    EXPECT_EQ(shim::liveCount<FailsToConstruct>(), 0u);
    // Resolving has to give null without touching the storage of the object that failed to
    // construct.
    EXPECT_FALSE(weak.Resolve<Object>());
}

TEST(ThreadingTest, CopiesReleasedOnManyThreadsDestroyOnce) {
    std::atomic<int> destroyed{0};
    Ref<Probe> probe = ref_new<Probe>([&destroyed] { destroyed.fetch_add(1); });
    WeakReference weak(probe);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread owns its own strong copy and weak copy, so the reset below cannot end the
        // probe while a thread still uses it. The last copy to go destroys it, on whichever thread
        // that happens.
        threads.emplace_back([copy = probe, weak] {
            for (int i = 0; i < 2000; ++i) {
                Ref<Probe> local = copy;
                Ref<Probe> resolved = weak.Resolve<Probe>();
                // Cannot be null, because `copy` keeps the probe alive for as long as the loop
                // runs.
                EXPECT_TRUE(resolved);
            }
        });
    }
    probe.reset();
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_FALSE(weak.Resolve<Probe>());
}

TEST(ThreadingTest, ResolveRacingTheLastReleaseNeverRevives) {
    for (int round = 0; round < 50; ++round) {
        std::atomic<int> destroyed{0};
        Ref<Probe> probe = ref_new<Probe>([&destroyed] { destroyed.fetch_add(1); });
        WeakReference weak(probe);
        std::atomic<bool> go{false};
        std::thread resolver([&] {
            // Spinning until the flag is set keeps the start-up time of the thread out of the
            // race, so resolving and the last release fall close together.
            while (!go.load()) {
            }
            for (int i = 0; i < 200; ++i) {
                if (Ref<Probe> resolved = weak.Resolve<Probe>()) {
                    // While `resolved` is held the probe must not have been destroyed. A weak
                    // reference that revived a dying object would show a count of 1 here.
                    EXPECT_EQ(destroyed.load(), 0);
                }
            }
        });
        go.store(true);
        probe.reset();
        // If the resolver holds a handle when the probe is reset, its own release becomes the last
        // one. The exact count can be checked only after the join.
        resolver.join();
        EXPECT_EQ(destroyed.load(), 1);
        EXPECT_FALSE(weak.Resolve<Probe>());
    }
}

TEST(BoxTest, ToStringOfBoxedValues) {
    struct Case {
        const char* name;
        Ref<Object> boxed;
        std::u16string text;
    };
    // -9007199254740993 is -(2^53 + 1), which a double cannot hold, so a conversion by way of
    // double would end in 992. UINT32_MAX would read -1 if taken as signed. Doubles use a short
    // form, so 0.1 shows no rounding digits and -2.0 loses its fraction.
    const Case cases[] = {
        {"zero", Platform::box(0), u"0"},
        {"minus one", Platform::box(-1), u"-1"},
        {"int32 minimum", Platform::box(INT32_MIN), u"-2147483648"},
        {"uint32 maximum", Platform::box(UINT32_MAX), u"4294967295"},
        {"int64", Platform::box(std::int64_t{-9007199254740993}), u"-9007199254740993"},
        {"double with fraction", Platform::box(1.5), u"1.5"},
        {"double one tenth", Platform::box(0.1), u"0.1"},
        {"whole double", Platform::box(-2.0), u"-2"},
        {"large double", Platform::box(1e21), u"1e+21"},
        {"true", Platform::box(true), u"true"},
        {"false", Platform::box(false), u"false"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<String> text = c.boxed->ToString();
        ASSERT_TRUE(text);
        EXPECT_EQ(std::u16string(text->Data(), text->Length()), c.text);
    }
}

TEST(BoxTest, UnboxedValueAndStringToString) {
    Ref<Object> boxed = Platform::box(42);
    Ref<Platform::Box<int>> typed = Platform::dynamic_ref_cast<Platform::Box<int>>(boxed);
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->Value(), 42);
    // Unboxing goes by the exact type. A boxed int is not converted, so asking for a double gives
    // null.
    EXPECT_FALSE(Platform::dynamic_ref_cast<Platform::Box<double>>(boxed));

    Ref<String> text = u"itself";
    Ref<Object> asObject = text;
    // String handles compare by text, so this would hold for a copy as well; the pointer
    // comparison below settles identity.
    EXPECT_TRUE(Platform::dynamic_ref_cast<String>(asObject->ToString()) == text);
    EXPECT_EQ(asObject->ToString().get(), text.get());  // the same object, not a copy

    // Probe does not override ToString, so the name is that of the base and not of the class
    // itself.
    EXPECT_TRUE(ref_new<Probe>()->ToString() == Ref<String>(u"Platform.Object"));
}
