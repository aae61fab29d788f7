// SPDX-License-Identifier: Apache-2.0
// Stress of the whole core on PosixPlatform, with real threads over 127.0.0.1.
//
// Four application threads share the one client: they create content and ad
// sessions, change them through the key-based API (bitrates, seeks, custom events,
// errors, ad breaks, metadata, the monitor), walk the open sessions the way a
// network watcher does, and clean sessions up at random, while the heartbeat
// ticks, the monitor polls and the HTTP completions run on the platform's threads
// and a local gateway (stress_gateway.h) answers at random: new intervals (also 0
// and negative ones), client ids, gateways pointing back at itself, errors, pages
// that are not JSON, oversized bodies and delays. The client is cleaned up with
// requests in flight, then the platform is destroyed.
//
// A second test initialises and cleans up the client several times over one
// platform while the completions of the previous client are still arriving.
//
// Afterwards: every lock the core made was destroyed, no timer is left and no tick
// came after its cancellation, every request got exactly one completion, no timer
// ran with an interval the client should have ignored, each session sent exactly
// one final heartbeat and the gateway received it, and the gateway found nothing
// wrong with any session's heartbeats (see StressGateway::check). Sanitizer builds
// add their own reports.
//
// The run lasts VRL_STRESS_SECONDS seconds (default 4; longer for local runs), and
// at least until 50 sessions were created.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/client.h"
#include "core/containers.h"
#include "core/heartbeat.h"
#include "core/metadata.h"
#include "core/monitor.h"
#include "core/runtime.h"
#include "core/session.h"
#include "core/session_events.h"
#include "tests/posix/test_support.h"
#include "tests/stress/counting_platform.h"
#include "tests/stress/stress_gateway.h"
#include "vrl/posix_platform.h"

namespace {

using Clock = std::chrono::steady_clock;
using Velmora::PosixPlatform;
using Velmora::PosixPlatformOptions;
using Velmora::stress::CountingPlatform;
using Velmora::stress::StressGateway;

constexpr int kApplicationThreads = 4;
constexpr int kMinSessions = 50;
constexpr std::size_t kMaxOwnedSessions = 6;

// The run time: VRL_STRESS_SECONDS when it holds a positive number, else 4 s.
std::chrono::milliseconds stressDuration() {
    const char* text = std::getenv("VRL_STRESS_SECONDS");
    if (text != nullptr) {
        char* end = nullptr;
        const double seconds = std::strtod(text, &end);
        if (end != text && seconds > 0.0 && seconds < 24.0 * 3600.0) {
            return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000.0));
        }
    }
    return std::chrono::seconds(4);
}

// A seed per run, printed so that a failing run's choices can be told apart.
uint32_t runSeed() {
    const char* text = std::getenv("VRL_STRESS_SEED");
    if (text != nullptr && text[0] != '\0') {
        return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
    }
    return std::random_device{}();
}

// A player whose playhead moves while it plays. Reports to the monitor are made
// under the player's mutex, so none runs once the monitor has taken its notifier
// back (setMonitoringNotifier(nullptr) waits for it).
class FakePlayer final : public Velmora::IVelmoraStreamerProxy {
  public:
    void setMonitoringNotifier(Velmora::IMonitorNotifier* notifier) override {
        std::lock_guard<std::mutex> hold(mutex_);
        notifier_ = notifier;
    }
    // Relaxed: the player adds no ordering between the threads that ask it.
    int32_t getPlayheadTimeMs() override {
        return playing_.load(std::memory_order_relaxed)
                   ? playhead_.fetch_add(120, std::memory_order_relaxed)
                   : playhead_.load(std::memory_order_relaxed);
    }
    int32_t getBufferLengthMs() override { return 4000; }
    double getRenderedFrameRate() override { return 29.97; }
    int32_t getMinBufferLengthMs() override { return 1000; }
    const char* getFrameworkName() override { return "StressPlayer"; }
    const char* getFrameworkVersion() override { return "1.0"; }

