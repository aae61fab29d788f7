// SPDX-License-Identifier: Apache-2.0
// Windows::UI::Xaml: the routed-event arguments and handlers that XAML
// elements raise, and the Duration value of media lengths.
//
// Part of the stand-in for the Windows Runtime on non-Windows builds. Only what
// the media element double (shim/Windows.UI.Xaml.Controls.h) uses.
#pragma once

#include <utility>

#include "shim/Platform.h"
#include "shim/Windows.Foundation.h"

namespace Windows::UI::Xaml {

// What a routed event carries: the element that raised it.
class RoutedEventArgs : public virtual Platform::Object {
  public:
    // Made by the event's source.
    explicit RoutedEventArgs(Platform::Ref<Platform::Object> originalSource)
        : originalSource_(std::move(originalSource)) {}

    Platform::Ref<Platform::Object> OriginalSource() { return originalSource_; }

  private:
    const Platform::Ref<Platform::Object> originalSource_;
};

// A routed event that reports a failure, with its text.
class ExceptionRoutedEventArgs final : public RoutedEventArgs {
  public:
    // Made by the event's source.
    ExceptionRoutedEventArgs(Platform::Ref<Platform::Object> originalSource,
                             Platform::Ref<Platform::String> errorMessage)
        : RoutedEventArgs(std::move(originalSource)), errorMessage_(std::move(errorMessage)) {}

    Platform::Ref<Platform::String> ErrorMessage() { return errorMessage_; }

  private:
    const Platform::Ref<Platform::String> errorMessage_;
};

// Invoked with the sender and the event's arguments.
using RoutedEventHandler =
    Platform::Delegate<void(Platform::Ref<Platform::Object>, Platform::Ref<RoutedEventArgs>)>;
using ExceptionRoutedEventHandler = Platform::Delegate<void(
    Platform::Ref<Platform::Object>, Platform::Ref<ExceptionRoutedEventArgs>)>;

enum class DurationType : int {
    Automatic = 0,  // not known (yet)
    TimeSpan = 1,   // TimeSpan holds the length
    Forever = 2,    // no end (a live stream)
};

// A length of media: a time span when Type is DurationType::TimeSpan.
struct Duration {
    Windows::Foundation::TimeSpan TimeSpan;
    DurationType Type = DurationType::Automatic;
};

}  // namespace Windows::UI::Xaml
