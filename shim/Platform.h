// SPDX-License-Identifier: Apache-2.0
// The component support library of the Windows Runtime as the rim uses it:
// counted runtime objects and their handles, weak references, strings, boxed
// values, exceptions, delegates and event sources.
//
// Part of the stand-in for the Windows Runtime on non-Windows builds; standard
// C++17 only. shim/README.md maps the C++/CX notation onto these spellings:
// T^ is Ref<T>, ref new T(...) is ref_new<T>(...), event H^ E is Event<H> E.
//
// Lifetimes: every runtime object carries a thread-safe count of the handles
// that refer to it. ref_new hands out the first one; the release of the last
// one runs the destructor at that moment, on the releasing thread. Weak
// references resolve to null from the moment the destructor starts.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "shim/Win32.h"

namespace Windows::Foundation {

// Identifies one handler registration on one event source. It belongs to
// Windows::Foundation; it is defined here because the event sources of the
// object model hand it out.
struct EventRegistrationToken {
    std::int64_t Value = 0;
};

}  // namespace Windows::Foundation

namespace Platform {

class Object;
class String;

namespace Details {

// Shared by a runtime object and its weak references. Freed when the object is
// gone and no weak reference is left.
struct ControlBlock {
    std::atomic<long> strong{1};              // handles; the construction reference is the first
    std::atomic<long> weak{1};                // weak references, plus one while the object lives
    Object* object = nullptr;                 // valid while strong > 0
    std::atomic<long>* classCount = nullptr;  // live counter of the class given to ref_new
};

struct AdoptTag {};

void addRef(Object* object) noexcept;
// Drops one reference; the last one destroys the object on this thread.
void release(Object* object) noexcept;
ControlBlock* controlOf(const Object* object) noexcept;
void addWeak(ControlBlock* control) noexcept;
void releaseWeak(ControlBlock* control) noexcept;
// Takes a reference when the object still lives; null when it is gone.
Object* tryAddRef(ControlBlock* control) noexcept;
// Counts the object as a live instance of its ref_new class until it dies.
void countAsLive(Object* object, std::atomic<long>* counter) noexcept;
// A member access through a null handle: a programming error. Writes a line to
// standard error and aborts.
[[noreturn]] void nullHandle() noexcept;

template <class T>
struct LiveCounter {
    static inline std::atomic<long> count{0};
};

}  // namespace Details

// A counted handle to a runtime object (T^ in C++/CX). Null or one reference.
// Copying takes a new reference, destruction or reassignment releases it. One
// Ref variable must not be written by one thread while another reads it (as a
// std::shared_ptr); distinct copies may be used on any threads.
//
// Equality compares identity, except between two Ref<String>, which compare
// their text (absent equals empty), as String^ does.
template <class T>
class Ref {
  public:
    using element_type = T;

    Ref() noexcept = default;
    Ref(std::nullptr_t) noexcept {}
    // Takes a new reference to a live object (for `this` inside its class).
    explicit Ref(T* object) noexcept : p_(object) {
        if (p_ != nullptr) {
            Details::addRef(p_);
        }
    }
    // Takes over a reference that is already counted (ref_new, Resolve).
    Ref(T* object, Details::AdoptTag) noexcept : p_(object) {}
    // A new String from a NUL-terminated literal; null gives a null handle.
    // May raise like the String constructor.
    template <class U = T, class = std::enable_if_t<std::is_same_v<U, String>>>
    Ref(const char16_t* text);

    Ref(const Ref& other) noexcept : Ref(other.p_) {}
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    Ref(const Ref<U>& other) noexcept : Ref(static_cast<T*>(other.get())) {}
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    Ref(Ref<U>&& other) noexcept : p_(other.detach()) {}

    ~Ref() { reset(); }

