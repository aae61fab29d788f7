// SPDX-License-Identifier: Apache-2.0
// NotifierBridge, ProxyBridge and JSNotifier against recording stand-ins for the
// core monitor and for a player proxy: what each call turns into, the open,
// inert and closed bridge, detaching while reports are in flight, and who
// releases what.
#include "winrt/base/bridges.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/monitor.h"
#include "shim/Platform.h"
#include "shim/Testing.h"
#include "winrt/base/js_notifier.h"
#include "winrt/base/player_interfaces.h"

using Platform::Ref;
using Platform::ref_new;
using Platform::String;
using VelmoraUWP::IWinMonitorNotifier;
using VelmoraUWP::IWinVelmoraStreamerProxy;
using VelmoraUWP::JSNotifier;
using VelmoraUWP::NotifierBridge;
using VelmoraUWP::ProxyBridge;

namespace {

using Calls = std::vector<std::string>;

std::string quoted(const char* text) {
    return text == nullptr ? "null" : "[" + std::string(text) + "]";
}

// The core side: writes each operation it receives as one line of text.
class RecordingMonitor final : public Velmora::IMonitorNotifier {
  public:
    void setPlayerState(int32_t state) override { add("state " + std::to_string(state)); }
    // quoted writes null for a null pointer and [] for empty text, so an expected line with []
    // also proves that the bridge passed a real string.
    void setStreamInfo(int32_t bitrate, const char* cdnName, const char* resource) override {
        add("stream " + std::to_string(bitrate) + " " + quoted(cdnName) + " " + quoted(resource));
    }
    void reportPlayerError(const char* message, int32_t severity) override {
        add("error " + quoted(message) + " " + std::to_string(severity));
    }
    void logMessage(const char* level, const char* message) override {
        add("log " + quoted(level) + " " + quoted(message));
    }
    void setDuration(int32_t seconds) override { add("duration " + std::to_string(seconds)); }
    void setEncodedFrameRate(int32_t fps) override { add("efps " + std::to_string(fps)); }
    void reportSeek(int32_t seekType, int32_t position) override {
        add("seek " + std::to_string(seekType) + " " + std::to_string(position));
    }

    // Returns a copy made under the lock, so the result cannot change while other threads go on
    // reporting.
    Calls calls() const {
        std::lock_guard<std::mutex> hold(lock_);
        return calls_;
    }
    // Gives the number of lines without copying them, for tests that poll it in a loop.
    std::size_t count() const {
        std::lock_guard<std::mutex> hold(lock_);
        return calls_.size();
    }

  private:
    // Reports may come from several player threads at once, so the list grows only under the lock.
    void add(std::string call) {
        std::lock_guard<std::mutex> hold(lock_);
        calls_.push_back(std::move(call));
    }

    // Mutable so that the const readers can lock it.
    mutable std::mutex lock_;
    Calls calls_;
};

// One report through the Windows Runtime notifier interface and the line the
// core receives for it.
struct Report {
    const char* name;
    // Takes the interface rather than NotifierBridge, so the call goes the way a player would make
    // it.
    std::function<void(IWinMonitorNotifier&)> send;
    std::string received;
};

// Built on the first call and then shared by the tests for the open, inert and closed bridge. The
// rows include absent strings, which must arrive as empty text, and one accented letter: U+00E9
// has to come out as the two UTF-8 bytes C3 A9.
const std::vector<Report>& everyReport() {
    static const std::vector<Report> reports = {
        {"setPlayerState", [](IWinMonitorNotifier& n) { n.setPlayerState(3); }, "state 3"},
        {"setStreamInfo", [](IWinMonitorNotifier& n) { n.setStreamInfo(1500, u"cdn", u"rs"); },
         "stream 1500 [cdn] [rs]"},
        {"setStreamInfo absent texts",
         [](IWinMonitorNotifier& n) { n.setStreamInfo(0, nullptr, ref_new<String>()); },
         "stream 0 [] []"},
        {"reportPlayerError",
         [](IWinMonitorNotifier& n) { n.reportPlayerError(u"bad caf\u00e9", 1); },
         "error [bad caf\xC3\xA9] 1"},
        {"logMessage", [](IWinMonitorNotifier& n) { n.logMessage(u"INFO:", u"hello"); },
         "log [INFO:] [hello]"},
        {"logMessage absent", [](IWinMonitorNotifier& n) { n.logMessage(nullptr, nullptr); },
         "log [] []"},
        {"setDuration", [](IWinMonitorNotifier& n) { n.setDuration(120); }, "duration 120"},
        {"setEncodedFrameRate", [](IWinMonitorNotifier& n) { n.setEncodedFrameRate(25); },
         "efps 25"},
        {"reportSeek", [](IWinMonitorNotifier& n) { n.reportSeek(0, -1); }, "seek 0 -1"},
    };
    return reports;
}

// The Windows Runtime side: a player proxy with settable answers that records
// the notifiers it is handed and, for each, where the bridge pointed then.
class FakeProxy final : public IWinVelmoraStreamerProxy {
  public:
    void setMonitoringNotifier(Ref<IWinMonitorNotifier> notifier) override {
        // Raises before anything is recorded or stored, so after a failed handover notifier()
        // still gives what it gave before.
        if (failing) {
            throw Platform::FailureException();
        }
        auto bridge = Platform::dynamic_ref_cast<NotifierBridge>(notifier);
        // Notes the bridge's target at the moment of the handover; looking later could not show
        // whether the pointing or the handover came first.
        monitorSeen.push_back(bridge ? bridge->monitor() : nullptr);
        notifier_ = std::move(notifier);
    }
    // The getters go through answer(), so one flag makes them all fail together.
    int32_t getPlayheadTimeMs() override { return answer(playhead); }
    int32_t getBufferLengthMs() override { return answer(buffer); }
    double getRenderedFrameRate() override { return answer(fps); }
    int32_t getMinBufferLengthMs() override { return answer(minBuffer); }
    Ref<String> getFrameworkName() override { return answer(name); }
    Ref<String> getFrameworkVersion() override { return answer(version); }
    void releaseResources() override {}
    void stopMonitoring() override {}

