// SPDX-License-Identifier: Apache-2.0
// WinClient through the stand-in: the process's WinPlatform on the manual
// thread pool with scripted HTTP, so every heartbeat is read back as JSON. The
// statics with a JSNotifier and what each puts on the wire, the refusal
// values, init's debugger lines with the masked customer key, the exception
// shield's exact lines and results, ad breaks, the release of what the core was
// handed (players die with their sessions), and the process's network watcher.
#include "winrt/component/win_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
// False positive: GCC 12 -O2 sees null dereferences in json's iterators past its end() checks.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <nlohmann/json.hpp>
#pragma GCC diagnostic pop
#include <string>
#include <utility>
#include <vector>

#include "core/client.h"
#include "core/runtime.h"
#include "core/session.h"
#include "core/session_events.h"
#include "platform/windows/win_platform.h"
#include "shim/Platform.Collections.h"
#include "shim/Testing.h"
#include "winrt/base/bridges.h"
#include "winrt/component/activation.h"
#include "winrt/component/network_status.h"

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Platform::Ref;
using Platform::ref_new;
using Platform::String;
using VelmoraUWP::JSNotifier;
using VelmoraUWP::NotifierBridge;
using VelmoraUWP::WinClient;
using VelmoraUWP::WinContentInfo;
using VelmoraUWP::WinSessionParams;
using VelmoraUWP::WinSettings;

namespace {

using StringMap = Platform::Collections::Map<Ref<String>, Ref<String>>;

// Keeps the low byte of each UTF-16 unit, so text outside Latin-1 is mangled. That does no harm
// here: the result goes only into SCOPED_TRACE labels, never into a comparison.
std::string narrow(const std::u16string& text) {
    std::string out;
    for (char16_t unit : text) {
        out.push_back(static_cast<char>(unit));
    }
    return out;
}

// Widens byte by byte without decoding UTF-8, which is right for ASCII only. Its one use is the
// default gateway URL in the expected debugger lines.
std::u16string wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// Sets just the asset name and viewer id and leaves every other property at its default. Two calls
// with the same name therefore describe equal content, which the comparison of the create forms
// relies on.
Ref<WinContentInfo> content(const char16_t* assetName) {
    Ref<WinContentInfo> info = ref_new<WinContentInfo>();
    info->setAssetName(assetName);
    info->setViewerId(u"viewer-7");
    return info;
}

// Inserts the pairs in the order given. Tests compare the result as a JSON object, where key order
// does not count, so {b, a} going in may be checked against {a, b}.
Ref<StringMap> attributes(std::vector<std::pair<const char16_t*, const char16_t*>> pairs) {
    Ref<StringMap> map = ref_new<StringMap>();
    for (const auto& p : pairs) {
        map->Insert(p.first, p.second);
    }
    return map;
}

// The message of the stand-in's exception for a code.
std::u16string messageOf(HRESULT hresult) {
    try {
        Platform::Details::throwForHResult(hresult);
    } catch (const Platform::Exception& e) {
        return std::u16string(e.Message()->Data());
    }
    // Reached only if nothing was thrown; the empty text then stands for "no message".
    return {};
}

// The client, its platform and the shim's queues, HTTP record and debug output belong to the
// process, not to a test, so SetUp and TearDown bring them back to a known state around each one.
// SetUp leaves the client uninitialised: tests call initClient() themselves, since several of them
// first check what the statics answer before init.
class WinClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // With the manual pool, queued work runs when a test asks for it through
        // runThreadPoolWork() or the manual clock. That is what makes the order of heartbeats and
        // the live-object counts repeatable.
        shim::setManualThreadPool(true);
        shim::scriptHttp(true);
        shim::clearHttpScript();
        settings = ref_new<WinSettings>();
        WinClient::platform();  // made once per process, with its device lines
        // Has to follow platform(): the first test of the process would otherwise find the device
        // lines ahead of init's own, and the tests that index debugLines() from 0 would read the
        // wrong lines.
        shim::clearDebugOutput();
    }

    void TearDown() override {
        // S_OK disarms a fault that a test left armed when it stopped early. It comes before
        // cleanup(), which is itself a shielded static and would take the fault instead of closing
        // the client.
        VelmoraUWP::detail::failNextStatic(S_OK);
        shim::clearStringFaults();
        // The result is ignored because it depends on the test: 0 when the client is still open, 1
        // when the test never initialised it or has already cleaned up.
        WinClient::cleanup();
        // Work left by the cleanup runs now, before the HTTP script and the debug output are
        // cleared, so its requests and lines do not turn up in the next test.
        shim::runThreadPoolWork();
        shim::clearHttpScript();
        shim::clearDebugOutput();
    }

    // Opens the client with the fixture's settings and runs the work that init queued. A failing
    // ASSERT leaves only this helper, not the calling test, so the test's later checks fail as
    // well; look at the first failure.
    void initClient() {
        ASSERT_EQ(WinClient::init(u"customer-key-0123", settings), 0);
        shim::runThreadPoolWork();
    }

    // Maps the key an application holds to the id that heartbeats carry. The lookup finds open
    // sessions only and gives 0 otherwise, so read the id before cleaning the session up.
    static std::uint32_t sidOf(std::int32_t key) {
        vrlSession* s = vrl_session_find(static_cast<std::uint32_t>(key));
        return s != nullptr ? s->sid : 0;
    }

    // Every heartbeat posted so far, as JSON, after the waiting work has run.
    static std::vector<Json> heartbeats() {
        shim::runThreadPoolWork();
        std::vector<Json> out;
        for (const shim::RecordedHttpRequest& r : shim::httpRequests()) {
            // Other methods are passed over, so only posted bodies are parsed. A body that is not
            // valid JSON makes parse() throw, which fails the running test without an extra check.
            if (r.method == "POST") {
                out.push_back(Json::parse(r.body));
            }
        }
        return out;
    }

    // Filters by the "sid" field. It runs the waiting work but does not move the clock, so it sees
    // what is already due and no new periodic heartbeat.
    static std::vector<Json> heartbeatsOf(std::uint32_t sid) {
        std::vector<Json> out;
        for (Json& hb : heartbeats()) {
            // The id is compared in its signed 32-bit form: a sid of 4000000000 is looked for as
            // -294967296. Comparing the unsigned value would miss every id from 2^31 upwards.
            if (hb.value("sid", std::int64_t{-1}) == static_cast<std::int32_t>(sid)) {
                // Moving out is fine because heartbeats() builds a fresh vector on each call, and
                // the loop keeps that temporary alive until it ends.
                out.push_back(std::move(hb));
            }
        }
        return out;
    }

    // The events of sid's heartbeats so far, after one more heartbeat period.
    static std::vector<Json> eventsOf(std::uint32_t sid) {
        // Events wait in the session until a heartbeat takes them along, so the clock must move
        // before they can be read. Each call moves it again, and the result starts from the first
        // recorded heartbeat, so a second call repeats the earlier events.
        shim::advanceManualClock(20s);
        std::vector<Json> out;
        for (const Json& hb : heartbeatsOf(sid)) {
            // The check is needed, not just tidy: operator[] on a const Json must not be used with
            // a key that is absent.
            if (hb.contains("evs")) {
                for (const Json& ev : hb["evs"]) {
                    out.push_back(ev);
                }
            }
        }
        return out;
    }

    // The events of type t (and, for custom events, named name).
    static std::vector<Json> select(const std::vector<Json>& events, const std::string& t,
                                    const std::string& name = "") {
        std::vector<Json> out;
        for (const Json& ev : events) {
            // value() with a default lets an event without "t" or "name" simply fail to match
            // instead of throwing. An empty name argument accepts every name.
            if (ev.value("t", "") == t && (name.empty() || ev.value("name", "") == name)) {
                out.push_back(ev);
            }
        }
        return out;
    }

    // The state changes of key ("ps", "br", ...), as their new values.
    static std::vector<Json> changes(const std::vector<Json>& events, const std::string& key) {
        // Collects the values in the order they were posted and skips state changes that do not
        // mention the key. A single setBitrate(key, 1500) gives {1500} for "br", so comparing with
        // an exact list also catches repeated reports.
        std::vector<Json> out;
        for (const Json& ev : select(events, "TlmStateChangeEvent")) {
            if (ev.contains("new") && ev["new"].contains(key)) {
                out.push_back(ev["new"][key]);
            }
        }
        return out;
    }

    // Made anew by SetUp with default values. A test that needs others must set them before it
    // calls init.
    Ref<WinSettings> settings;
};

}  // namespace