    Ref& operator=(Ref other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    Ref& operator=(std::nullptr_t) noexcept {
        reset();
        return *this;
    }

    T* operator->() const noexcept {
        if (p_ == nullptr) {
            Details::nullHandle();
        }
        return p_;
    }
    T& operator*() const noexcept { return *operator->(); }
    T* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    void reset() noexcept {
        if (T* old = std::exchange(p_, nullptr)) {
            Details::release(old);
        }
    }

    // Gives up the reference without releasing it; the caller owns it.
    T* detach() noexcept { return std::exchange(p_, nullptr); }

  private:
    T* p_ = nullptr;
};

template <class T, class U>
bool operator==(const Ref<T>& a, const Ref<U>& b) noexcept {
    return static_cast<const Object*>(a.get()) == static_cast<const Object*>(b.get());
}
template <class T, class U>
bool operator!=(const Ref<T>& a, const Ref<U>& b) noexcept {
    return !(a == b);
}
template <class T>
bool operator==(const Ref<T>& a, std::nullptr_t) noexcept {
    return !a;
}
template <class T>
bool operator==(std::nullptr_t, const Ref<T>& a) noexcept {
    return !a;
}
template <class T>
bool operator!=(const Ref<T>& a, std::nullptr_t) noexcept {
    return static_cast<bool>(a);
}
template <class T>
bool operator!=(std::nullptr_t, const Ref<T>& a) noexcept {
    return static_cast<bool>(a);
}

// ref new T(args...): constructs the object and returns its first reference.
// The constructor runs with that reference already counted, so it may hand
// out Ref(this) and WeakReference(this). An exception from the constructor
// propagates and nothing is left behind.
template <class T, class... A>
Ref<T> ref_new(A&&... args) {
    T* object = new T(std::forward<A>(args)...);
    Details::countAsLive(object, &Details::LiveCounter<T>::count);
    return Ref<T>(object, Details::AdoptTag{});
}

// dynamic_cast<T^>(object): a new reference when the object is a T, else null.
template <class T, class U>
Ref<T> dynamic_ref_cast(const Ref<U>& object) noexcept {
    return Ref<T>(dynamic_cast<T*>(object.get()));
}

// The base of every runtime class and interface (Platform::Object). Runtime
// types derive from it with `public virtual Platform::Object`, so a class that
// implements several interfaces has one count. Objects are made with ref_new
// only.
class Object {
  public:
    Object();
    virtual ~Object();
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    // The object's text; a runtime class may override it. Here: the class name
    // "Platform.Object".
    virtual Ref<String> ToString();

  private:
    friend Details::ControlBlock* Details::controlOf(const Object* object) noexcept;
    Details::ControlBlock* control_;
};

// Platform::WeakReference: refers to an object without keeping it alive.
// Copies may be used on any thread.
class WeakReference {
  public:
    WeakReference() noexcept = default;
    WeakReference(std::nullptr_t) noexcept {}
    // object may be null (gives an empty weak reference).
    explicit WeakReference(const Object* object) noexcept;
    template <class U>
    WeakReference(const Ref<U>& object) noexcept
        : WeakReference(static_cast<const Object*>(object.get())) {}

    WeakReference(const WeakReference& other) noexcept;
    WeakReference(WeakReference&& other) noexcept;
    WeakReference& operator=(WeakReference other) noexcept;
    ~WeakReference();

    // A new reference when the object still lives and is a T; else null.
    template <class T>
    Ref<T> Resolve() const noexcept;

  private:
    Details::ControlBlock* control_ = nullptr;
};

// Platform::String: immutable UTF-16 text with a length; embedded NUL units
// are kept. An absent string is a null Ref<String>; the empty string is a
// String of length 0. Safe to read from any thread.
class String final : public virtual Object {
  public:
    String();
    // Up to the first NUL; null gives the empty string.
    String(const char16_t* text);
    // Exactly length units. Null with a nonzero length raises
    // InvalidArgumentException.
    String(const char16_t* text, unsigned int length);

    // NUL-terminated; valid while the String lives.
    const char16_t* Data() const noexcept { return text_.c_str(); }
    unsigned int Length() const noexcept { return static_cast<unsigned int>(text_.size()); }
    bool IsEmpty() const noexcept { return text_.empty(); }

    // -1, 0 or 1 by UTF-16 code unit values; absent counts as empty.
    static int CompareOrdinal(const Ref<String>& a, const Ref<String>& b) noexcept;

    // This string itself.
    Ref<String> ToString() override;