    const Ref<IWinMonitorNotifier>& notifier() const { return notifier_; }

    // While set, the notifier setter and the getters raise FailureException; releaseResources and
    // stopMonitoring stay harmless.
    bool failing = false;
    int32_t playhead = 0;
    int32_t buffer = 0;
    double fps = 0.0;
    int32_t minBuffer = 0;
    // Null until a test sets it, which stands for a proxy with no text to give.
    Ref<String> name;
    Ref<String> version;
    // Plain pointers kept for comparison only; they are neither owned nor followed.
    std::vector<Velmora::IMonitorNotifier*> monitorSeen;

  private:
    // Either raises or returns a copy of the stored value, which leaves it to ProxyBridge to turn
    // a failure into its answer for unknown.
    template <class T>
    T answer(const T& value) const {
        if (failing) {
            throw Platform::FailureException();
        }
        return value;
    }

    // A counted reference: the proxy keeps the notifier bridge alive even after the ProxyBridge
    // has let go of it.
    Ref<IWinMonitorNotifier> notifier_;
};

// A notifier on the Windows Runtime side that records what JSNotifier sends,
// or fails every call with the given code.
class RecordingNotifier final : public IWinMonitorNotifier {
  public:
    void setPlayerState(int32_t state) override { add("state " + std::to_string(state)); }
    void setStreamInfo(int32_t bitrate, Ref<String> cdnName, Ref<String> resource) override {
        add("stream " + std::to_string(bitrate) + " " + describe(cdnName) + " " +
            describe(resource));
    }
    void reportPlayerError(Ref<String> message, int32_t severity) override {
        add("error " + describe(message) + " " + std::to_string(severity));
    }
    void logMessage(Ref<String> level, Ref<String> message) override {
        add("log " + describe(level) + " " + describe(message));
    }
    void setDuration(int32_t seconds) override { add("duration " + std::to_string(seconds)); }
    void setEncodedFrameRate(int32_t fps) override { add("efps " + std::to_string(fps)); }
    void reportSeek(int32_t seekType, int32_t position) override {
        add("seek " + std::to_string(seekType) + " " + std::to_string(position));
    }

    // Any code other than S_OK makes each call raise the matching exception and leaves calls
    // untouched.
    HRESULT failWith = S_OK;
    // Has no lock, unlike RecordingMonitor's list, because the tests using this class send events
    // from the test thread alone.
    Calls calls;

