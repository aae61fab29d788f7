// SPDX-License-Identifier: Apache-2.0
// The device services of the stand-in: facts set by the test, empty texts as
// null strings, failing reads, the view only on a thread with a window, the
// package version, and random numbers.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "shim/Testing.h"
#include "shim/Windows.ApplicationModel.h"
#include "shim/Windows.Graphics.Display.h"
#include "shim/Windows.Security.Cryptography.h"
#include "shim/Windows.Security.ExchangeActiveSyncProvisioning.h"
#include "shim/Windows.System.Profile.h"

using Platform::Ref;
using Platform::String;
using Windows::Graphics::Display::DisplayInformation;
using Windows::Security::ExchangeActiveSyncProvisioning::EasClientDeviceInformation;
using Windows::System::Profile::AnalyticsInfo;

namespace {

// Checks that the device, display and random-number services answer from what the test has set. A
// test fills a DeviceFacts value, hands it over with setDeviceFacts and then reads through the
// Windows classes. Failures are part of the same facts, listed per call with the code to raise.
// Facts, the window and queued random numbers outlive a test, so the teardown resets all three.
class DeviceInfo : public ::testing::Test {
  protected:
    void TearDown() override {
        shim::resetDeviceFacts();
        shim::setThreadHasWindow(false);
        shim::clearRandomNumbers();
    }
};

// Marks a null reference with a visible text, so a comparison can tell it from an empty string.
std::u16string text(const Ref<String>& s) {
    return s ? std::u16string(s->Data(), s->Length()) : std::u16string(u"<null>");
}

}  // namespace

TEST_F(DeviceInfo, FactsAreReportedAndEmptyTextsAreNull) {
    shim::DeviceFacts facts;
    facts.deviceFamily = u"Windows.Xbox";
    facts.deviceForm = u"Xbox One";
    facts.systemSku = u"";
    // The order is major, minor, build, revision, as the reads at the end of the test show.
    facts.packageVersion = {2, 180, 3, 4};
    shim::setDeviceFacts(facts);
    EXPECT_EQ(text(AnalyticsInfo::VersionInfo()->DeviceFamily()), u"Windows.Xbox");
    // Not set above, so this is the default that DeviceFacts carries; the same goes for the
    // manufacturer and product name below.
    EXPECT_EQ(text(AnalyticsInfo::VersionInfo()->DeviceFamilyVersion()), u"2814751014977536");
    EXPECT_EQ(text(AnalyticsInfo::DeviceForm()), u"Xbox One");
    auto device = Platform::ref_new<EasClientDeviceInformation>();
    EXPECT_EQ(text(device->SystemManufacturer()), u"Example Manufacturer");
    EXPECT_EQ(text(device->SystemProductName()), u"Example Product");
    // The facts held an empty text here, and the reader gets a null reference, which callers must
    // check before use.
    EXPECT_EQ(text(device->SystemSku()), u"<null>");
    auto version = Windows::ApplicationModel::Package::Current()->Id()->Version();
    EXPECT_EQ(version.Major, 2);
    EXPECT_EQ(version.Minor, 180);
    EXPECT_EQ(version.Build, 3);
    EXPECT_EQ(version.Revision, 4);
}

TEST_F(DeviceInfo, ListedReadsRaiseTheirCode) {
    shim::DeviceFacts facts;
    // The failure comes from constructing the object, before there is anything to read from it. It
    // is expected as the base kind, while the E_FAIL entries below are expected as
    // FailureException.
    facts.failures[shim::DeviceCall::EasClientDeviceInformation] = E_ACCESSDENIED;
    facts.failures[shim::DeviceCall::DeviceForm] = E_FAIL;
    facts.failures[shim::DeviceCall::PackageId] = E_FAIL;
    shim::setDeviceFacts(facts);
    EXPECT_THROW(Platform::ref_new<EasClientDeviceInformation>(), Platform::Exception);
    EXPECT_THROW(AnalyticsInfo::DeviceForm(), Platform::FailureException);
    // This read is not listed, so it keeps working beside the failing ones.
    EXPECT_NO_THROW(AnalyticsInfo::VersionInfo()->DeviceFamily());
    // Obtaining the package succeeds even with PackageId listed; the error is raised later, by
    // Id().
    auto package = Windows::ApplicationModel::Package::Current();
    EXPECT_THROW(package->Id(), Platform::FailureException);
}

TEST_F(DeviceInfo, ViewExistsOnlyOnAThreadWithAWindow) {
    EXPECT_THROW(DisplayInformation::GetForCurrentView(), Platform::Exception);
    shim::setThreadHasWindow(true);
    auto display = DisplayInformation::GetForCurrentView();
    EXPECT_EQ(display->ScreenWidthInRawPixels(), 1920u);
    EXPECT_EQ(display->ScreenHeightInRawPixels(), 1080u);
    // Written on the other thread and read after join(), which orders the two accesses, so a plain
    // bool is enough.
    bool raisedElsewhere = false;
    std::thread([&] {
        try {
            DisplayInformation::GetForCurrentView();
        } catch (const Platform::Exception& e) {
            raisedElsewhere = e.HResult() == E_ELEMENT_NOT_FOUND;
        }
    }).join();
    EXPECT_TRUE(raisedElsewhere);
}

TEST_F(DeviceInfo, RandomNumbersComeFromTheQueueThenTheSystem) {
    using Windows::Security::Cryptography::CryptographicBuffer;
    // Queued numbers are handed out first, in the order given. The second is the largest 32-bit
    // value, which would show a result that is cut short or turned signed.
    shim::queueRandomNumbers({7, 0xFFFFFFFFu});
    EXPECT_EQ(CryptographicBuffer::GenerateRandomNumber(), 7u);
    EXPECT_EQ(CryptographicBuffer::GenerateRandomNumber(), 0xFFFFFFFFu);
    // Both queued numbers are used up by now, so these draws come from the system. The check below
    // passes with 61 or more distinct values out of 64.
    std::set<std::uint32_t> drawn;
    for (int i = 0; i < 64; ++i) {
        drawn.insert(CryptographicBuffer::GenerateRandomNumber());
    }
    EXPECT_GT(drawn.size(), 60u);  // 64 draws of 32 bits: a repeat is all but impossible
}