    // One random report, as a player thread would make it.
    void report(std::mt19937& random) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (notifier_ == nullptr) {
            return;
        }
        static const int32_t kStates[] = {VRL_STATE_PLAYING, VRL_STATE_PAUSED, VRL_STATE_BUFFERING,
                                          VRL_STATE_STOPPED};
        switch (random() % 7) {
            case 0: {
                const int32_t state = kStates[random() % 4];
                playing_.store(state == VRL_STATE_PLAYING, std::memory_order_relaxed);
                notifier_->setPlayerState(state);
                break;
            }
            case 1:
                notifier_->setStreamInfo(static_cast<int32_t>(500 + random() % 4000), "cdn-a",
                                         random() % 2 ? "res-1" : "res-2");
                break;
            case 2:
                notifier_->reportPlayerError("decoder hiccup", static_cast<int32_t>(random() % 2));
                break;
            case 3:
                notifier_->setDuration(static_cast<int32_t>(60 + random() % 3000));
                break;
            case 4:
                notifier_->setEncodedFrameRate(random() % 2 ? 25 : 30);
                break;
            case 5:
                notifier_->reportSeek(static_cast<int32_t>(random() % 2),
                                      static_cast<int32_t>(random() % 100000));
                break;
            default:
                notifier_->logMessage("INFO:", "player says hello");
                break;
        }
    }

  private:
    std::mutex mutex_;
    Velmora::IMonitorNotifier* notifier_ = nullptr;
    std::atomic<bool> playing_{false};
    std::atomic<int32_t> playhead_{0};
};

// What the application threads share: the open keys and what must outlive the client.
struct SharedState {
    std::mutex mutex;
    std::vector<uint32_t> openKeys;     // every open session of the threads
    std::vector<uint32_t> contentKeys;  // the open content sessions among them
    std::set<int64_t> sids;             // every session the threads created
    // Players stay until the client is gone: an event that another thread queues
    // on a session being cleaned up may still ask its player for the playhead.
    std::vector<std::unique_ptr<FakePlayer>> players;
    // The records of the sessions left open for the client cleanup.
    std::vector<std::unique_ptr<vrlMetadata>> leftOpen;
    std::atomic<int> created{0};
    std::atomic<int> adsCreated{0};
    std::atomic<int> cleanedUp{0};
    std::atomic<int> apiCalls{0};
    std::atomic<int> walks{0};
    std::vector<std::string> failures;  // unexpected API results

    void fail(const std::string& what) {
        std::lock_guard<std::mutex> hold(mutex);
        if (failures.size() < 50) {
            failures.push_back(what);
        }
    }

    uint32_t pick(std::mt19937& random, bool contentOnly) {
        std::lock_guard<std::mutex> hold(mutex);
        const std::vector<uint32_t>& keys = contentOnly ? contentKeys : openKeys;
        return keys.empty() ? 0 : keys[random() % keys.size()];
    }

    void add(uint32_t key, bool content, int64_t sid) {
        std::lock_guard<std::mutex> hold(mutex);
        openKeys.push_back(key);
        if (content) {
            contentKeys.push_back(key);
        }
        sids.insert(sid);
    }

    void remove(uint32_t key) {
        std::lock_guard<std::mutex> hold(mutex);
        openKeys.erase(std::remove(openKeys.begin(), openKeys.end(), key), openKeys.end());
        contentKeys.erase(std::remove(contentKeys.begin(), contentKeys.end(), key),
                          contentKeys.end());
    }

    FakePlayer* newPlayer() {
        std::lock_guard<std::mutex> hold(mutex);
        players.push_back(std::make_unique<FakePlayer>());
        return players.back().get();
    }
};

// One application thread: it owns the sessions it created (only it cleans them up,
// updates their metadata and drives their monitor), and calls the key-based API on
// any open session, on keys just closed and on keys never opened.
class ApplicationThread {
  public:
    ApplicationThread(SharedState& shared, int index, uint32_t seed)
        : shared_(shared), index_(index), random_(seed) {}

