// SPDX-License-Identifier: Apache-2.0
// The device services: AnalyticsInfo, EasClientDeviceInformation,
// DisplayInformation and Package, all read from the device facts of the test
// controls (the thread's window is kept with the windows, core_window.cpp).
#include <mutex>
#include <string>

#include "shim/Testing.h"
#include "shim/Windows.ApplicationModel.h"
#include "shim/Windows.Graphics.Display.h"
#include "shim/Windows.Security.ExchangeActiveSyncProvisioning.h"
#include "shim/Windows.System.Profile.h"

namespace {

using Platform::Ref;
using Platform::String;
using shim::DeviceCall;
using shim::DeviceFacts;

// Answers device queries from one process-wide set of facts that tests replace. Each platform
// getter goes through read() with its own DeviceCall, which copies the facts under the lock and
// throws if that call is marked to fail; text() then shapes the string results. The platform
// objects are handed out without any facts in them, so the store is the only state they share.
struct FactStore {
    std::mutex lock;
    DeviceFacts facts;  // guarded by lock
};

FactStore& store() {
    static FactStore* instance = new FactStore;  // never destroyed: usable at exit
    return *instance;
}

// The facts of the moment; raises when `call` is set to fail.
DeviceFacts read(DeviceCall call) {
    DeviceFacts facts;
    {
        // The whole set is copied in one locked step, so the caller never sees half of a
        // concurrent setDeviceFacts, and the lookup and throw below run without the lock.
        FactStore& s = store();
        std::lock_guard<std::mutex> hold(s.lock);
        facts = s.facts;
    }
    // Failures are set per call: an entry for DeviceFamily leaves DeviceFamilyVersion answering
    // normally.
    auto failure = facts.failures.find(call);
    if (failure != facts.failures.end()) {
        // This does not return: an entry raises whatever its code, since throwForHResult has no
        // success path.
        Platform::Details::throwForHResult(failure->second);
    }
    return facts;
}

// As the platform reports texts: an empty one is a null string.
Ref<String> text(const std::u16string& value) {
    if (value.empty()) {
        return nullptr;
    }
    return Platform::ref_new<String>(value.c_str(), static_cast<unsigned int>(value.size()));
}

}  // namespace

namespace Windows::System::Profile {

// The facts are read at each call, so a change in the store shows through an object obtained
// earlier.
Ref<String> AnalyticsVersionInfo::DeviceFamily() {
    return text(read(DeviceCall::DeviceFamily).deviceFamily);
}

Ref<String> AnalyticsVersionInfo::DeviceFamilyVersion() {
    return text(read(DeviceCall::DeviceFamilyVersion).deviceFamilyVersion);
}

Ref<AnalyticsVersionInfo> AnalyticsInfo::VersionInfo() {
    // The result is dropped on purpose: the call is there to raise a failure set for this step,
    // before an object exists.
    read(DeviceCall::VersionInfo);
    return Platform::ref_new<AnalyticsVersionInfo>();
}

Ref<String> AnalyticsInfo::DeviceForm() {
    return text(read(DeviceCall::DeviceForm).deviceForm);
}

}  // namespace Windows::System::Profile

namespace Windows::Security::ExchangeActiveSyncProvisioning {

EasClientDeviceInformation::EasClientDeviceInformation() {
    // A failure set for this call leaves the constructor by exception, so the caller gets no
    // object.
    read(DeviceCall::EasClientDeviceInformation);
}

Ref<String> EasClientDeviceInformation::SystemManufacturer() {
    return text(read(DeviceCall::SystemManufacturer).systemManufacturer);
}

Ref<String> EasClientDeviceInformation::SystemProductName() {
    return text(read(DeviceCall::SystemProductName).systemProductName);
}

Ref<String> EasClientDeviceInformation::SystemSku() {
    return text(read(DeviceCall::SystemSku).systemSku);
}

}  // namespace Windows::Security::ExchangeActiveSyncProvisioning

namespace Windows::Graphics::Display {

Ref<DisplayInformation> DisplayInformation::GetForCurrentView() {
    // Checked before the window, so a failure set by the test wins over the missing-view error
    // when both apply.
    read(DeviceCall::GetForCurrentView);
    // The answer depends on the calling thread, and a closed window counts as none. Only this step
    // needs the window; the two size getters below do not check it again.
    if (!shim::threadHasWindow()) {
        throw Platform::Exception(E_ELEMENT_NOT_FOUND, Platform::Details::uncheckedString(
                                                           u"There is no view on this thread."));
    }
    return Platform::ref_new<DisplayInformation>();
}

std::uint32_t DisplayInformation::ScreenWidthInRawPixels() {
    return read(DeviceCall::ScreenWidthInRawPixels).screenWidthInRawPixels;
}

std::uint32_t DisplayInformation::ScreenHeightInRawPixels() {
    return read(DeviceCall::ScreenHeightInRawPixels).screenHeightInRawPixels;
}

}  // namespace Windows::Graphics::Display

namespace Windows::ApplicationModel {

PackageVersion PackageId::Version() {
    return read(DeviceCall::PackageVersion).packageVersion;
}

Ref<Package> Package::Current() {
    // Current and Id can fail separately from Version, so a test can break the chain from package
    // to version at any of its three steps.
    read(DeviceCall::PackageCurrent);
    return Platform::ref_new<Package>();
}

Ref<PackageId> Package::Id() {
    read(DeviceCall::PackageId);
    return Platform::ref_new<PackageId>();
}

}  // namespace Windows::ApplicationModel

namespace shim {

void setDeviceFacts(const DeviceFacts& facts) {
    FactStore& s = store();
    std::lock_guard<std::mutex> hold(s.lock);
    // Replaces everything, the failures included. To change one fact, take deviceFacts(), edit the
    // copy and set it back; a change made by another thread in between is lost, as the lock covers
    // each call alone.
    s.facts = facts;
}

DeviceFacts deviceFacts() {
    FactStore& s = store();
    std::lock_guard<std::mutex> hold(s.lock);
    return s.facts;
}

void resetDeviceFacts() {
    // Going through setDeviceFacts keeps the reset under the same lock, so readers see either the
    // old set or the default one.
    setDeviceFacts(DeviceFacts{});
}

}  // namespace shim