  private:
    // Absent and empty strings are told apart here.
    static std::string describe(const Ref<String>& s) {
        if (!s) {
            return "absent";
        }
        // Narrows each UTF-16 unit to one char, so it suits only ASCII test texts.
        return "[" + std::string(s->Data(), s->Data() + s->Length()) + "]";
    }
    void add(std::string call) {
        if (failWith != S_OK) {
            // Leaves the function by exception, so a failed call never shows up in the list.
            Platform::Details::throwForHResult(failWith);
        }
        calls.push_back(std::move(call));
    }
};

// The JSNotifier event methods 7 to 14 and what the notifier receives.
struct JsEvent {
    const char* name;
    // Takes JSNotifier itself, since setBitrate is not part of the notifier interface that
    // receives the events.
    std::function<void(JSNotifier&)> send;
    std::string received;
};

// The expected lines show how JSNotifier treats texts: an absent resource given to setStreamInfo
// is passed on as absent, whereas setBitrate has no texts of its own and sends two empty ones,
// giving "stream 1500 [] []".
const std::vector<JsEvent>& everyJsEvent() {
    static const std::vector<JsEvent> events = {
        {"setPlayerState", [](JSNotifier& j) { j.setPlayerState(12); }, "state 12"},
        {"reportPlayerError", [](JSNotifier& j) { j.reportPlayerError(u"oops", 2); },
         "error [oops] 2"},
        {"logMessage", [](JSNotifier& j) { j.logMessage(u"WARN:", u"slow"); },
         "log [WARN:] [slow]"},
        {"setStreamInfo", [](JSNotifier& j) { j.setStreamInfo(800, u"c", nullptr); },
         "stream 800 [c] absent"},
        {"setBitrate", [](JSNotifier& j) { j.setBitrate(1500); }, "stream 1500 [] []"},
        {"setDuration", [](JSNotifier& j) { j.setDuration(-5); }, "duration -5"},
        {"setEncodedFrameRate", [](JSNotifier& j) { j.setEncodedFrameRate(30); }, "efps 30"},
        {"reportSeek", [](JSNotifier& j) { j.reportSeek(1, 42); }, "seek 1 42"},
    };
    return events;
}

// Every test starts and ends with no runtime object of these kinds alive.
class BridgeTest : public ::testing::Test {
  protected:
    // The test body's locals are destroyed before this runs, so a count above zero means that some
    // reference was never released, for example through two objects holding each other.
    void TearDown() override {
        EXPECT_EQ(shim::liveCount<NotifierBridge>(), 0u);
        EXPECT_EQ(shim::liveCount<JSNotifier>(), 0u);
        EXPECT_EQ(shim::liveCount<FakeProxy>(), 0u);
        EXPECT_EQ(shim::liveCount<RecordingNotifier>(), 0u);
    }
};

// Waits on the calling thread until done() holds, without sleeping.
template <class F>
void spinUntil(F done) {
    // Has no time limit, so done() must be a condition that another thread is sure to bring about.
    while (!done()) {
        std::this_thread::yield();
    }
}

}  // namespace

// ---- NotifierBridge ----------------------------------------------------------

TEST_F(BridgeTest, NotifierBridgeForwardsEachReportToTheSameOperation) {
    for (const Report& r : everyReport()) {
        SCOPED_TRACE(r.name);
        // Declared before the bridge and therefore destroyed after it, because the bridge keeps
        // only a plain pointer to the monitor. A new pair for each row keeps the lines apart.
        RecordingMonitor monitor;
        auto bridge = ref_new<NotifierBridge>();
        bridge->setMonitor(&monitor);
        r.send(*bridge);
        // Compares the whole list, so a report forwarded twice or to a second operation fails as
        // well.
        EXPECT_EQ(monitor.calls(), Calls{r.received});
    }
}

TEST_F(BridgeTest, InertBridgeAcceptsEveryReportAndDropsIt) {
    RecordingMonitor monitor;
    auto bridge = ref_new<NotifierBridge>();
    EXPECT_EQ(bridge->monitor(), nullptr);
    EXPECT_FALSE(bridge->isClosed());
    // First round: the bridge has never had a monitor.
    for (const Report& r : everyReport()) {
        SCOPED_TRACE(r.name);
        EXPECT_NO_THROW(r.send(*bridge));
    }
    // Pointed at a monitor and back: inert again.
    bridge->setMonitor(&monitor);
    bridge->setMonitor(nullptr);
    for (const Report& r : everyReport()) {
        SCOPED_TRACE(r.name);
        EXPECT_NO_THROW(r.send(*bridge));
    }
    // Covers the second round, where the bridge had known this monitor and must have forgotten it.
    EXPECT_TRUE(monitor.calls().empty());
}

TEST_F(BridgeTest, ClosedBridgeAnswersEveryReportWithObjectClosed) {
    RecordingMonitor monitor;
    auto bridge = ref_new<NotifierBridge>();
    bridge->setMonitor(&monitor);
    bridge->Close();
    EXPECT_TRUE(bridge->isClosed());
    EXPECT_EQ(bridge->monitor(), nullptr);
    EXPECT_NO_THROW(bridge->Close());  // twice is harmless
    // Setting a monitor after Close raises nothing, but it has no effect either.
    bridge->setMonitor(&monitor);      // closed is final
    EXPECT_EQ(bridge->monitor(), nullptr);
    for (const Report& r : everyReport()) {
        SCOPED_TRACE(r.name);
        // Written as try and catch because the error code is checked along with the exception
        // type.
        try {
            r.send(*bridge);
            ADD_FAILURE() << "nothing raised";
        } catch (const Platform::ObjectDisposedException& e) {
            EXPECT_EQ(e.HResult(), RO_E_CLOSED);
        }
    }
    // The reports were refused before they could reach the monitor set earlier.
    EXPECT_TRUE(monitor.calls().empty());
}