// Runs without init: the version is available while the client is closed.
TEST_F(WinClientTest, VersionIsThisLayersOwn) {
    EXPECT_EQ(std::u16string(WinClient::getVersion()->Data()), u"2.180.0.0");
}

TEST_F(WinClientTest, InitWritesSevenLinesWithTheKeyMasked) {
    // Each value set here comes back in one of the lines below. The gateway URL is left alone, so
    // its line must show the core's default.
    settings->setHbInterval(30);
    settings->setPollInterval(250);
    settings->setLogLevel(0);
    settings->setEnablePlayerStateInference(true);
    ASSERT_EQ(WinClient::init(u"abcdefghijkl3456", settings), 0);
    const std::vector<std::u16string> lines = shim::debugLines();
    ASSERT_GE(lines.size(), 7u);
    // Only the first seven lines are fixed. Anything logged after them is allowed, hence the "at
    // least" check above and the cut here.
    const std::vector<std::u16string> first(lines.begin(), lines.begin() + 7);
    EXPECT_EQ(first, (std::vector<std::u16string>{
                         u"customerKey: (16 characters) ...3456",
                         u"[C++SDK] customerKey = (16 characters) ...3456",
                         u"[C++SDK] Settings->gatewayURL = " + wide(vrl_default_gateway_url()),
                         u"[C++SDK] Settings->hbInterval = 30",
                         u"[C++SDK] Settings->pollInterval = 250",
                         u"[C++SDK] Settings->logLevel = 0",
                         u"[C++SDK] Settings->enablePlayerStateInference = 1",
                     }));
    // Searches the whole output for the twelve hidden characters, so a later line that printed the
    // key in full would fail too, not just one of the seven.
    EXPECT_EQ(shim::debugOutput().find(u"abcdefghijkl"), std::u16string::npos);
}

// The tail shown is a quarter of the length, rounded down and capped at four. 3 characters give
// 3/4 = 0, so no tail and no dots; 8 give 2, "gh"; 48 give 12, cut to 4, "WXYZ".
TEST_F(WinClientTest, MaskShowsTheLengthAndAtMostAQuarterOfTheKeyUpToFourCharacters) {
    struct Case {
        const char16_t* key;
        const char16_t* masked;
    };
    const Case cases[] = {
        {u"", u"(0 characters)"},
        {u"abc", u"(3 characters)"},
        {u"abcdefgh", u"(8 characters) ...gh"},
        {u"0123456789abcdef0123456789abcdef0123456789abWXYZ", u"(48 characters) ...WXYZ"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(narrow(c.key));
        shim::clearDebugOutput();
        ASSERT_EQ(WinClient::init(c.key, settings), 0);  // an empty key is accepted
        const std::vector<std::u16string> lines = shim::debugLines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0], std::u16string(u"customerKey: ") + c.masked);
        EXPECT_EQ(lines[1], std::u16string(u"[C++SDK] customerKey = ") + c.masked);
        // Each case needs its own cleanup, because a second init on an open client is refused and
        // the next key would then fail the ASSERT above.
        EXPECT_EQ(WinClient::cleanup(), 0);
        shim::runThreadPoolWork();
    }
}

