// SPDX-License-Identifier: Apache-2.0
// The device facts: fact sets of the device services, each turned into the
// record a heartbeat reports, the debug lines, and failing sources.
#include "platform/windows/device_facts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "shim/Testing.h"

using shim::DeviceCall;
using shim::DeviceFacts;
using Velmora::PlatformMetadata;

namespace {

// Packs four version parts into one 64-bit number, 16 bits each with a highest, and returns its
// decimal digits, the form in which the device services hand out the family version. (10, 0,
// 19041, 1) becomes 2814751014977537, the number the debug line test expects. The parts are not
// masked, so each must stay below 65536 or it spills into the part above it. The digits are plain
// ASCII, so widening them one by one to UTF-16 is exact.
std::u16string version(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) {
    const std::string text = std::to_string((a << 48) | (b << 32) | (c << 16) | d);
    return std::u16string(text.begin(), text.end());
}

// The facts of a desktop with a known maker and product and no SKU.
DeviceFacts desktop() {
    DeviceFacts facts;
    facts.deviceFamily = u"Windows.Desktop";
    facts.deviceFamilyVersion = version(10, 0, 19041, 1);
    // Does not begin with "Xbox", so the SKU and the screen are read. Rows that want the console
    // path replace it.
    facts.deviceForm = u"Desktop";
    // Empty on purpose: a SKU that is set replaces the whole model text, and the class word, maker
    // and product would then go unseen.
    facts.systemManufacturer = u"A";
    facts.systemProductName = u"B";
    facts.systemSku = u"";
    facts.screenWidthInRawPixels = 2560;
    facts.screenHeightInRawPixels = 1440;
    return facts;
}

// The record of that desktop, on a thread with a window.
PlatformMetadata desktopRecord() {
    // Fields not set here keep their defaults, and expectRecord() compares them too. The device
    // version and both framework fields are therefore expected to stay untouched by the gathering.
    PlatformMetadata record;
    record.deviceType = Velmora::DEVICE_TYPE_DESKTOP;
    record.deviceBrand = "A";
    record.deviceManufacturer = "A";
    // Class word, maker and product joined by single spaces. A row that changes any of the three
    // has to restate the whole text.
    record.deviceModel = "Desktop A B";
    record.operatingSystemName = "WIN";
    record.operatingSystemVersion = "10.0.19041.1";
    record.screenWidth = 2560;
    record.screenHeight = 1440;
    record.screenScaleFactor = 1.0;
    return record;
}

// The three screen fields fall back together: a zero or failing height alone also costs the width
// and the scale. The signature matches Case::record, so a row can name this function directly.
void noScreen(PlatformMetadata& r) {
    r.screenWidth = -1;
    r.screenHeight = -1;
    r.screenScaleFactor = 0.0;
}

// One row of the table. Both functions edit a complete starting value, so a row states only what
// differs from the desktop. Both are called without a check, so a row with nothing to change
// passes an empty lambda, not an empty std::function, which would throw when called.
struct Case {
    const char* name;
    std::function<void(DeviceFacts&)> facts;
    std::function<void(PlatformMetadata&)> record;  // changes to desktopRecord()
    // Comes last with a default so that rows leave it out; only the "no window" row sets it.
    bool window = true;
};

// The facts, the window flag and the debug lines live in the shim and outlast a test. TearDown
// puts them back even after a failed ASSERT, so one test's failures cannot leak into the next.
class DeviceFactsTest : public ::testing::Test {
  protected:
    void SetUp() override { shim::clearDebugOutput(); }
    void TearDown() override {
        shim::resetDeviceFacts();
        shim::setThreadHasWindow(false);
        shim::clearDebugOutput();
    }

