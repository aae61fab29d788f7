// SPDX-License-Identifier: Apache-2.0
// Activation of runtime classes: the activation factory interface that a
// component's DllGetActivationFactory hands out for each of its class ids,
// and the component's count of live objects behind DllCanUnloadNow.
//
// Part of the stand-in for the Windows Runtime on non-Windows builds. Class ids
// are Platform::String (standing in for HSTRING); a factory is a runtime
// object like any other. Interface identifiers and QueryInterface are not
// modelled: a caller reaches a factory's other interfaces (a class's statics)
// with Platform::dynamic_ref_cast.
#pragma once

#include <atomic>

#include "shim/Platform.h"

namespace Windows::Foundation {

// IActivationFactory: makes instances of one runtime class.
class IActivationFactory : public virtual Platform::Object {
  public:
    // A new instance made with no arguments. Raises
    // Platform::NotImplementedException when the class cannot be made so.
    virtual Platform::Ref<Platform::Object> ActivateInstance() = 0;
};

}  // namespace Windows::Foundation

namespace Platform::Module {

// The objects of the classes Ts (each exactly as given to ref_new) that are
// alive: the component's object count, which the platform keeps per module
// and the stand-in keeps per class. Any thread.
template <class... Ts>
long liveObjectsOf() noexcept {
    return (0L + ... + Details::LiveCounter<Ts>::count.load(std::memory_order_acquire));
}

}  // namespace Platform::Module
