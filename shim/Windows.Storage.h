// SPDX-License-Identifier: Apache-2.0
// Windows::Storage: the application's local settings (ApplicationData).
//
// Part of the stand-in for the Windows Runtime on non-Windows builds. The
// values of LocalSettings live in memory and, when the test controls name a
// file (shim::setLocalSettingsFile), in that file too: every change is written
// there at once (atomically, by rename), and after a simulated restart of the
// process (shim::restartApplicationData) the values are read back from it. A
// switch of the test controls makes every access raise.
#pragma once

#include "shim/Platform.h"
#include "shim/Windows.Foundation.Collections.h"

namespace Windows::Storage {

// A settings container. Its Values take strings and boxed bool, int32, int64
// and double values; any other value (null included) raises
// InvalidArgumentException. Lookup of a missing key gives null, Remove of one
// does nothing. A change that cannot be written to the file raises
// FailureException and is undone. Values may be used from any thread.
class ApplicationDataContainer final : public virtual Platform::Object {
  public:
    Platform::Ref<Windows::Foundation::Collections::IPropertySet> Values();
};

class ApplicationData final : public virtual Platform::Object {
  public:
    // The application's data; the same object on every call until a simulated
    // restart.
    static Platform::Ref<ApplicationData> Current();
    Platform::Ref<ApplicationDataContainer> LocalSettings();
};

}  // namespace Windows::Storage