TEST_F(WinClientTest, InitRefusals) {
    // Absent settings: only the key's two lines, then the core's refusal.
    EXPECT_EQ(WinClient::init(u"key", nullptr), 1);
    const std::vector<std::u16string> lines = shim::debugLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], u"[C++SDK] customerKey = (3 characters)");
    EXPECT_EQ(shim::debugOutput().find(u"Settings->"), std::u16string::npos);
    // Succeeds after the refusal above, which shows that a refused init leaves the client closed
    // and free to be opened.
    initClient();
    EXPECT_EQ(WinClient::init(u"again", settings), 1);  // already initialised
    EXPECT_EQ(WinClient::cleanup(), 0);
    // The second cleanup finds nothing open and is refused with 1, the same answer as before any
    // init.
    EXPECT_EQ(WinClient::cleanup(), 1);
}

TEST_F(WinClientTest, EveryInitHandsTheCoreTheProcessPlatform) {
    initClient();
    // Compares addresses, not contents: the core must be handed the one process-wide platform, and
    // the same one again after a cleanup and a second init.
    EXPECT_EQ(vrl_client_platform(), &VelmoraUWP::WinPlatform::instance());
    EXPECT_EQ(WinClient::cleanup(), 0);
    initClient();
    EXPECT_EQ(vrl_client_platform(), &VelmoraUWP::WinPlatform::instance());
    // One watcher for the process, listening, and the component stays loaded.
    ASSERT_TRUE(WinClient::networkWatcher());
    EXPECT_TRUE(WinClient::networkWatcher()->isListening());
    // Still one after two inits, so opening the client again must reuse the watcher instead of
    // adding another that would report each change twice.
    EXPECT_EQ(shim::liveCount<VelmoraUWP::WinNetworkStatus>(), 1u);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
}

