// SPDX-License-Identifier: Apache-2.0
// The module entry points: a factory per activatable class id and what it
// makes, the ids that name no factory, the statics on WinClient's factory, and
// DllCanUnloadNow following the component's live objects; the proxies come
// from their factory methods. No client is
// initialised here, so the process's network watcher never exists.
#include "winrt/component/activation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "shim/Testing.h"
#include "winrt/base/bridges.h"
#include "winrt/base/content_info.h"
#include "winrt/base/js_notifier.h"
#include "winrt/base/session_params.h"
#include "winrt/base/settings.h"
#include "winrt/component/network_status.h"
#include "winrt/component/win_client.h"

using Platform::Ref;
using Platform::String;
using Windows::Foundation::IActivationFactory;

namespace {

// Looks up factories by class id, makes objects through them and watches the component's live
// count go up and come back to zero. factoryOf wraps the lookup: it returns the factory, or a null
// reference when the lookup fails, and passes on the HRESULT if asked. From there a test calls
// ActivateInstance or casts the factory to a further interface. The live count is shared by the
// whole process, so a check for S_OK holds only if earlier tests released what they made and this
// one has dropped its factories and instances.
Ref<IActivationFactory> factoryOf(const char16_t* id, HRESULT* result = nullptr) {
    Ref<IActivationFactory> factory;
    const HRESULT hr = DllGetActivationFactory(Ref<String>(id), &factory);
    if (result != nullptr) {
        *result = hr;
    }
    return factory;
}

class Activation : public ::testing::Test {
  protected:
    // A string fault left armed would strike the next test that creates a String.
    void TearDown() override { shim::clearStringFaults(); }
};

}  // namespace

