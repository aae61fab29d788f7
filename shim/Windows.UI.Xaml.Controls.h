// SPDX-License-Identifier: Apache-2.0
// Windows::UI::Xaml::Controls: the XAML media element, as a test double.
//
// Part of the stand-in for the Windows Runtime on non-Windows builds. The
// element plays nothing: its state, position and length are what a test (or a
// simulated player) sets through shim::MediaElementScript (shim/Testing.h),
// which also raises its events, on the calling thread, as the element does on
// its user-interface thread. Every registration on its events is noted in the
// journal of the test controls. Reads may be made to raise. Thread-safe.
#pragma once

#include <mutex>

#include "shim/Platform.h"
#include "shim/Windows.Foundation.h"
#include "shim/Windows.UI.Xaml.Media.h"
#include "shim/Windows.UI.Xaml.h"
#include "shim/media_double.h"

namespace shim {
class MediaElementScript;
}

namespace Windows::UI::Xaml::Controls {

class MediaElement final : public virtual Platform::Object {
  public:
    // Closed, at position 0, of automatic (unknown) length.
    MediaElement() = default;

    Windows::UI::Xaml::Media::MediaElementState CurrentState();
    // In 100-ns units.
    Windows::Foundation::TimeSpan Position();
    Windows::UI::Xaml::Duration NaturalDuration();

    shim::Details::RecordedEvent<RoutedEventHandler> BufferingProgressChanged{
        this, "MediaElement.BufferingProgressChanged"};
    shim::Details::RecordedEvent<RoutedEventHandler> CurrentStateChanged{
        this, "MediaElement.CurrentStateChanged"};
    shim::Details::RecordedEvent<RoutedEventHandler> DownloadProgressChanged{
        this, "MediaElement.DownloadProgressChanged"};
    shim::Details::RecordedEvent<RoutedEventHandler> MediaEnded{this, "MediaElement.MediaEnded"};
    shim::Details::RecordedEvent<RoutedEventHandler> MediaOpened{this, "MediaElement.MediaOpened"};
    shim::Details::RecordedEvent<ExceptionRoutedEventHandler> MediaFailed{
        this, "MediaElement.MediaFailed"};
    shim::Details::RecordedEvent<RoutedEventHandler> SeekCompleted{this,
                                                                   "MediaElement.SeekCompleted"};

  private:
    friend class shim::MediaElementScript;

    std::mutex lock_;  // guards the three values
    Windows::UI::Xaml::Media::MediaElementState state_ =
        Windows::UI::Xaml::Media::MediaElementState::Closed;
    Windows::Foundation::TimeSpan position_;
    Windows::UI::Xaml::Duration duration_;
    shim::Details::ReadFaults faults_;
};

}  // namespace Windows::UI::Xaml::Controls
