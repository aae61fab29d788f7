// SPDX-License-Identifier: Apache-2.0
// NetworkInformation of the stand-in: the connection profile of each kind of
// connection, failing calls, and NetworkStatusChanged raised on a thread of
// its own.
#include <gtest/gtest.h>

#include <thread>

#include "shim/Testing.h"
#include "shim/Windows.Networking.Connectivity.h"

using Platform::Ref;
using namespace Windows::Networking::Connectivity;

namespace {

// The network facts are global to the process. Resetting them after each test lets the next one
// start from the defaults, which the snapshot test relies on when it fetches its first profile.
class Network : public ::testing::Test {
  protected:
    void TearDown() override { shim::resetNetworkFacts(); }
};

}  // namespace

TEST_F(Network, ProfileDescribesEachKindOfConnection) {
    // The flags are the expected results: whether there is a profile, whether it is WLAN or WWAN,
    // whether each kind of details object exists, and whether security settings exist. Expected
    // authentication and data class are read from facts instead.
    struct Case {
        const char* name;
        shim::NetworkFacts facts;
        bool present, wlan, wlanDetails, wwan, wwanDetails, security;
    };
    // Left at its defaults, which describe a wired connection: a profile with security settings
    // that is neither WLAN nor WWAN.
    shim::NetworkFacts wired;
    shim::NetworkFacts wifi;
    wifi.kind = shim::NetworkKind::WiFi;
    wifi.authentication = NetworkAuthenticationType::RsnaPsk;
    shim::NetworkFacts cellular;
    cellular.kind = shim::NetworkKind::Cellular;
    cellular.dataClass = WwanDataClass::LteAdvanced;
    // Starts as a copy of wifi, so the profile still reports itself as WLAN while its details and
    // security settings come back null.
    shim::NetworkFacts bare = wifi;
    bare.hasDetails = false;
    bare.hasSecuritySettings = false;
    shim::NetworkFacts none;
    none.kind = shim::NetworkKind::None;
    const Case cases[] = {
        {"wired", wired, true, false, false, false, false, true},
        {"wifi", wifi, true, true, true, false, false, true},
        {"cellular", cellular, true, false, false, true, true, true},
        {"wifi without details or security", bare, true, true, false, false, false, false},
        {"none", none, false, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shim::setNetworkFacts(c.facts);
        Ref<ConnectionProfile> profile = NetworkInformation::GetInternetConnectionProfile();
        // Fatal on a mismatch, because the lines below dereference the profile. The "none" case
        // expects null and moves on to the next case.
        ASSERT_EQ(static_cast<bool>(profile), c.present);
        if (!profile) {
            continue;
        }
        EXPECT_EQ(profile->IsWlanConnectionProfile(), c.wlan);
        EXPECT_EQ(static_cast<bool>(profile->WlanConnectionProfileDetails()), c.wlanDetails);
        EXPECT_EQ(profile->IsWwanConnectionProfile(), c.wwan);
        EXPECT_EQ(static_cast<bool>(profile->WwanConnectionProfileDetails()), c.wwanDetails);
        auto security = profile->NetworkSecuritySettings();
        ASSERT_EQ(static_cast<bool>(security), c.security);
        if (security) {
            EXPECT_EQ(security->NetworkAuthenticationType(), c.facts.authentication);
        }
        if (c.wwanDetails) {
            EXPECT_EQ(profile->WwanConnectionProfileDetails()->GetCurrentDataClass(),
                      c.facts.dataClass);
        }
        EXPECT_EQ(profile->GetNetworkConnectivityLevel(), NetworkConnectivityLevel::InternetAccess);
    }
}

TEST_F(Network, ProfileIsASnapshot) {
    auto profile = NetworkInformation::GetInternetConnectionProfile();
    shim::NetworkFacts wifi;
    wifi.kind = shim::NetworkKind::WiFi;
    shim::setNetworkFacts(wifi);
    // The first profile was taken while the facts were wired and keeps describing that connection.
    // A newly fetched one sees the WiFi facts.
    EXPECT_FALSE(profile->IsWlanConnectionProfile());
    EXPECT_TRUE(NetworkInformation::GetInternetConnectionProfile()->IsWlanConnectionProfile());
}

TEST_F(Network, ListedCallsRaise) {
    shim::NetworkFacts facts;
    // Cellular is needed here so that WwanConnectionProfileDetails returns an object on which the
    // failing call can be made.
    facts.kind = shim::NetworkKind::Cellular;
    // A failure applies to the listed call alone. The profile, its details and its security
    // settings are still handed out, and the error appears when the value itself is read.
    facts.failures[shim::NetworkCall::GetCurrentDataClass] = E_FAIL;
    facts.failures[shim::NetworkCall::NetworkAuthenticationType] = E_ACCESSDENIED;
    shim::setNetworkFacts(facts);
    auto profile = NetworkInformation::GetInternetConnectionProfile();
    EXPECT_TRUE(profile->IsWwanConnectionProfile());
    EXPECT_THROW(profile->WwanConnectionProfileDetails()->GetCurrentDataClass(),
                 Platform::FailureException);
    // Naming the base class accepts any exception derived from it, so this checks that the call
    // raises without pinning the exact type.
    EXPECT_THROW(profile->NetworkSecuritySettings()->NetworkAuthenticationType(),
                 Platform::Exception);

    // The assignment replaces the whole table, so the two earlier failures are gone and just the
    // profile call fails.
    facts.failures = {{shim::NetworkCall::GetInternetConnectionProfile, E_FAIL}};
    shim::setNetworkFacts(facts);
    EXPECT_THROW(NetworkInformation::GetInternetConnectionProfile(), Platform::FailureException);
}

TEST_F(Network, StatusChangeIsRaisedOnAnotherThreadWithTheNewFacts) {
    // A default id stands for no thread. Finding a different one after the change proves that the
    // handler ran, and comparing it with the current id proves that it ran elsewhere.
    std::thread::id raisedOn;
    bool sawWiFi = false;
    auto token = NetworkInformation::NetworkStatusChanged +=
        Platform::ref_new<NetworkStatusChangedEventHandler>([&](Ref<Platform::Object> sender) {
            EXPECT_FALSE(sender);
            raisedOn = std::this_thread::get_id();
            // The handler asks for the profile itself, which shows that the new facts are in place
            // before the event is raised.
            sawWiFi = NetworkInformation::GetInternetConnectionProfile()->IsWlanConnectionProfile();
        });
    shim::NetworkFacts wifi;
    wifi.kind = shim::NetworkKind::WiFi;
    // Because this waits for the handler, the locals it writes can be read below without a lock.
    shim::changeNetwork(wifi);  // returns once the handler has returned
    EXPECT_TRUE(sawWiFi);
    EXPECT_NE(raisedOn, std::thread::id());
    EXPECT_NE(raisedOn, std::this_thread::get_id());
    // The event is static and outlives this test, while the handler refers to locals of the test.
    // It must be removed before they go out of scope.
    NetworkInformation::NetworkStatusChanged -= token;
    EXPECT_EQ(NetworkInformation::NetworkStatusChanged.handlerCount(), 0u);
}