// One table run twice: first with key 1 while the client is closed, then with key 99, which no
// session has, while it is open. For the create calls 0 means that no session was made; for the
// others 0 is success and 1 a refusal.
TEST_F(WinClientTest, RefusalsBeforeInitAndForUnknownKeys) {
    Ref<JSNotifier> notifier = ref_new<JSNotifier>();
    // result before init, result with an unknown key after init
    struct Case {
        const char* name;
        std::function<std::int32_t(std::int32_t key)> call;
        std::int32_t beforeInit;
        std::int32_t unknownKey;
    };
    const Case cases[] = {
        {"createSession", [](std::int32_t) { return WinClient::createSession(content(u"a")); }, 0,
         -2},
        {"createAdSession",
         [](std::int32_t k) { return WinClient::createAdSession(k, content(u"a")); }, 0, 0},
        {"cleanupSession", [](std::int32_t k) { return WinClient::cleanupSession(k); }, 1, 1},
        {"attachJSNotifier",
         [&](std::int32_t k) { return WinClient::attachJSNotifier(k, notifier); }, 1, 1},
        {"detachJSNotifier", [](std::int32_t k) { return WinClient::detachJSNotifier(k); }, 1, 1},
        {"attachPlayer", [&](std::int32_t k) { return WinClient::attachPlayer(k, notifier); }, 1,
         1},
        {"detachPlayer", [](std::int32_t k) { return WinClient::detachPlayer(k); }, 1, 1},
        {"adStart", [](std::int32_t k) { return WinClient::adStart(k); }, 1, 1},
        // The pod events of an unknown key go to the global session.
        {"adStart client side", [](std::int32_t k) { return WinClient::adStart(k, 0); }, 1, 0},
        {"adStart server side", [](std::int32_t k) { return WinClient::adStart(k, 1); }, 1, 0},
        {"adEnd", [](std::int32_t k) { return WinClient::adEnd(k); }, 1, 0},
        {"adEndNoPod", [](std::int32_t k) { return WinClient::adEndNoPod(k); }, 1, 1},
        {"sendEvent", [](std::int32_t k) { return WinClient::sendEvent(k, u"e", nullptr); }, 1, 0},
        {"reportError", [](std::int32_t k) { return WinClient::reportError(k, u"e", 1); }, 1, 1},
        {"updateContentInfo",
         [](std::int32_t k) { return WinClient::updateContentInfo(k, content(u"b")); }, 1, 1},
        {"setBitrate", [](std::int32_t k) { return WinClient::setBitrate(k, 100); }, 1, 1},
        {"setAverageBitrate", [](std::int32_t k) { return WinClient::setAverageBitrate(k, 100); },
         1, 1},
        {"setSeekStart", [](std::int32_t k) { return WinClient::setSeekStart(k, 10); }, 1, 1},
        {"setSeekEnd", [](std::int32_t k) { return WinClient::setSeekEnd(k); }, 1, 1},
        {"setCDNServerIP", [](std::int32_t k) { return WinClient::setCDNServerIP(k, u"1.2.3.4"); },
         1, 1},
        {"setDroppedFrameCount",
         [](std::int32_t k) { return WinClient::setDroppedFrameCount(k, 3); }, 1, 1},
        {"reportLanguage", [](std::int32_t k) { return WinClient::reportLanguage(k, 0, u"en"); }, 1,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(1), c.beforeInit);
    }
    // Checked apart from the table: as a row, it would close the client in the second run and the
    // rows after it would no longer test unknown keys.
    EXPECT_EQ(WinClient::cleanup(), 1);
    initClient();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // -2 marks createSession, which takes no key. There is no unknown-key case for it, and
        // calling it here would open a real session.
        if (c.unknownKey != -2) {
            EXPECT_EQ(c.call(99), c.unknownKey);
        }
    }
    // Absent arguments that the core never sees.
    EXPECT_EQ(WinClient::createSession(nullptr), 0);
    EXPECT_EQ(WinClient::createAdSession(1, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(WinClient::updateContentInfo(1, nullptr), 1);
    EXPECT_EQ(WinClient::attachPlayer(1, nullptr), 1);
    EXPECT_EQ(WinClient::attachJSNotifier(1, nullptr), 1);
    // The count also covers the table's runs, where attachJSNotifier and attachPlayer were given a
    // real notifier: after a refusal no bridge may be left holding it.
    EXPECT_EQ(shim::liveCount<NotifierBridge>(), 0u);  // nothing was made for them
}

// Drives one session through the keyed statics, then checks the results in one pass over its
// events and heartbeats. All calls are made before the clock moves, so the reading further down
// sees everything at once.
TEST_F(WinClientTest, EveryStaticReachesTheCoreWithAJSNotifier) {
    initClient();
    Ref<JSNotifier> notifier = ref_new<JSNotifier>();
    notifier->setFrameworkName(u"hand-fed");
    notifier->setPlayheadTime(1000);
    Ref<WinSessionParams> params = ref_new<WinSessionParams>();
    const std::int32_t key = WinClient::createSession(content(u"movie"), notifier, params);
    ASSERT_GT(key, 0);
    // Taken while the session is open, since sidOf() cannot find it after cleanupSession().
    const std::uint32_t sid = sidOf(key);
    notifier->setPlayerState(VRL_STATE_PLAYING);

    EXPECT_EQ(WinClient::setBitrate(key, 1500), 0);
    EXPECT_EQ(WinClient::setAverageBitrate(key, 1200), 0);
    EXPECT_EQ(WinClient::setSeekStart(key, 5000), 0);
    EXPECT_EQ(WinClient::setSeekEnd(key), 0);
    EXPECT_EQ(WinClient::setCDNServerIP(key, u"10.0.0.1"), 0);
    EXPECT_EQ(WinClient::setDroppedFrameCount(key, 7), 0);
    EXPECT_EQ(WinClient::reportLanguage(key, VRL_LANGUAGE_AUDIO, u"en"), 0);
    EXPECT_EQ(WinClient::reportError(key, u"decode failed", 1), 0);
    EXPECT_EQ(WinClient::sendEvent(key, u"chapter", attributes({{u"b", u"2"}, {u"a", u"1"}})), 0);
    EXPECT_EQ(WinClient::sendEvent(key, u"bare", nullptr), 0);
    EXPECT_EQ(WinClient::updateContentInfo(key, content(u"movie 2")), 0);
    EXPECT_EQ(WinClient::detachJSNotifier(key), 0);
    EXPECT_EQ(WinClient::attachJSNotifier(key, notifier), 0);
    EXPECT_EQ(WinClient::detachPlayer(key), 0);
    EXPECT_EQ(WinClient::attachPlayer(key, notifier), 0);

    // Moves the clock by one heartbeat period, so the events of all the calls above are posted
    // before any of them is looked for.
    const std::vector<Json> events = eventsOf(sid);
    // An exact list, although the notifier was detached and attached twice in between: a change of
    // player must not report the bitrate again.
    EXPECT_EQ(changes(events, "br"), (std::vector<Json>{1500}));
    EXPECT_EQ(changes(events, "avgbr"), (std::vector<Json>{1200}));
    EXPECT_EQ(changes(events, "csi"), (std::vector<Json>{"10.0.0.1"}));
    const std::vector<Json> seeks = select(events, "TlmSeekEvent");
    ASSERT_EQ(seeks.size(), 2u);
    EXPECT_EQ(seeks[0].value("act", ""), "pss");
    // The default of -1 differs from the expected 5000, so a missing target position fails here
    // and cannot pass by accident.
    EXPECT_EQ(seeks[0].value("skto", -1), 5000);
    EXPECT_EQ(seeks[1].value("act", ""), "pse");
    EXPECT_FALSE(seeks[1].contains("skto"));  // position -1
    const std::vector<Json> errors = select(events, "TlmErrorEvent");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].value("err", ""), "decode failed");
    // The third argument of reportError, 1 for a fatal error, arrives as the boolean "ft". The
    // default is false, so a missing field fails.
    EXPECT_EQ(errors[0].value("ft", false), true);
    const std::vector<Json> chapter = select(events, "TlmCustomEvent", "chapter");
    ASSERT_EQ(chapter.size(), 1u);
    EXPECT_EQ(chapter[0]["attr"], (Json{{"a", "1"}, {"b", "2"}}));
    const std::vector<Json> bare = select(events, "TlmCustomEvent", "bare");
    ASSERT_EQ(bare.size(), 1u);
    // A null attribute map may be sent as no "attr" at all or as an empty one; both are accepted.
    EXPECT_TRUE(!bare[0].contains("attr") || bare[0]["attr"].empty());
    // The player's state before each detach, the hand-over after each attach.
    const std::vector<Json> states = changes(events, "ps");
    // Only the presence of the two states is checked, not their order or how often they occur.
    EXPECT_NE(std::find(states.begin(), states.end(), Json(VRL_STATE_PLAYING)), states.end());
    EXPECT_NE(std::find(states.begin(), states.end(), Json(VRL_STATE_NOTMONITORED)), states.end());

    const std::vector<Json> hbs = heartbeatsOf(sid);
    ASSERT_FALSE(hbs.empty());
    // These fields describe the session as it now stands, not as it was created, so the last
    // heartbeat must show the name from updateContentInfo, "movie 2", and the reported language.
    const Json& last = hbs.back();
    EXPECT_EQ(last.value("an", ""), "movie 2");
    EXPECT_EQ(last.value("fw", ""), "hand-fed");
    EXPECT_EQ(last.value("al", ""), "en");
    bool droppedSeen = false;
    for (const Json& hb : hbs) {
        // The count is looked for in every heartbeat instead of just the last, so it need not be
        // repeated once it has been sent.
        droppedSeen = droppedSeen || hb.value("dfcnt", 0) == 7;
    }
    EXPECT_TRUE(droppedSeen);

    EXPECT_EQ(WinClient::cleanupSession(key), 0);
    // The key is dead after the first cleanup, so a second one is refused with 1 and does not fail
    // in some other way.
    EXPECT_EQ(WinClient::cleanupSession(key), 1);
}

