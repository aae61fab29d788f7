// SPDX-License-Identifier: Apache-2.0
// The texts of the network facts: the link-encryption text of an
// authentication type and the connection-type text of a cellular data class,
// as the heartbeat's "le" and "ct" carry them. Shared by WinPlatform and the
// network status watcher.
#pragma once

#include <cstdint>

namespace VelmoraUWP {

// A NetworkAuthenticationType value: "None", "Unknown", "Open80211",
// "SharedKey80211", "Wpa", "WpaPsk", "WpaNone", "Rsna", "RsnaPsk", "Ihv"; any
// other value "Unknown".
const char* authenticationTypeText(std::int32_t authenticationType);

// A WwanDataClass value: "Other" for 0, the flag's name for a single known
// flag ("Gprs" ... "Custom"); any other value, combinations included, "Other".
const char* dataClassText(std::uint32_t dataClass);

// "WiFi" on a Wi-Fi link, else dataClassText(dataClass).
const char* connectionTypeText(bool isWiFi, std::uint32_t dataClass);

}  // namespace VelmoraUWP