  private:
    std::u16string text_;
};

// Text equality; absent equals empty.
bool operator==(const Ref<String>& a, const Ref<String>& b) noexcept;
bool operator!=(const Ref<String>& a, const Ref<String>& b) noexcept;
// A new String a then b (absent counts as empty). May raise like the String
// constructor.
Ref<String> operator+(const Ref<String>& a, const Ref<String>& b);

template <class T>
template <class U, class>
Ref<T>::Ref(const char16_t* text) {
    if (text != nullptr) {
        p_ = ref_new<String>(text).detach();
    }
}

// Platform::Exception: a failure with its HRESULT and a message, thrown and
// caught by value (catch (const Platform::Exception& e) catches every kind
// below). Copies may cross threads. It is not a std::exception, so the
// standard library's handlers do not swallow it, nor it theirs.
class Exception {
  public:
    // The message is a short text of the stand-in's own for the code.
    explicit Exception(HRESULT hresult);
    // An absent message is replaced by the code's own text.
    Exception(HRESULT hresult, Ref<String> message);
    Exception(const Exception&) = default;
    Exception(Exception&&) = default;
    Exception& operator=(const Exception&) = default;
    Exception& operator=(Exception&&) = default;
    virtual ~Exception();

    HRESULT HResult() const noexcept { return hresult_; }
    // Never absent.
    Ref<String> Message() const noexcept { return message_; }

  private:
    HRESULT hresult_;
    Ref<String> message_;
};

// E_BOUNDS: an index or key outside the collection.
class OutOfBoundsException : public Exception {
  public:
    OutOfBoundsException();
    explicit OutOfBoundsException(Ref<String> message);
};

// RO_E_CLOSED: a call on an object after its Close.
class ObjectDisposedException : public Exception {
  public:
    ObjectDisposedException();
    explicit ObjectDisposedException(Ref<String> message);
};

// E_NOTIMPL.
class NotImplementedException : public Exception {
  public:
    NotImplementedException();
    explicit NotImplementedException(Ref<String> message);
};

// E_INVALIDARG.
class InvalidArgumentException : public Exception {
  public:
    InvalidArgumentException();
    explicit InvalidArgumentException(Ref<String> message);
};

// E_FAIL.
class FailureException : public Exception {
  public:
    FailureException();
    explicit FailureException(Ref<String> message);
};

// E_OUTOFMEMORY; also what a failing string creation raises by default.
class OutOfMemoryException : public Exception {
  public:
    OutOfMemoryException();
    explicit OutOfMemoryException(Ref<String> message);
};

namespace Details {
// Throws the exception kind of hresult (the base kind for other codes).
[[noreturn]] void throwForHResult(HRESULT hresult);
// A new String that the string-creation fault of the test controls skips.
Ref<String> uncheckedString(const char16_t* text);
Ref<String> integerText(long long value);
Ref<String> unsignedText(unsigned long long value);
// The shortest form that reads back as the same double ("%g" style).
Ref<String> floatingText(double value);
}  // namespace Details

// Platform::Box<T>: a boxed number or bool (Object^ o = 5 in C++/CX).
template <class T>
class Box final : public virtual Object {
    static_assert(std::is_arithmetic_v<T>, "Box holds numbers and bools");

  public:
    explicit Box(T value) noexcept : value_(value) {}
    T Value() const noexcept { return value_; }

    // Integers in decimal, bools as "true" or "false", floating-point numbers in
    // their shortest round-trip form ("1.5", "1e+21").
    Ref<String> ToString() override {
        if constexpr (std::is_same_v<T, bool>) {
            return Ref<String>(value_ ? u"true" : u"false");
        } else if constexpr (std::is_floating_point_v<T>) {
            return Details::floatingText(static_cast<double>(value_));
        } else if constexpr (std::is_signed_v<T>) {
            return Details::integerText(static_cast<long long>(value_));
        } else {
            return Details::unsignedText(static_cast<unsigned long long>(value_));
        }
    }

  private:
    const T value_;
};

// Boxes a number or bool as a new object.
template <class T>
Ref<Object> box(T value) {
    return ref_new<Box<T>>(value);
}

// Platform::IDisposable: Close releases what the object holds; calls after it
// fail with ObjectDisposedException where the class says so.
class IDisposable : public virtual Object {
  public:
    virtual void Close() = 0;
};

template <class Signature>
class Delegate;

// A delegate (a C++/CX delegate type such as TimerElapsedHandler): an
// immutable runtime object that calls a function. Three ways to bind it:
//   - a callable: holds whatever the callable captures;
//   - (Ref<T> target, &T::Method): holds a counted reference to the target;
//   - (WeakReference target, &T::Method): holds only a weak reference; when the
//     target is gone, Invoke does nothing and returns R{}. While a call runs,
//     the delegate holds the target, so it cannot die under the call.
// Invoke may be called from any thread; exceptions of the function propagate.
template <class R, class... A>
class Delegate<R(A...)> : public virtual Object {
  public:
    template <class F, class = std::enable_if_t<!std::is_base_of_v<Object, std::decay_t<F>> &&
                                                std::is_invocable_r_v<R, F&, A...>>>
    explicit Delegate(F&& function) : call_(std::forward<F>(function)) {}

