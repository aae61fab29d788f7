// SPDX-License-Identifier: Apache-2.0
// Windows::UI::Xaml::Media: the states of a XAML media element.
//
// Part of the stand-in for the Windows Runtime on non-Windows builds.
#pragma once

namespace Windows::UI::Xaml::Media {

enum class MediaElementState : int {
    Closed = 0,
    Opening = 1,
    Buffering = 2,
    Playing = 3,
    Paused = 4,
    Stopped = 5,
};

}  // namespace Windows::UI::Xaml::Media