TEST_F(Activation, EachClassIdGivesAFactoryOfItsClass) {
    // Pairs an id with a check that the object is of that class and, where the class has a telling
    // default, that its constructor set it.
    struct Case {
        const char16_t* id;
        std::function<bool(const Ref<Platform::Object>&)> isItsClass;
    };
    const Case cases[] = {
        {u"VelmoraUWP.JSNotifier",
         [](const Ref<Platform::Object>& o) {
             return static_cast<bool>(Platform::dynamic_ref_cast<VelmoraUWP::JSNotifier>(o));
         }},
        {u"VelmoraUWP.WinContentInfo",
         [](const Ref<Platform::Object>& o) {
             // The cast gives null for an object of another class, and the && then keeps the
             // getter from being called on it.
             auto info = Platform::dynamic_ref_cast<VelmoraUWP::WinContentInfo>(o);
             return info && info->getIsLive() == -1;
         }},
        {u"VelmoraUWP.WinSettings",
         [](const Ref<Platform::Object>& o) {
             auto settings = Platform::dynamic_ref_cast<VelmoraUWP::WinSettings>(o);
             return settings && settings->getHbInterval() == 20;
         }},
        {u"VelmoraUWP.WinSessionParams",
         [](const Ref<Platform::Object>& o) {
             auto params = Platform::dynamic_ref_cast<VelmoraUWP::WinSessionParams>(o);
             return params && !params->getSuppressPlayerErrors();
         }},
        {u"VelmoraUWP.WinClient",
         [](const Ref<Platform::Object>& o) {
             return static_cast<bool>(Platform::dynamic_ref_cast<VelmoraUWP::WinClient>(o));
         }},
        {u"VelmoraUWP.WinNetworkStatus",
         [](const Ref<Platform::Object>& o) {
             auto watcher = Platform::dynamic_ref_cast<VelmoraUWP::WinNetworkStatus>(o);
             return watcher && !watcher->isListening();
         }},
    };
    for (const Case& c : cases) {
        // Narrows each UTF-16 unit to one char, which is enough for these ASCII ids.
        SCOPED_TRACE(std::string(c.id, c.id + std::char_traits<char16_t>::length(c.id)));
        // Starts as a failure so that S_OK can only have come from the lookup.
        HRESULT hr = E_FAIL;
        Ref<IActivationFactory> factory = factoryOf(c.id, &hr);
        ASSERT_EQ(hr, S_OK);
        ASSERT_TRUE(factory);
        Ref<Platform::Object> first = factory->ActivateInstance();
        Ref<Platform::Object> second = factory->ActivateInstance();
        EXPECT_TRUE(c.isItsClass(first));
        EXPECT_NE(first, second);  // a new object each time
    }
    // The factory and both instances were locals of the loop body, so nothing is left to keep the
    // module loaded.
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST_F(Activation, ProxiesAreMadeByTheirFactoryMethods) {
    Ref<IActivationFactory> elementFactory = factoryOf(u"VelmoraUWP.MediaElementProxy");
    Ref<IActivationFactory> playerFactory = factoryOf(u"VelmoraUWP.MediaPlayerProxy");
    ASSERT_TRUE(elementFactory);
    ASSERT_TRUE(playerFactory);
    // These factories exist, but plain activation is refused; a proxy is made only through the
    // interface that takes the object to wrap.
    EXPECT_THROW(elementFactory->ActivateInstance(), Platform::NotImplementedException);
    EXPECT_THROW(playerFactory->ActivateInstance(), Platform::NotImplementedException);

    // The same factory object seen through its typed interface, so this adds a reference and no
    // second factory.
    auto makeElementProxy =
        Platform::dynamic_ref_cast<VelmoraUWP::IMediaElementProxyFactory>(elementFactory);
    auto makePlayerProxy =
        Platform::dynamic_ref_cast<VelmoraUWP::IMediaPlayerProxyFactory>(playerFactory);
    ASSERT_TRUE(makeElementProxy);
    ASSERT_TRUE(makePlayerProxy);
    shim::setThreadHasWindow(true);  // proxies are made on a user-interface thread
    // A null argument is accepted here: the proxy is still made and can name its framework.
    Ref<VelmoraUWP::MediaElementProxy> elementProxy = makeElementProxy->CreateInstance(nullptr);
    Ref<VelmoraUWP::MediaPlayerProxy> playerProxy = makePlayerProxy->CreateInstance(nullptr);
    // Reset straight after creation, so the flag does not carry over into later tests.
    shim::setThreadHasWindow(false);
    ASSERT_TRUE(elementProxy);
    ASSERT_TRUE(playerProxy);
    EXPECT_EQ(std::u16string(elementProxy->getFrameworkName()->Data()), u"UWPMediaElement");
    EXPECT_EQ(std::u16string(playerProxy->getFrameworkName()->Data()), u"UWPMediaPlayer");

    // Handed-out factories count as live objects too. Two factories are held by four references,
    // and all four must go before the count can show the proxies alone.
    elementFactory = nullptr;
    playerFactory = nullptr;
    makeElementProxy = nullptr;
    makePlayerProxy = nullptr;
    EXPECT_EQ(VelmoraUWP::liveComponentObjects(), 2);  // the proxies are the component's
    // Dropping the last two references takes the count from 2 to 0.
    elementProxy = nullptr;
    playerProxy = nullptr;
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST_F(Activation, OtherIdsNameNoClass) {
    // NotifierBridge is a runtime class without a factory.
    for (const char16_t* id : {u"VelmoraUWP.NotifierBridge", u"velmorauwp.winclient",
                               u"VelmoraUWP.WinClient ", u"VelmoraUWP", u""}) {
        SCOPED_TRACE(std::string(id, id + std::char_traits<char16_t>::length(id)));
        // Starts as S_OK so that the error code must come from the lookup. The ids include a
        // lower-case spelling and one with a trailing space, since the match is exact.
        HRESULT hr = S_OK;
        EXPECT_FALSE(factoryOf(id, &hr));
        EXPECT_EQ(hr, CLASS_E_CLASSNOTAVAILABLE);
    }
    // Begins with a real factory, so that a failed lookup leaving the old pointer in place would
    // be noticed.
    Ref<IActivationFactory> factory = factoryOf(u"VelmoraUWP.WinSettings");
    EXPECT_EQ(DllGetActivationFactory(nullptr, &factory), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_FALSE(factory);  // cleared
    // The id is a known one, so the refusal is about the null result pointer alone.
    EXPECT_EQ(DllGetActivationFactory(Ref<String>(u"VelmoraUWP.WinSettings"), nullptr),
              E_INVALIDARG);
}

TEST_F(Activation, WinClientFactoryCarriesTheStatics) {
    // The statics are an interface of the factory itself, so no WinClient is created to reach
    // them.
    auto statics = Platform::dynamic_ref_cast<VelmoraUWP::IWinClientStatics>(
        factoryOf(u"VelmoraUWP.WinClient"));
    ASSERT_TRUE(statics);
    EXPECT_EQ(std::u16string(statics->getVersion()->Data()), u"2.180.0.0");
    // Not initialised: the core's refusals come back through the factory.
    EXPECT_EQ(statics->createSession(Platform::ref_new<VelmoraUWP::WinContentInfo>()), 0);
    // These two calls signal refusal with 1, while createSession signals it with 0.
    EXPECT_EQ(statics->setBitrate(1, -5), 1);
    EXPECT_EQ(statics->cleanup(), 1);
    // Only WinClient's factory has them.
    EXPECT_FALSE(Platform::dynamic_ref_cast<VelmoraUWP::IWinClientStatics>(
        factoryOf(u"VelmoraUWP.WinSettings")));
}

TEST_F(Activation, AFailingConstructorReachesTheActivator) {
    Ref<IActivationFactory> factory = factoryOf(u"VelmoraUWP.WinSettings");
    // Armed only after factoryOf, which creates a String for the id and would otherwise meet the
    // fault itself.
    shim::failStringCreation(0);  // the default gateway URL
    EXPECT_THROW(factory->ActivateInstance(), Platform::OutOfMemoryException);
}

TEST_F(Activation, ModuleMayUnloadOnlyWithoutLiveObjects) {
    // The starting point for the steps below; it would already fail if an earlier test had left an
    // object alive.
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
    Ref<IActivationFactory> factory = factoryOf(u"VelmoraUWP.JSNotifier");
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);  // a factory handed out
    Ref<Platform::Object> notifier = factory->ActivateInstance();
    // With the factory gone, the instance alone must keep the module loaded.
    factory = nullptr;
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);  // an instance
    {
        // Bridges made for a player count too, however they were made.
        auto bridge = VelmoraUWP::ProxyBridge::attach(
            Platform::dynamic_ref_cast<VelmoraUWP::JSNotifier>(notifier));
        // The bridge still holds the JSNotifier, so dropping this reference frees nothing. The 2
        // is that JSNotifier plus the NotifierBridge made by attach.
        notifier = nullptr;
        EXPECT_EQ(VelmoraUWP::liveComponentObjects(), 2);
    }
    // Leaving the scope destroyed the ProxyBridge, which released both.
    EXPECT_EQ(VelmoraUWP::liveComponentObjects(), 0);
    EXPECT_EQ(DllCanUnloadNow(), S_OK);

    // Objects made in the component without a factory count as well.
    Ref<VelmoraUWP::WinSessionParams> params = Platform::ref_new<VelmoraUWP::WinSessionParams>();
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    params = nullptr;
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}
