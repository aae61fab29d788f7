// SPDX-License-Identifier: Apache-2.0
// Windows::System::Profile: the device family and form (AnalyticsInfo).
//
// Part of the stand-in for the Windows Runtime on non-Windows builds. The facts
// come from the device facts of the test controls (shim/Testing.h); each read
// can be made to raise there. As on the platform, an empty text is an absent
// (null) string.
#pragma once

#include "shim/Platform.h"

namespace Windows::System::Profile {

class AnalyticsVersionInfo final : public virtual Platform::Object {
  public:
    // "Windows.Desktop", "Windows.Mobile", "Windows.Xbox", ...
    Platform::Ref<Platform::String> DeviceFamily();
    // The version as the decimal text of a 64-bit number whose four 16-bit
    // parts, from the highest, are major, minor, build and revision.
    Platform::Ref<Platform::String> DeviceFamilyVersion();
};

class AnalyticsInfo {
  public:
    static Platform::Ref<AnalyticsVersionInfo> VersionInfo();
    // "Desktop", "Xbox One", ...
    static Platform::Ref<Platform::String> DeviceForm();
};

}  // namespace Windows::System::Profile
