// SPDX-License-Identifier: Apache-2.0
// Windows::Networking::Connectivity: the Internet connection profile and the
// network-change event (NetworkInformation).
//
// Part of the stand-in for the Windows Runtime on non-Windows builds. The
// connection is what the network facts of the test controls say
// (shim/Testing.h); the test raises NetworkStatusChanged from a thread of its
// own. A profile is a snapshot: it keeps the facts of the moment it was got.
#pragma once

#include <cstdint>

#include "shim/Platform.h"

namespace Windows::Networking::Connectivity {

enum class NetworkAuthenticationType : int {
    None = 0,
    Unknown = 1,
    Open80211 = 2,
    SharedKey80211 = 3,
    Wpa = 4,
    WpaPsk = 5,
    WpaNone = 6,
    Rsna = 7,
    RsnaPsk = 8,
    Ihv = 9,
};

// Flags; a connection reports one or a combination.
enum class WwanDataClass : std::uint32_t {
    None = 0,
    Gprs = 0x1,
    Edge = 0x2,
    Umts = 0x4,
    Hsdpa = 0x8,
    Hsupa = 0x10,
    LteAdvanced = 0x20,
    Cdma1xRtt = 0x10000,
    Cdma1xEvdo = 0x20000,
    Cdma1xEvdoRevA = 0x40000,
    Cdma1xEvdv = 0x80000,
    Cdma3xRtt = 0x100000,
    Cdma1xEvdoRevB = 0x200000,
    CdmaUmb = 0x400000,
    Custom = 0x80000000u,
};

enum class NetworkConnectivityLevel : int {
    None = 0,
    LocalAccess = 1,
    ConstrainedInternetAccess = 2,
    InternetAccess = 3,
};

class NetworkSecuritySettings final : public virtual Platform::Object {
  public:
    NetworkSecuritySettings(Connectivity::NetworkAuthenticationType type, HRESULT readFailure)
        : type_(type), readFailure_(readFailure) {}
    Connectivity::NetworkAuthenticationType NetworkAuthenticationType();

  private:
    const Connectivity::NetworkAuthenticationType type_;
    const HRESULT readFailure_;
};

class WlanConnectionProfileDetails final : public virtual Platform::Object {};

class WwanConnectionProfileDetails final : public virtual Platform::Object {
  public:
    WwanConnectionProfileDetails(WwanDataClass dataClass, HRESULT readFailure)
        : dataClass_(dataClass), readFailure_(readFailure) {}
    WwanDataClass GetCurrentDataClass();

  private:
    const WwanDataClass dataClass_;
    const HRESULT readFailure_;
};

namespace Details {
struct ProfileFacts;
}

class ConnectionProfile final : public virtual Platform::Object {
  public:
    explicit ConnectionProfile(const Details::ProfileFacts& facts);
    ~ConnectionProfile() override;

    // Null when the connection has no security settings.
    Platform::Ref<Connectivity::NetworkSecuritySettings> NetworkSecuritySettings();
    bool IsWlanConnectionProfile();
    // Null unless a Wi-Fi profile with details.
    Platform::Ref<Connectivity::WlanConnectionProfileDetails> WlanConnectionProfileDetails();
    bool IsWwanConnectionProfile();
    // Null unless a cellular profile with details.
    Platform::Ref<Connectivity::WwanConnectionProfileDetails> WwanConnectionProfileDetails();
    NetworkConnectivityLevel GetNetworkConnectivityLevel();

  private:
    Details::ProfileFacts* facts_;
};

// Raised with a null sender.
using NetworkStatusChangedEventHandler = Platform::Delegate<void(Platform::Ref<Platform::Object>)>;

class NetworkInformation {
  public:
    // The profile of the connection to the Internet; null when there is none.
    static Platform::Ref<ConnectionProfile> GetInternetConnectionProfile();

    // Raised when the connection changes, on a thread of the system's choosing
    // (here: the test's).
    static inline Platform::Event<NetworkStatusChangedEventHandler> NetworkStatusChanged;
};

}  // namespace Windows::Networking::Connectivity
