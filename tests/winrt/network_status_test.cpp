// SPDX-License-Identifier: Apache-2.0
// WinNetworkStatus: sequences of connection changes and the connection-type
// and link-encryption events they put on the wire of an open session (the core
// runs on the fake platform; changes come from the stand-in's network facts on
// a thread of their own), the facts and texts the watcher keeps, a platform
// fed by it, its registration, failing system calls, and changes racing with
// the application closing sessions and the client.
#include "winrt/component/network_status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
// False positive: GCC 12 -O2 sees null dereferences in json's iterators past its end() checks.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <nlohmann/json.hpp>
#pragma GCC diagnostic pop
#include <string>
#include <thread>
#include <vector>

#include "core/client.h"
#include "core/runtime.h"
#include "core/session.h"
#include "platform/windows/win_platform.h"
#include "shim/Testing.h"
#include "vrl/fake_platform.h"

using Platform::Ref;
using VelmoraUWP::WinNetworkStatus;
using Windows::Networking::Connectivity::NetworkAuthenticationType;
using Windows::Networking::Connectivity::NetworkConnectivityLevel;
using Windows::Networking::Connectivity::WwanDataClass;
using Json = nlohmann::json;

namespace {

// ---- Connections -------------------------------------------------------------

shim::NetworkFacts wired(bool securitySettings = true) {
    shim::NetworkFacts f;
    f.kind = shim::NetworkKind::Wired;
    // Passing false models a link whose profile offers no security settings object. The "without
    // security settings" row shows that the watcher then falls back to "None" instead of keeping
    // the last Wi-Fi value.
    f.hasSecuritySettings = securitySettings;
    return f;
}

shim::NetworkFacts wifi(int authentication, bool details = true) {
    shim::NetworkFacts f;
    f.kind = shim::NetworkKind::WiFi;
    // The cast takes any integer, so a test can also pass a value the watcher has no text for,
    // such as 12.
    f.authentication = static_cast<NetworkAuthenticationType>(authentication);
    // Without details the link is still Wi-Fi by kind and has an authentication type, but the
    // watcher does not take it as a Wi-Fi connection.
    f.hasDetails = details;
    return f;
}

shim::NetworkFacts cellular(std::uint32_t dataClass) {
    shim::NetworkFacts f;
    f.kind = shim::NetworkKind::Cellular;
    // The value is a set of flags, so callers may combine them: kUmts | kHsdpa arrives here as
    // 0xC.
    f.dataClass = static_cast<WwanDataClass>(dataClass);
    return f;
}

shim::NetworkFacts noConnection() {
    shim::NetworkFacts f;
    f.kind = shim::NetworkKind::None;
    return f;
}

shim::NetworkFacts wiredWithoutInternet() {
    shim::NetworkFacts f = wired();
    // Everything else stays as on a normal wired link, so the connectivity level alone decides
    // whether the watcher takes the connection.
    f.connectivity = NetworkConnectivityLevel::LocalAccess;
    return f;
}

// Numeric values of the WinRT enum NetworkAuthenticationType. They are plain ints so that they
// compare directly with authenticationType() and go through the cast in wifi().
constexpr int kOpen = 2;
constexpr int kWpa = 4;
constexpr int kWpaPsk = 5;
constexpr int kRsna = 7;
constexpr int kRsnaPsk = 8;
// Single bits of WwanDataClass. The watcher has a text for each of these alone, but not for a
// combination of them.
constexpr std::uint32_t kUmts = 0x4;
constexpr std::uint32_t kHsdpa = 0x8;
constexpr std::uint32_t kLteAdvanced = 0x20;

// ---- What reached the wire ------------------------------------------------------

// One state change of "ct" or "le" as a heartbeat carried it.
struct Change {
    std::string key;
    std::string newValue;
    std::string oldValue;  // "<absent>" when the event had no "old"
    bool operator==(const Change& o) const {
        return key == o.key && newValue == o.newValue && oldValue == o.oldValue;
    }
};

// gtest finds this operator through the namespace of Change and prints failed comparisons with it,
// for example ct(WiFi, Other). Outside that namespace it would not be found and gtest would dump
// raw bytes.
std::ostream& operator<<(std::ostream& out, const Change& c) {
    return out << c.key << "(" << c.newValue << ", " << c.oldValue << ")";
}

// The new value comes first and the old one second: ct("WiFi", "Other") is the move from "Other"
// to "WiFi".
Change ct(const char* newValue, const char* oldValue) {
    return {"ct", newValue, oldValue};
}

Change le(const char* newValue, const char* oldValue) {
    return {"le", newValue, oldValue};
}

class Watcher : public ::testing::Test {
  protected:
    void SetUp() override {
        // Facts and string faults are shared by the whole process, so they are put back before a
        // watcher is built; its constructor already reads the facts.
        shim::resetNetworkFacts();
        shim::clearStringFaults();
    }