TEST_F(BridgeTest, DetachWaitsForAReportInFlight) {
    // A monitor whose state report blocks until the test lets it finish.
    class BlockingMonitor final : public Velmora::IMonitorNotifier {
      public:
        // Runs on the player thread. It announces that the report is inside, then sleeps until the
        // test sets released; the wait gives up the lock meanwhile, so the test can get in to do
        // that.
        void setPlayerState(int32_t) override {
            std::unique_lock<std::mutex> hold(lock);
            entered = true;
            changed.notify_all();
            changed.wait(hold, [this] { return released; });
            finished = true;
        }
        // The other operations only count, so that any report slipping past the detach shows up.
        void setStreamInfo(int32_t, const char*, const char*) override { ++others; }
        void reportPlayerError(const char*, int32_t) override { ++others; }
        void logMessage(const char*, const char*) override { ++others; }
        void setDuration(int32_t) override { ++others; }
        void setEncodedFrameRate(int32_t) override { ++others; }
        void reportSeek(int32_t, int32_t) override { ++others; }

        std::mutex lock;
        std::condition_variable changed;
        bool entered = false;
        bool released = false;
        // Atomic because the detaching thread reads it without taking the lock.
        std::atomic<bool> finished{false};
        std::atomic<int> others{0};
    } monitor;

    auto bridge = ref_new<NotifierBridge>();
    bridge->setMonitor(&monitor);
    // The lambda copies the reference, so the thread keeps the bridge alive by itself.
    std::thread player([bridge] { bridge->setPlayerState(3); });
    {
        std::unique_lock<std::mutex> hold(monitor.lock);
        // Without this wait the detach could run before the report had started and would have
        // nothing to wait for.
        monitor.changed.wait(hold, [&] { return monitor.entered; });
    }

    std::atomic<bool> detached{false};
    // A plain bool is enough: one thread writes it, and it is read only after that thread has been
    // joined.
    bool finishedWhenDetached = false;
    std::thread app([&] {
        bridge->setMonitor(nullptr);
        // Taken right after setMonitor returns. It is true only if the blocked report had ended by
        // then, which is the point of the test.
        finishedWhenDetached = monitor.finished.load();
        detached = true;
    });
    // The bridge gives up its pointer before it starts waiting, so a null monitor() shows that the
    // detach is under way although setMonitor has not returned.
    spinUntil([&] { return bridge->monitor() == nullptr; });
    // New reports are dropped at once while the detach waits.
    bridge->setDuration(10);
    // The report is still blocked, so the detach cannot have come back yet.
    EXPECT_FALSE(detached.load());
    {
        // Changed under the lock so that the monitor cannot miss the wake-up between checking
        // released and going to sleep.
        std::lock_guard<std::mutex> hold(monitor.lock);
        monitor.released = true;
    }
    monitor.changed.notify_all();
    app.join();
    player.join();
    EXPECT_TRUE(finishedWhenDetached);
    // The setDuration sent during the detach would have made this 1.
    EXPECT_EQ(monitor.others.load(), 0);
}

TEST_F(BridgeTest, DetachFromInsideAReportDoesNotWaitForItself) {
    // A monitor that detaches its bridge while handling a report.
    class DetachingMonitor final : public Velmora::IMonitorNotifier {
      public:
        void setPlayerState(int32_t) override {
            // Called on the thread that is handling the report. Waiting for all reports to end
            // would include this one, and the call would never return.
            bridge->setMonitor(nullptr);
            // Counted after the detach, so a count of 1 also proves that setMonitor came back.
            ++calls;
        }
        void setStreamInfo(int32_t, const char*, const char*) override { ++calls; }
        void reportPlayerError(const char*, int32_t) override { ++calls; }
        void logMessage(const char*, const char*) override { ++calls; }
        void setDuration(int32_t) override { ++calls; }
        void setEncodedFrameRate(int32_t) override { ++calls; }
        void reportSeek(int32_t, int32_t) override { ++calls; }

        // A plain pointer; the test's own reference keeps the bridge alive during the call.
        NotifierBridge* bridge = nullptr;
        int calls = 0;
    } monitor;

    auto bridge = ref_new<NotifierBridge>();
    monitor.bridge = bridge.get();
    bridge->setMonitor(&monitor);
    bridge->setPlayerState(3);  // returns: the detach does not wait for its own report
    bridge->setDuration(10);    // dropped
    // One for the state report; the later duration report must not add to it.
    EXPECT_EQ(monitor.calls, 1);
    EXPECT_EQ(bridge->monitor(), nullptr);
}

