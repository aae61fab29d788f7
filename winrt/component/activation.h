// SPDX-License-Identifier: Apache-2.0
// The component's module entry points: DllGetActivationFactory hands out the
// activation factory of each activatable class id, DllCanUnloadNow says
// whether the module may go.
//
// Class ids: "VelmoraUWP.JSNotifier", "VelmoraUWP.WinContentInfo",
// "VelmoraUWP.WinSettings", "VelmoraUWP.WinSessionParams",
// "VelmoraUWP.WinClient" (its factory also implements IWinClientStatics),
// "VelmoraUWP.WinNetworkStatus": ActivateInstance makes a new object with no
// arguments. "VelmoraUWP.MediaElementProxy" and "VelmoraUWP.MediaPlayerProxy":
// the proxies are made by their factory method (the factory's
// IMediaElementProxyFactory or IMediaPlayerProxyFactory); ActivateInstance
// raises Platform::NotImplementedException, as the classes have no default
// construction.
//
// Both functions may be called from any thread and never raise.
#pragma once

#include "proxies/windows/media_element_proxy.h"
#include "proxies/windows/media_player_proxy.h"
#include "shim/Platform.h"
#include "shim/Win32.h"
#include "shim/Windows.Foundation.Activation.h"

// S_OK with a new factory in *factory; CLASS_E_CLASSNOTAVAILABLE (and null in
// *factory) for any other class id, an absent one included; E_INVALIDARG when
// factory is null; the failure's code when the factory cannot be made.
HRESULT DllGetActivationFactory(const Platform::Ref<Platform::String>& activatableClassId,
                                Platform::Ref<Windows::Foundation::IActivationFactory>* factory);

// S_OK when no object of the component is alive (instances of its runtime
// classes, the bridges WinClient made, factories handed out), else S_FALSE.
// The network watcher that the first WinClient.init starts lives as long as
// the process, so after an init the answer stays S_FALSE.
HRESULT DllCanUnloadNow();

namespace VelmoraUWP {

// The factory method of MediaElementProxy, on its activation factory.
class IMediaElementProxyFactory : public virtual Platform::Object {
  public:
    // A new proxy around element, as MediaElementProxy(element) makes it (and
    // raises).
    virtual Platform::Ref<MediaElementProxy> CreateInstance(
        Platform::Ref<Windows::UI::Xaml::Controls::MediaElement> element) = 0;
};

// The factory method of MediaPlayerProxy, on its activation factory.
class IMediaPlayerProxyFactory : public virtual Platform::Object {
  public:
    // A new proxy around player, as MediaPlayerProxy(player) makes it (and
    // raises).
    virtual Platform::Ref<MediaPlayerProxy> CreateInstance(
        Platform::Ref<Windows::Media::Playback::MediaPlayer> player) = 0;
};

// The component's objects alive now (what DllCanUnloadNow tests).
long liveComponentObjects() noexcept;

}  // namespace VelmoraUWP
