// SPDX-License-Identifier: Apache-2.0
// System facts for the platform's metadata and network texts, read from
// uname, sysfs and procfs. The file locations are parameters so that tests can
// point them at a prepared tree; the platform passes the real ones.
#pragma once

#include <string>

#include "platform/platform.h"

namespace Velmora::posix {

inline constexpr const char* kDmiDirectory = "/sys/class/dmi/id";
inline constexpr const char* kRouteFile = "/proc/net/route";
inline constexpr const char* kNetClassDirectory = "/sys/class/net";

// The first line of a small text file without surrounding white space; empty
// when the file is missing or unreadable.
std::string readFirstLine(const std::string& path);

// operatingSystemName ("LINUX", or the upper-cased uname system name
// elsewhere) and operatingSystemVersion (the release).
void fillOperatingSystem(PlatformMetadata& metadata);

// deviceManufacturer (sys_vendor), deviceBrand (board_vendor, else
// product_family) and deviceModel (product_name) from a DMI directory; a
// field whose file cannot be read is left as it is.
void fillDeviceFacts(const std::string& dmiDirectory, PlatformMetadata& metadata);

// The interface of the IPv4 default route with the lowest metric in a
// /proc/net/route table; empty when there is none.
std::string defaultRouteInterface(const std::string& routeFile);

// True when the interface is a wireless one (it has a "wireless" or
// "phy80211" entry in the net class directory).
bool isWirelessInterface(const std::string& netClassDirectory, const std::string& interface);

// "WiFi" when the default route leaves through a wireless interface, else
// "Other" (wired, no default route, or nothing known).
std::string connectionTypeText(const std::string& routeFile, const std::string& netClassDirectory);

}  // namespace Velmora::posix