TEST_F(BridgeTest, NoReportReachesTheMonitorAfterDetachReturns) {
    RecordingMonitor monitor;
    auto bridge = ref_new<NotifierBridge>();
    bridge->setMonitor(&monitor);
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::vector<std::thread> players;
    for (int i = 0; i < 3; ++i) {
        // The thread number is copied because the loop goes on changing i, while stop and sent are
        // shared with the test by reference.
        players.emplace_back([bridge, &stop, &sent, i] {
            int n = 0;
            while (!stop.load()) {
                bridge->reportSeek(i, n++);
                bridge->logMessage(u"INFO:", u"tick");
                // Counts finished rounds whether or not the bridge dropped their reports, so it
                // keeps rising after the detach.
                ++sent;
            }
        });
    }
    // Makes sure that reports are really flowing before the detach.
    spinUntil([&] { return monitor.count() >= 30; });
    bridge->setMonitor(nullptr);
    // Reports already under way ended before setMonitor returned, so this number must be final.
    const std::size_t atDetach = monitor.count();
    const int sentAtDetach = sent.load();
    // At most three rounds can have been half done at the detach, one for each thread, so 30 more
    // show that whole rounds were sent to the detached bridge.
    spinUntil([&] { return sent.load() >= sentAtDetach + 30; });  // reports keep coming
    stop = true;
    for (std::thread& t : players) {
        t.join();
    }
    EXPECT_EQ(monitor.count(), atDetach);
}

// ---- ProxyBridge -------------------------------------------------------------

TEST_F(BridgeTest, AttachMakesAnOpenInertBridgeHeldOnlyByTheProxyBridge) {
    // No proxy means no bridge: attach gives null instead of an object with nothing behind it.
    EXPECT_EQ(ProxyBridge::attach(nullptr), nullptr);
    auto proxy = ref_new<FakeProxy>();
    auto bridge = ProxyBridge::attach(proxy);
    ASSERT_NE(bridge, nullptr);
    EXPECT_EQ(bridge->proxy(), proxy);
    ASSERT_TRUE(bridge->notifierBridge());
    // Attaching alone points nowhere; a monitor comes only with setMonitoringNotifier.
    EXPECT_EQ(bridge->notifierBridge()->monitor(), nullptr);
    EXPECT_FALSE(bridge->notifierBridge()->isClosed());
    EXPECT_EQ(shim::liveCount<NotifierBridge>(), 1u);
    EXPECT_TRUE(proxy->monitorSeen.empty());  // nothing handed over yet
    bridge.reset();
    // The count falls to 0 even though the proxy is still alive, so no one else held a reference.
    EXPECT_EQ(shim::liveCount<NotifierBridge>(), 0u);
}

TEST_F(BridgeTest, SetNotifierPointsTheBridgeFirstThenHandsItToTheProxy) {
    RecordingMonitor monitor;
    auto proxy = ref_new<FakeProxy>();
    auto bridge = ProxyBridge::attach(proxy);

    bridge->setMonitoringNotifier(&monitor);
    ASSERT_EQ(proxy->monitorSeen.size(), 1u);
    // If the handover came first, a proxy that reported at once would find an inert bridge and
    // lose that report.
    EXPECT_EQ(proxy->monitorSeen[0], &monitor);  // already pointed when handed over
    EXPECT_EQ(proxy->notifier(), bridge->notifierBridge());
    proxy->notifier()->setPlayerState(3);

    bridge->setMonitoringNotifier(nullptr);  // suspend: the same bridge, now inert
    ASSERT_EQ(proxy->monitorSeen.size(), 2u);
    EXPECT_EQ(proxy->monitorSeen[1], nullptr);
    // Suspending does not take the bridge away from the proxy. It is handed over again, so a proxy
    // that goes on reporting meets no error.
    EXPECT_EQ(proxy->notifier(), bridge->notifierBridge());
    proxy->notifier()->setPlayerState(6);

    // The state 6 sent after the suspend is missing, as it was dropped on the way.
    EXPECT_EQ(monitor.calls(), Calls{"state 3"});
}

TEST_F(BridgeTest, GettersPassTheProxyValuesThrough) {
    auto proxy = ref_new<FakeProxy>();
    auto bridge = ProxyBridge::attach(proxy);
    proxy->playhead = 12345;
    // Also the answer for a failing proxy; as a real value it has to pass through unchanged.
    proxy->buffer = -1;
    proxy->fps = 29.97;
    proxy->minBuffer = 2000;
    EXPECT_EQ(bridge->getPlayheadTimeMs(), 12345);
    EXPECT_EQ(bridge->getBufferLengthMs(), -1);
    EXPECT_DOUBLE_EQ(bridge->getRenderedFrameRate(), 29.97);
    EXPECT_EQ(bridge->getMinBufferLengthMs(), 2000);
}

