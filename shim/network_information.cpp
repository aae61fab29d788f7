// SPDX-License-Identifier: Apache-2.0
// NetworkInformation: connection profiles made from the network facts of the
// test controls, and the raise of NetworkStatusChanged on a thread of its own.
#include <mutex>
#include <thread>

#include "shim/Testing.h"
#include "shim/Windows.Networking.Connectivity.h"

namespace Windows::Networking::Connectivity {

namespace Details {
// Each ConnectionProfile owns its own heap copy of this, so a profile keeps reporting the network
// as it was when fetched, whatever setNetworkFacts stores later.
struct ProfileFacts {
    shim::NetworkFacts facts;
};
}  // namespace Details

namespace {

using Platform::Ref;
using shim::NetworkCall;
using shim::NetworkFacts;
using shim::NetworkKind;

struct FactStore {
    std::mutex lock;
    NetworkFacts facts;  // guarded by lock
};

FactStore& store() {
    static FactStore* instance = new FactStore;  // never destroyed: usable at exit
    return *instance;
}

// Returns the failure instead of raising it, so a profile can hand it to a details object that
// raises it only when its own getter is called. A call without an entry yields S_OK.
HRESULT failureOf(const NetworkFacts& facts, NetworkCall call) {
    auto found = facts.failures.find(call);
    return found == facts.failures.end() ? S_OK : found->second;
}

// The getters below run this before they look at any other fact, so a configured failure takes
// precedence over a null or false result.
void check(const NetworkFacts& facts, NetworkCall call) {
    const HRESULT failure = failureOf(facts, call);
    if (failure != S_OK) {
        Platform::Details::throwForHResult(failure);
    }
}

}  // namespace

NetworkAuthenticationType NetworkSecuritySettings::NetworkAuthenticationType() {
    if (readFailure_ != S_OK) {
        Platform::Details::throwForHResult(readFailure_);
    }
    return type_;
}

WwanDataClass WwanConnectionProfileDetails::GetCurrentDataClass() {
    if (readFailure_ != S_OK) {
        Platform::Details::throwForHResult(readFailure_);
    }
    return dataClass_;
}

ConnectionProfile::ConnectionProfile(const Details::ProfileFacts& facts)
    : facts_(new Details::ProfileFacts(facts)) {}

ConnectionProfile::~ConnectionProfile() {
    delete facts_;
}

Ref<NetworkSecuritySettings> ConnectionProfile::NetworkSecuritySettings() {
    const NetworkFacts& f = facts_->facts;
    check(f, NetworkCall::NetworkSecuritySettings);
    if (!f.hasSecuritySettings) {
        return nullptr;
    }
    // The Connectivity:: prefix is needed: inside this class the bare name finds the method, not
    // the type. The authentication failure travels with the new object, so fetching the settings
    // succeeds and only reading the type raises.
    return Platform::ref_new<Connectivity::NetworkSecuritySettings>(
        f.authentication, failureOf(f, NetworkCall::NetworkAuthenticationType));
}

bool ConnectionProfile::IsWlanConnectionProfile() {
    check(facts_->facts, NetworkCall::IsWlanConnectionProfile);
    return facts_->facts.kind == NetworkKind::WiFi;
}

Ref<WlanConnectionProfileDetails> ConnectionProfile::WlanConnectionProfileDetails() {
    const NetworkFacts& f = facts_->facts;
    check(f, NetworkCall::WlanConnectionProfileDetails);
    // Null covers two cases: the network is of another kind, or it is Wi-Fi with hasDetails off.
    // In the second case IsWlanConnectionProfile still answers true.
    if (f.kind != NetworkKind::WiFi || !f.hasDetails) {
        return nullptr;
    }
    return Platform::ref_new<Connectivity::WlanConnectionProfileDetails>();
}

bool ConnectionProfile::IsWwanConnectionProfile() {
    check(facts_->facts, NetworkCall::IsWwanConnectionProfile);
    return facts_->facts.kind == NetworkKind::Cellular;
}

Ref<WwanConnectionProfileDetails> ConnectionProfile::WwanConnectionProfileDetails() {
    const NetworkFacts& f = facts_->facts;
    check(f, NetworkCall::WwanConnectionProfileDetails);
    if (f.kind != NetworkKind::Cellular || !f.hasDetails) {
        return nullptr;
    }
    // As with the security settings, a failure set for GetCurrentDataClass does not stop the
    // details from being made; it waits in them until that method is called.
    return Platform::ref_new<Connectivity::WwanConnectionProfileDetails>(
        f.dataClass, failureOf(f, NetworkCall::GetCurrentDataClass));
}

NetworkConnectivityLevel ConnectionProfile::GetNetworkConnectivityLevel() {
    check(facts_->facts, NetworkCall::GetNetworkConnectivityLevel);
    return facts_->facts.connectivity;
}

Ref<ConnectionProfile> NetworkInformation::GetInternetConnectionProfile() {
    // The facts are copied under the lock and used after it is released, so the failure check, the
    // kind test and the new profile all see one consistent set, and nothing is raised or created
    // while the lock is held.
    Details::ProfileFacts snapshot;
    {
        FactStore& s = store();
        std::lock_guard<std::mutex> hold(s.lock);
        snapshot.facts = s.facts;
    }
    check(snapshot.facts, NetworkCall::GetInternetConnectionProfile);
    // No network gives a null handle, not a profile with empty facts, so callers must test the
    // result.
    if (snapshot.facts.kind == NetworkKind::None) {
        return nullptr;
    }
    return Platform::ref_new<ConnectionProfile>(snapshot);
}

}  // namespace Windows::Networking::Connectivity

namespace shim {

using Windows::Networking::Connectivity::NetworkInformation;

void setNetworkFacts(const NetworkFacts& facts) {
    auto& s = Windows::Networking::Connectivity::store();
    std::lock_guard<std::mutex> hold(s.lock);
    s.facts = facts;
}

NetworkFacts networkFacts() {
    auto& s = Windows::Networking::Connectivity::store();
    std::lock_guard<std::mutex> hold(s.lock);
    return s.facts;
}

void resetNetworkFacts() {
    setNetworkFacts(NetworkFacts{});
}

// Returns only after the handlers have finished, because of the join. The caller must not hold a
// lock that a handler needs, or both threads wait forever. The catch inside the thread is
// required: an exception leaving a thread function ends the process.
void raiseNetworkStatusChanged() {
    std::thread raiser([] {
        try {
            NetworkInformation::NetworkStatusChanged.raise(nullptr);
        } catch (...) {
            // The system ignores what a handler raises.
        }
    });
    raiser.join();
}

// The facts must be stored before the raise, so that a handler asking for the current profile sees
// the new network. The store's lock is already free by then, so handlers may read or set the
// facts.
void changeNetwork(const NetworkFacts& facts) {
    setNetworkFacts(facts);
    raiseNetworkStatusChanged();
}

}  // namespace shim
