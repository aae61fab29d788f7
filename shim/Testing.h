// SPDX-License-Identifier: Apache-2.0
// Test controls of the stand-in: what a test can observe and steer that the
// real platform does not offer. The rim never includes this header.
//
// Every function may be called from any thread. Test fixtures put what they
// change back in TearDown: the controls are process-wide.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "shim/Platform.h"
#include "shim/Windows.ApplicationModel.h"
#include "shim/Windows.Media.Playback.h"
#include "shim/Windows.Media.Streaming.Adaptive.h"
#include "shim/Windows.Networking.Connectivity.h"
#include "shim/Windows.UI.Core.h"
#include "shim/Windows.UI.Xaml.Controls.h"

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
// Each OutputDebugStringW call's text, in order (the newest 65536 are kept).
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

// ---- Windows and dispatchers (Windows.UI.Core) ---------------------------------------

// Whether the calling thread has a window: a CoreWindow with its dispatcher for
// CoreWindow::GetForCurrentThread, and a view for
// DisplayInformation::GetForCurrentView. Per thread; no thread has one at
// first. true gives the thread a new window when it has none; false closes its
// window (the work queued there is dropped). A thread's window is closed when
// the thread ends.
void setThreadHasWindow(bool hasWindow);
bool threadHasWindow();
// Runs the work queued on the calling thread's window, and the work it queues,
// until the queue is empty (ProcessEvents(ProcessAllIfPresent)). Returns the
// number of items run; 0 on a thread without a window.
std::size_t pumpDispatcher();
// Work waiting on the calling thread's window (0 without one).
std::size_t pendingDispatcherWork();

// A user-interface thread for threaded tests: a thread with its own window,
// whose dispatcher runs queued work as it arrives until the helper goes.
class UiThread {
  public:
    // Returns once the thread's window exists.
    UiThread();
    // Runs the work queued so far, closes the window and joins the thread.
    ~UiThread();
    UiThread(const UiThread&) = delete;
    UiThread& operator=(const UiThread&) = delete;

    const Platform::Ref<Windows::UI::Core::CoreDispatcher>& dispatcher() const {
        return dispatcher_;
    }
    std::thread::id id() const { return id_; }

    // Queues work on the thread (RunAsync at normal priority); returns at once.
    void post(std::function<void()> work);
    // Runs work on the thread and waits for it: its result, or its exception
    // raised here. Called on the thread itself, runs work at once.
    template <class F>
    std::invoke_result_t<F&> run(F work) {
        using Result = std::invoke_result_t<F&>;
        if (std::this_thread::get_id() == id_) {
            return work();
        }
        auto task = std::make_shared<std::packaged_task<Result()>>(std::move(work));
        std::future<Result> result = task->get_future();
        post([task] { (*task)(); });
        return result.get();
    }
    // Waits until the work queued before has run.
    void drain() {
        run([] {});
    }

  private:
    std::thread thread_;
    Platform::Ref<Windows::UI::Core::CoreWindow> window_;
    Platform::Ref<Windows::UI::Core::CoreDispatcher> dispatcher_;
    std::thread::id id_;
};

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

// ---- Media doubles (MediaElement, MediaPlayer, AdaptiveMediaSource) ------------------

// One change of a handler registration on an event of a media double.
struct EventRegistration {
    const Platform::Object* source = nullptr;  // the object whose event it is
    std::string event;   // "MediaElement.MediaOpened", "MediaPlaybackSession.SeekCompleted", ...
    bool added = false;  // true: +=, false: -=
    bool known = false;  // -=: the token was registered (always true for +=)
    std::int64_t token = 0;
};
// Every registration and removal on the media doubles' events since the last
// clear, process-wide, in order.
std::vector<EventRegistration> mediaEventRegistrations();
void clearMediaEventRegistrations();

// A test's hand on one MediaElement: sets what its reads give and raises its
// events, on the calling thread, with the element as sender and new arguments
// whose OriginalSource is the element. Setting a value raises nothing.
class MediaElementScript {
  public:
    explicit MediaElementScript(Platform::Ref<Windows::UI::Xaml::Controls::MediaElement> element);

    void setCurrentState(Windows::UI::Xaml::Media::MediaElementState state);
    // In 100-ns units.
    void setPosition(std::int64_t position);
    void setNaturalDuration(Windows::UI::Xaml::Duration duration);
    // Length in 100-ns units as DurationType::TimeSpan.
    void setNaturalDuration(std::int64_t length);
    // CurrentState, Position, NaturalDuration: raise the exception kind of
    // hresult until S_OK.
    void failRead(MediaRead read, HRESULT hresult);

    void raiseBufferingProgressChanged();
    void raiseCurrentStateChanged();
    // setCurrentState, then raiseCurrentStateChanged.
    void changeState(Windows::UI::Xaml::Media::MediaElementState state);
    void raiseDownloadProgressChanged();
    void raiseMediaEnded();
    void raiseMediaOpened();
    void raiseMediaFailed(Platform::Ref<Platform::String> errorMessage);
    void raiseSeekCompleted();

  private:
    Platform::Ref<Windows::UI::Xaml::Controls::MediaElement> element_;
};

// A test's hand on one MediaPlayer and its session: sets what the session's
// reads give and raises the player's and the session's events, on the calling
// thread (a test's media thread), with the player or the session as sender and
// a null object as arguments (MediaFailed: its own arguments).
class MediaPlayerScript {
  public:
    explicit MediaPlayerScript(Platform::Ref<Windows::Media::Playback::MediaPlayer> player);

    void setPlaybackState(Windows::Media::Playback::MediaPlaybackState state);
    // In 100-ns units.
    void setPosition(std::int64_t position);
    // In 100-ns units; INT64_MAX for an unbounded length.
    void setNaturalDuration(std::int64_t length);
    // PlaybackSession (the player's), PlaybackState, Position, NaturalDuration
    // (the session's): raise the exception kind of hresult until S_OK.
    void failRead(MediaRead read, HRESULT hresult);

    void raiseBufferingProgressChanged();
    void raisePlaybackStateChanged();
    // setPlaybackState, then raisePlaybackStateChanged.
    void changeState(Windows::Media::Playback::MediaPlaybackState state);
    void raiseDownloadProgressChanged();
    void raiseSeekCompleted();
    void raiseMediaEnded();
    void raiseMediaOpened();
    void raiseMediaFailed(Windows::Media::Playback::MediaPlayerError error,
                          Platform::Ref<Platform::String> errorMessage = nullptr);

  private:
    Platform::Ref<Windows::Media::Playback::MediaPlayer> player_;
};

// A test's hand on one AdaptiveMediaSource.
class AdaptiveMediaSourceScript {
  public:
    explicit AdaptiveMediaSourceScript(
        Platform::Ref<Windows::Media::Streaming::Adaptive::AdaptiveMediaSource> source);

    // In bits per second.
    void setCurrentPlaybackBitrate(std::uint32_t bitsPerSecond);
    // CurrentPlaybackBitrate: raises the exception kind of hresult until S_OK.
    void failRead(MediaRead read, HRESULT hresult);
    // On the calling thread, with the source as sender.
    void raiseDownloadFailed();

  private:
    Platform::Ref<Windows::Media::Streaming::Adaptive::AdaptiveMediaSource> source_;
};

}  // namespace shim