TEST_F(BridgeTest, FrameworkTextsAreUtf8AndNeverNull) {
    // The same text is used for name and version, so both getters go through each conversion.
    struct Case {
        const char* name;
        Ref<String> text;
        const char* utf8;
    };
    const Case cases[] = {
        {"absent", nullptr, ""},
        {"empty", ref_new<String>(), ""},
        {"ascii", u"TestPlayer", "TestPlayer"},
        {"non-ASCII", u"Lecteur \u00e9", "Lecteur \xC3\xA9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto proxy = ref_new<FakeProxy>();
        auto bridge = ProxyBridge::attach(proxy);
        proxy->name = c.text;
        proxy->version = c.text;
        // Both pointers are fetched before either is checked, so the second call must not spoil
        // the first result.
        const char* name = bridge->getFrameworkName();
        const char* version = bridge->getFrameworkVersion();
        ASSERT_NE(name, nullptr);
        ASSERT_NE(version, nullptr);
        EXPECT_STREQ(name, c.utf8);
        EXPECT_STREQ(version, c.utf8);
    }
}

TEST_F(BridgeTest, EachFrameworkGetterKeepsItsOwnBuffer) {
    auto proxy = ref_new<FakeProxy>();
    auto bridge = ProxyBridge::attach(proxy);
    proxy->name = u"name";
    proxy->version = u"1.2.3";
    const char* name = bridge->getFrameworkName();
    const char* version = bridge->getFrameworkVersion();
    EXPECT_STREQ(name, "name");  // still valid after the other getter
    EXPECT_STREQ(version, "1.2.3");
    // EXPECT_EQ on two char pointers compares addresses, not text: asking again for an unchanged
    // name must not move the buffer.
    EXPECT_EQ(bridge->getFrameworkName(), name);  // an unchanged text stays in place
    // From here the old name pointer is not used again, since new text may replace its buffer. The
    // version pointer must stay good.
    proxy->name = u"other";
    EXPECT_STREQ(bridge->getFrameworkName(), "other");
    EXPECT_STREQ(version, "1.2.3");
}

TEST_F(BridgeTest, FailingProxyAnswersUnknown) {
    RecordingMonitor monitor;
    auto proxy = ref_new<FakeProxy>();
    auto bridge = ProxyBridge::attach(proxy);
    proxy->failing = true;
    // A failure never leaves the bridge as an exception: numbers become -1 and texts become empty.
    EXPECT_EQ(bridge->getPlayheadTimeMs(), -1);
    EXPECT_EQ(bridge->getBufferLengthMs(), -1);
    EXPECT_DOUBLE_EQ(bridge->getRenderedFrameRate(), -1.0);
    EXPECT_EQ(bridge->getMinBufferLengthMs(), -1);
    EXPECT_STREQ(bridge->getFrameworkName(), "");
    EXPECT_STREQ(bridge->getFrameworkVersion(), "");
    EXPECT_NO_THROW(bridge->setMonitoringNotifier(&monitor));
    // The bridge was pointed before the handover failed, and it stays pointed.
    EXPECT_EQ(bridge->notifierBridge()->monitor(), &monitor);
    // Still null because FakeProxy raises before it stores the notifier.
    EXPECT_EQ(proxy->notifier(), nullptr);
}

TEST_F(BridgeTest, DroppedByEveryHolderBridgeAndProxyAreDestroyed) {
    RecordingMonitor monitor;
    auto js = ref_new<JSNotifier>();
    auto bridge = ProxyBridge::attach(js);
    bridge->setMonitoringNotifier(&monitor);  // js now holds the notifier bridge too
    // A reference of the test's own, needed to look at the bridge once the ProxyBridge is gone.
    Ref<NotifierBridge> notifier = bridge->notifierBridge();
    // Destroying the ProxyBridge must also detach the notifier bridge, because js can still send
    // reports through it.
    bridge.reset();
    // Still held by the JSNotifier, but no longer pointed at the monitor.
    EXPECT_EQ(shim::liveCount<NotifierBridge>(), 1u);
    EXPECT_EQ(notifier->monitor(), nullptr);
    // Dropped without an exception, so the bridge was left inert and not closed; a closed one
    // would raise here.
    js->setPlayerState(3);
    EXPECT_TRUE(monitor.calls().empty());
    notifier = nullptr;
    // Releases the JSNotifier and with it the last reference to the notifier bridge.
    js = nullptr;
    EXPECT_EQ(shim::liveCount<JSNotifier>(), 0u);
    EXPECT_EQ(shim::liveCount<NotifierBridge>(), 0u);
}

// ---- JSNotifier --------------------------------------------------------------

TEST_F(BridgeTest, NewJSNotifierReportsUnknownValues) {
    auto js = ref_new<JSNotifier>();
    EXPECT_EQ(js->getPlayheadTimeMs(), -1);
    EXPECT_EQ(js->getBufferLengthMs(), -1);
    EXPECT_EQ(js->getMinBufferLengthMs(), -1);
    EXPECT_DOUBLE_EQ(js->getRenderedFrameRate(), -1.0);
    // The reference itself must be there; only the text in it is empty.
    ASSERT_TRUE(js->getFrameworkName());
    ASSERT_TRUE(js->getFrameworkVersion());
    EXPECT_TRUE(js->getFrameworkName()->IsEmpty());
    EXPECT_TRUE(js->getFrameworkVersion()->IsEmpty());
    // Both calls must be accepted even though no notifier was ever set.
    EXPECT_NO_THROW(js->releaseResources());
    EXPECT_NO_THROW(js->stopMonitoring());
}

TEST_F(BridgeTest, JSNotifierSettersStoreValuesAsGiven) {
    struct Case {
        const char* name;
        // Each of these setters takes an int32_t, including the one for the frame rate, whose
        // getter returns a double.
        void (JSNotifier::*set)(int32_t);
        // Returns double for all four getters; a double holds every int32_t exactly, so the
        // comparison loses nothing.
        std::function<double(JSNotifier&)> get;
    };
    const Case cases[] = {
        {"playhead", &JSNotifier::setPlayheadTime,
         [](JSNotifier& j) { return j.getPlayheadTimeMs(); }},
        {"buffer", &JSNotifier::setBufferLength,
         [](JSNotifier& j) { return j.getBufferLengthMs(); }},
        {"min buffer", &JSNotifier::setMinBufferLength,
         [](JSNotifier& j) { return j.getMinBufferLengthMs(); }},
        {"rendered frame rate", &JSNotifier::setRenderedFrameRate,
         [](JSNotifier& j) { return j.getRenderedFrameRate(); }},
    };
    for (const Case& c : cases) {
        // Zero, a negative number and the largest value show that nothing is clamped or refused.
        for (int32_t value : {30, 0, -7, INT32_MAX}) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(value));
            // A new object for each value, so that a setter doing nothing would leave -1 and fail.
            auto js = ref_new<JSNotifier>();
            (js.get()->*c.set)(value);
            EXPECT_EQ(c.get(*js), static_cast<double>(value));
        }
    }
}