TEST_F(WinClientTest, ShorterCreateFormsAreTheLongestWithDefaults) {
    initClient();
    const std::int32_t a = WinClient::createSession(content(u"same"));
    const std::int32_t b = WinClient::createSession(content(u"same"), nullptr, nullptr);
    const std::int32_t c = WinClient::createSession(content(u"same"), nullptr);
    ASSERT_GT(a, 0);
    // Consecutive keys show that each create call took exactly one key, whichever form was used.
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(c, b + 1);
    std::vector<Json> firsts;
    for (std::int32_t key : {a, b, c}) {
        // No clock advance is needed: the first heartbeat is due at creation and goes out once the
        // waiting work runs.
        const std::vector<Json> hbs = heartbeatsOf(sidOf(key));
        ASSERT_FALSE(hbs.empty());
        Json first = hbs.front();
        for (Json& ev : first["evs"]) {
            ev.erase("st");  // the clock may move between the creations
        }
        // These differ from one session to the next even for equal content. They are removed so
        // that everything else in the first heartbeat can be compared as a whole.
        for (const char* varying : {"sid", "st", "sst"}) {
            first.erase(varying);
        }
        firsts.push_back(first);
    }
    EXPECT_EQ(firsts[0], firsts[1]);
    EXPECT_EQ(firsts[0], firsts[2]);

    const std::int32_t ad = WinClient::createAdSession(a, content(u"ad"));
    EXPECT_GT(ad, c);
    // The parent must be a content session. An ad session's key is refused with 0, like an unknown
    // one.
    EXPECT_EQ(WinClient::createAdSession(ad, content(u"ad of an ad")), 0);  // not content
}

// The limit lies below zero: -5 and -1 are refused with 1, while 0 is a valid bitrate and is
// passed on. The events confirm it, with {0} alone for "br" and nothing for "avgbr".
TEST_F(WinClientTest, BitratesBelowZeroNeverReachTheCore) {
    initClient();
    Ref<JSNotifier> notifier = ref_new<JSNotifier>();
    const std::int32_t key = WinClient::createSession(content(u"movie"), notifier);
    notifier->setPlayerState(VRL_STATE_PLAYING);
    EXPECT_EQ(WinClient::setBitrate(key, -5), 1);
    EXPECT_EQ(WinClient::setAverageBitrate(key, -1), 1);
    EXPECT_EQ(WinClient::setBitrate(key, 0), 0);
    const std::vector<Json> events = eventsOf(sidOf(key));
    EXPECT_EQ(changes(events, "br"), (std::vector<Json>{0}));
    EXPECT_TRUE(changes(events, "avgbr").empty());
}

TEST_F(WinClientTest, AdBreaksSendPodEventsWithTheirType) {
    initClient();
    Ref<JSNotifier> notifier = ref_new<JSNotifier>();
    const std::int32_t key = WinClient::createSession(content(u"movie"), notifier);
    const std::uint32_t sid = sidOf(key);
    // The core's functions take the key unsigned, while the statics return it signed so that
    // failures can be negative.
    const std::uint32_t k = static_cast<std::uint32_t>(key);
    notifier->setPlayerState(VRL_STATE_PLAYING);

    // Server side: the monitor keeps listening to the content player.
    EXPECT_EQ(WinClient::adStart(key, 1), 0);
    EXPECT_EQ(vrl_session_get_ad_type(k), 1);
    notifier->setPlayerState(VRL_STATE_PAUSED);
    EXPECT_EQ(WinClient::adEnd(key), 0);
    EXPECT_EQ(vrl_session_get_ad_type(k), 0);

    // Client side: the content player is no longer listened to during the break.
    EXPECT_EQ(WinClient::adStart(key, 0), 0);
    // A client-side break has type 0, the same value as no break at all. This line cannot tell the
    // two apart; the pod events checked below do.
    EXPECT_EQ(vrl_session_get_ad_type(k), 0);
    notifier->setPlayerState(VRL_STATE_BUFFERING);  // dropped: the monitor is suspended
    EXPECT_EQ(WinClient::adEnd(key), 0);
    // Without a type argument no pod event is sent, and adEndNoPod closes the break equally
    // silently. That is why the list below has four entries for three breaks.
    EXPECT_EQ(WinClient::adStart(key), 0);
    EXPECT_EQ(WinClient::adEndNoPod(key), 0);

    const std::vector<Json> events = eventsOf(sid);
    std::vector<std::string> pods;
    for (const Json& ev : select(events, "TlmCustomEvent")) {
        // Joins name and type into one text per event, such as "Velmora.PodStart Server Side", so
        // that a single comparison covers order, names and types.
        pods.push_back(ev.value("name", "") + " " + ev["attr"].value("adType", ""));
    }
    EXPECT_EQ(pods, (std::vector<std::string>{
                        "Velmora.PodStart Server Side", "Velmora.PodEnd Server Side",
                        "Velmora.PodStart Client Side", "Velmora.PodEnd Client Side"}));
    const std::vector<Json> states = changes(events, "ps");
    EXPECT_NE(std::find(states.begin(), states.end(), Json(VRL_STATE_PAUSED)), states.end());
    // BUFFERING was set during the client-side break and must not appear, whereas PAUSED, set
    // during the server-side one, must. Together they show which kind of break suspends the
    // monitor.
    EXPECT_EQ(std::find(states.begin(), states.end(), Json(VRL_STATE_BUFFERING)), states.end());
    EXPECT_NE(std::find(states.begin(), states.end(), Json(VRL_STATE_NOTMONITORED)), states.end());
}