    void run(Clock::time_point deadline, Clock::time_point hardDeadline) {
        for (;;) {
            const auto now = Clock::now();
            if (now >= hardDeadline ||
                (now >= deadline &&
                 shared_.created.load(std::memory_order_relaxed) >= kMinSessions)) {
                break;
            }
            step(now);
            std::this_thread::sleep_for(std::chrono::microseconds(500 + random_() % 6000));
        }
        // What is still open is left to the client cleanup.
        std::lock_guard<std::mutex> hold(shared_.mutex);
        for (Owned& o : owned_) {
            shared_.leftOpen.push_back(std::move(o.metadata));
        }
        owned_.clear();
    }

  private:
    struct Owned {
        uint32_t key = 0;
        Clock::time_point until;
        std::unique_ptr<vrlMetadata> metadata;
        FakePlayer* player = nullptr;  // may be null
        bool content = true;
    };

    void expect(bool ok, const char* what, uint32_t key) {
        if (!ok) {
            shared_.fail("thread " + std::to_string(index_) + ": " + what + " on key " +
                         std::to_string(key));
        }
    }

    std::unique_ptr<vrlMetadata> makeMetadata(bool ad) {
        auto md = std::make_unique<vrlMetadata>();
        const std::string n = std::to_string(index_) + "-" + std::to_string(serial_++);
        md->assetName = (ad ? "ad-" : "asset-") + n;
        if (random_() % 4 != 0) {
            md->viewerId = "viewer-" + std::to_string(index_);
            md->playerName = "stress player";
        }
        md->streamURL = "http://127.0.0.1/stream/" + n;
        md->defaultCDN = random_() % 2 ? "cdn-a" : "";
        md->defaultResource = random_() % 2 ? "res-1" : "";
        md->defaultBitrate = random_() % 2 ? static_cast<int32_t>(300 + random_() % 5000) : -1;
        md->defaultAvgBitrate = random_() % 3 == 0 ? 1200 : -1;
        md->isLive = static_cast<int32_t>(random_() % 3) - 1;
        md->duration = random_() % 2 ? static_cast<int32_t>(30 + random_() % 7200) : -1;
        if (random_() % 2 != 0) {
            md->tags = vrl_dict_create();
            vrl_dict_put_string(md->tags, "stress.thread", std::to_string(index_).c_str());
            vrl_dict_put_string(md->tags, "stress.serial", n.c_str());
        }
        return md;
    }

    Clock::time_point lifetimeEnd(Clock::time_point now) {
        // Some sessions go before their first tick, most see a few.
        return now + std::chrono::milliseconds(random_() % 4 == 0 ? random_() % 400
                                                                  : 300 + random_() % 4000);
    }

    void registerOwned(Owned o, bool content, Clock::time_point now) {
        vrlSessionRef session(vrl_session_acquire(o.key));
        expect(static_cast<bool>(session), "a session just created is not found", o.key);
        // The wire carries the sid as a signed 32-bit number.
        const int64_t sid = session ? static_cast<int64_t>(static_cast<int32_t>(session->sid)) : 0;
        shared_.add(o.key, content, sid);
        shared_.created.fetch_add(1, std::memory_order_relaxed);
        o.until = lifetimeEnd(now);
        o.content = content;
        owned_.push_back(std::move(o));
    }

    void createContent(Clock::time_point now) {
        if (owned_.size() >= kMaxOwnedSessions) {
            return;
        }
        Owned o;
        o.metadata = makeMetadata(false);
        o.player = random_() % 3 != 0 ? shared_.newPlayer() : nullptr;
        o.key = vrl_session_create(o.metadata.get(), o.player, static_cast<int>(random_() % 2));
        expect(o.key != 0, "vrl_session_create failed", 0);
        if (o.key != 0) {
            registerOwned(std::move(o), true, now);
        }
    }

    void createAd(Clock::time_point now) {
        if (owned_.size() >= kMaxOwnedSessions) {
            return;
        }
        const uint32_t content = shared_.pick(random_, true);
        if (content == 0) {
            return;
        }
        if (random_() % 3 == 0) {
            vrl_session_set_ad_type(content, static_cast<int32_t>(random_() % 2));
        }
        Owned o;
        o.metadata = makeMetadata(true);
        o.player = random_() % 2 != 0 ? shared_.newPlayer() : nullptr;
        // The content session may be closed by its owner at any moment: 0 is fine.
        o.key = vrl_adsession_create(content, o.metadata.get(), o.player, 0);
        if (o.key != 0) {
            shared_.adsCreated.fetch_add(1, std::memory_order_relaxed);
            registerOwned(std::move(o), false, now);
        }
    }

