// Windows::Foundation: the generic event handler delegates (and, through
// shim/Platform.h, EventRegistrationToken).
//
// Part of the stand-in for the Windows Runtime on non-Windows builds. Type
// arguments are spelled as the rim's handles: TypedEventHandler<MediaPlayer^,
// Object^> is TypedEventHandler<Ref<MediaPlayer>, Ref<Object>>.
#pragma once

#include "shim/Platform.h"

namespace Windows::Foundation {

// Invoked with the sender and the event's arguments.
template <class TSender, class TResult>
using TypedEventHandler = Platform::Delegate<void(TSender, TResult)>;

// Invoked with the sender as an object and the event's arguments.
template <class T>
using EventHandler = Platform::Delegate<void(Platform::Ref<Platform::Object>, T)>;

}  // namespace Windows::Foundation