TEST_F(WinClientTest, DetachedNotifierStillSucceedsAndChangesNothing) {
    initClient();
    Ref<JSNotifier> notifier = ref_new<JSNotifier>();
    const std::int32_t key = WinClient::createSession(content(u"movie"));
    EXPECT_EQ(WinClient::attachJSNotifier(key, notifier), 0);
    notifier->setPlayerState(VRL_STATE_PLAYING);
    EXPECT_EQ(WinClient::detachJSNotifier(key), 0);
    // The application may go on using its notifier after the detach. The call must neither throw
    // nor reach the session, which the missing PAUSED below confirms.
    EXPECT_NO_THROW(notifier->setPlayerState(VRL_STATE_PAUSED));
    const std::vector<Json> states = changes(eventsOf(sidOf(key)), "ps");
    EXPECT_EQ(std::find(states.begin(), states.end(), Json(VRL_STATE_PAUSED)), states.end());
}

TEST_F(WinClientTest, EventsToUnknownKeysGoToTheGlobalSession) {
    initClient();
    EXPECT_EQ(WinClient::sendEvent(42, u"orphan", attributes({{u"k", u"v"}})), 0);
    shim::advanceManualClock(20s);
    bool seen = false;
    // Searches the heartbeats of all sessions, because the event was sent under key 42, which has
    // no sid to filter by. The empty array stands in for heartbeats without events.
    for (const Json& hb : heartbeats()) {
        for (const Json& ev : hb.value("evs", Json::array())) {
            seen = seen || (ev.value("name", "") == "orphan" && ev["attr"] == Json{{"k", "v"}});
        }
    }
    EXPECT_TRUE(seen);
}

// Covers the four situations a key can be in: client closed, session open, key never used, session
// closed again. Only the open session answers 0.
TEST_F(WinClientTest, LanguageNeedsAnOpenSession) {
    EXPECT_EQ(WinClient::reportLanguage(1, VRL_LANGUAGE_SUBTITLE, u"de"), 1);
    initClient();
    const std::int32_t key = WinClient::createSession(content(u"movie"));
    EXPECT_EQ(WinClient::reportLanguage(key, VRL_LANGUAGE_SUBTITLE, u"de"), 0);
    EXPECT_EQ(WinClient::reportLanguage(key + 10, VRL_LANGUAGE_SUBTITLE, u"de"), 1);
    EXPECT_EQ(WinClient::cleanupSession(key), 0);
    EXPECT_EQ(WinClient::reportLanguage(key, VRL_LANGUAGE_SUBTITLE, u"de"), 1);
}

// Each static's shield: the exact line and the preset result, for a failure
// before the static's first core call.
TEST_F(WinClientTest, ShieldWritesEachStaticsLineAndItsPresetResult) {
    initClient();
    // The rows capture this notifier by reference, so it must outlive the table.
    Ref<JSNotifier> notifier = ref_new<JSNotifier>();
    struct Case {
        const char16_t* format;  // with [%s] standing for the message
        std::function<std::int32_t()> call;
        std::int32_t result;
    };
    // The text is compared to the character, including the places where rows differ: init's line
    // has no newline, cleanup's has a space before it, the ad session forms write createSession
    // and adEndNoPod writes adEnd. The create forms give -1 for an exception, which sets it apart
    // from their refusal value 0.
    const Case cases[] = {
        {u"Exception while WinClient::init [%s]",
         [] { return WinClient::init(u"k", ref_new<WinSettings>()); }, 1},
        {u"Exception while WinClient::cleanup [%s] \n", [] { return WinClient::cleanup(); }, 1},
        {u"Exception while WinClient::createSession [%s]\n",
         [] { return WinClient::createSession(content(u"a")); }, -1},
        {u"Exception while WinClient::createSession [%s]\n",
         [&] { return WinClient::createSession(content(u"a"), notifier); }, -1},
        {u"Exception while WinClient::createSession [%s]\n",
         [&] { return WinClient::createSession(content(u"a"), notifier, nullptr); }, -1},
        {u"Exception while WinClient::createSession [%s]\n",
         [] { return WinClient::createAdSession(1, content(u"a")); }, -1},
        {u"Exception while WinClient::createSession [%s]\n",
         [&] { return WinClient::createAdSession(1, content(u"a"), notifier); }, -1},
        {u"Exception while WinClient::createSession [%s]\n",
         [&] { return WinClient::createAdSession(1, content(u"a"), notifier, nullptr); }, -1},
        {u"Exception while WinClient::cleanupSession [%s]\n",
         [] { return WinClient::cleanupSession(1); }, 1},
        {u"Exception while WinClient::attachJSNotifier [%s]\n",
         [&] { return WinClient::attachJSNotifier(1, notifier); }, 1},
        {u"Exception while WinClient::detachJSNotifier [%s]\n",
         [] { return WinClient::detachJSNotifier(1); }, 1},
        {u"Exception while WinClient::attachPlayer [%s]\n",
         [&] { return WinClient::attachPlayer(1, notifier); }, 1},
        {u"Exception while WinClient::detachPlayer [%s]\n",
         [] { return WinClient::detachPlayer(1); }, 1},
        {u"Exception while WinClient::adStart [%s]\n", [] { return WinClient::adStart(1); }, 1},
        {u"Exception while WinClient::adStart [%s]\n", [] { return WinClient::adStart(1, 1); }, 1},
        {u"Exception while WinClient::adEnd [%s]\n", [] { return WinClient::adEnd(1); }, 1},
        {u"Exception while WinClient::adEnd [%s]\n", [] { return WinClient::adEndNoPod(1); }, 1},
        {u"Exception while WinClient::sendEvent [%s]\n",
         [] { return WinClient::sendEvent(1, u"e", nullptr); }, 1},
        {u"Exception while WinClient::reportError [%s]\n",
         [] { return WinClient::reportError(1, u"e", 0); }, 1},
        {u"Exception while WinClient::updateContentInfo [%s]\n",
         [] { return WinClient::updateContentInfo(1, content(u"a")); }, 1},
        {u"Exception while WinClient::setBitrate [%s]\n",
         [] { return WinClient::setBitrate(1, 10); }, 1},
        {u"Exception while WinClient::setAverageBitrate [%s]\n",
         [] { return WinClient::setAverageBitrate(1, 10); }, 1},
        {u"Exception while WinClient::setSeekStart [%s]\n",
         [] { return WinClient::setSeekStart(1, 10); }, 1},
        {u"Exception while WinClient::setSeekEnd [%s]\n", [] { return WinClient::setSeekEnd(1); },
         1},
        {u"Exception while WinClient::setCDNServerIP [%s]\n",
         [] { return WinClient::setCDNServerIP(1, u"1.2.3.4"); }, 1},
        {u"Exception while WinClient::setDroppedFrameCount [%s]\n",
         [] { return WinClient::setDroppedFrameCount(1, 1); }, 1},
        {u"Exception while WinClient:: reportLanguage[%s]\n",
         [] { return WinClient::reportLanguage(1, 0, u"en"); }, 1},
    };
    const std::u16string message = messageOf(E_ACCESSDENIED);
    for (const Case& c : cases) {
        std::u16string expected = c.format;
        // Replaces only the two characters "%s", so the brackets stay around the message. A row
        // without the marker would make replace() throw, since find() then returns npos.
        expected.replace(expected.find(u"%s"), 2, message);
        SCOPED_TRACE(narrow(expected));
        shim::clearDebugOutput();
        // Armed again for each row, because it makes just the next static fail.
        VelmoraUWP::detail::failNextStatic(E_ACCESSDENIED);
        // Key 1 has no session, so many of these statics would answer 1 anyway. The line checked
        // next is what proves that the shield was reached and not an ordinary refusal.
        EXPECT_EQ(c.call(), c.result);
        // Exactly one write is expected. For init this also means that the fault struck before the
        // customer key's lines were written.
        EXPECT_EQ(shim::debugWrites(), (std::vector<std::u16string>{expected}));
    }
    EXPECT_TRUE(vrl_client_is_initialised());          // the failed cleanup never reached the core
    EXPECT_EQ(WinClient::getVersion()->Length(), 9u);  // unshielded, unaffected
}

