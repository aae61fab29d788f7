// SPDX-License-Identifier: Apache-2.0
// gatherDeviceFacts: the seven steps, each under its own handler.
//
//   1 device class from the device family      5 product name (kept for 6)
//   2 OS version from the device-family version 6 model text
//   3 OS name "WIN"                             7 screen size (not for a console form)
//   4 manufacturer and brand
//
// Debug lines are formatted into a buffer of 120 UTF-16 units, as the lines of
// the component are; a longer line is cut to fit.
#include "platform/windows/device_facts.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "shim/Platform.h"
#include "shim/Win32.h"
#include "shim/Windows.Graphics.Display.h"
#include "shim/Windows.Security.ExchangeActiveSyncProvisioning.h"
#include "shim/Windows.System.Profile.h"
#include "winrt/base/strings.h"

namespace VelmoraUWP {

namespace {

using Platform::Ref;
using Platform::String;
using Windows::Graphics::Display::DisplayInformation;
using Windows::Security::ExchangeActiveSyncProvisioning::EasClientDeviceInformation;
using Windows::System::Profile::AnalyticsInfo;
using Windows::System::Profile::AnalyticsVersionInfo;

constexpr std::size_t kLineUnits = 120;

// before + the text of value (up to its first NUL; absent gives nothing) +
// after, cut to the buffer, as one debugger write.
void writeFormatted(const char16_t* before, const Ref<String>& value, const char16_t* after) {
    std::u16string line(before);
    if (value) {
        line += value->Data();
    }
    line += after;
    if (line.size() > kLineUnits - 1) {
        line.resize(kLineUnits - 1);
    }
    OutputDebugStringW(line.c_str());
}

void writeFailure(const char16_t* text, const Platform::Exception& e) {
    OutputDebugStringW(text);
    OutputDebugStringW(e.Message()->Data());
}

bool present(const Ref<String>& s) {
    return s && !s->IsEmpty();
}

// The decimal text of a 64-bit version number, with the standard rules of a
// string-to-integer parse (leading blanks skipped, a sign, the leading digits
// used). Empty when there are no digits or the value is out of range.
std::string decodeVersion(const std::string& text) {
    errno = 0;
    const char* start = text.c_str();
    char* end = nullptr;
    const long long value = std::strtoll(start, &end, 10);
    if (end == start || errno == ERANGE) {
        return {};
    }
    const auto bits = static_cast<std::uint64_t>(value);
    return std::to_string(static_cast<long long>(value) >> 48) + "." +
           std::to_string((bits >> 32) & 0xFFFFu) + "." + std::to_string((bits >> 16) & 0xFFFFu) +
           "." + std::to_string(bits & 0xFFFFu);
}

const char16_t* deviceWord(std::int32_t deviceType) {
    switch (deviceType) {
        case Velmora::DEVICE_TYPE_DESKTOP:
            return u"Desktop";
        case Velmora::DEVICE_TYPE_TABLET:
            return u"Tablet";
        case Velmora::DEVICE_TYPE_MOBILE:
            return u"Mobile";
        case Velmora::DEVICE_TYPE_CONSOLE:
            return u"Console";
        default:
            return u"Unknown";
    }
}

}  // namespace

void gatherDeviceFacts(Velmora::PlatformMetadata& record) {
    try {
        Ref<AnalyticsVersionInfo> versionInfo = AnalyticsInfo::VersionInfo();
        auto device = Platform::ref_new<EasClientDeviceInformation>();

        // 1. Device class.
        try {
            Ref<String> family = versionInfo->DeviceFamily();
            writeFormatted(u"The DeviceFamily :: ", family, u" \n");
            if (family == Ref<String>(u"Windows.Desktop")) {
                record.deviceType = Velmora::DEVICE_TYPE_DESKTOP;
            } else if (family == Ref<String>(u"Windows.Tablet")) {
                record.deviceType = Velmora::DEVICE_TYPE_TABLET;
            } else if (family == Ref<String>(u"Windows.Mobile")) {
                record.deviceType = Velmora::DEVICE_TYPE_MOBILE;
            } else if (family == Ref<String>(u"Windows.Xbox")) {
                record.deviceType = Velmora::DEVICE_TYPE_CONSOLE;
            }
        } catch (const Platform::Exception&) {
        }

        // 2. Operating-system version. A text that is not a decimal number
        // leaves the version unknown.
        try {
            Ref<String> version = versionInfo->DeviceFamilyVersion();
            writeFormatted(u"The DeviceFamilyVersion :: ", version, u" \n");
            record.operatingSystemVersion = decodeVersion(narrowFromString(version));
        } catch (const Platform::Exception&) {
        }

        // 3. Operating-system name (nothing here can raise).
        record.operatingSystemName = "WIN";

        // 4. Manufacturer, also the brand.
        Ref<String> manufacturer;
        try {
            manufacturer = device->SystemManufacturer();
            writeFormatted(u"The System Manufacturer :: ", manufacturer, u" \n");
            if (present(manufacturer)) {
                record.deviceManufacturer = narrowFromString(manufacturer);
                record.deviceBrand = record.deviceManufacturer;
            }
        } catch (const Platform::Exception&) {
        }

        // 5 and 6. Product name and model, under one handler.
        bool consoleForm = false;
        try {
            Ref<String> product = device->SystemProductName();
            writeFormatted(u"The System Product Name :: ", product, u" \n");

            Ref<String> model;
            Ref<String> form = AnalyticsInfo::DeviceForm();
            if (present(form)) {
                std::string upper = narrowFromString(form);
                for (char& c : upper) {
                    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                }
                if (upper.compare(0, 4, "XBOX") == 0) {
                    consoleForm = true;
                    model = form;
                }
            }
            if (!consoleForm) {
                Ref<String> sku = device->SystemSku();
                writeFormatted(u"The System Sku :: ", sku, u" \n");
                if (present(sku)) {
                    model = sku;
                } else {
                    model = Ref<String>(deviceWord(record.deviceType));
                    if (!record.deviceManufacturer.empty()) {
                        model = model + Ref<String>(u" ") + manufacturer;
                    }
                    if (present(product)) {
                        model = model + Ref<String>(u" ") + product;
                    } else {
                        model = model + Ref<String>(u" ") + Ref<String>(u"Unidentified");
                    }
                }
            }
            if (present(model)) {
                record.deviceModel = narrowFromString(model);
            }
        } catch (const Platform::Exception&) {
        }

        // 7. Screen size, in raw pixels; not for a console form.
        if (!consoleForm) {
            try {
                Ref<DisplayInformation> display = DisplayInformation::GetForCurrentView();
                const std::uint32_t width = display->ScreenWidthInRawPixels();
                if (width != 0) {
                    const std::uint32_t height = display->ScreenHeightInRawPixels();
                    if (height != 0) {
                        record.screenHeight = static_cast<std::int32_t>(height);
                        record.screenWidth = static_cast<std::int32_t>(width);
                        record.screenScaleFactor = 1.0;
                    }
                }
            } catch (const Platform::Exception& e) {
                writeFailure(u"The Exception occured while checking screen resolution \n", e);
            }
        }
    } catch (const Platform::Exception& e) {
        writeFailure(u"The Exception occured in WinPlatform() \n", e);
    }
}

}  // namespace VelmoraUWP