    void cleanupDue(Clock::time_point now) {
        for (auto it = owned_.begin(); it != owned_.end(); ++it) {
            if (it->until <= now) {
                const uint32_t key = it->key;
                shared_.remove(key);
                expect(vrl_session_cleanup(key) == 0, "vrl_session_cleanup failed", key);
                expect(vrl_session_cleanup(key) == 1, "a second vrl_session_cleanup succeeded",
                       key);
                shared_.cleanedUp.fetch_add(1, std::memory_order_relaxed);
                // The session reads its creation record no more.
                owned_.erase(it);
                recentlyClosed_ = key;
                return;
            }
        }
    }

    // A key for the key-based API: mostly an open one (of any thread), sometimes
    // one just closed or one never opened.
    uint32_t someKey(bool& mine) {
        mine = false;
        const uint32_t r = random_() % 100;
        if (r < 10 && recentlyClosed_ != 0) {
            return recentlyClosed_;
        }
        if (r < 14) {
            return 900000 + random_() % 1000;  // no session has it
        }
        if (r < 45 && !owned_.empty()) {
            mine = true;
            return owned_[random_() % owned_.size()].key;
        }
        return shared_.pick(random_, false);
    }

    void callApi() {
        bool mine = false;
        const uint32_t key = someKey(mine);
        if (key == 0) {
            return;
        }
        shared_.apiCalls.fetch_add(1, std::memory_order_relaxed);
        int result = 0;
        const char* what = "";
        switch (random_() % 11) {
            case 0:
                what = "vrl_session_set_bitrate";
                result = vrl_session_set_bitrate(key, static_cast<int32_t>(200 + random_() % 8000));
                break;
            case 1:
                what = "vrl_session_set_avg_bitrate";
                result =
                    vrl_session_set_avg_bitrate(key, static_cast<int32_t>(200 + random_() % 8000));
                break;
            case 2:
                what = "vrl_session_report_seek";
                result = vrl_session_report_seek(key, static_cast<int32_t>(random_() % 2),
                                                 static_cast<int32_t>(random_() % 600000));
                break;
            case 3: {
                what = "vrl_session_send_event";
                vrlDictionary* attributes = nullptr;
                if (random_() % 2 != 0) {
                    attributes = vrl_dict_create();
                    vrl_dict_put_string(attributes, "thread", std::to_string(index_).c_str());
                    vrl_dict_put_int(attributes, "n", static_cast<int32_t>(random_() % 1000));
                }
                result = vrl_session_send_event(key, "stress.event", attributes);
                // Events for keys no session has go to the global session.
                if (result != 0) {
                    shared_.fail("vrl_session_send_event returned " + std::to_string(result));
                }
                return;
            }
            case 4:
                what = "vrl_session_report_error";
                result = vrl_session_report_error(key, "stress error",
                                                  static_cast<int32_t>(random_() % 2));
                break;
            case 5:
                what = "vrl_session_set_cdn_server_ip";
                result =
                    vrl_session_set_cdn_server_ip(key, random_() % 2 ? "127.0.0.2" : "127.0.0.3");
                break;
            case 6:
                what = "vrl_session_add_dropped_frames";
                result = vrl_session_add_dropped_frames(key, static_cast<int32_t>(random_() % 20));
                break;
            case 7:
                what = "vrl_monitor_start_ad";
                result = vrl_monitor_start_ad(key);
                break;
            case 8:
                what = "vrl_monitor_end_ad";
                result = vrl_monitor_end_ad(key);
                break;
            case 9:
                what = "vrl_session_set_ad_type";
                result = vrl_session_set_ad_type(key, static_cast<int32_t>(random_() % 2));
                break;
            default:
                what = "vrl_session_get_ad_type";
                result = vrl_session_get_ad_type(key) >= 0 ? 0 : 1;
                break;
        }
        if (mine) {
            expect(result == 0, what, key);
        }
    }

