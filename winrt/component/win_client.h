// SPDX-License-Identifier: Apache-2.0
// WinClient: the public face of the component. Every operation an application
// performs is one of its statics: initialising the client, opening and closing
// sessions, attaching players, ad breaks, events, errors, bitrates, seeks and
// languages. Each converts its runtime arguments into the core's texts and
// records, builds the bridges when a player is involved, calls the core and
// returns the core's integer result (0 done, 1 refused; the create statics the
// new session key, or 0).
//
// The exception shield: every static but getVersion catches a
// Platform::Exception, writes its fixed line ("Exception while WinClient::...
// [message]") to the debugger output and returns its result as it stands: 1
// (-1 for the create statics) when the failure came before the first core
// call, else the last core result received.
//
// What the core is handed for a session (its creation record and the
// ProxyBridge of each attach) is kept here and released once nothing can use
// it any more: when the core refuses it, and otherwise once the session has
// been cleaned up (cleanupSession or cleanup) and no platform callback still
// holds its record. A bridge replaced by a later attach goes with its session.
//
// Threads: the statics hold no lock while they call the core and may be called
// from any thread; the core's own rules apply (init and cleanup overlap no
// other call). The process has one WinPlatform (WinPlatform::instance()) with
// one network watcher, made by the first init and kept for the process's life.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "shim/Platform.h"
#include "shim/Win32.h"
#include "shim/Windows.Foundation.Collections.h"
#include "winrt/base/content_info.h"
#include "winrt/base/js_notifier.h"
#include "winrt/base/player_interfaces.h"
#include "winrt/base/session_params.h"
#include "winrt/base/settings.h"

namespace VelmoraUWP {

class WinNetworkStatus;
class WinPlatform;

// The event attributes an application hands to sendEvent.
using AttributeMap = Windows::Foundation::Collections::IMap<Platform::Ref<Platform::String>,
                                                            Platform::Ref<Platform::String>>;

// VelmoraUWP.WinClient: activatable with no arguments; an instance has no
// methods. The statics, in slot order.
class WinClient final : public virtual Platform::Object {
  public:
    WinClient() = default;

    // 1. "2.180.0.0" (this layer's version). Raises Platform::Exception when
    //    the string cannot be made.
    static Platform::Ref<Platform::String> getVersion();

    // 2. vrl_client_cleanup; then releases every session's records.
    static std::int32_t cleanup();

    // 3. Writes seven debugger lines (the customer key twice, masked: its
    //    length and at most its last four characters; then the five settings),
    //    then initialises the core on the process's platform. Absent settings
    //    are refused (1).
    static std::int32_t init(Platform::Ref<Platform::String> customerKey,
                             Platform::Ref<WinSettings> settings);

    // 4-6. A content session; the new key, or 0. The shorter forms take no
    //      player and new default session parameters. An absent contentInfo
    //      is refused (0) without calling the core.
    static std::int32_t createSession(Platform::Ref<WinContentInfo> contentInfo);
    static std::int32_t createSession(Platform::Ref<WinContentInfo> contentInfo,
                                      Platform::Ref<IWinVelmoraStreamerProxy> player);
    static std::int32_t createSession(Platform::Ref<WinContentInfo> contentInfo,
                                      Platform::Ref<IWinVelmoraStreamerProxy> player,
                                      Platform::Ref<WinSessionParams> params);

    // 7-9. An ad session linked to the content session contentSessionKey.
    static std::int32_t createAdSession(std::int32_t contentSessionKey,
                                        Platform::Ref<WinContentInfo> contentInfo);
    static std::int32_t createAdSession(std::int32_t contentSessionKey,
                                        Platform::Ref<WinContentInfo> contentInfo,
                                        Platform::Ref<IWinVelmoraStreamerProxy> player);
    static std::int32_t createAdSession(std::int32_t contentSessionKey,
                                        Platform::Ref<WinContentInfo> contentInfo,
                                        Platform::Ref<IWinVelmoraStreamerProxy> player,
                                        Platform::Ref<WinSessionParams> params);

