// SPDX-License-Identifier: Apache-2.0
// Windows::Graphics::Display: the screen of the current view (DisplayInformation).
//
// Part of the stand-in for the Windows Runtime on non-Windows builds. Only a
// thread with a window has a view: GetForCurrentView raises on any other
// thread. A test gives its thread a window with shim::setThreadHasWindow; the
// pixel counts come from the device facts (shim/Testing.h).
#pragma once

#include <cstdint>

#include "shim/Platform.h"

namespace Windows::Graphics::Display {

class DisplayInformation final : public virtual Platform::Object {
  public:
    // The display of the calling thread's window. Raises (0x80070490, element
    // not found) when the thread has no window.
    static Platform::Ref<DisplayInformation> GetForCurrentView();

    std::uint32_t ScreenWidthInRawPixels();
    std::uint32_t ScreenHeightInRawPixels();
};

}  // namespace Windows::Graphics::Display