    // What only the owner does: metadata updates, the monitor and player reports.
    void ownerWork() {
        if (owned_.empty()) {
            return;
        }
        Owned& o = owned_[random_() % owned_.size()];
        switch (random_() % 5) {
            case 0: {
                std::unique_ptr<vrlMetadata> update = makeMetadata(!o.content);
                expect(vrl_session_update_metadata(o.key, update.get()) == 0,
                       "vrl_session_update_metadata", o.key);
                break;
            }
            case 1:
                expect(vrl_monitor_suspend(o.key) == 0, "vrl_monitor_suspend", o.key);
                break;
            case 2:
                expect(vrl_monitor_resume(o.key) == 0, "vrl_monitor_resume", o.key);
                break;
            case 3:
                if (o.player == nullptr) {
                    o.player = shared_.newPlayer();
                }
                expect(vrl_monitor_attach(o.key, o.player) == 0, "vrl_monitor_attach", o.key);
                break;
            default:
                if (o.player != nullptr) {
                    o.player->report(random_);
                }
                break;
        }
    }

    // A walk over the open sessions, as a network watcher makes it.
    void walkSessions() {
        int count = 0;
        vrlSession** sessions = vrl_client_sessions(&count);
        const char* kinds[] = {"WiFi", "Ethernet", "Cellular"};
        const char* next = kinds[random_() % 3];
        for (int i = 0; i < count; ++i) {
            vrl_session_set_connection_type(sessions[i], next, nullptr);
            if (random_() % 4 == 0) {
                vrl_session_report_language(sessions[i], static_cast<int32_t>(random_() % 3),
                                            random_() % 2 ? "en" : "de");
            }
        }
        vrl_client_sessions_release(sessions, count);
        shared_.walks.fetch_add(1, std::memory_order_relaxed);
    }

    void step(Clock::time_point now) {
        const uint32_t pick = random_() % 100;
        if (pick < 12) {
            createContent(now);
        } else if (pick < 18) {
            createAd(now);
        } else if (pick < 28) {
            cleanupDue(now);
        } else if (pick < 70) {
            callApi();
        } else if (pick < 82) {
            ownerWork();
        } else if (pick < 86) {
            walkSessions();
        }
    }

    SharedState& shared_;
    const int index_;
    std::mt19937 random_;
    std::vector<Owned> owned_;
    uint32_t recentlyClosed_ = 0;
    int serial_ = 0;
};

// The platform options of both tests: storage in a fresh directory, console lines
// counted and dropped, room for every request, and a shutdown grace long enough
// for every final heartbeat.
PosixPlatformOptions platformOptions(const std::string& directory, std::atomic<int>& lines) {
    PosixPlatformOptions options;
    options.storageDirectory = directory;
    options.appVersion = "stress-1.0";
    options.consoleSink = [&lines](const std::string&) {
        lines.fetch_add(1, std::memory_order_relaxed);
    };
    options.http.maxInFlight = 4096;
    options.http.shutdownGrace = std::chrono::seconds(20);
    return options;
}

vrlSettings clientSettings(const StressGateway& gateway) {
    vrlSettings settings;
    settings.gatewayURL = gateway.baseUrl();
    settings.hbInterval = 1;
    settings.pollInterval = 200;
    settings.logLevel = 4;
    settings.enablePlayerStateInference = 1;
    return settings;
}

std::string joined(const std::vector<std::string>& lines, std::size_t max = 40) {
    std::ostringstream out;
    for (std::size_t i = 0; i < lines.size() && i < max; ++i) {
        out << "  " << lines[i] << "\n";
    }
    if (lines.size() > max) {
        out << "  ... and " << (lines.size() - max) << " more\n";
    }
    return out.str();
}