    // 10. vrl_session_cleanup; then releases the session's records.
    static std::int32_t cleanupSession(std::int32_t key);

    // 11-12. attachPlayer / detachPlayer with a JSNotifier (absent: 1).
    static std::int32_t attachJSNotifier(std::int32_t key, Platform::Ref<JSNotifier> notifier);
    static std::int32_t detachJSNotifier(std::int32_t key);

    // 13. A new pair of bridges over player handed to vrl_monitor_attach. An
    //     absent player gives 1 and calls nothing.
    static std::int32_t attachPlayer(std::int32_t key,
                                     Platform::Ref<IWinVelmoraStreamerProxy> player);
    // 14. vrl_monitor_suspend: the proxy is left with an inert notifier.
    static std::int32_t detachPlayer(std::int32_t key);

    // 15. vrl_monitor_start_ad.
    static std::int32_t adStart(std::int32_t key);
    // 16. adType 0 (client side): the monitor is suspended and the ad break
    //     started; then the type is stored and "Velmora.PodStart" sent with
    //     {"adType": "Client Side"} or, nonzero, {"adType": "Server Side"}.
    static std::int32_t adStart(std::int32_t key, std::int32_t adType);
    // 17. Ends the ad break, stores type 0, resumes the monitor and sends
    //     "Velmora.PodEnd" with the type the break had.
    static std::int32_t adEnd(std::int32_t key);
    // 18. vrl_monitor_end_ad only.
    static std::int32_t adEndNoPod(std::int32_t key);

    // 19. A custom event; keys and values of attributes (absent: none) in the
    //     map's order as UTF-8 texts. A key that names no session sends it to
    //     the core's global session.
    static std::int32_t sendEvent(std::int32_t key, Platform::Ref<Platform::String> name,
                                  Platform::Ref<AttributeMap> attributes);
    // 20. severity 1 is fatal.
    static std::int32_t reportError(std::int32_t key, Platform::Ref<Platform::String> message,
                                    std::int32_t severity);
    // 21. An absent contentInfo is refused (1) without calling the core.
    static std::int32_t updateContentInfo(std::int32_t key,
                                          Platform::Ref<WinContentInfo> contentInfo);
    // 22-23. A negative value gives 1 without calling the core; 0 is passed on.
    static std::int32_t setBitrate(std::int32_t key, std::int32_t bitrateKbps);
    static std::int32_t setAverageBitrate(std::int32_t key, std::int32_t bitrateKbps);
    // 24-25. Seek start at position (ms); seek end (type 1, position -1).
    static std::int32_t setSeekStart(std::int32_t key, std::int32_t position);
    static std::int32_t setSeekEnd(std::int32_t key);
    // 26.
    static std::int32_t setCDNServerIP(std::int32_t key, Platform::Ref<Platform::String> address);
    // 27. Adds count to the dropped frames the next heartbeat reports.
    static std::int32_t setDroppedFrameCount(std::int32_t key, std::int32_t count);
    // 28. kind 0 audio, 1 subtitles, 2 closed captions. 1 when not initialised
    //     or the key names no session.
    static std::int32_t reportLanguage(std::int32_t key, std::int32_t kind,
                                       Platform::Ref<Platform::String> language);

    // Internal to the component (not on the runtime class surface).

