// SPDX-License-Identifier: Apache-2.0
// MediaElementProxy against a scripted MediaElement, with the manual thread
// pool and the test's own dispatcher: the state table, the events with and
// without a notifier, the length, bitrate and playhead rules of the poll, the
// raw-read failures, construction without a window or an element, and who
// keeps the proxy alive.
#include "proxies/windows/media_element_proxy.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "proxies/windows/debug_text.h"
#include "proxy_test_support.h"
#include "shim/Platform.h"
#include "shim/Testing.h"
#include "winrt/base/bridges.h"

namespace {

using namespace proxytest;
using Platform::Ref;
using Platform::ref_new;
using Platform::String;
using VelmoraUWP::MediaElementProxy;
using Windows::Foundation::TimeSpan;
using Windows::Media::Streaming::Adaptive::AdaptiveMediaSource;
using Windows::UI::Xaml::Duration;
using Windows::UI::Xaml::DurationType;
using Windows::UI::Xaml::Controls::MediaElement;
using Windows::UI::Xaml::Media::MediaElementState;

class ElementProxyTest : public ProxyTest {
  protected:
    // The test body's own references are gone by the time this runs, so a proxy still counted
    // after the base teardown is held by something the test left behind, such as a queued poll or
    // a handler.
    void TearDown() override {
        ProxyTest::TearDown();
        EXPECT_EQ(shim::liveCount<MediaElementProxy>(), 0u);
    }

    // Each call builds a further proxy on the fixture's one element. A test that loops over make()
    // relies on the previous proxy going out of scope first, so that its handlers do not answer
    // the next event as well.
    Ref<MediaElementProxy> make() { return ref_new<MediaElementProxy>(element); }

    // A proxy with the notifier set, and the record of that cleared.
    Ref<MediaElementProxy> attached() {
        // Setting the notifier reports the state at once, and the length and bitrate when they are
        // known. Both records are cleared afterwards so that a test sees just what it causes
        // itself.
        Ref<MediaElementProxy> proxy = make();
        proxy->setMonitoringNotifier(notifier);
        notifier->clear();
        shim::clearDebugOutput();
        return proxy;
    }