    // Some tests also call this by hand after each table row, so it has to work when the client is
    // already cleaned up and nothing is pending.
    void TearDown() override {
        vrl_client_cleanup();
        // The count is read again on each pass, so a request issued while an earlier one is being
        // failed is ended too.
        while (platform.pendingCount() > 0) {
            platform.failOldest(-1, "");
        }
        shim::resetNetworkFacts();
    }

    // The core gets the addresses of the fixture's platform and settings. TearDown cleans the
    // client up while both members still exist.
    void initCore() { ASSERT_EQ(vrl_client_init("watcher", &platform, &settings), 0); }

    // Opens a content session; its sid.
    std::uint32_t openSession() {
        // Needs initCore() first. The return value is the session key, which differs in purpose
        // from the sid that heartbeats carry, hence the lookup below.
        const std::uint32_t key = vrl_session_create(&metadata, nullptr, 0);
        // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and
        // do not compile in a function that returns one.
        EXPECT_NE(key, 0u);
        vrlSession* s = vrl_session_find(key);
        return s != nullptr ? s->sid : 0;
    }

    // Lets every session send a heartbeat, then reads the "ct" and "le" changes
    // of every heartbeat of sid so far, in order.
    std::vector<Change> changesOnTheWire(std::uint32_t sid) {
        // The interval is in seconds and the fake clock in milliseconds: the default of 20
        // advances it by 20000. Each call therefore costs one more interval for every open
        // session.
        platform.advance(settings.hbInterval * 1000);
        std::vector<Change> changes;
        for (const Velmora::FakeHttpRequest& r : platform.requests()) {
            if (r.method != Velmora::FakeHttpRequest::Method::Post) {
                continue;
            }
            const Json hb = Json::parse(r.body);
            // The comparison expects the sid as a signed 32-bit number: 4000000000 is matched as
            // -294967296. The signed 64-bit default is used for a heartbeat without the field.
            if (hb.value("sid", std::int64_t{-1}) != static_cast<std::int32_t>(sid) ||
                !hb.contains("evs")) {
                continue;
            }
            for (const Json& ev : hb["evs"]) {
                if (ev.value("t", "") != "TlmStateChangeEvent" || !ev.contains("new")) {
                    continue;
                }
                // An event holding both keys would yield "ct" first. The expected lists put "le"
                // before "ct", so they also prove that the two changes travel in separate events,
                // in that order.
                for (const char* key : {"ct", "le"}) {
                    if (!ev["new"].contains(key)) {
                        continue;
                    }
                    // A missing old value is kept apart from an empty one, so an event that lost
                    // its "old" part cannot pass as a match.
                    const bool hasOld = ev.contains("old") && ev["old"].contains(key);
                    changes.push_back({key, ev["new"][key].get<std::string>(),
                                       hasOld ? ev["old"][key].get<std::string>() : "<absent>"});
                }
            }
        }
        return changes;
    }

    Velmora::FakePlatform platform{1700000000000};
    vrlSettings settings;
    vrlMetadata metadata;
};

std::string text(const Ref<Platform::String>& s) {
    // Each UTF-16 unit is cut to one char, which is exact for the ASCII texts compared here;
    // U+20AC would become the single byte 0xAC. The handle is dereferenced, so it must not be
    // null.
    return std::string(s->Data(), s->Data() + s->Length());
}

}  // namespace