    // The process's platform, with its network watcher made and listening
    // (once; a failure raises and the next call tries again).
    static WinPlatform& platform();
    // The process's network watcher; null before the first successful platform().
    static Platform::Ref<WinNetworkStatus> networkWatcher();
    // The platform later inits hand the core instead of platform() (which they
    // still make): a tool that watches the traffic passes a wrapper around
    // platform(). It must outlive every callback of the WinPlatform. Null (the
    // start) goes back to platform(). Not while a client is initialised.
    static void setCorePlatform(Velmora::IPlatform* platform);
};

// The statics as the class's activation factory carries them (slot order as
// in WinClient). The factory of "VelmoraUWP.WinClient" implements it.
class IWinClientStatics : public virtual Platform::Object {
  public:
    virtual Platform::Ref<Platform::String> getVersion() = 0;
    virtual std::int32_t cleanup() = 0;
    virtual std::int32_t init(Platform::Ref<Platform::String> customerKey,
                              Platform::Ref<WinSettings> settings) = 0;
    virtual std::int32_t createSession(Platform::Ref<WinContentInfo> contentInfo) = 0;
    virtual std::int32_t createSession(Platform::Ref<WinContentInfo> contentInfo,
                                       Platform::Ref<IWinVelmoraStreamerProxy> player) = 0;
    virtual std::int32_t createSession(Platform::Ref<WinContentInfo> contentInfo,
                                       Platform::Ref<IWinVelmoraStreamerProxy> player,
                                       Platform::Ref<WinSessionParams> params) = 0;
    virtual std::int32_t createAdSession(std::int32_t contentSessionKey,
                                         Platform::Ref<WinContentInfo> contentInfo) = 0;
    virtual std::int32_t createAdSession(std::int32_t contentSessionKey,
                                         Platform::Ref<WinContentInfo> contentInfo,
                                         Platform::Ref<IWinVelmoraStreamerProxy> player) = 0;
    virtual std::int32_t createAdSession(std::int32_t contentSessionKey,
                                         Platform::Ref<WinContentInfo> contentInfo,
                                         Platform::Ref<IWinVelmoraStreamerProxy> player,
                                         Platform::Ref<WinSessionParams> params) = 0;
    virtual std::int32_t cleanupSession(std::int32_t key) = 0;
    virtual std::int32_t attachJSNotifier(std::int32_t key, Platform::Ref<JSNotifier> notifier) = 0;
    virtual std::int32_t detachJSNotifier(std::int32_t key) = 0;
    virtual std::int32_t attachPlayer(std::int32_t key,
                                      Platform::Ref<IWinVelmoraStreamerProxy> player) = 0;
    virtual std::int32_t detachPlayer(std::int32_t key) = 0;
    virtual std::int32_t adStart(std::int32_t key) = 0;
    virtual std::int32_t adStart(std::int32_t key, std::int32_t adType) = 0;
    virtual std::int32_t adEnd(std::int32_t key) = 0;
    virtual std::int32_t adEndNoPod(std::int32_t key) = 0;
    virtual std::int32_t sendEvent(std::int32_t key, Platform::Ref<Platform::String> name,
                                   Platform::Ref<AttributeMap> attributes) = 0;
    virtual std::int32_t reportError(std::int32_t key, Platform::Ref<Platform::String> message,
                                     std::int32_t severity) = 0;
    virtual std::int32_t updateContentInfo(std::int32_t key,
                                           Platform::Ref<WinContentInfo> contentInfo) = 0;
    virtual std::int32_t setBitrate(std::int32_t key, std::int32_t bitrateKbps) = 0;
    virtual std::int32_t setAverageBitrate(std::int32_t key, std::int32_t bitrateKbps) = 0;
    virtual std::int32_t setSeekStart(std::int32_t key, std::int32_t position) = 0;
    virtual std::int32_t setSeekEnd(std::int32_t key) = 0;
    virtual std::int32_t setCDNServerIP(std::int32_t key,
                                        Platform::Ref<Platform::String> address) = 0;
    virtual std::int32_t setDroppedFrameCount(std::int32_t key, std::int32_t count) = 0;
    virtual std::int32_t reportLanguage(std::int32_t key, std::int32_t kind,
                                        Platform::Ref<Platform::String> language) = 0;
};

namespace detail {

// Test control: the next shielded static (on any thread) raises the exception
// kind of hresult as the first step of its body, so its shield answers with
// the preset result. S_OK disarms.
void failNextStatic(HRESULT hresult) noexcept;

}  // namespace detail

}  // namespace VelmoraUWP