    // Declared before the script, which is constructed from it: members are initialised in the
    // order of their declaration.
    Ref<MediaElement> element = ref_new<MediaElement>();
    shim::MediaElementScript script{element};
};

// ---- State --------------------------------------------------------------------------

struct StateRow {
    const char* name;
    // Kept as an int so that a row can hold 9, a number the enum does not have; the tests cast it
    // where they hand it to the script.
    int value;  // MediaElementState
    int code;   // reported player state
    const char* text;
};

// Several element states share one reported code: Closed and Stopped give 1, Opening and Buffering
// give 6. A number outside the enum gives 100 instead of being dropped.
const StateRow kStates[] = {
    {"Closed", 0, 1, "Current State Changed to Closed ...\n"},
    {"Opening", 1, 6, "Current State Changed to Opening ...\n"},
    {"Buffering", 2, 6, "Current State Changed to Buffering ...\n"},
    {"Playing", 3, 3, "Current State Changed to Playing ...\n"},
    {"Paused", 4, 12, "Current State Changed to Paused ...\n"},
    {"Stopped", 5, 1, "Current State Changed to Stopped ...\n"},
    {"OutsideTheEnum", 9, 100, "Current State UNKNOWN ...\n"},
};

// One proxy goes through the whole table. Nothing pumps the dispatcher here, so the log line and
// the state must both arrive while the event is being raised, unlike with MediaPlayerProxy, which
// queues the state.
TEST_F(ElementProxyTest, StateChangesAreReportedByTheTable) {
    Ref<MediaElementProxy> proxy = attached();
    for (const StateRow& row : kStates) {
        SCOPED_TRACE(row.name);
        notifier->clear();
        shim::clearDebugOutput();
        script.changeState(static_cast<MediaElementState>(row.value));
        EXPECT_EQ(notifier->calls(), (Lines{"log [INFO] [OnCurrentStateChanged]",
                                            "state " + std::to_string(row.code)}));
        // Three writes in a fixed order: the event, the raw number and the text for it. For Paused
        // the middle one is "CurrentState  4\n", with two spaces.
        EXPECT_EQ(debugWrites(),
                  (Lines{"Current State Changed Event Received ...\n",
                         "CurrentState  " + std::to_string(row.value) + "\n", row.text}));
    }
}

// The first half has neither a length nor an adaptive source, so attaching reports the state
// alone. The second half supplies both and pins the order: state, length, then bitrate.
TEST_F(ElementProxyTest, SettingTheNotifierReportsStateLengthAndBitrate) {
    for (const StateRow& row : kStates) {
        SCOPED_TRACE(row.name);
        script.setCurrentState(static_cast<MediaElementState>(row.value));
        Ref<MediaElementProxy> proxy = make();
        // The notifier is shared by the rows and would still hold the report of the previous one.
        notifier->clear();
        proxy->setMonitoringNotifier(notifier);
        EXPECT_EQ(notifier->calls(), (Lines{"state " + std::to_string(row.code)}));
    }

    script.setCurrentState(MediaElementState::Playing);
    script.setNaturalDuration(600 * kSecond);
    auto source = ref_new<AdaptiveMediaSource>();
    // In bits per second; the proxy reports whole kilobits, so 1500000 arrives as "stream 1500".
    shim::AdaptiveMediaSourceScript(source).setCurrentPlaybackBitrate(1500000);
    Ref<MediaElementProxy> proxy = make();
    proxy->setAdaptiveMediaSource(source);
    notifier->clear();
    proxy->setMonitoringNotifier(notifier);
    // The log line comes before "duration 600" because it belongs to reading the length, which
    // happens before the length is sent.
    EXPECT_EQ(notifier->calls(), (Lines{"state 3", "log [INFO] [getDuration() - 600]",
                                        "duration 600", "stream 1500 null null"}));

    // The same notifier again is kept, and the known values are reported again.
    notifier->clear();
    // The length is known by now, so it is sent again without the log line that went with reading
    // it the first time.
    proxy->setMonitoringNotifier(notifier);
    EXPECT_EQ(notifier->calls(), (Lines{"state 3", "duration 600", "stream 1500 null null"}));
}

// The handler logs before it reads the state. When the read throws, the log line is already
// recorded, no state follows, and the exception passes through the handler to whoever raised the
// event.
TEST_F(ElementProxyTest, FailingStateReadReachesTheEventSource) {
    Ref<MediaElementProxy> proxy = attached();
    script.failRead(shim::MediaRead::CurrentState, E_FAIL);
    EXPECT_THROW(script.raiseCurrentStateChanged(), Platform::FailureException);
    EXPECT_EQ(notifier->calls(), (Lines{"log [INFO] [OnCurrentStateChanged]"}));
}

// ---- Events -----------------------------------------------------------------------------

struct EventRow {
    const char* name;
    // Takes the script by reference, so one row can be raised twice, first without and then with a
    // notifier.
    std::function<void(shim::MediaElementScript&)> raise;
    Lines withoutNotifier;  // debug writes
    Lines calls;            // with a notifier
    Lines writes;           // with a notifier
};

// The same rows run twice against one proxy. Without a notifier an event leaves just its debug
// line; with one, the reports are added, and MediaFailed also writes the message it passes on.
TEST_F(ElementProxyTest, EventsAreWrittenAndReportedOnlyWithANotifier) {
    // A known length and playhead; the length was already read at attach.
    script.setNaturalDuration(600 * kSecond);
    script.setPosition(5000 * kMs);
    // BufferingProgressChanged is written but never reported, notifier or not. MediaFailed sends
    // state 1 ahead of the error, and its severity 1 marks the error as fatal. MediaOpened sends
    // the length with no log line, because the length was read earlier.
    const EventRow rows[] = {
        {"BufferingProgressChanged",
         [](auto& s) { s.raiseBufferingProgressChanged(); },
         {"BufferringProgressChanged Event ..."},
         {},
         {"BufferringProgressChanged Event ..."}},
        {"DownloadProgressChanged",
         [](auto& s) { s.raiseDownloadProgressChanged(); },
         {"Download Progress Event Received ...\n"},
         {"log [INFO] [Download Progress Event Received ...]"},
         {"Download Progress Event Received ...\n"}},
        {"MediaEnded",
         [](auto& s) { s.raiseMediaEnded(); },
         {"Media Ended Event Received ...\n"},
         {"log [INFO] [Media Ended Event Received ...]", "state 1"},
         {"Media Ended Event Received ...\n"}},
        {"MediaOpened",
         [](auto& s) { s.raiseMediaOpened(); },
         {"Media Opened Event Received ...\n"},
         {"duration 600"},
         {"Media Opened Event Received ...\n"}},
        {"MediaFailed",
         [](auto& s) { s.raiseMediaFailed(u"Decoder gave up"); },
         {"Media Failed Event Received ...\n"},
         {"state 1", "error [Decoder gave up] 1"},
         {"Media Failed Event Received ...\n", "Decoder gave up\r\n"}},
        {"SeekCompleted",
         [](auto& s) { s.raiseSeekCompleted(); },
         {"Seek Completed Event Received ...\n"},
         {"seek 0 5000"},
         {"Seek Completed Event Received ...\n"}},
    };

    Ref<MediaElementProxy> proxy = make();
    poll();  // reads the length and the playhead
    for (const EventRow& row : rows) {
        SCOPED_TRACE(row.name);
        shim::clearDebugOutput();
        row.raise(script);
        EXPECT_EQ(debugWrites(), row.withoutNotifier);
    }

    // Attaching makes reports of its own; the clear at the top of each row keeps them out of the
    // first comparison.
    proxy->setMonitoringNotifier(notifier);
    for (const EventRow& row : rows) {
        SCOPED_TRACE(row.name);
        notifier->clear();
        shim::clearDebugOutput();
        row.raise(script);
        EXPECT_EQ(notifier->calls(), row.calls);
        EXPECT_EQ(debugWrites(), row.writes);
    }
}

// The playhead in the report is read from the element when the seek completes, not taken from the
// last poll. No poll has run here, so getPlayheadTimeMs() still gives its initial 0 while the
// report carries 42123.
TEST_F(ElementProxyTest, SeekReportsTheStartCodeAndThePlayheadAfterTheSeek) {
    Ref<MediaElementProxy> proxy = attached();
    // In ticks of 100 ns this is 421239999; divided by 10000 ticks per millisecond it gives 42123,
    // the remaining 9999 being one tick short of another millisecond.
    script.setPosition(42 * kSecond + 123 * kMs + 9999);  // truncated to whole ms
    script.raiseSeekCompleted();
    EXPECT_EQ(notifier->calls(), (Lines{"seek 0 42123"}));
    // The seek's read is not the poll's playhead.
    EXPECT_EQ(proxy->getPlayheadTimeMs(), 0);
}

// A failing notifier shows up in two ways. An event handler lets the exception through to the code
// that raised the event, while the poll has no caller to tell and writes the error to the debug
// output instead.
TEST_F(ElementProxyTest, NotifierFailuresReachTheEventSourceAndEndAPoll) {
    // Set before attaching so that the length is known. A known length is sent on each poll, which
    // gives the poll below a notifier call that can fail.
    script.setNaturalDuration(600 * kSecond);
    Ref<MediaElementProxy> proxy = attached();
    notifier->failWith(RO_E_CLOSED);

    EXPECT_THROW(script.raiseMediaEnded(), Platform::ObjectDisposedException);
    EXPECT_THROW(script.raiseMediaFailed(u"gone"), Platform::ObjectDisposedException);

    shim::clearDebugOutput();
    poll();  // the poll body catches: setDuration fails
    // The text comes from an exception of the same type, so the test does not depend on the
    // wording of the message.
    const std::string closed =
        VelmoraUWP::utf8FromString(Platform::ObjectDisposedException().Message());
    // -2147483629 is RO_E_CLOSED, 0x80000013, as a signed number. No playhead or bitrate line
    // comes with it, as neither value changed since attaching.
    EXPECT_EQ(debugWrites(), (Lines{"Error: -2147483629 Message: " + closed}));
}

// ---- Length -------------------------------------------------------------------------------

TEST_F(ElementProxyTest, KnownLengthIsSentOnEveryPollAndLoggedOnce) {
    // Attached before the length is set, so MediaOpened is the first to find it. That event sends
    // "duration 600" once and the five polls once each, which makes the six expected below;
    // reading it for the first time logs and writes it once.
    Ref<MediaElementProxy> proxy = attached();
    // 6009999999 ticks at 10000000 to the second: one tick short of 601 seconds, and still
    // reported as 600.
    script.setNaturalDuration(600 * kSecond + 9999999);  // truncated to whole seconds
    script.raiseMediaOpened();
    poll(5);
    EXPECT_EQ(notifier->count("duration 600"), 6u);
    EXPECT_EQ(notifier->count("log [INFO] [getDuration() - 600]"), 1u);
    EXPECT_EQ(writesOf("Current Duration 600\n"), 1u);
    EXPECT_EQ(notifier->calls().front(), "log [INFO] [getDuration() - 600]");
}

// The kind of the duration decides, not its time span: both rows carry 600 seconds that must be
// ignored because the kind is not a plain time span. Neither the opened event nor the polls may
// then report or write a length.
TEST_F(ElementProxyTest, LiveStreamHasNoLength) {
    const Duration kinds[] = {{TimeSpan{600 * kSecond}, DurationType::Forever},
                              {TimeSpan{600 * kSecond}, DurationType::Automatic}};
    for (const Duration& kind : kinds) {
        script.setNaturalDuration(kind);
        Ref<MediaElementProxy> proxy = attached();
        script.raiseMediaOpened();
        poll(3);
        EXPECT_EQ(notifier->calls(), Lines{});
        EXPECT_EQ(writesOf("Current Duration 0\n"), 0u);
    }
}

// ---- Bitrate ------------------------------------------------------------------------------

TEST_F(ElementProxyTest, WithoutAdaptiveSourceTheBitrateIsMinusOneOnceAndNeverSent) {
    // Whether the first poll or the notifier comes first, the change to -1 is
    // written once and never sent.
    for (bool pollFirst : {true, false}) {
        // The loop covers both orders in which the missing source can be noticed. Records are
        // cleared per round, so the single "Current Bitrate -1" is counted for each order
        // separately.
        SCOPED_TRACE(pollFirst ? "PollFirst" : "NotifierFirst");
        notifier->clear();
        shim::clearDebugOutput();
        Ref<MediaElementProxy> proxy = make();
        if (pollFirst) {
            poll();  // the first poll finds no source
        }
        proxy->setMonitoringNotifier(notifier);
        poll(3);
        EXPECT_EQ(writesOf("Current Bitrate -1\n"), 1u);
        for (const std::string& call : notifier->calls()) {
            // rfind with position 0 can match at the start of the string and nowhere else, so this
            // checks that the call does not begin with "stream".
            EXPECT_NE(call.rfind("stream", 0), 0u) << call;
        }
    }
}

// Attaching sends 1500 and the three polls after it find no change; the new value is sent by the
// first poll that sees it and not by the next two. "state 1" is the attach report of an element
// whose state was never set.
TEST_F(ElementProxyTest, BitrateIsSentWhenItChanges) {
    auto source = ref_new<AdaptiveMediaSource>();
    shim::AdaptiveMediaSourceScript bitrate(source);
    bitrate.setCurrentPlaybackBitrate(1500999);  // truncated to whole kbps
    Ref<MediaElementProxy> proxy = make();
    proxy->setAdaptiveMediaSource(source);
    proxy->setMonitoringNotifier(notifier);
    poll(3);
    bitrate.setCurrentPlaybackBitrate(3000000);
    poll(3);
    EXPECT_EQ(notifier->calls(),
              (Lines{"state 1", "stream 1500 null null", "stream 3000 null null"}));
    EXPECT_EQ(writesOf("Current Bitrate 1500\n"), 1u);
    EXPECT_EQ(writesOf("Current Bitrate 3000\n"), 1u);
}

// A null source does not take the place, the first real one does, and a later one is ignored: a
// report of 800 would mean the second had replaced it. releaseResources gives the place up again.
TEST_F(ElementProxyTest, FirstAdaptiveSourceWinsUntilReleased) {
    auto first = ref_new<AdaptiveMediaSource>();
    auto second = ref_new<AdaptiveMediaSource>();
    shim::AdaptiveMediaSourceScript(first).setCurrentPlaybackBitrate(1500000);
    shim::AdaptiveMediaSourceScript(second).setCurrentPlaybackBitrate(800000);
    Ref<MediaElementProxy> proxy = attached();
    proxy->setAdaptiveMediaSource(nullptr);
    proxy->setAdaptiveMediaSource(first);
    proxy->setAdaptiveMediaSource(second);
    poll();
    EXPECT_EQ(notifier->calls(), (Lines{"stream 1500 null null"}));

    proxy->releaseResources();
    // Drops the test's own reference. The source can go now only if releaseResources dropped the
    // proxy's, which the count on the next line shows.
    first = nullptr;
    EXPECT_EQ(shim::liveCount<AdaptiveMediaSource>(), 1u);  // the second one, still ours
    poll();
    EXPECT_EQ(writesOf("Current Bitrate -1\n"), 1u);
    // Here -1 is sent, unlike for a proxy that never had a source: 1500 was reported before, so
    // the loss is a change the notifier has to hear of.
    EXPECT_EQ(notifier->calls(), (Lines{"stream 1500 null null", "stream -1 null null"}));
}

// ---- Playhead and raw reads -------------------------------------------------------------

TEST_F(ElementProxyTest, PollKeepsThePlayheadAndWritesItWhenItMoves) {
    // The playhead is kept for getPlayheadTimeMs() and never pushed. Two polls at one position
    // write a single line, since the second finds the value unchanged.
    Ref<MediaElementProxy> proxy = attached();
    script.setPosition(12345 * kMs + 9999);
    poll(2);
    EXPECT_EQ(proxy->getPlayheadTimeMs(), 12345);
    EXPECT_EQ(debugWrites(), (Lines{"Current PHT 12345\n"}));
    EXPECT_EQ(notifier->calls(), Lines{});  // the core pulls the playhead
}

// One good poll first establishes a playhead of 5000 and a bitrate of 1500, so the -1 values
// afterwards must come from the failures. The three reads fail independently: an error in one does
// not keep the poll from going on to the next.
TEST_F(ElementProxyTest, FailedRawReadsWriteTheErrorAndGiveMinusOne) {
    auto source = ref_new<AdaptiveMediaSource>();
    shim::AdaptiveMediaSourceScript bitrate(source);
    bitrate.setCurrentPlaybackBitrate(1500000);
    script.setPosition(5000 * kMs);
    Ref<MediaElementProxy> proxy = make();
    proxy->setAdaptiveMediaSource(source);
    proxy->setMonitoringNotifier(notifier);
    poll();
    notifier->clear();
    shim::clearDebugOutput();

    script.failRead(shim::MediaRead::Position, E_FAIL);
    script.failRead(shim::MediaRead::NaturalDuration, E_ACCESSDENIED);
    bitrate.failRead(shim::MediaRead::CurrentPlaybackBitrate, E_OUTOFMEMORY);
    poll();
    const std::string fail = VelmoraUWP::utf8FromString(Platform::FailureException().Message());
    const std::string denied =
        VelmoraUWP::utf8FromString(Platform::Exception(E_ACCESSDENIED).Message());
    const std::string memory =
        VelmoraUWP::utf8FromString(Platform::OutOfMemoryException().Message());
    // The order shows how a poll proceeds: playhead, bitrate, length. The numbers are E_FAIL,
    // E_OUTOFMEMORY and E_ACCESSDENIED as signed values, so each error can be matched to the read
    // that was told to fail.
    EXPECT_EQ(debugWrites(),
              (Lines{"Error: -2147467259 Message: " + fail, "Current PHT -1\n",
                     "Error: -2147024882 Message: " + memory, "Current Bitrate -1\n",
                     "Error: -2147024891 Message: " + denied, "Current Duration -1\n"}));
    EXPECT_EQ(proxy->getPlayheadTimeMs(), -1);
    // The bitrate changed from 1500 to -1 and is sent. A length of -1 is logged but never sent as
    // a duration.
    EXPECT_EQ(notifier->calls(), (Lines{"stream -1 null null", "log [INFO] [getDuration() - -1]"}));
}

// Runs without the fixture, so it clears the shared debug output itself, before and after.
TEST(ProxyDebugText, LongLinesAreCutToTheirBuffer) {
    shim::clearDebugOutput();
    const std::u16string longText(150, u'x');
    VelmoraUWP::Details::writeReadError(
        Platform::Exception(E_FAIL, ref_new<String>(longText.c_str())));
    // A pair of surrogates that the cut would split goes whole.
    std::u16string pairAtTheCut = std::u16string(70, u'y') + u"\U0001F600" + u"zz";
    VelmoraUWP::Details::writeReadError(
        Platform::Exception(E_FAIL, ref_new<String>(pairAtTheCut.c_str())));
    std::vector<std::u16string> writes = shim::debugWrites();
    ASSERT_EQ(writes.size(), 2u);
    // 28 characters. A line holds 99, which leaves room for 71 of the 150 x's. In the second
    // message 28 + 70 makes 98, so the cut would fall between the two halves of the pair; the
    // whole pair is left out and the line ends at 98.
    const std::u16string head = u"Error: -2147467259 Message: ";
    EXPECT_EQ(writes[0], head + std::u16string(99 - head.size(), u'x'));
    EXPECT_EQ(writes[1], head + std::u16string(70, u'y'));
    shim::clearDebugOutput();
}

// ---- Construction, getters, stopping and lifetime -----------------------------------------

TEST_F(ElementProxyTest, GettersAnswerConstants) {
    // No poll has run, so the playhead is still 0. The -1 values and the null version stand for
    // what this proxy does not supply.
    Ref<MediaElementProxy> proxy = make();
    EXPECT_EQ(proxy->getPlayheadTimeMs(), 0);
    EXPECT_EQ(proxy->getBufferLengthMs(), -1);
    EXPECT_EQ(proxy->getRenderedFrameRate(), -1.0);
    EXPECT_EQ(proxy->getMinBufferLengthMs(), -1);
    EXPECT_EQ(shown(proxy->getFrameworkName()), "[UWPMediaElement]");
    EXPECT_EQ(proxy->getFrameworkVersion(), nullptr);
}

TEST_F(ElementProxyTest, ActivationWithoutArgumentsIsNotImplemented) {
    try {
        MediaElementProxy::ActivateInstance();
        // FAIL records the failure and returns from the test, so a successful activation cannot
        // end up in the catch below.
        FAIL() << "activation succeeded";
    } catch (const Platform::Exception& e) {
        EXPECT_EQ(e.HResult(), E_NOTIMPL);
    }
}

// The refusal must come before anything is set up. A handler or a timer left over from a
// constructor that threw would refer to an object that no longer exists.
TEST_F(ElementProxyTest, ConstructionOffTheUserInterfaceThreadIsRefused) {
    shim::setThreadHasWindow(false);
    try {
        make();
        FAIL() << "constructed without a window";
    } catch (const Platform::Exception& e) {
        EXPECT_EQ(e.HResult(), RPC_E_WRONG_THREAD);
    }
    EXPECT_EQ(registrations(), Lines{});
    EXPECT_EQ(element->CurrentStateChanged.handlerCount(), 0u);
    EXPECT_EQ(shim::scheduledTimers(), timersAtStart());
    EXPECT_EQ(shim::liveCount<MediaElementProxy>(), 0u);
}

// Without an element there is nothing to poll, so no timer is started and the playhead keeps its
// initial 0. The state is still reported, as unknown (100), and the length is logged as -1.
TEST_F(ElementProxyTest, NullElementReportsUnknownAndNeverPolls) {
    shim::setThreadHasWindow(false);  // not needed without an element
    Ref<MediaElementProxy> proxy = ref_new<MediaElementProxy>(nullptr);
    EXPECT_EQ(shim::scheduledTimers(), timersAtStart());
    proxy->setMonitoringNotifier(notifier);
    EXPECT_EQ(notifier->calls(), (Lines{"state 100", "log [INFO] [getDuration() - -1]"}));
    shim::setThreadHasWindow(true);
    notifier->clear();
    poll(3);
    EXPECT_EQ(notifier->calls(), Lines{});
    EXPECT_EQ(proxy->getPlayheadTimeMs(), 0);
    shim::clearDebugOutput();
    // The destructor has no handlers to remove, so it does not write the line about removing them
    // either.
    proxy = nullptr;
    EXPECT_EQ(debugWrites(), Lines{});
    EXPECT_EQ(registrations(), Lines{});
}

// Compared as a list, so the order of registration counts too. A leading '+' is a handler added,
// '-' one removed.
const Lines kRegistered = {
    "+MediaElement.BufferingProgressChanged",
    "+MediaElement.CurrentStateChanged",
    "+MediaElement.DownloadProgressChanged",
    "+MediaElement.MediaEnded",
    "+MediaElement.MediaOpened",
    "+MediaElement.MediaFailed",
    "+MediaElement.SeekCompleted",
};
// In the order of registration, not in reverse.
const Lines kRemoved = {
    "-MediaElement.BufferingProgressChanged",
    "-MediaElement.CurrentStateChanged",
    "-MediaElement.DownloadProgressChanged",
    "-MediaElement.MediaEnded",
    "-MediaElement.MediaOpened",
    "-MediaElement.MediaFailed",
    "-MediaElement.SeekCompleted",
};

// For this proxy stopMonitoring ends the polling and nothing more; the handlers are the
// destructor's to remove. MediaPlayerProxy differs: its stopMonitoring detaches the events as
// well.
TEST_F(ElementProxyTest, StopMonitoringEndsThePollAndDestructionRemovesTheHandlersOnce) {
    Ref<MediaElementProxy> proxy = attached();
    EXPECT_EQ(registrations(), kRegistered);
    EXPECT_EQ(shim::scheduledTimers(), timersAtStart() + 1);

    proxy->stopMonitoring();
    proxy->stopMonitoring();
    EXPECT_EQ(shim::scheduledTimers(), timersAtStart());
    // 200 ms on this clock is enough to queue a poll elsewhere in these tests, so a full second
    // with nothing queued shows that the timer is gone.
    shim::advanceManualClock(std::chrono::seconds(1));
    EXPECT_EQ(shim::pendingDispatcherWork(), 0u);

    // The handlers stay until the proxy goes.
    script.raiseMediaEnded();
    EXPECT_EQ(notifier->count("state 1"), 1u);
    EXPECT_EQ(registrations(), kRegistered);

    shim::clearDebugOutput();
    proxy = nullptr;
    Lines all = kRegistered;
    all.insert(all.end(), kRemoved.begin(), kRemoved.end());
    EXPECT_EQ(registrations(), all);
    EXPECT_TRUE(everyRegistrationRemovedOnce());
    EXPECT_EQ(debugWrites(), (Lines{"Removing MediaElement event listeners ...\n"}));
    EXPECT_EQ(element->MediaEnded.handlerCount(), 0u);
}

// Follows the references to the proxy as they are dropped one by one: the application's, the
// bridge's and that of the queued poll. The proxy must outlive the first two and go with the last.
TEST_F(ElementProxyTest, ProxyGoesWhenTheApplicationTheBridgeAndAQueuedPollLetGo) {
    // Does nothing: the bridge needs a notifier of the core's type to wrap, and this test is about
    // lifetimes. Declared first, so it is destroyed after the bridge that points to it.
    struct NullMonitor final : Velmora::IMonitorNotifier {
        void setPlayerState(int32_t) override {}
        void setStreamInfo(int32_t, const char*, const char*) override {}
        void reportPlayerError(const char*, int32_t) override {}
        void logMessage(const char*, const char*) override {}
        void setDuration(int32_t) override {}
        void setEncodedFrameRate(int32_t) override {}
        void reportSeek(int32_t, int32_t) override {}
    } monitor;

    // The fixture's element is alive as well, so the final count is compared with this number and
    // not with zero.
    const std::size_t elements = shim::liveCount<MediaElement>();
    auto own = ref_new<MediaElement>();
    Ref<MediaElementProxy> proxy = ref_new<MediaElementProxy>(own);
    auto bridge = VelmoraUWP::ProxyBridge::attach(proxy);
    bridge->setMonitoringNotifier(&monitor);
    proxy = nullptr;
    EXPECT_EQ(shim::liveCount<MediaElementProxy>(), 1u);  // the bridge holds it

    shim::advanceManualClock(std::chrono::milliseconds(200));  // a poll is queued
    bridge.reset();
    EXPECT_EQ(shim::liveCount<MediaElementProxy>(), 1u);  // the queued poll holds it
    EXPECT_EQ(shim::liveCount<VelmoraUWP::NotifierBridge>(), 1u);

    // Running the queued poll releases the last reference, so the proxy is destroyed here and
    // takes the notifier bridge with it.
    EXPECT_EQ(shim::pumpDispatcher(), 1u);
    EXPECT_EQ(shim::liveCount<MediaElementProxy>(), 0u);
    EXPECT_EQ(shim::liveCount<VelmoraUWP::NotifierBridge>(), 0u);
    EXPECT_EQ(shim::scheduledTimers(), timersAtStart());  // the destructor cancelled the poll
    EXPECT_TRUE(everyRegistrationRemovedOnce());

    // The element is the application's alone now.
    own = nullptr;
    EXPECT_EQ(shim::liveCount<MediaElement>(), elements);
}

}  // namespace