TEST_F(Watcher, NewWatcherOnAWiredLinkReportsNothingAndAnswersOtherAndNone) {
    initCore();
    // The session is open before the watcher is built, so an event raised by the constructor would
    // show up on the wire and fail the last check.
    const std::uint32_t sid = openSession();
    Ref<WinNetworkStatus> watcher = Platform::ref_new<WinNetworkStatus>();
    EXPECT_FALSE(watcher->isWiFi());
    EXPECT_EQ(watcher->authenticationType(), 0);
    EXPECT_EQ(watcher->dataClass(), 0u);
    EXPECT_EQ(text(watcher->getConnectionType()), "Other");
    EXPECT_EQ(text(watcher->getAuthenticationType()), "None");
    EXPECT_TRUE(changesOnTheWire(sid).empty());
}

TEST_F(Watcher, ChangeSequencesPutTheirEventsOnTheWire) {
    struct Case {
        const char* name;
        // Applied in order once the session is open, each as one raised network change.
        std::vector<shim::NetworkFacts> steps;
        // The complete list for the session, in order. An empty list means that the steps must
        // produce no event at all.
        std::vector<Change> wire;
        // Checked apart from the wire because the two can differ: combined flags end as "Other"
        // without any event, since "Other" to "Other" is no change.
        const char* connectionType;  // the watcher's texts afterwards
        const char* authentication;
    };
    // The partial rows show the order of work. A wired link without Internet access still turns
    // "Wpa" into "None" but leaves "WiFi", so the security settings are handled before the
    // connectivity level counts. Wi-Fi without details likewise reports only "le". A repeated
    // Wi-Fi event is silent, while a repeated cellular event reports "ct" again with the same old
    // value "Other", not "LteAdvanced".
    const Case cases[] = {
        {"wired to Wi-Fi and back",
         {wifi(kRsnaPsk), wired()},
         {le("RsnaPsk", "None"), ct("WiFi", "Other"), le("None", "RsnaPsk"), ct("Other", "WiFi")},
         "Other",
         "None"},
        {"back to a wired link without security settings",
         {wifi(kWpaPsk), wired(false)},
         {le("WpaPsk", "None"), ct("WiFi", "Other"), le("None", "WpaPsk"), ct("Other", "WiFi")},
         "Other",
         "None"},
        {"open network to WPA2-Personal",
         {wifi(kOpen), wifi(kRsnaPsk)},
         {le("Open80211", "None"), ct("WiFi", "Other"), le("RsnaPsk", "Open80211")},
         "WiFi",
         "RsnaPsk"},
        {"Wi-Fi event while on Wi-Fi",
         {wifi(kWpa), wifi(kWpa)},
         {le("Wpa", "None"), ct("WiFi", "Other")},
         "WiFi",
         "Wpa"},
        {"cellular event with an unchanged data class",
         {cellular(kLteAdvanced), cellular(kLteAdvanced)},
         {ct("LteAdvanced", "Other"), ct("LteAdvanced", "Other")},
         "LteAdvanced",
         "None"},
        {"cellular data class changes",
         {cellular(kUmts), cellular(kHsdpa)},
         {ct("Umts", "Other"), ct("Hsdpa", "Umts")},
         "Hsdpa",
         "None"},
        {"Wi-Fi to cellular to wired",
         {wifi(kRsnaPsk), cellular(kUmts), wired()},
         {le("RsnaPsk", "None"), ct("WiFi", "Other"), le("None", "RsnaPsk"), ct("Umts", "WiFi"),
          ct("Other", "Umts")},
         "Other",
         "None"},
        {"a combination of data-class flags is Other",
         {cellular(kUmts | kHsdpa), wired()},
         {},
         "Other",
         "None"},
        {"an unknown authentication type is Unknown",
         {wifi(12)},
         {le("Unknown", "None"), ct("WiFi", "Other")},
         "WiFi",
         "Unknown"},
        {"no Internet connection changes nothing",
         {wifi(kRsna), noConnection()},
         {le("Rsna", "None"), ct("WiFi", "Other")},
         "WiFi",
         "Rsna"},
        {"a wired link without Internet access is not taken",
         {wifi(kWpa), wiredWithoutInternet()},
         {le("Wpa", "None"), ct("WiFi", "Other"), le("None", "Wpa")},
         "WiFi",
         "None"},
        {"Wi-Fi without its details object",
         {wifi(kRsnaPsk, false)},
         {le("RsnaPsk", "None")},
         "Other",
         "RsnaPsk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row must begin on the default wired link, because the constructor on the next line
        // takes its first facts from here and the rows expect "Other" and "None" as the first old
        // values.
        shim::resetNetworkFacts();
        Ref<WinNetworkStatus> watcher = Platform::ref_new<WinNetworkStatus>();
        watcher->startListening();
        initCore();
        const std::uint32_t sid = openSession();
        for (const shim::NetworkFacts& step : c.steps) {
            // The checks below need the watcher to have handled the change by the time this call
            // returns.
            shim::changeNetwork(step);
        }
        // The fixture's platform lives through all rows, so requests of earlier rows are told
        // apart by their sid.
        EXPECT_EQ(changesOnTheWire(sid), c.wire);
        EXPECT_EQ(text(watcher->getConnectionType()), c.connectionType);
        EXPECT_EQ(text(watcher->getAuthenticationType()), c.authentication);
        // The watcher lives until the end of the loop body, so it is unhooked before the core is
        // torn down.
        watcher->stopListening();
        // Ends the client so that the next row's initCore() can start a new one. After the last
        // row gtest runs it once more.
        TearDown();
    }
}

TEST_F(Watcher, CombinedDataClassIsKeptAsItIs) {
    Ref<WinNetworkStatus> watcher = Platform::ref_new<WinNetworkStatus>();
    watcher->startListening();
    shim::changeNetwork(cellular(kUmts | kHsdpa));
    // 0x4 | 0x8 is stored as 0xC, although only single flags have a text; the text alone falls
    // back to "Other".
    EXPECT_EQ(watcher->dataClass(), kUmts | kHsdpa);
    EXPECT_EQ(text(watcher->getConnectionType()), "Other");
    shim::changeNetwork(wired());
    // A wired link clears the class, so a later text cannot come from the cellular link that is
    // gone.
    EXPECT_EQ(watcher->dataClass(), 0u);
}

TEST_F(Watcher, ChangesBeforeInitUpdateTheFactsAndReachNoSession) {
    Ref<WinNetworkStatus> watcher = Platform::ref_new<WinNetworkStatus>();
    watcher->startListening();
    shim::changeNetwork(wifi(kRsnaPsk));
    EXPECT_TRUE(watcher->isWiFi());
    // No client exists yet, so the facts are stored independently of whether a session can be told
    // about them.
    EXPECT_EQ(watcher->authenticationType(), kRsnaPsk);

    initCore();
    const std::uint32_t sid = openSession();
    EXPECT_TRUE(changesOnTheWire(sid).empty());
    // Reports go on once sessions exist.
    shim::changeNetwork(wired());
    // The old values come from the facts stored before the client existed. The session is told of
    // a move away from "WiFi" although it was not sent "WiFi" as a new value before.
    EXPECT_EQ(changesOnTheWire(sid),
              (std::vector<Change>{le("None", "RsnaPsk"), ct("Other", "WiFi")}));
}

TEST_F(Watcher, EveryOpenSessionHearsOfAChange) {
    Ref<WinNetworkStatus> watcher = Platform::ref_new<WinNetworkStatus>();
    watcher->startListening();
    initCore();
    const std::uint32_t first = openSession();
    const std::uint32_t second = openSession();
    shim::changeNetwork(wifi(kOpen));
    const std::vector<Change> expected = {le("Open80211", "None"), ct("WiFi", "Other")};
    // This call advances the clock for both sessions. The next one advances it again, which must
    // add no further change to the second session's list.
    EXPECT_EQ(changesOnTheWire(first), expected);
    EXPECT_EQ(changesOnTheWire(second), expected);
}

TEST_F(Watcher, ConstructionDescribesTheCurrentConnection) {
    // Sets the facts without raising a change, so what the watcher knows can only come from its
    // constructor.
    shim::setNetworkFacts(wifi(kRsnaPsk));
    Ref<WinNetworkStatus> onWiFi = Platform::ref_new<WinNetworkStatus>();
    EXPECT_EQ(text(onWiFi->getConnectionType()), "WiFi");
    EXPECT_EQ(text(onWiFi->getAuthenticationType()), "RsnaPsk");

    shim::setNetworkFacts(cellular(kLteAdvanced));
    Ref<WinNetworkStatus> onCellular = Platform::ref_new<WinNetworkStatus>();
    EXPECT_EQ(text(onCellular->getConnectionType()), "LteAdvanced");
    // Building a watcher reads the connection but does not register it for changes;
    // startListening() does that.
    EXPECT_FALSE(onCellular->isListening());
}

TEST_F(Watcher, FailingSystemCallsEndTheRunAndKeepWhatWasStored) {
    struct Case {
        const char* name;
        shim::NetworkCall failing;
        bool isWiFi;
        std::int32_t authentication;
        // Stays 0 unless the run gets as far as storing the new class, because the Wi-Fi start has
        // none.
        std::uint32_t dataClass;
        std::vector<Change> wire;
    };
    // Each starts on Wi-Fi with WPA and moves to cellular UMTS (no security settings).
    const Case cases[] = {
        {"no profile", shim::NetworkCall::GetInternetConnectionProfile, true, kWpa, 0, {}},
        {"security settings", shim::NetworkCall::NetworkSecuritySettings, true, kWpa, 0, {}},
        {"cellular check", shim::NetworkCall::IsWwanConnectionProfile, true, kWpa, 0, {}},
        {"data class", shim::NetworkCall::GetCurrentDataClass, false, kWpa, 0, {}},
        {"connectivity level (not asked on cellular)",
         shim::NetworkCall::GetNetworkConnectivityLevel,
         false,
         kWpa,
         kUmts,
         {ct("Umts", "WiFi")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the watcher is built, so it starts out on Wi-Fi and no event precedes the one
        // under test.
        shim::setNetworkFacts(wifi(kWpa));
        Ref<WinNetworkStatus> watcher = Platform::ref_new<WinNetworkStatus>();
        watcher->startListening();
        initCore();
        const std::uint32_t sid = openSession();
        shim::NetworkFacts next = cellular(kUmts);
        // On cellular, absent security settings leave the stored authentication alone, unlike on a
        // wired link. That is why even the completed run keeps kWpa and sends no "le".
        next.hasSecuritySettings = false;
        // The failure belongs to these facts only, so the constructor's calls above were not
        // affected.
        next.failures[c.failing] = E_FAIL;
        shim::changeNetwork(next);
        EXPECT_EQ(watcher->isWiFi(), c.isWiFi);
        EXPECT_EQ(watcher->authenticationType(), c.authentication);
        EXPECT_EQ(watcher->dataClass(), c.dataClass);
        EXPECT_EQ(changesOnTheWire(sid), c.wire);
        TearDown();
    }
}

TEST_F(Watcher, TextsFailAsTheirStringCreationDoes) {
    Ref<WinNetworkStatus> watcher = Platform::ref_new<WinNetworkStatus>();
    // Makes the next string creation fail, once. It has to be armed again for the second text, and
    // the last call of the test succeeds without any clearing.
    shim::failStringCreation(0);
    EXPECT_THROW(watcher->getConnectionType(), Platform::OutOfMemoryException);
    shim::failStringCreation(0);
    EXPECT_THROW(watcher->getAuthenticationType(), Platform::OutOfMemoryException);
    EXPECT_EQ(text(watcher->getAuthenticationType()), "None");
}

TEST_F(Watcher, ListensOnceAndDoesNotKeepItselfAlive) {
    auto& source = Windows::Networking::Connectivity::NetworkInformation::NetworkStatusChanged;
    // Counts are compared with this baseline, so handlers registered elsewhere do not matter.
    const std::size_t before = source.handlerCount();
    Ref<WinNetworkStatus> watcher = Platform::ref_new<WinNetworkStatus>();
    watcher->startListening();
    watcher->startListening();
    EXPECT_TRUE(watcher->isListening());
    // A second registration would deliver each change twice and leave one handler behind after a
    // single stop.
    EXPECT_EQ(source.handlerCount(), before + 1);
    watcher->stopListening();
    watcher->stopListening();
    EXPECT_FALSE(watcher->isListening());
    EXPECT_EQ(source.handlerCount(), before);

    // Listening, the last handle going destroys the watcher and its registration.
    watcher->startListening();
    watcher = nullptr;
    // Had the registered handler held a strong reference, the watcher would still be alive here
    // with a count of 1.
    EXPECT_EQ(shim::liveCount<WinNetworkStatus>(), 0u);
    EXPECT_EQ(source.handlerCount(), before);
    shim::changeNetwork(wifi(kOpen));  // nobody left to hear it
}

TEST_F(Watcher, StoppedWatcherKeepsItsFacts) {
    Ref<WinNetworkStatus> watcher = Platform::ref_new<WinNetworkStatus>();
    watcher->startListening();
    shim::changeNetwork(wifi(kRsna));
    watcher->stopListening();
    shim::changeNetwork(wired());
    // Stopping neither clears the facts nor lets the later wired change in.
    EXPECT_TRUE(watcher->isWiFi());
    EXPECT_EQ(text(watcher->getAuthenticationType()), "Rsna");
}

TEST_F(Watcher, FeedsThePlatformsNetworkTexts) {
    // Declared outside the block below, so it outlives the watcher that holds its address.
    VelmoraUWP::WinPlatform winPlatform;
    winPlatform.setWiFi(true);  // a stale fact the new watcher puts right
    char buffer[64];
    {
        Ref<WinNetworkStatus> watcher = Platform::ref_new<WinNetworkStatus>(&winPlatform);
        watcher->startListening();
        // The return value is the length without the terminating NUL: 5 for "Other".
        ASSERT_EQ(winPlatform.getConnectionType(buffer, sizeof buffer), 5);
        EXPECT_STREQ(buffer, "Other");

        shim::changeNetwork(wifi(kRsnaPsk));
        winPlatform.getConnectionType(buffer, sizeof buffer);
        EXPECT_STREQ(buffer, "WiFi");
        winPlatform.getLinkEncryption(buffer, sizeof buffer);
        EXPECT_STREQ(buffer, "RsnaPsk");

        shim::changeNetwork(cellular(kLteAdvanced));
        winPlatform.getConnectionType(buffer, sizeof buffer);
        EXPECT_STREQ(buffer, "LteAdvanced");
        winPlatform.getLinkEncryption(buffer, sizeof buffer);
        EXPECT_STREQ(buffer, "None");
    }
    // An activated watcher feeds no platform.
    Ref<WinNetworkStatus> other = Platform::ref_new<WinNetworkStatus>();
    other->startListening();
    shim::changeNetwork(wifi(kOpen));
    // The platform still has the last text it was fed, although its own watcher is gone and
    // another one has just seen Wi-Fi.
    winPlatform.getConnectionType(buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "LteAdvanced");
}

// Changes arrive on system threads while the application opens and closes
// sessions and the client: every walk holds its records, nothing is freed under
// it (the sanitizer builds check the memory and the locks).
TEST_F(Watcher, ChangesRaceWithSessionAndClientCleanup) {
    Ref<WinNetworkStatus> watcher = Platform::ref_new<WinNetworkStatus>();
    watcher->startListening();
    std::atomic<bool> stop{false};
    std::atomic<int> raised{0};
    std::thread changer([&] {
        const shim::NetworkFacts steps[] = {wifi(kRsnaPsk), cellular(kUmts), wired(),
                                            cellular(kLteAdvanced)};
        for (std::size_t i = 0; !stop.load(); ++i) {
            // The 4 is the number of steps above and must change with them. The counter goes up
            // only after the change was delivered.
            shim::changeNetwork(steps[i % 4]);
            raised.fetch_add(1);
        }
    });
    for (int round = 0; round < 30; ++round) {
        // A failing ASSERT inside initCore() returns from that helper only, so the test still
        // reaches the join below.
        initCore();
        std::vector<std::uint32_t> keys;
        for (int i = 0; i < 3; ++i) {
            keys.push_back(vrl_session_create(&metadata, nullptr, 0));
        }
        const int seen = raised.load();
        // Two more changes are needed to be sure that one ran entirely with the sessions open.
        // With seen at 10, change 11 may have begun before they were, but change 12 starts only
        // after 11 was counted.
        while (raised.load() < seen + 2) {
            std::this_thread::yield();
        }
        // One session is closed by its own call and the other two by the client's cleanup, so
        // changes race with both ways of closing.
        EXPECT_EQ(vrl_session_cleanup(keys[1]), 0);
        EXPECT_EQ(vrl_client_cleanup(), 0);
        while (platform.pendingCount() > 0) {
            platform.failOldest(-1, "");
        }
    }
    stop.store(true);
    // Joined before the watcher and the atomics go out of scope; destroying a joinable std::thread
    // would end the process.
    changer.join();
    EXPECT_EQ(vrl_session_live_count(), 0);
}