    template <class T>
    Delegate(Ref<T> target, R (T::*method)(A...))
        : call_([target = std::move(target), method](A... args) -> R {
              return (target.get()->*method)(std::forward<A>(args)...);
          }) {}

    template <class T>
    Delegate(WeakReference target, R (T::*method)(A...))
        : call_([target = std::move(target), method](A... args) -> R {
              Ref<T> self = target.template Resolve<T>();
              if (!self) {
                  return R();
              }
              return (self.get()->*method)(std::forward<A>(args)...);
          }) {}

    R Invoke(A... args) const { return call_(std::forward<A>(args)...); }
    R operator()(A... args) const { return call_(std::forward<A>(args)...); }

  private:
    const std::function<R(A...)> call_;
};

template <class Handler>
class Event;

// An event source (`event H^ Name;` in C++/CX), a member of the class that
// raises it: `token = source->Name += handler;`, `source->Name -= token;`.
// Add, remove and raise may be called from any thread. raise calls the
// handlers registered when it starts, in registration order, outside the
// source's lock (a handler may add or remove handlers, also its own). A
// handler's exception ends the raise and propagates to the raiser. The source
// holds a counted reference to each registered delegate.
template <class R, class... A>
class Event<Delegate<R(A...)>> {
  public:
    using Handler = Delegate<R(A...)>;
    using Token = Windows::Foundation::EventRegistrationToken;

    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Registers handler; a null handler raises InvalidArgumentException.
    // Tokens are unique per source.
    Token operator+=(const Ref<Handler>& handler) {
        if (!handler) {
            throw InvalidArgumentException();
        }
        std::lock_guard<std::mutex> hold(lock_);
        Token token{++lastToken_};
        handlers_.emplace_back(token.Value, handler);
        return token;
    }

    // Removes the registration of token; an unknown token does nothing. The
    // delegate is released outside the lock.
    void operator-=(Token token) {
        Ref<Handler> removed;
        {
            std::lock_guard<std::mutex> hold(lock_);
            for (auto it = handlers_.begin(); it != handlers_.end(); ++it) {
                if (it->first == token.Value) {
                    removed = std::move(it->second);
                    handlers_.erase(it);
                    break;
                }
            }
        }
    }

    void raise(A... args) const {
        std::vector<Ref<Handler>> snapshot;
        {
            std::lock_guard<std::mutex> hold(lock_);
            snapshot.reserve(handlers_.size());
            for (const auto& entry : handlers_) {
                snapshot.push_back(entry.second);
            }
        }
        for (const Ref<Handler>& handler : snapshot) {
            handler->Invoke(args...);
        }
    }

    // Test control: the number of registrations.
    std::size_t handlerCount() const {
        std::lock_guard<std::mutex> hold(lock_);
        return handlers_.size();
    }

  private:
    mutable std::mutex lock_;
    std::int64_t lastToken_ = 0;
    std::vector<std::pair<std::int64_t, Ref<Handler>>> handlers_;
};

template <class T>
Ref<T> WeakReference::Resolve() const noexcept {
    Object* object = Details::tryAddRef(control_);
    if (object == nullptr) {
        return nullptr;
    }
    T* typed = dynamic_cast<T*>(object);
    if (typed == nullptr) {
        Details::release(object);
        return nullptr;
    }
    return Ref<T>(typed, Details::AdoptTag{});
}

}  // namespace Platform

// String^ keys of ordered collections sort by ordinal comparison.
namespace std {
template <>
struct less<Platform::Ref<Platform::String>> {
    bool operator()(const Platform::Ref<Platform::String>& a,
                    const Platform::Ref<Platform::String>& b) const noexcept {
        return Platform::String::CompareOrdinal(a, b) < 0;
    }
};
}  // namespace std
