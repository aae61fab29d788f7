// SPDX-License-Identifier: Apache-2.0
// The activation factories of the component's classes and the module entry
// points.
//
// A default factory makes its class with no arguments; the factory of
// WinClient also carries the statics and forwards each to WinClient. The
// object count behind DllCanUnloadNow covers every runtime class of the
// component and every factory type here.
#include "winrt/component/activation.h"

#include <new>
#include <string_view>
#include <utility>

#include "winrt/base/bridges.h"
#include "winrt/base/content_info.h"
#include "winrt/base/js_notifier.h"
#include "winrt/base/session_params.h"
#include "winrt/base/settings.h"
#include "winrt/component/network_status.h"
#include "winrt/component/win_client.h"

namespace VelmoraUWP {

namespace {

using Platform::Ref;
using Platform::String;
using Windows::Foundation::IActivationFactory;

// Turns a class id into a factory, and a factory into objects or static calls.
// DllGetActivationFactory looks the id up in kClasses and calls that row's makeFactory, which
// creates a fresh factory for each request. The caller then uses ActivateInstance, or the extra
// interface that some factories carry. Factories hold no state of their own, but each one counts
// as a live object, so holding one keeps DllCanUnloadNow at S_FALSE. This template serves the
// classes that need nothing beyond construction without arguments.
template <class T>
class DefaultFactory final : public virtual Platform::Object, public IActivationFactory {
  public:
    Ref<Platform::Object> ActivateInstance() override { return Platform::ref_new<T>(); }
};

// Passes calls on without checks, locks or state, and returns WinClient's result codes unchanged.
// Ref parameters arrive by value and are moved on, which spares a second copy of the reference.
// Exceptions aren't caught here, so whatever WinClient raises goes on to the caller.
class WinClientFactory final : public virtual Platform::Object,
                               public IActivationFactory,
                               public IWinClientStatics {
  public:
    Ref<Platform::Object> ActivateInstance() override { return Platform::ref_new<WinClient>(); }

    Ref<String> getVersion() override { return WinClient::getVersion(); }
    std::int32_t cleanup() override { return WinClient::cleanup(); }
    std::int32_t init(Ref<String> customerKey, Ref<WinSettings> settings) override {
        return WinClient::init(std::move(customerKey), std::move(settings));
    }
    // Each overload calls the WinClient overload with the same number of arguments. What a
    // left-out player or params means is therefore settled in WinClient, and no default is filled
    // in here.
    std::int32_t createSession(Ref<WinContentInfo> contentInfo) override {
        return WinClient::createSession(std::move(contentInfo));
    }
    std::int32_t createSession(Ref<WinContentInfo> contentInfo,
                               Ref<IWinVelmoraStreamerProxy> player) override {
        return WinClient::createSession(std::move(contentInfo), std::move(player));
    }
    std::int32_t createSession(Ref<WinContentInfo> contentInfo,
                               Ref<IWinVelmoraStreamerProxy> player,
                               Ref<WinSessionParams> params) override {
        return WinClient::createSession(std::move(contentInfo), std::move(player),
                                        std::move(params));
    }
    // The key of the content session comes first and is passed as given; whether it names an open
    // session isn't tested at this level.
    std::int32_t createAdSession(std::int32_t contentSessionKey,
                                 Ref<WinContentInfo> contentInfo) override {
        return WinClient::createAdSession(contentSessionKey, std::move(contentInfo));
    }
    std::int32_t createAdSession(std::int32_t contentSessionKey, Ref<WinContentInfo> contentInfo,
                                 Ref<IWinVelmoraStreamerProxy> player) override {
        return WinClient::createAdSession(contentSessionKey, std::move(contentInfo),
                                          std::move(player));
    }
    std::int32_t createAdSession(std::int32_t contentSessionKey, Ref<WinContentInfo> contentInfo,
                                 Ref<IWinVelmoraStreamerProxy> player,
                                 Ref<WinSessionParams> params) override {
        return WinClient::createAdSession(contentSessionKey, std::move(contentInfo),
                                          std::move(player), std::move(params));
    }
    std::int32_t cleanupSession(std::int32_t key) override {
        return WinClient::cleanupSession(key);
    }
    std::int32_t attachJSNotifier(std::int32_t key, Ref<JSNotifier> notifier) override {
        return WinClient::attachJSNotifier(key, std::move(notifier));
    }
    std::int32_t detachJSNotifier(std::int32_t key) override {
        return WinClient::detachJSNotifier(key);
    }
    std::int32_t attachPlayer(std::int32_t key, Ref<IWinVelmoraStreamerProxy> player) override {
        return WinClient::attachPlayer(key, std::move(player));
    }
    std::int32_t detachPlayer(std::int32_t key) override { return WinClient::detachPlayer(key); }
    std::int32_t adStart(std::int32_t key) override { return WinClient::adStart(key); }
    // The form without adType has its own WinClient overload, so this one doesn't stand in for it
    // with a default type.
    std::int32_t adStart(std::int32_t key, std::int32_t adType) override {
        return WinClient::adStart(key, adType);
    }
    std::int32_t adEnd(std::int32_t key) override { return WinClient::adEnd(key); }
    std::int32_t adEndNoPod(std::int32_t key) override { return WinClient::adEndNoPod(key); }
    std::int32_t sendEvent(std::int32_t key, Ref<String> name,
                           Ref<AttributeMap> attributes) override {
        return WinClient::sendEvent(key, std::move(name), std::move(attributes));
    }
    std::int32_t reportError(std::int32_t key, Ref<String> message,
                             std::int32_t severity) override {
        return WinClient::reportError(key, std::move(message), severity);
    }
    std::int32_t updateContentInfo(std::int32_t key, Ref<WinContentInfo> contentInfo) override {
        return WinClient::updateContentInfo(key, std::move(contentInfo));
    }
    std::int32_t setBitrate(std::int32_t key, std::int32_t bitrateKbps) override {
        return WinClient::setBitrate(key, bitrateKbps);
    }
    std::int32_t setAverageBitrate(std::int32_t key, std::int32_t bitrateKbps) override {
        return WinClient::setAverageBitrate(key, bitrateKbps);
    }
    std::int32_t setSeekStart(std::int32_t key, std::int32_t position) override {
        return WinClient::setSeekStart(key, position);
    }
    std::int32_t setSeekEnd(std::int32_t key) override { return WinClient::setSeekEnd(key); }
    std::int32_t setCDNServerIP(std::int32_t key, Ref<String> address) override {
        return WinClient::setCDNServerIP(key, std::move(address));
    }
    // Numbers go through as they come, here and in the other setters: a count of -1 reaches
    // WinClient as -1.
    std::int32_t setDroppedFrameCount(std::int32_t key, std::int32_t count) override {
        return WinClient::setDroppedFrameCount(key, count);
    }
    std::int32_t reportLanguage(std::int32_t key, std::int32_t kind,
                                Ref<String> language) override {
        return WinClient::reportLanguage(key, kind, std::move(language));
    }
};

// Making a proxy needs the element to wrap, so this factory adds CreateInstance to the plain
// activation interface. Platform::Object is a virtual base here and in IMediaElementProxyFactory,
// so the two share one Object part instead of holding two.
class MediaElementProxyFactory final : public virtual Platform::Object,
                                       public IActivationFactory,
                                       public IMediaElementProxyFactory {
  public:
    // Goes to the proxy class's own static function, because ref_new without an element has no
    // constructor to call.
    Ref<Platform::Object> ActivateInstance() override {
        return MediaElementProxy::ActivateInstance();
    }
    Ref<MediaElementProxy> CreateInstance(
        Ref<Windows::UI::Xaml::Controls::MediaElement> element) override {
        return Platform::ref_new<MediaElementProxy>(std::move(element));
    }
};

// The counterpart of MediaElementProxyFactory for a MediaPlayer: same structure, different wrapped
// type.
class MediaPlayerProxyFactory final : public virtual Platform::Object,
                                      public IActivationFactory,
                                      public IMediaPlayerProxyFactory {
  public:
    Ref<Platform::Object> ActivateInstance() override {
        return MediaPlayerProxy::ActivateInstance();
    }
    Ref<MediaPlayerProxy> CreateInstance(
        Ref<Windows::Media::Playback::MediaPlayer> player) override {
        return Platform::ref_new<MediaPlayerProxy>(std::move(player));
    }
};

// One activatable class: its id and how its factory is made.
struct ActivatableClass {
    // Points at a string literal, so it stays valid for the life of the module. It is compared in
    // full, case included.
    const char16_t* id;
    // A plain function pointer, so building the table creates no factory; one comes into being
    // only when its id is asked for.
    Ref<IActivationFactory> (*makeFactory)();
};

// Gives all factory types one signature, so their addresses fit the makeFactory field. The new
// object is returned as its IActivationFactory interface.
template <class Factory>
Ref<IActivationFactory> make() {
    return Platform::ref_new<Factory>();
}

// Searched from the top, first match wins, so ids must be distinct. A new class needs a row here,
// and both the class and its factory type need adding to liveComponentObjects; otherwise its
// objects go uncounted.
const ActivatableClass kClasses[] = {
    {u"VelmoraUWP.JSNotifier", &make<DefaultFactory<JSNotifier>>},
    {u"VelmoraUWP.MediaElementProxy", &make<MediaElementProxyFactory>},
    {u"VelmoraUWP.MediaPlayerProxy", &make<MediaPlayerProxyFactory>},
    {u"VelmoraUWP.WinContentInfo", &make<DefaultFactory<WinContentInfo>>},
    {u"VelmoraUWP.WinSettings", &make<DefaultFactory<WinSettings>>},
    {u"VelmoraUWP.WinSessionParams", &make<DefaultFactory<WinSessionParams>>},
    {u"VelmoraUWP.WinClient", &make<WinClientFactory>},
    {u"VelmoraUWP.WinNetworkStatus", &make<DefaultFactory<WinNetworkStatus>>},
};

}  // namespace

// Counts by exact type, so each DefaultFactory instantiation is listed separately, next to the
// class it makes. NotifierBridge has no class id but is listed too, since a live bridge still
// needs the module's code. A type left out here would let DllCanUnloadNow answer S_OK while its
// objects exist.
long liveComponentObjects() noexcept {
    return Platform::Module::liveObjectsOf<
        JSNotifier, MediaElementProxy, MediaPlayerProxy, WinContentInfo, WinSettings,
        WinSessionParams, WinClient, WinNetworkStatus, NotifierBridge, DefaultFactory<JSNotifier>,
        MediaElementProxyFactory, MediaPlayerProxyFactory, DefaultFactory<WinContentInfo>,
        DefaultFactory<WinSettings>, DefaultFactory<WinSessionParams>,
        DefaultFactory<WinNetworkStatus>, WinClientFactory>();
}

}  // namespace VelmoraUWP

