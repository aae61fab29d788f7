// SPDX-License-Identifier: Apache-2.0
// The tables of the network texts.
#include "platform/windows/network_texts.h"

namespace VelmoraUWP {

// Maps numeric network codes to fixed texts through exact-match switches, with a fallback text for
// codes that have no case. The results point to string literals, so they stay valid for the whole
// run and must not be freed. The connection text builds on the data-class one.
const char* authenticationTypeText(std::int32_t authenticationType) {
    switch (authenticationType) {
        case 0:
            return "None";
        case 2:
            return "Open80211";
        case 3:
            return "SharedKey80211";
        case 4:
            return "Wpa";
        case 5:
            return "WpaPsk";
        case 6:
            return "WpaNone";
        case 7:
            return "Rsna";
        case 8:
            return "RsnaPsk";
        case 9:
            return "Ihv";
        // The value 1 has no case of its own and ends here too.
        default:
            return "Unknown";
    }
}

const char* dataClassText(std::uint32_t dataClass) {
    // Compares the whole value, not single bits: 0x3, which is 0x1 and 0x2 together, gives
    // "Other".
    switch (dataClass) {
        case 0x1:
            return "Gprs";
        case 0x2:
            return "Edge";
        case 0x4:
            return "Umts";
        case 0x8:
            return "Hsdpa";
        case 0x10:
            return "Hsupa";
        case 0x20:
            return "LteAdvanced";
        case 0x10000:
            return "Cdma1xRtt";
        case 0x20000:
            return "Cdma1xEvdo";
        case 0x40000:
            return "Cdma1xEvdoRevA";
        case 0x80000:
            return "Cdma1xEvdv";
        case 0x100000:
            return "Cdma3xRtt";
        case 0x200000:
            return "Cdma1xEvdoRevB";
        case 0x400000:
            return "CdmaUmb";
        case 0x80000000u:
            return "Custom";
        default:
            return "Other";
    }
}

const char* connectionTypeText(bool isWiFi, std::uint32_t dataClass) {
    // On Wi-Fi dataClass is not looked at, so it may hold anything.
    return isWiFi ? "WiFi" : dataClassText(dataClass);
}

}  // namespace VelmoraUWP
