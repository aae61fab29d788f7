// Test controls of the stand-in: what a test can observe and steer that the
// real platform does not offer. The rim never includes this header.
//
// Every function may be called from any thread. Test fixtures put what they
// change back in TearDown: the controls are process-wide.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "shim/Platform.h"
#include "shim/Windows.ApplicationModel.h"
#include "shim/Windows.Networking.Connectivity.h"

namespace shim {

// ---- Lifetimes -------------------------------------------------------------

// Runtime objects alive in the process (constructed and not yet destroyed).
std::size_t liveObjects() noexcept;

// Objects made by ref_new<T> that are still alive (counted by the exact T
// given to ref_new; the count drops when the destructor has run).
template <class T>
std::size_t liveCount() noexcept {
    return static_cast<std::size_t>(Platform::Details::LiveCounter<T>::count.load());
}

// ---- Debugger output (OutputDebugStringW) ------------------------------------

// Everything written since the last clear, as one text.
std::u16string debugOutput();
// Each OutputDebugStringW call's text, in order.
std::vector<std::u16string> debugWrites();
// debugOutput() split at each CR LF (the CR LF removed). A last piece without
// CR LF is kept as the last line; no text gives no line.
std::vector<std::u16string> debugLines();
void clearDebugOutput();
// Echo each write to standard error as UTF-8. Starts as VRL_SHIM_ECHO_DEBUG=1
// in the environment says (read once, on the first write or call here).
void setDebugEcho(bool on);
bool debugEcho();

// ---- String creation faults ----------------------------------------------------

// After `successes` more String creations (on any thread) succeed, the next one
// raises the exception kind of hresult; creations after that succeed again.
// Models a failing system string operation. The stand-in's own exception
// messages are made without this check.
void failStringCreation(unsigned int successes, HRESULT hresult = E_OUTOFMEMORY);
// Disarms a pending failure.
void clearStringFaults();

// ---- Thread pool (Windows.System.Threading) ------------------------------------

// Manual mode: work queued from now on (work items, completion handlers, timer
// ticks) waits for runThreadPoolWork or advanceManualClock and then runs on the
// thread that calls them; timers created from now on follow the manual clock.
// Switching it off hands the waiting work to the pool threads; timers created
// in manual mode stay on the manual clock.
void setManualThreadPool(bool on);
bool manualThreadPool();
// Runs the waiting manual work, and the work that it queues, on this thread.
// Returns the number of items run.
std::size_t runThreadPoolWork();
// Moves the manual clock forward by `by` (in 100-ns steps), running each
// manual timer tick as it falls due, in due order, on this thread, and after
// each the waiting work. Returns the number of ticks and work items run.
std::size_t advanceManualClock(std::chrono::nanoseconds by);
// The manual clock in 100-ns units; starts at 0 and only moves forward.
std::int64_t manualClock();
// Timers waiting for their next tick (both clocks).
std::size_t scheduledTimers();
// Manual work waiting to be run.
std::size_t pendingThreadPoolWork();

// ---- Random numbers (Windows.Security.Cryptography) ------------------------------

// GenerateRandomNumber returns these first, in order, then the system's again.
void queueRandomNumbers(const std::vector<std::uint32_t>& numbers);
void clearRandomNumbers();

// ---- Device facts (AnalyticsInfo, EasClientDeviceInformation, ----------------------
// ---- DisplayInformation, Package) ------------------------------------------------

// The reads that can be made to raise.
enum class DeviceCall {
    VersionInfo,                 // AnalyticsInfo::VersionInfo
    DeviceFamily,                // AnalyticsVersionInfo::DeviceFamily
    DeviceFamilyVersion,         // AnalyticsVersionInfo::DeviceFamilyVersion
    DeviceForm,                  // AnalyticsInfo::DeviceForm
    EasClientDeviceInformation,  // its construction
    SystemManufacturer,
    SystemProductName,
    SystemSku,
    GetForCurrentView,  // DisplayInformation::GetForCurrentView
    ScreenWidthInRawPixels,
    ScreenHeightInRawPixels,
    PackageCurrent,  // Package::Current
    PackageId,       // Package::Id
    PackageVersion,  // PackageId::Version
};

// What the device services report. Empty texts are reported as null strings.
struct DeviceFacts {
    std::u16string deviceFamily = u"Windows.Desktop";
    std::u16string deviceFamilyVersion = u"2814751014977536";  // 10.0.19041.0
    std::u16string deviceForm;
    std::u16string systemManufacturer = u"Example Manufacturer";
    std::u16string systemProductName = u"Example Product";
    std::u16string systemSku;
    std::uint32_t screenWidthInRawPixels = 1920;
    std::uint32_t screenHeightInRawPixels = 1080;
    Windows::ApplicationModel::PackageVersion packageVersion{1, 0, 0, 0};
    // Each listed read raises the exception kind of its code.
    std::map<DeviceCall, HRESULT> failures;
};

// Process-wide; read at each call of the services.
void setDeviceFacts(const DeviceFacts& facts);
DeviceFacts deviceFacts();
// Back to the defaults above.
void resetDeviceFacts();

// Whether the calling thread has a window (and so a view for
// DisplayInformation::GetForCurrentView). Per thread; no thread has one at first.
void setThreadHasWindow(bool hasWindow);
bool threadHasWindow();

// ---- Network (Windows.Networking.Connectivity) ------------------------------------

enum class NetworkKind {
    None,      // no Internet connection profile
    Wired,     // neither Wi-Fi nor cellular
    WiFi,      // IsWlanConnectionProfile
    Cellular,  // IsWwanConnectionProfile
};

// The calls that can be made to raise.
enum class NetworkCall {
    GetInternetConnectionProfile,
    NetworkSecuritySettings,
    NetworkAuthenticationType,
    IsWlanConnectionProfile,
    WlanConnectionProfileDetails,
    IsWwanConnectionProfile,
    WwanConnectionProfileDetails,
    GetCurrentDataClass,
    GetNetworkConnectivityLevel,
};

struct NetworkFacts {
    NetworkKind kind = NetworkKind::Wired;
    bool hasSecuritySettings = true;
    Windows::Networking::Connectivity::NetworkAuthenticationType authentication =
        Windows::Networking::Connectivity::NetworkAuthenticationType::None;
    // Whether a Wi-Fi or cellular profile has its details object.
    bool hasDetails = true;
    Windows::Networking::Connectivity::WwanDataClass dataClass =
        Windows::Networking::Connectivity::WwanDataClass::None;
    Windows::Networking::Connectivity::NetworkConnectivityLevel connectivity =
        Windows::Networking::Connectivity::NetworkConnectivityLevel::InternetAccess;
    std::map<NetworkCall, HRESULT> failures;
};

// Process-wide; profiles got afterwards describe these facts.
void setNetworkFacts(const NetworkFacts& facts);
NetworkFacts networkFacts();
// Back to the defaults above (a wired connection with Internet access).
void resetNetworkFacts();
// Raises NetworkInformation::NetworkStatusChanged on a new thread and returns
// once every handler has returned. A handler's exception is dropped there.
void raiseNetworkStatusChanged();
// setNetworkFacts, then raiseNetworkStatusChanged.
void changeNetwork(const NetworkFacts& facts);

// ---- Local settings (Windows.Storage) ------------------------------------------------

// The file that keeps LocalSettings; empty (the start) keeps them in memory
// only. Setting it is a restart (below) with the new file.
void setLocalSettingsFile(const std::string& path);
std::string localSettingsFile();
// As after a restart of the process: the values in memory are forgotten,
// ApplicationData::Current gives a new object, and the values are read again
// from the file (a missing or unreadable file gives none).
void restartApplicationData();
// While set to a failure code, ApplicationData::Current, LocalSettings, Values
// and every call on the values raise the exception kind of the code. S_OK
// switches it off.
void failLocalSettings(HRESULT hresult);

// ---- HTTP (Windows.Web.Http) -------------------------------------------------------------

// One scripted answer. A failure code ends the request in Error with that code
// (and failureMessage, or the stand-in's text); otherwise the response has the
// status and body, and readFailure, when set, makes ReadAsStringAsync of its
// content fail. delay counts on the thread pool's clock (the manual clock in
// manual mode) from the request's start.
struct ScriptedHttpResponse {
    int status = 200;
    std::string body;
    std::chrono::nanoseconds delay{0};
    HRESULT failure = S_OK;
    std::u16string failureMessage;
    HRESULT readFailure = S_OK;
};

// What a request sent (both transports record).
struct RecordedHttpRequest {
    std::string method;  // "POST" or "GET"
    std::u16string uri;  // the AbsoluteUri
    std::string contentType;
    std::string body;
};

// On: HttpClient answers from the script, in request order; a request that
// finds the script empty fails with WININET_E_CANNOT_CONNECT. Off (the
// start): the network.
void scriptHttp(bool on);
bool httpScripted();
void queueHttpResponse(const ScriptedHttpResponse& response);
// Requests started since the last clear, in order.
std::vector<RecordedHttpRequest> httpRequests();
// Empties the script and the record.
void clearHttpScript();
// Requests started and not yet finished, canceled or failed.
std::size_t httpRequestsInFlight();

}  // namespace shim