    // Sets the facts and the window flag before gathering, since both are read during the call,
    // and starts from a default record so that untouched fields show. Debug lines are not cleared
    // here: a second call in the same test would add to those of the first.
    static PlatformMetadata gather(const DeviceFacts& facts, bool window) {
        shim::setDeviceFacts(facts);
        shim::setThreadHasWindow(window);
        PlatformMetadata record;
        VelmoraUWP::gatherDeviceFacts(record);
        return record;
    }
};

// Uses EXPECT throughout, so one run reports every field that differs. Exact comparison of the
// scale is fine because the expected values, 1.0 and 0.0, have exact binary forms.
void expectRecord(const PlatformMetadata& got, const PlatformMetadata& want) {
    EXPECT_EQ(got.deviceType, want.deviceType);
    EXPECT_EQ(got.deviceBrand, want.deviceBrand);
    EXPECT_EQ(got.deviceManufacturer, want.deviceManufacturer);
    EXPECT_EQ(got.deviceModel, want.deviceModel);
    EXPECT_EQ(got.deviceVersion, want.deviceVersion);
    EXPECT_EQ(got.frameworkName, want.frameworkName);
    EXPECT_EQ(got.frameworkVersion, want.frameworkVersion);
    EXPECT_EQ(got.operatingSystemName, want.operatingSystemName);
    EXPECT_EQ(got.operatingSystemVersion, want.operatingSystemVersion);
    EXPECT_EQ(got.screenWidth, want.screenWidth);
    EXPECT_EQ(got.screenHeight, want.screenHeight);
    EXPECT_EQ(got.screenScaleFactor, want.screenScaleFactor);
}

}  // namespace