TEST_F(BridgeTest, JSNotifierFrameworkTexts) {
    auto js = ref_new<JSNotifier>();
    js->setFrameworkName(u"Player");
    js->setFrameworkVersion(u"2.0");
    EXPECT_TRUE(js->getFrameworkName() == Ref<String>(u"Player"));
    EXPECT_TRUE(js->getFrameworkVersion() == Ref<String>(u"2.0"));
    // Setting null replaces the earlier "Player" instead of being ignored.
    js->setFrameworkName(nullptr);
    ASSERT_TRUE(js->getFrameworkName());  // absent reads back as empty
    EXPECT_TRUE(js->getFrameworkName()->IsEmpty());
}

TEST_F(BridgeTest, JSNotifierWithoutNotifierDropsEveryEvent) {
    auto js = ref_new<JSNotifier>();
    for (const JsEvent& e : everyJsEvent()) {
        SCOPED_TRACE(e.name);
        // With no notifier set, an event is neither kept for later nor treated as an error.
        EXPECT_NO_THROW(e.send(*js));
    }
}

TEST_F(BridgeTest, JSNotifierForwardsEachEventToItsNotifier) {
    for (const JsEvent& e : everyJsEvent()) {
        SCOPED_TRACE(e.name);
        auto js = ref_new<JSNotifier>();
        auto notifier = ref_new<RecordingNotifier>();
        js->setMonitoringNotifier(notifier);
        e.send(*js);
        // Exactly one line is expected, so an event sent twice would fail.
        EXPECT_EQ(notifier->calls, Calls{e.received});
    }
}

TEST_F(BridgeTest, JSNotifierRaisesTheNotifiersFailureCode) {
    // Three codes, to show that the notifier's own code comes through and not one general failure.
    for (HRESULT code : {RO_E_CLOSED, E_FAIL, E_BOUNDS}) {
        auto js = ref_new<JSNotifier>();
        auto notifier = ref_new<RecordingNotifier>();
        notifier->failWith = code;
        js->setMonitoringNotifier(notifier);
        // The same pair serves all events of a code, so a failure must not make JSNotifier let go
        // of its notifier: the next event still has to reach it and raise.
        for (const JsEvent& e : everyJsEvent()) {
            SCOPED_TRACE(e.name);
            try {
                e.send(*js);
                ADD_FAILURE() << "nothing raised";
            } catch (const Platform::Exception& failure) {
                // Caught by the base class, because different codes may raise different exception
                // types.
                EXPECT_EQ(failure.HResult(), code);
            }
        }
    }
}