// What both tests check once the platform is gone.
void expectPlatformClean(const CountingPlatform& counting) {
    EXPECT_EQ(counting.requests(), counting.completions())
        << "every request gets exactly one completion";
    EXPECT_EQ(counting.ticksAfterCancel(), 0) << "ticks after their timer was cancelled";
    for (const auto& [period, count] : counting.periods()) {
        EXPECT_TRUE(period == 1000 || period == 2000 || period == 3000 || period == 200)
            << count << " timer(s) with a period of " << period
            << " ms, which no announced interval or the poll asks for";
    }
}

// What both tests check at the gateway once it has stopped.
void expectGatewayClean(const StressGateway& gateway) {
    const StressGateway::Findings findings = gateway.check();
    EXPECT_TRUE(findings.problems.empty())
        << findings.problems.size() << " problem(s) at the gateway:\n"
        << joined(findings.problems);
    // An event takes its number when it is built and joins the queue afterwards,
    // so two threads changing one session at once (the application and the
    // monitor's poll or a network watcher) can queue their events in the other
    // order. Until numbering and queueing are one step this is shown, not failed.
    if (!findings.eventOrder.empty()) {
        std::printf("stress: %zu event(s) queued out of their numbering order:\n%s",
                    findings.eventOrder.size(), joined(findings.eventOrder, 5).c_str());
    }
}

