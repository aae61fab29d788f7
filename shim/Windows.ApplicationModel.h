// SPDX-License-Identifier: Apache-2.0
// Windows::ApplicationModel: the application's package and its version.
//
// Part of the stand-in for the Windows Runtime on non-Windows builds. The
// version comes from the device facts of the test controls (shim/Testing.h);
// each step (Current, Id, Version) can be made to raise there.
#pragma once

#include <cstdint>

#include "shim/Platform.h"

namespace Windows::ApplicationModel {

struct PackageVersion {
    std::uint16_t Major = 0;
    std::uint16_t Minor = 0;
    std::uint16_t Build = 0;
    std::uint16_t Revision = 0;
};

class PackageId final : public virtual Platform::Object {
  public:
    PackageVersion Version();
};

class Package final : public virtual Platform::Object {
  public:
    // The package of the running application.
    static Platform::Ref<Package> Current();
    Platform::Ref<PackageId> Id();
};

}  // namespace Windows::ApplicationModel