// Failures of the stand-in's own services on the way to the core.
TEST_F(WinClientTest, ShieldCatchesFailingStandInServices) {
    const std::u16string oom = messageOf(E_OUTOFMEMORY);
    // The first string init makes is its first debugger line's label.
    const Ref<String> customerKey = u"key";
    shim::failStringCreation(0);
    EXPECT_EQ(WinClient::init(customerKey, settings), 1);
    EXPECT_EQ(shim::debugOutput(), u"Exception while WinClient::init [" + oom + u"]");
    // The exception came before the core was opened, so the initClient() that follows starts from
    // a closed client.
    EXPECT_FALSE(vrl_client_is_initialised());

    initClient();
    Ref<JSNotifier> notifier = ref_new<JSNotifier>();
    // Built once, ahead of the armed faults, for the same reason as the key above: the strings
    // that fail must be those made inside the statics.
    const Ref<WinContentInfo> info = content(u"movie");
    const std::int32_t key = WinClient::createSession(info);
    ASSERT_GT(key, 0);

    // The content conversion fails part-way: nothing reaches the core, and the
    // player handed in is let go again.
    shim::clearDebugOutput();
    // Not 0 as elsewhere, so the failure falls in the middle of the conversion, when some strings
    // have already been made.
    shim::failStringCreation(2);
    EXPECT_EQ(WinClient::createSession(info, notifier), -1);
    EXPECT_NE(
        shim::debugOutput().find(u"Exception while WinClient::createSession [" + oom + u"]\n"),
        std::u16string::npos);
    // The same checks with the very first string failing, for the other two statics that convert
    // content info.
    shim::failStringCreation(0);
    EXPECT_EQ(WinClient::createAdSession(key, info, notifier), -1);
    shim::failStringCreation(0);
    EXPECT_EQ(WinClient::updateContentInfo(key, info), 1);
    // Both create calls above were given the notifier and failed, so a bridge still alive here
    // would be a leak.
    EXPECT_EQ(shim::liveCount<NotifierBridge>(), 0u);

    // An application map that fails while it is read.
    class FailingMap final : public virtual Platform::Object, public VelmoraUWP::AttributeMap {
      public:
        using Pair = Windows::Foundation::Collections::IKeyValuePair<Ref<String>, Ref<String>>;
        Ref<Windows::Foundation::Collections::IIterator<Ref<Pair>>> First() override {
            // Thrown when the shim starts to walk the map, so the exception comes from the
            // application's object and not from the component's own code.
            throw Platform::FailureException();
        }
        // Claims one entry, so the map does not pass for an empty one.
        unsigned int Size() override { return 1; }
        Ref<String> Lookup(Ref<String>) override { throw Platform::FailureException(); }
        bool HasKey(Ref<String>) override { return false; }
        bool Insert(Ref<String>, Ref<String>) override { return false; }
        void Remove(Ref<String>) override {}
        void Clear() override {}
    };
    shim::clearDebugOutput();
    // FailureException carries E_FAIL, so the expected line holds that code's message and not the
    // out-of-memory text used above.
    EXPECT_EQ(WinClient::sendEvent(key, Ref<String>(u"e"), ref_new<FailingMap>()), 1);
    EXPECT_EQ(shim::debugOutput(),
              u"Exception while WinClient::sendEvent [" + messageOf(E_FAIL) + u"]\n");
}

