// SPDX-License-Identifier: Apache-2.0
// System facts: uname, the DMI identity files and the default route.
#include "platform/posix/system_facts.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>

namespace Velmora::posix {

namespace {

std::string trim(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    // The cast matters: std::isspace is undefined for negative values, which a plain char can have
    // for bytes above 127.
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])) != 0) {
        ++begin;
    }
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])) != 0) {
        --end;
    }
    return text.substr(begin, end - begin);
}

// lstat() looks at the entry itself, so a symbolic link counts even when its target cannot be
// reached.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Kernel interface names never hold '/'; anything else is not looked up.
bool plausibleInterfaceName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

std::string readFirstLine(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        return {};
    }
    std::string line;
    constexpr std::streamsize kMaxLine = 256;
    char buffer[kMaxLine + 1] = {};
    // Reads at most 256 characters and the terminator. A longer line is cut there, and an empty
    // file leaves the zeroed buffer, which gives an empty string.
    in.getline(buffer, kMaxLine + 1);
    line.assign(buffer);
    return trim(line);
}

void fillOperatingSystem(PlatformMetadata& metadata) {
    struct utsname names {};
    if (::uname(&names) != 0) {
        // On failure both fields keep what they had.
        return;
    }
    std::string system = names.sysname;
    for (char& c : system) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    metadata.operatingSystemName = system;
    metadata.operatingSystemVersion = names.release;
}

void fillDeviceFacts(const std::string& dmiDirectory, PlatformMetadata& metadata) {
    const std::string manufacturer = readFirstLine(dmiDirectory + "/sys_vendor");
    if (!manufacturer.empty()) {
        metadata.deviceManufacturer = manufacturer;
    }
    std::string brand = readFirstLine(dmiDirectory + "/board_vendor");
    // The line arrives trimmed, so a board_vendor file with nothing but white space also leads to
    // product_family.
    if (brand.empty()) {
        brand = readFirstLine(dmiDirectory + "/product_family");
    }
    if (!brand.empty()) {
        metadata.deviceBrand = brand;
    }
    const std::string model = readFirstLine(dmiDirectory + "/product_name");
    if (!model.empty()) {
        metadata.deviceModel = model;
    }
}

// Goes through the table once and keeps the best route so far. The first line holds the column
// titles and is read only to skip it.
std::string defaultRouteInterface(const std::string& routeFile) {
    std::ifstream in(routeFile);
    std::string line;
    if (!in || !std::getline(in, line)) {
        return {};  // no table, or not even its header line
    }
    constexpr unsigned long kRouteUp = 0x1;  // RTF_UP
    std::string best;
    unsigned long bestMetric = std::numeric_limits<unsigned long>::max();
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string iface, destination, gateway, flags, refCount, use, metric, mask;
        // Takes the first eight columns and ignores the rest of the line. A line with fewer is
        // skipped.
        if (!(fields >> iface >> destination >> gateway >> flags >> refCount >> use >> metric >>
              mask)) {
            continue;
        }
        try {
            // Flags, destination and mask are hexadecimal, the metric is decimal. Flags "0003"
            // have the up bit set, and a destination and mask of "00000000" make a default route.
            // std::stoul throws on text that is no number or is too large, which ends in the catch
            // below.
            const unsigned long flagBits = std::stoul(flags, nullptr, 16);
            const unsigned long metricValue = std::stoul(metric, nullptr, 10);
            const bool isDefault =
                std::stoul(destination, nullptr, 16) == 0 && std::stoul(mask, nullptr, 16) == 0;
            // Of two default routes with metrics 600 and 100 the second wins; with equal metrics
            // the earlier line stays. The test for an empty best lets the first match in even if
            // its metric is the largest possible value.
            if (isDefault && (flagBits & kRouteUp) != 0 && plausibleInterfaceName(iface) &&
                (best.empty() || metricValue < bestMetric)) {
                best = iface;
                bestMetric = metricValue;
            }
        } catch (...) {
            continue;  // a malformed line
        }
    }
    return best;
}

bool isWirelessInterface(const std::string& netClassDirectory, const std::string& interface) {
    // The name becomes a path component below, so an empty one, "." or ".." would look up a
    // directory that belongs to no interface.
    if (!plausibleInterfaceName(interface)) {
        return false;
    }
    const std::string base = netClassDirectory + "/" + interface;
    return exists(base + "/wireless") || exists(base + "/phy80211");
}

std::string connectionTypeText(const std::string& routeFile, const std::string& netClassDirectory) {
    const std::string iface = defaultRouteInterface(routeFile);
    // The route table gives the interface name and the net class directory tells its kind. A
    // failure in either step ends as "Other", so that text does not prove a wired link.
    if (!iface.empty() && isWirelessInterface(netClassDirectory, iface)) {
        return "WiFi";
    }
    return "Other";
}

}  // namespace Velmora::posix
