// SPDX-License-Identifier: Apache-2.0
// WinNetworkStatus: the change handler and its steps, and the reports to the
// open sessions.
//
// A run reads the Internet connection profile and, in this order, looks at its
// security settings (a new authentication type is a link-encryption change),
// then at the kind of link: Wi-Fi, cellular, or another link with Internet
// access (which has no encryption of its own and is neither Wi-Fi nor
// cellular). Each fact is stored before its change is reported, so a heartbeat
// built meanwhile already carries the new text. A failure of a system call ends
// the run; the facts set before it stay.
#include "winrt/component/network_status.h"

#include "core/client.h"
#include "core/runtime.h"
#include "core/session.h"
#include "core/session_events.h"
#include "platform/windows/network_texts.h"
#include "platform/windows/win_platform.h"
#include "winrt/base/strings.h"

namespace VelmoraUWP {

using Platform::Ref;
using Platform::String;
using namespace Windows::Networking::Connectivity;

namespace {

constexpr const char* kWiFiText = "WiFi";
constexpr const char* kOtherText = "Other";
constexpr const char* kNoEncryptionText = "None";

// Gives the snapshot's references back however the walk ends.
struct SessionSnapshot {
    vrlSession** sessions = nullptr;
    int count = 0;

    SessionSnapshot() { sessions = vrl_client_sessions(&count); }
    ~SessionSnapshot() { vrl_client_sessions_release(sessions, count); }
    SessionSnapshot(const SessionSnapshot&) = delete;
    SessionSnapshot& operator=(const SessionSnapshot&) = delete;
};

void reportToSessions(void (*change)(vrlSession*, const char*, const char*), const char* newText,
                      const char* oldText) {
    if (!vrl_client_is_initialised()) {
        return;
    }
    SessionSnapshot snapshot;
    for (int i = 0; i < snapshot.count; ++i) {
        try {
            change(snapshot.sessions[i], newText, oldText);
        } catch (...) {
            // Nothing may escape into the system's thread; the others still hear of it.
        }
    }
}

}  // namespace

void reportConnectionTypeChange(const char* newText, const char* oldText) {
    reportToSessions(vrl_session_set_connection_type, newText, oldText);
}

void reportLinkEncryptionChange(const char* newText, const char* oldText) {
    reportToSessions(vrl_session_set_link_encryption, newText, oldText);
}

WinNetworkStatus::WinNetworkStatus() : WinNetworkStatus(nullptr) {}

WinNetworkStatus::WinNetworkStatus(WinPlatform* platform)
    : platform_(platform),
      handler_(Platform::ref_new<NetworkStatusChangedEventHandler>(
          Platform::WeakReference(this), &WinNetworkStatus::onNetworkStatusChanged)) {
    if (platform_ != nullptr) {
        platform_->setWiFi(false);
        platform_->setAuthenticationType(0);
        platform_->setDataClass(0);
    }
    refresh();
}

WinNetworkStatus::~WinNetworkStatus() {
    stopListening();
}

void WinNetworkStatus::startListening() {
    std::lock_guard<std::mutex> hold(registrationLock_);
    if (listening_) {
        return;
    }
    try {
        registration_ = NetworkInformation::NetworkStatusChanged += handler_;
        listening_ = true;
    } catch (const Platform::Exception&) {
        // Not listening; a later start may try again.
    }
}

void WinNetworkStatus::stopListening() {
    std::lock_guard<std::mutex> hold(registrationLock_);
    if (!listening_) {
        return;
    }
    try {
        NetworkInformation::NetworkStatusChanged -= registration_;
    } catch (const Platform::Exception&) {
        // The registration is given up either way.
    }
    listening_ = false;
    registration_ = {};
}

bool WinNetworkStatus::isListening() const {
    std::lock_guard<std::mutex> hold(registrationLock_);
    return listening_;
}

Ref<String> WinNetworkStatus::getConnectionType() {
    return stringFromUtf8(connectionTypeText(isWiFi(), dataClass()));
}

Ref<String> WinNetworkStatus::getAuthenticationType() {
    return stringFromUtf8(authenticationTypeText(authenticationType()));
}

void WinNetworkStatus::onNetworkStatusChanged(Ref<Platform::Object>) {
    refresh();
}

void WinNetworkStatus::refresh() {
    std::lock_guard<std::mutex> hold(runLock_);
    try {
        Ref<ConnectionProfile> profile = NetworkInformation::GetInternetConnectionProfile();
        if (!profile) {
            return;  // no Internet connection: nothing changes
        }
        processProfile(profile);
    } catch (const Platform::Exception&) {
        // The run ends here; what it stored stays.
    }
}

void WinNetworkStatus::processProfile(const Ref<ConnectionProfile>& profile) {
    if (Ref<NetworkSecuritySettings> security = profile->NetworkSecuritySettings()) {
        const auto type = static_cast<std::int32_t>(security->NetworkAuthenticationType());
        const std::int32_t previous = authenticationType();
        if (type != previous) {
            storeAuthenticationType(type);
            reportLinkEncryptionChange(authenticationTypeText(type),
                                       authenticationTypeText(previous));
        }
    }
    if (profile->IsWlanConnectionProfile()) {
        if (profile->WlanConnectionProfileDetails()) {
            onWiFi();
        }
    } else if (profile->IsWwanConnectionProfile()) {
        if (Ref<WwanConnectionProfileDetails> details = profile->WwanConnectionProfileDetails()) {
            onCellular(details);
        }
    } else if (profile->GetNetworkConnectivityLevel() == NetworkConnectivityLevel::InternetAccess) {
        onOtherLink();
    }
}

void WinNetworkStatus::onWiFi() {
    if (isWiFi()) {
        return;
    }
    const char* previous = dataClassText(dataClass());
    storeWiFi(true);
    reportConnectionTypeChange(kWiFiText, previous);
}

void WinNetworkStatus::onCellular(const Ref<WwanConnectionProfileDetails>& details) {
    const char* previous = kOtherText;
    if (isWiFi()) {
        storeWiFi(false);
        previous = kWiFiText;
    } else {
        const auto current = static_cast<std::uint32_t>(details->GetCurrentDataClass());
        if (current != dataClass()) {
            previous = dataClassText(dataClass());
        }
    }
    const auto current = static_cast<std::uint32_t>(details->GetCurrentDataClass());
    storeDataClass(current);
    reportConnectionTypeChange(dataClassText(current), previous);
}

void WinNetworkStatus::onOtherLink() {
    const char* previousEncryption = authenticationTypeText(authenticationType());
    storeAuthenticationType(0);
    reportLinkEncryptionChange(kNoEncryptionText, previousEncryption);
    if (isWiFi()) {
        storeWiFi(false);
        reportConnectionTypeChange(kOtherText, kWiFiText);
    } else if (dataClass() != 0) {
        const char* previousType = dataClassText(dataClass());
        storeDataClass(0);
        reportConnectionTypeChange(kOtherText, previousType);
    }
}

void WinNetworkStatus::storeWiFi(bool isWiFi) {
    isWiFi_.store(isWiFi, std::memory_order_relaxed);
    if (platform_ != nullptr) {
        platform_->setWiFi(isWiFi);
    }
}

void WinNetworkStatus::storeAuthenticationType(std::int32_t type) {
    authenticationType_.store(type, std::memory_order_relaxed);
    if (platform_ != nullptr) {
        platform_->setAuthenticationType(type);
    }
}

void WinNetworkStatus::storeDataClass(std::uint32_t dataClass) {
    dataClass_.store(dataClass, std::memory_order_relaxed);
    if (platform_ != nullptr) {
        platform_->setDataClass(dataClass);
    }
}

}  // namespace VelmoraUWP