TEST_F(WinClientTest, PlayersDieWithTheirSessions) {
    initClient();
    // Counted first so that the checks below are relative to this test's own two notifiers.
    const std::size_t notifiersBefore = shim::liveCount<JSNotifier>();
    std::int32_t key = 0;
    {
        Ref<JSNotifier> first = ref_new<JSNotifier>();
        Ref<JSNotifier> second = ref_new<JSNotifier>();
        key = WinClient::createSession(content(u"movie"), first);
        ASSERT_GT(key, 0);
        EXPECT_EQ(WinClient::attachJSNotifier(key, second), 0);  // replaces first
        EXPECT_EQ(WinClient::attachJSNotifier(key, first), 0);
    }
    // The application let go of both; the bridges keep them while the session lives.
    EXPECT_EQ(shim::liveCount<JSNotifier>(), notifiersBefore + 2);
    // Each hand-over makes its own bridge: one for the create and one for each of the two
    // attaches, though there are only two notifiers. Replaced bridges stay until the session ends,
    // so replacing a player does not free it.
    EXPECT_EQ(shim::liveCount<NotifierBridge>(), 3u);
    shim::advanceManualClock(1s);  // polling goes on
    EXPECT_EQ(WinClient::cleanupSession(key), 0);
    EXPECT_EQ(shim::liveCount<JSNotifier>(), notifiersBefore);
    EXPECT_EQ(shim::liveCount<NotifierBridge>(), 0u);
}

// A refused player has no session whose end could release it, so its bridge must be gone by the
// time the static returns. Checked for a closed client and for an unknown key, through both create
// and attach.
TEST_F(WinClientTest, RefusedPlayersAreLetGoAtOnce) {
    Ref<JSNotifier> notifier = ref_new<JSNotifier>();
    EXPECT_EQ(WinClient::createSession(content(u"movie"), notifier), 0);  // before init
    EXPECT_EQ(shim::liveCount<NotifierBridge>(), 0u);
    initClient();
    EXPECT_EQ(WinClient::attachJSNotifier(77, notifier), 1);
    EXPECT_EQ(WinClient::createAdSession(77, content(u"ad"), notifier), 0);
    EXPECT_EQ(shim::liveCount<NotifierBridge>(), 0u);
}

TEST_F(WinClientTest, ClientCleanupLetsGoOfEveryPlayer) {
    initClient();
    {
        Ref<JSNotifier> a = ref_new<JSNotifier>();
        Ref<JSNotifier> b = ref_new<JSNotifier>();
        const std::int32_t content1 = WinClient::createSession(content(u"one"), a);
        WinClient::createAdSession(content1, content(u"ad"), b);
        // The second notifier now serves two sessions through two bridges, so it can die only when
        // both have been let go.
        WinClient::createSession(content(u"two"), b);
    }
    // Also stands in for the unchecked results above: three bridges mean that all three sessions
    // took their player.
    EXPECT_EQ(shim::liveCount<NotifierBridge>(), 3u);
    EXPECT_EQ(WinClient::cleanup(), 0);
    EXPECT_EQ(shim::liveCount<JSNotifier>(), 0u);
    EXPECT_EQ(shim::liveCount<NotifierBridge>(), 0u);
}

// A session still held by someone else when it is cleaned up keeps its player
// until the holder lets go; a later static finds it free and releases it.
TEST_F(WinClientTest, SessionHeldAtCleanupIsReleasedWhenItsHolderLetsGo) {
    initClient();
    std::int32_t key = 0;
    {
        Ref<JSNotifier> notifier = ref_new<JSNotifier>();
        // The test's own reference ends with this block, so from here on the live count shows just
        // what the session keeps alive.
        key = WinClient::createSession(content(u"movie"), notifier);
    }
    int count = 0;
    vrlSession** held = vrl_client_sessions(&count);  // as the network watcher does
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(WinClient::cleanupSession(key), 0);
    // Cleanup succeeded, yet the player lives on: the holder may still reach it through the
    // session, and freeing it now would leave a dangling pointer.
    EXPECT_EQ(shim::liveCount<JSNotifier>(), 1u);
    // Must be given the same array and count that vrl_client_sessions returned, and the pointers
    // must not be used afterwards.
    vrl_client_sessions_release(held, count);
    EXPECT_EQ(WinClient::cleanupSession(key), 1);  // refused, but looks again
    EXPECT_EQ(shim::liveCount<JSNotifier>(), 0u);
}

TEST_F(WinClientTest, TheProcessWatcherReportsToOpenSessions) {
    initClient();
    const std::int32_t key = WinClient::createSession(content(u"movie"));
    const std::uint32_t sid = sidOf(key);
    shim::NetworkFacts facts;
    facts.kind = shim::NetworkKind::WiFi;
    facts.authentication = Windows::Networking::Connectivity::NetworkAuthenticationType::RsnaPsk;
    // Nothing else is called on the client after this: the process watcher has to notice the
    // change and pass it to the open session by itself.
    shim::changeNetwork(facts);
    const std::vector<Json> events = eventsOf(sid);
    // One value each, so a single change of network must not be reported twice.
    EXPECT_EQ(changes(events, "ct"), (std::vector<Json>{"WiFi"}));
    EXPECT_EQ(changes(events, "le"), (std::vector<Json>{"RsnaPsk"}));
    EXPECT_EQ(heartbeatsOf(sid).back().value("ct", ""), "WiFi");  // the platform's text
    // The facts and the watcher outlive this test. Resetting the facts does not tell the watcher,
    // so the change must be raised as well, or later tests would start with it still on WiFi.
    shim::resetNetworkFacts();
    shim::raiseNetworkStatusChanged();  // back to wired for the other tests
    EXPECT_FALSE(WinClient::networkWatcher()->isWiFi());
}