TEST_F(BridgeTest, JSNotifierSetBitrateReachesTheMonitorWithEmptyTexts) {
    RecordingMonitor monitor;
    auto js = ref_new<JSNotifier>();
    auto bridge = ProxyBridge::attach(js);
    bridge->setMonitoringNotifier(&monitor);
    js->setBitrate(1500);
    // The whole path in one check: JSNotifier adds the two empty texts, and the bridge passes them
    // on as empty C strings.
    EXPECT_EQ(monitor.calls(), Calls{"stream 1500 [] []"});
    bridge->setMonitoringNotifier(nullptr);
}

TEST_F(BridgeTest, JSNotifierThroughAClosedBridgeFailsWithObjectClosed) {
    RecordingMonitor monitor;
    auto js = ref_new<JSNotifier>();
    auto bridge = ProxyBridge::attach(js);
    bridge->setMonitoringNotifier(&monitor);
    // Closes the bridge behind the JSNotifier's back. js still holds it, so its events now meet
    // the closed bridge.
    bridge->notifierBridge()->Close();
    for (const JsEvent& e : everyJsEvent()) {
        SCOPED_TRACE(e.name);
        try {
            // The bridge refuses the report, and JSNotifier lets that failure through to its
            // caller.
            e.send(*js);
            ADD_FAILURE() << "nothing raised";
        } catch (const Platform::ObjectDisposedException& failure) {
            EXPECT_EQ(failure.HResult(), RO_E_CLOSED);
        }
    }
    EXPECT_TRUE(monitor.calls().empty());
}

TEST_F(BridgeTest, JSNotifierHoldsOneNotifierAtATime) {
    auto js = ref_new<JSNotifier>();
    auto first = ref_new<RecordingNotifier>();
    js->setMonitoringNotifier(first);
    // Setting the same notifier again must not leave an extra reference, which would keep first
    // alive at the count below.
    js->setMonitoringNotifier(first);  // the same one: nothing changes
    auto second = ref_new<RecordingNotifier>();
    js->setMonitoringNotifier(second);
    first = nullptr;  // the JSNotifier released it
    // Only second is left, so js has released first completely.
    EXPECT_EQ(shim::liveCount<RecordingNotifier>(), 1u);
    js->setPlayerState(3);
    EXPECT_EQ(second->calls, Calls{"state 3"});
    js->setMonitoringNotifier(nullptr);
    second = nullptr;
    EXPECT_EQ(shim::liveCount<RecordingNotifier>(), 0u);
    // After null was set, the event is dropped as on a new JSNotifier.
    EXPECT_NO_THROW(js->setPlayerState(3));
}

TEST_F(BridgeTest, JSNotifierValuesReadWhileTheApplicationSetsThem) {
    auto js = ref_new<JSNotifier>();
    auto bridge = ProxyBridge::attach(js);
    std::atomic<bool> stop{false};
    // Plays the core's part by polling through the bridge while the main thread plays the
    // application and writes the values.
    std::thread poll([&] {
        while (!stop.load()) {
            int32_t playhead = bridge->getPlayheadTimeMs();
            // The writer stores only multiples of 40, and -1 stands before its first write, so
            // anything else would be a damaged value.
            EXPECT_TRUE(playhead == -1 || playhead % 40 == 0);
            // Copied at once, because the next call of this getter may rewrite the buffer behind
            // the pointer.
            std::string name = bridge->getFrameworkName();
            EXPECT_TRUE(name.empty() || name == "Player");
            // These results are ignored; the calls are there to overlap with the setters.
            bridge->getBufferLengthMs();
            bridge->getRenderedFrameRate();
            bridge->getFrameworkVersion();
        }
    });
    for (int32_t i = 0; i < 2000; ++i) {
        js->setPlayheadTime(i * 40);
        js->setBufferLength(i);
        js->setRenderedFrameRate(i % 60);
        // Even rounds set the name and odd rounds an empty text, so the reader must see one or the
        // other and never a mix.
        js->setFrameworkName(i % 2 == 0 ? Ref<String>(u"Player") : ref_new<String>());
        js->setFrameworkVersion(u"1.0");
    }
    stop = true;
    // The reader uses the bridge and stop by reference, so it has to end before they go out of
    // scope.
    poll.join();
    // The last round has i = 1999, which gives 79960.
    EXPECT_EQ(js->getPlayheadTimeMs(), 1999 * 40);
}
