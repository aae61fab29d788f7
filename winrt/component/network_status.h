// SPDX-License-Identifier: Apache-2.0
// WinNetworkStatus: the watcher of the device's Internet connection.
//
// It keeps three facts about the connection (Wi-Fi or not, the link's
// NetworkAuthenticationType, the cellular WwanDataClass), turns each change
// into the texts the heartbeat carries ("ct" connection type, "le" link
// encryption) and reports it, as (new, old), to every open session of the
// core. The component runs one watcher per process beside the process's
// WinPlatform, whose network facts it keeps in step; applications may
// activate more (runtime class VelmoraUWP.WinNetworkStatus), which report in
// the same way but feed no platform.
//
// Threads: the change handler runs on threads of the system's choosing (and
// once in the constructor). Handler runs of one watcher are serialised, so
// each report pairs the facts it changed; the facts are atomic and may be read
// from any thread while a run changes them. A run takes a snapshot of the open
// sessions with counted references (vrl_client_sessions) and gives it back
// before it ends, so it is safe against the application closing a session or
// the client meanwhile. Every method may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "shim/Platform.h"
#include "shim/Windows.Networking.Connectivity.h"

namespace VelmoraUWP {

class WinPlatform;

class WinNetworkStatus final : public virtual Platform::Object {
  public:
    // Not Wi-Fi, authentication type 0, data class 0; then one run of the
    // change handler, so the facts describe the current connection (with no
    // session open it reports nothing). Raises Platform::Exception when the
    // handler delegate cannot be made.
    WinNetworkStatus();
    // Internal to the component: as above, and every fact the watcher sets is
    // also set on platform (which must outlive the watcher), so the platform's
    // "ct" and "le" texts follow the connection.
    explicit WinNetworkStatus(WinPlatform* platform);
    // Removes the registration when still listening.
    ~WinNetworkStatus() override;

    // 1. Registers the handler on NetworkInformation::NetworkStatusChanged.
    //    While already listening it does nothing (one registration at most).
    //    A Platform::Exception is caught and ignored.
    void startListening();
    // 2. Removes the registration of startListening; nothing when not
    //    listening. A Platform::Exception is caught and ignored. A run of the
    //    handler already under way on another thread may still finish.
    void stopListening();
    // 3. "WiFi" on a Wi-Fi link, else the text of the data class ("Other" for
    //    a wired or unknown link). Raises Platform::Exception when the string
    //    cannot be made.
    Platform::Ref<Platform::String> getConnectionType();
    // 4. The text of the authentication type ("None", "Open80211", ...; any
    //    unknown value "Unknown"). Raises like getConnectionType.
    Platform::Ref<Platform::String> getAuthenticationType();

    // Internal to the component (not on the runtime class surface).

    // The facts as the last run left them.
    bool isWiFi() const noexcept { return isWiFi_.load(std::memory_order_relaxed); }
    std::int32_t authenticationType() const noexcept {
        return authenticationType_.load(std::memory_order_relaxed);
    }
    std::uint32_t dataClass() const noexcept { return dataClass_.load(std::memory_order_relaxed); }
    bool isListening() const;
    // One run of the change handler on the calling thread (what a
    // NetworkStatusChanged event does).
    void refresh();

  private:
    using ConnectionProfile = Windows::Networking::Connectivity::ConnectionProfile;
    using WwanDetails = Windows::Networking::Connectivity::WwanConnectionProfileDetails;

    // The handler as bound to the event (through a weak reference).
    void onNetworkStatusChanged(Platform::Ref<Platform::Object> sender);
    // The handler's steps; runLock_ held.
    void processProfile(const Platform::Ref<ConnectionProfile>& profile);
    void onWiFi();
    void onCellular(const Platform::Ref<WwanDetails>& details);
    void onOtherLink();

    // Fact setters: the watcher's own fact, then the platform's.
    void storeWiFi(bool isWiFi);
    void storeAuthenticationType(std::int32_t type);
    void storeDataClass(std::uint32_t dataClass);

    WinPlatform* const platform_;  // not owned; may be null
    Platform::Ref<Windows::Networking::Connectivity::NetworkStatusChangedEventHandler> handler_;

    mutable std::mutex registrationLock_;  // guards the two fields below
    bool listening_ = false;
    Windows::Foundation::EventRegistrationToken registration_{};

    std::mutex runLock_;  // one handler run at a time
    std::atomic<bool> isWiFi_{false};
    std::atomic<std::int32_t> authenticationType_{0};
    std::atomic<std::uint32_t> dataClass_{0};
};

// Reports a connection-type or link-encryption change (newText, oldText) to
// every open session of the core, in the order of the session table. Nothing
// when the core client is not initialised or has no session. Any thread; the
// session references of the snapshot are held only during the call.
void reportConnectionTypeChange(const char* newText, const char* oldText);
void reportLinkEncryptionChange(const char* newText, const char* oldText);

}  // namespace VelmoraUWP