HRESULT DllGetActivationFactory(const Platform::Ref<Platform::String>& activatableClassId,
                                Platform::Ref<Windows::Foundation::IActivationFactory>* factory) {
    // Must precede the reset below, which writes through the pointer. After that reset, every
    // failing return leaves the caller with null instead of an old factory.
    if (factory == nullptr) {
        return E_INVALIDARG;
    }
    *factory = nullptr;
    if (!activatableClassId) {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    // Borrows the caller's characters for the length of this call, without copying. The length is
    // explicit, so an id with an embedded NUL and more text after it is compared whole and matches
    // no row.
    const std::u16string_view id(activatableClassId->Data(), activatableClassId->Length());
    for (const VelmoraUWP::ActivatableClass& c : VelmoraUWP::kClasses) {
        if (id != c.id) {
            continue;
        }
        // Failures leave as result codes: a Platform::Exception gives its own HRESULT, a failed
        // allocation E_OUTOFMEMORY. The assignment happens only after makeFactory has returned, so
        // *factory is still null in both handlers.
        try {
            *factory = c.makeFactory();
            return S_OK;
        } catch (const Platform::Exception& e) {
            return e.HResult();
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT DllCanUnloadNow() {
    // S_FALSE is a success code, so callers must compare with S_OK and not just test for success.
    // With a single WinSettings alive the count is 1 and the answer S_FALSE; once it is released,
    // and nothing else lives, it is S_OK.
    return VelmoraUWP::liveComponentObjects() == 0 ? S_OK : S_FALSE;
}