TEST_F(DeviceFactsTest, FactSetsGiveTheirRecords) {
    const Case cases[] = {
        {"desktop without SKU: class word, maker and product", [](DeviceFacts&) {},
         [](PlatformMetadata&) {}},
        {"desktop with SKU: the SKU, whatever maker and product",
         [](DeviceFacts& f) { f.systemSku = u"SKU-42"; },
         [](PlatformMetadata& r) { r.deviceModel = "SKU-42"; }},
        {"no maker, no product: Unidentified, no brand",
         [](DeviceFacts& f) {
             f.systemManufacturer = u"";
             f.systemProductName = u"";
         },
         [](PlatformMetadata& r) {
             r.deviceBrand = "";
             r.deviceManufacturer = "";
             // With maker and product both empty the word appears once, in place of the pair; with
             // only the product empty it follows the maker, as the next row shows.
             r.deviceModel = "Desktop Unidentified";
         }},
        {"maker without product", [](DeviceFacts& f) { f.systemProductName = u""; },
         [](PlatformMetadata& r) { r.deviceModel = "Desktop A Unidentified"; }},
        {"tablet", [](DeviceFacts& f) { f.deviceFamily = u"Windows.Tablet"; },
         [](PlatformMetadata& r) {
             r.deviceType = Velmora::DEVICE_TYPE_TABLET;
             r.deviceModel = "Tablet A B";
         }},
        {"mobile", [](DeviceFacts& f) { f.deviceFamily = u"Windows.Mobile"; },
         [](PlatformMetadata& r) {
             r.deviceType = Velmora::DEVICE_TYPE_MOBILE;
             r.deviceModel = "Mobile A B";
         }},
        {"holographic: unknown class",
         [](DeviceFacts& f) { f.deviceFamily = u"Windows.Holographic"; },
         [](PlatformMetadata& r) {
             r.deviceType = Velmora::DEVICE_TYPE_UNKNOWN;
             r.deviceModel = "Unknown A B";
         }},
        {"family compared case-sensitively",
         [](DeviceFacts& f) { f.deviceFamily = u"windows.desktop"; },
         [](PlatformMetadata& r) {
             r.deviceType = Velmora::DEVICE_TYPE_UNKNOWN;
             r.deviceModel = "Unknown A B";
         }},
        {"console form: the form, no screen, whatever the SKU",
         [](DeviceFacts& f) {
             f.deviceFamily = u"Windows.Xbox";
             f.deviceForm = u"Xbox One";
             f.systemSku = u"SKU-1";
         },
         [](PlatformMetadata& r) {
             // The type follows the family, while the model and the missing screen follow the
             // form. The next row keeps the desktop family and so keeps the desktop type.
             r.deviceType = Velmora::DEVICE_TYPE_CONSOLE;
             r.deviceModel = "Xbox One";
             noScreen(r);
         }},
        {"console form in any letter case", [](DeviceFacts& f) { f.deviceForm = u"xBoX Series"; },
         [](PlatformMetadata& r) {
             // The form is matched in any letter case but reported exactly as it was given.
             r.deviceModel = "xBoX Series";
             noScreen(r);
         }},
        {"Xbox later in the form is no console form",
         [](DeviceFacts& f) { f.deviceForm = u"My Xbox"; }, [](PlatformMetadata&) {}},
        {"console family without console form",
         [](DeviceFacts& f) { f.deviceFamily = u"Windows.Xbox"; },
         [](PlatformMetadata& r) {
             // Without a console form this is handled like any other family: the model is composed
             // and the screen size stays.
             r.deviceType = Velmora::DEVICE_TYPE_CONSOLE;
             r.deviceModel = "Console A B";
         }},
        {"version parts a.b.c.d",
         [](DeviceFacts& f) { f.deviceFamilyVersion = version(32767, 65535, 1, 2); },
         [](PlatformMetadata& r) { r.operatingSystemVersion = "32767.65535.1.2"; }},
        {"version with leading digits only",
         [](DeviceFacts& f) { f.deviceFamilyVersion = u"12abc"; },
         [](PlatformMetadata& r) { r.operatingSystemVersion = "0.0.0.12"; }},
        {"version without digits", [](DeviceFacts& f) { f.deviceFamilyVersion = u"abc"; },
         [](PlatformMetadata& r) { r.operatingSystemVersion = ""; }},
        {"version out of range",
         [](DeviceFacts& f) { f.deviceFamilyVersion = u"18446744073709551615"; },
         [](PlatformMetadata& r) { r.operatingSystemVersion = ""; }},
        {"empty version", [](DeviceFacts& f) { f.deviceFamilyVersion = u""; },
         [](PlatformMetadata& r) { r.operatingSystemVersion = ""; }},
        {"zero width", [](DeviceFacts& f) { f.screenWidthInRawPixels = 0; }, noScreen},
        {"zero height", [](DeviceFacts& f) { f.screenHeightInRawPixels = 0; }, noScreen},
        {"no window", [](DeviceFacts&) {}, noScreen, false},
        {"narrow form of the texts", [](DeviceFacts& f) { f.systemManufacturer = u"Caf\u00e9"; },
         [](PlatformMetadata& r) {
             // U+00E9 narrows to the single byte E9, not to the two bytes C3 A9 of UTF-8.
             r.deviceBrand = "Caf\xe9";
             r.deviceManufacturer = "Caf\xe9";
             r.deviceModel = "Desktop Caf\xe9 B";
         }},
        // Failing sources: each leaves only its own fields.
        {"family fails", [](DeviceFacts& f) { f.failures[DeviceCall::DeviceFamily] = E_FAIL; },
         [](PlatformMetadata& r) {
             r.deviceType = Velmora::DEVICE_TYPE_UNKNOWN;
             r.deviceModel = "Unknown A B";
         }},
        {"version fails",
         [](DeviceFacts& f) { f.failures[DeviceCall::DeviceFamilyVersion] = E_FAIL; },
         [](PlatformMetadata& r) { r.operatingSystemVersion = ""; }},
        {"manufacturer fails",
         [](DeviceFacts& f) { f.failures[DeviceCall::SystemManufacturer] = E_FAIL; },
         [](PlatformMetadata& r) {
             r.deviceBrand = "";
             r.deviceManufacturer = "";
             // A maker that cannot be read is left out of the model, with no "Unidentified" in its
             // place.
             r.deviceModel = "Desktop B";
         }},
        {"product name fails: no model",
         [](DeviceFacts& f) { f.failures[DeviceCall::SystemProductName] = E_FAIL; },
         [](PlatformMetadata& r) { r.deviceModel = ""; }},
        {"form fails: no model",
         [](DeviceFacts& f) { f.failures[DeviceCall::DeviceForm] = E_FAIL; },
         [](PlatformMetadata& r) { r.deviceModel = ""; }},
        {"SKU fails: no model", [](DeviceFacts& f) { f.failures[DeviceCall::SystemSku] = E_FAIL; },
         [](PlatformMetadata& r) { r.deviceModel = ""; }},
        {"height fails",
         [](DeviceFacts& f) { f.failures[DeviceCall::ScreenHeightInRawPixels] = E_FAIL; },
         noScreen},
        {"version info fails: nothing gathered",
         [](DeviceFacts& f) { f.failures[DeviceCall::VersionInfo] = E_FAIL; },
         [](PlatformMetadata& r) { r = PlatformMetadata{}; }},
        {"device information fails: nothing gathered",
         [](DeviceFacts& f) { f.failures[DeviceCall::EasClientDeviceInformation] = E_FAIL; },
         [](PlatformMetadata& r) { r = PlatformMetadata{}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each row, so no edit carries over to the next.
        DeviceFacts facts = desktop();
        c.facts(facts);
        PlatformMetadata want = desktopRecord();
        c.record(want);
        expectRecord(gather(facts, c.window), want);
    }
}

TEST_F(DeviceFactsTest, DebugLinesOfEachStep) {
    DeviceFacts facts = desktop();
    facts.systemProductName = std::u16string(200, u'x');
    gather(facts, true);
    // The prefix has 27 characters, so 92 of the 200 x's fit within the 119 kept. The cut also
    // drops the closing space and newline that the other lines have.
    const std::u16string longLine =
        (u"The System Product Name :: " + std::u16string(200, u'x')).substr(0, 119);
    // Comparing the whole list fixes the order of the steps and also shows that a successful
    // screen read writes nothing.
    EXPECT_EQ(shim::debugWrites(), (std::vector<std::u16string>{
                                       u"The DeviceFamily :: Windows.Desktop \n",
                                       u"The DeviceFamilyVersion :: 2814751014977537 \n",
                                       u"The System Manufacturer :: A \n",
                                       longLine,
                                       u"The System Sku ::  \n",
                                   }));
}

TEST_F(DeviceFactsTest, ConsoleFormReadsNoSkuAndNoScreen) {
    DeviceFacts facts = desktop();
    facts.deviceForm = u"Xbox One";
    // Needed because a screen read that succeeds leaves no line, so with a window present an
    // unwanted read would otherwise go unnoticed.
    facts.failures[DeviceCall::GetForCurrentView] = E_FAIL;  // would write a line if asked
    gather(facts, true);
    for (const std::u16string& write : shim::debugWrites()) {
        EXPECT_EQ(write.find(u"Sku"), std::u16string::npos);
        EXPECT_EQ(write.find(u"screen"), std::u16string::npos);
    }
}

TEST_F(DeviceFactsTest, ScreenFailureWritesItsLineAndTheMessage) {
    gather(desktop(), false);
    const auto writes = shim::debugWrites();
    // Must be an ASSERT: with fewer than two lines, size() - 2 would wrap around and index out of
    // bounds.
    ASSERT_GE(writes.size(), 2u);
    // The screen is the last step, so its failure is looked for at the end, after the lines of the
    // steps that succeeded.
    EXPECT_EQ(writes[writes.size() - 2],
              u"The Exception occured while checking screen resolution \n");
    EXPECT_EQ(writes.back(), u"There is no view on this thread.");
}

TEST_F(DeviceFactsTest, GatheringFailureWritesItsLineAndTheMessage) {
    DeviceFacts facts = desktop();
    facts.failures[DeviceCall::VersionInfo] = E_INVALIDARG;
    gather(facts, true);
    // The list holds nothing else: the failure comes before the first fact is written. The second
    // line is the message for the error code, written without a trailing newline.
    EXPECT_EQ(shim::debugWrites(), (std::vector<std::u16string>{
                                       u"The Exception occured in WinPlatform() \n",
                                       u"Invalid argument.",
                                   }));
}
