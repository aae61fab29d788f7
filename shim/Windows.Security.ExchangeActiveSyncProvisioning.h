// SPDX-License-Identifier: Apache-2.0
// Windows::Security::ExchangeActiveSyncProvisioning: the device's maker and
// model (EasClientDeviceInformation).
//
// Part of the stand-in for the Windows Runtime on non-Windows builds. The facts
// come from the device facts of the test controls (shim/Testing.h); the
// construction and each read can be made to raise there. An empty text is an
// absent (null) string.
#pragma once

#include "shim/Platform.h"

namespace Windows::Security::ExchangeActiveSyncProvisioning {

class EasClientDeviceInformation final : public virtual Platform::Object {
  public:
    EasClientDeviceInformation();

    Platform::Ref<Platform::String> SystemManufacturer();
    Platform::Ref<Platform::String> SystemProductName();
    Platform::Ref<Platform::String> SystemSku();
};

}  // namespace Windows::Security::ExchangeActiveSyncProvisioning