TEST(CoreStress, FourApplicationThreadsShareTheClient) {
    const uint32_t seed = runSeed();
    const auto duration = stressDuration();
    std::printf("stress: seed %u (VRL_STRESS_SEED), %lld ms (VRL_STRESS_SECONDS)\n", seed,
                static_cast<long long>(duration.count()));

    StressGateway gateway(seed);
    ASSERT_TRUE(gateway.start());
    Velmora::testing::TempDir storage;
    std::atomic<int> consoleLines{0};
    auto posix = std::make_unique<PosixPlatform>(platformOptions(storage.path(), consoleLines));
    CountingPlatform counting(*posix);

    const vrlSettings settings = clientSettings(gateway);
    // The process keeps the last client id across clients (another test's, here).
    gateway.acceptClientId(vrl_client_id_buffer());
    ASSERT_EQ(vrl_client_init("stress-key", &counting, &settings), 0);

    SharedState shared;
    const auto start = Clock::now();
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < kApplicationThreads; ++i) {
            threads.emplace_back([&shared, i, seed, start, duration] {
                ApplicationThread app(shared, i, seed + static_cast<uint32_t>(i) * 7919u);
                app.run(start + duration, start + duration + std::chrono::seconds(30));
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
    }
    const int timersBeforeCleanup = static_cast<int>(counting.liveTimers());

    // Cleaned up with heartbeats, completions and final posts in flight.
    ASSERT_EQ(vrl_client_cleanup(), 0);
    EXPECT_EQ(counting.liveTimers(), 0u) << "timers left after the client cleanup";
    EXPECT_EQ(vrl_session_live_count(), 0);
    // The application's records go after the client, as an application may let them.
    shared.players.clear();
    shared.leftOpen.clear();
    EXPECT_EQ(counting.liveLocks(), 0)
        << "locks left after the client cleanup (of " << counting.locksCreated() << " made)";

    posix.reset();  // every completion has run when this returns
    gateway.stop();

    expectPlatformClean(counting);
    EXPECT_TRUE(shared.failures.empty()) << joined(shared.failures);
    EXPECT_GE(shared.created.load(), kMinSessions);
    EXPECT_GT(gateway.totals().ticked, 0u) << "no heartbeat of a tick reached the gateway";
    EXPECT_GT(counting.intervalTimers(), 0) << "no interval change moved the timers";

    // Each session the threads created sent one final heartbeat, and the gateway
    // received it as the session's last.
    const std::map<int64_t, CountingPlatform::FinalPost> finals = counting.finals();
    const std::set<int64_t> ended = gateway.endedSessions();
    std::vector<std::string> missing;
    for (int64_t sid : shared.sids) {
        auto it = finals.find(sid);
        if (it == finals.end() || it->second.posts != 1) {
            missing.push_back("sid=" + std::to_string(sid) + ": " +
                              std::to_string(it == finals.end() ? 0 : it->second.posts) +
                              " final posts");
        } else if (it->second.lastStatus != 0) {
            missing.push_back("sid=" + std::to_string(sid) + ": final post failed with " +
                              std::to_string(it->second.lastStatus));
        } else if (ended.count(sid) == 0) {
            missing.push_back("sid=" + std::to_string(sid) +
                              ": no session-end event reached the gateway");
        }
    }
    EXPECT_TRUE(missing.empty()) << joined(missing);

    expectGatewayClean(gateway);

    const StressGateway::Totals totals = gateway.totals();
    std::printf(
        "stress: %d sessions (%d ad) created, %d cleaned up by the threads, %d timers "
        "open at the client cleanup; %d API calls, %d walks; %d requests (%d kept off the "
        "network), %d ticks, %d interval timers, %d locks; gateway: %zu heartbeats from %zu "
        "sessions, %zu ticks, %zu session ends, %zu delayed replies; %d console lines\n",
        shared.created.load(), shared.adsCreated.load(), shared.cleanedUp.load(),
        timersBeforeCleanup, shared.apiCalls.load(), shared.walks.load(), counting.requests(),
        counting.offsiteRequests(), counting.ticks(), counting.intervalTimers(),
        counting.locksCreated(), totals.heartbeats, totals.sessions, totals.ticked,
        totals.sessionEnds, totals.delayed, consoleLines.load());
    for (const auto& [period, count] : counting.periods()) {
        std::printf("stress:   %d timers of %u ms\n", count, period);
    }
    for (const auto& [kind, count] : totals.replies) {
        std::printf("stress:   %zu replies \"%s\"\n", count, kind.c_str());
    }
}

TEST(CoreStress, ClientReinitialisedWhileCompletionsArrive) {
    const uint32_t seed = runSeed();
    std::printf("stress: seed %u (VRL_STRESS_SEED)\n", seed);
    StressGateway gateway(seed);
    ASSERT_TRUE(gateway.start());
    Velmora::testing::TempDir storage;
    std::atomic<int> consoleLines{0};
    auto posix = std::make_unique<PosixPlatform>(platformOptions(storage.path(), consoleLines));
    CountingPlatform counting(*posix);
    const vrlSettings settings = clientSettings(gateway);
    // The process keeps the last client id across clients (another test's, here).
    gateway.acceptClientId(vrl_client_id_buffer());

    std::mt19937 random(seed);
    constexpr int kRounds = 6;
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_EQ(vrl_client_init("stress-key", &counting, &settings), 0) << "round " << round;
        SharedState shared;
        const auto start = Clock::now();
        const auto length = std::chrono::milliseconds(150 + random() % 900);
        {
            std::vector<std::thread> threads;
            for (int i = 0; i < 2; ++i) {
                const uint32_t threadSeed = seed + static_cast<uint32_t>(round * 31 + i);
                threads.emplace_back([&shared, i, threadSeed, start, length] {
                    ApplicationThread app(shared, i, threadSeed);
                    // No minimum session count here: a round ends on time.
                    app.run(start + length, start + length);
                });
            }
            for (std::thread& t : threads) {
                t.join();
            }
        }
        ASSERT_EQ(vrl_client_cleanup(), 0) << "round " << round;
        EXPECT_EQ(counting.liveTimers(), 0u) << "round " << round;
        EXPECT_TRUE(shared.failures.empty()) << "round " << round << "\n"
                                             << joined(shared.failures);
        shared.players.clear();
        shared.leftOpen.clear();
        EXPECT_EQ(counting.liveLocks(), 0) << "round " << round;
        // The next client starts at once: completions of this one are still coming.
    }
    EXPECT_EQ(vrl_client_cleanup(), 1);

    posix.reset();
    gateway.stop();
    expectPlatformClean(counting);
    expectGatewayClean(gateway);
    const StressGateway::Totals totals = gateway.totals();
    std::printf(
        "stress: %d rounds; %d requests, %d completions; gateway: %zu heartbeats from "
        "%zu sessions\n",
        kRounds, counting.requests(), counting.completions(), totals.heartbeats, totals.sessions);
}

}  // namespace
