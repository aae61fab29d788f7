// SPDX-License-Identifier: Apache-2.0
// Runtime objects: the shared count block, handles and weak references.
//
// The block holds the strong count (handles) and the weak count (weak
// references, plus one for the living object). The last handle deletes the
// object; the object's destructor gives up its weak share; the last weak share
// frees the block. While the destructor runs the strong count holds a large
// negative mark: a handle the destructor takes to its own object and drops
// again cannot bring the count to zero a second time, and a weak reference,
// which takes a handle only while the count is above zero, never revives it.
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "shim/Platform.h"
#include "shim/Testing.h"

namespace Platform {

namespace {
std::atomic<long> liveObjectCount{0};
constexpr long kDestroying = LONG_MIN / 2;
}  // namespace

namespace Details {

ControlBlock* controlOf(const Object* object) noexcept {
    return object->control_;
}

void addRef(Object* object) noexcept {
    controlOf(object)->strong.fetch_add(1, std::memory_order_relaxed);
}

void release(Object* object) noexcept {
    ControlBlock* control = controlOf(object);
    if (control->strong.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        control->strong.store(kDestroying, std::memory_order_relaxed);
        delete object;
    }
}

void addWeak(ControlBlock* control) noexcept {
    control->weak.fetch_add(1, std::memory_order_relaxed);
}

void releaseWeak(ControlBlock* control) noexcept {
    if (control->weak.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete control;
    }
}

Object* tryAddRef(ControlBlock* control) noexcept {
    if (control == nullptr) {
        return nullptr;
    }
    long count = control->strong.load(std::memory_order_relaxed);
    while (count > 0) {
        if (control->strong.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel,
                                                  std::memory_order_relaxed)) {
            return control->object;
        }
    }
    return nullptr;
}

void countAsLive(Object* object, std::atomic<long>* counter) noexcept {
    counter->fetch_add(1, std::memory_order_relaxed);
    controlOf(object)->classCount = counter;
}

void nullHandle() noexcept {
    std::fputs("shim: member access through a null runtime-object handle\n", stderr);
    std::abort();
}

}  // namespace Details

Object::Object() : control_(new Details::ControlBlock) {
    control_->object = this;
    liveObjectCount.fetch_add(1, std::memory_order_relaxed);
}

Object::~Object() {
    Details::ControlBlock* control = control_;
    // The destroying mark after the last release; still one when a constructor
    // raised.
    control->strong.store(0, std::memory_order_release);
    if (control->classCount != nullptr) {
        control->classCount->fetch_sub(1, std::memory_order_relaxed);
    }
    liveObjectCount.fetch_sub(1, std::memory_order_relaxed);
    Details::releaseWeak(control);
}

Ref<String> Object::ToString() {
    return Ref<String>(u"Platform.Object");
}

WeakReference::WeakReference(const Object* object) noexcept
    : control_(object != nullptr ? Details::controlOf(object) : nullptr) {
    if (control_ != nullptr) {
        Details::addWeak(control_);
    }
}

WeakReference::WeakReference(const WeakReference& other) noexcept : control_(other.control_) {
    if (control_ != nullptr) {
        Details::addWeak(control_);
    }
}

WeakReference::WeakReference(WeakReference&& other) noexcept
    : control_(std::exchange(other.control_, nullptr)) {}

WeakReference& WeakReference::operator=(WeakReference other) noexcept {
    std::swap(control_, other.control_);
    return *this;
}

WeakReference::~WeakReference() {
    if (control_ != nullptr) {
        Details::releaseWeak(control_);
    }
}

}  // namespace Platform

namespace shim {

std::size_t liveObjects() noexcept {
    return static_cast<std::size_t>(Platform::liveObjectCount.load(std::memory_order_relaxed));
}

}  // namespace shim
