// SPDX-License-Identifier: Apache-2.0
// MediaPlayerProxy against a scripted MediaPlayer and AdaptiveMediaSource, with
// the manual thread pool and the test's own dispatcher: the state table, the
// queued work, the length and bitrate rules of the poll, seeks, media and
// download failures, the first adaptive source, detaching, construction without
// a window or a player, and who keeps the proxy alive. One test runs the media
// events on a thread of their own against a user-interface thread.
#include "proxies/windows/media_player_proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <thread>

#include "proxy_test_support.h"
#include "shim/Platform.h"
#include "shim/Testing.h"
#include "winrt/base/bridges.h"

namespace {

using namespace proxytest;
using Platform::Ref;
using Platform::ref_new;
using VelmoraUWP::MediaPlayerProxy;
using Windows::Media::Playback::MediaPlaybackState;
using Windows::Media::Playback::MediaPlayer;
using Windows::Media::Playback::MediaPlayerError;
using Windows::Media::Streaming::Adaptive::AdaptiveMediaSource;

class PlayerProxyTest : public ProxyTest {
  protected:
    // References in the test body are gone by now, so a proxy still counted is held by queued
    // work, a handler or a cycle.
    void TearDown() override {
        ProxyTest::TearDown();
        EXPECT_EQ(shim::liveCount<MediaPlayerProxy>(), 0u);
    }

    // Needs a thread with a window: the constructor refuses any other.
    Ref<MediaPlayerProxy> make() { return ref_new<MediaPlayerProxy>(player); }

    // A proxy with the notifier set (the queued work run), and the record of
    // that cleared.
    Ref<MediaPlayerProxy> attached() {
        // Unlike the element proxy, this one takes the notifier over in queued work. Without the
        // pump, the first reports would arrive in the middle of the test instead of being cleared
        // here.
        Ref<MediaPlayerProxy> proxy = make();
        proxy->setMonitoringNotifier(notifier);
        shim::pumpDispatcher();
        notifier->clear();
        shim::clearDebugOutput();
        return proxy;
    }

    // Declared before the script, which is constructed from it.
    Ref<MediaPlayer> player = ref_new<MediaPlayer>();
    shim::MediaPlayerScript script{player};
};

// ---- State --------------------------------------------------------------------------

struct StateRow {
    const char* name;
    // An int, so that a row can hold 7, which the enum does not have.
    int value;         // MediaPlaybackState
    const char* text;  // debug line
    Lines calls;       // after the queued getPlayerState
};

// None has no state line: it is logged, but nothing is sent to the notifier. Opening reports the
// same code 6 as Buffering and differs in its log text, and a number outside the enum reports 100.
const StateRow kStates[] = {
    {"None", 0, "Current State None ...\n", {"log [INFO] [getPlayerState() - None]"}},
    {"Opening",
     1,
     "Current State Changed to Opening ...\n",
     {"state 6", "log [INFO] [getPlayerState() - Opening/Buffering]"}},
    {"Buffering",
     2,
     "Current State Changed to Buffering ...\n",
     {"state 6", "log [INFO] [getPlayerState() - Buffering]"}},
    {"Playing",
     3,
     "Current State Changed to Playing ...\n",
     {"state 3", "log [INFO] [getPlayerState() - Playing]"}},
    {"Paused",
     4,
     "Current State Changed to Paused ...\n",
     {"state 12", "log [INFO] [getPlayerState() - Paused]"}},
    {"OutsideTheEnum",
     7,
     "Current State Unknown ...\n",
     {"state 100", "log [INFO] [getPlayerState() - Unknown]"}},
};

// The event may come on a media thread, so the handler just logs and queues, and the state is
// decided when the dispatcher runs that work. The test looks at both halves separately, with the
// records cleared in between.
TEST_F(PlayerProxyTest, StateChangesAreQueuedAndReportedByTheTable) {
    Ref<MediaPlayerProxy> proxy = attached();
    for (const StateRow& row : kStates) {
        SCOPED_TRACE(row.name);
        notifier->clear();
        shim::clearDebugOutput();
        script.changeState(static_cast<MediaPlaybackState>(row.value));
        // On the event's thread: the log line and the two debug lines.
        EXPECT_EQ(notifier->calls(), (Lines{"log [INFO] [OnCurrentStateChanged]"}));
        EXPECT_EQ(debugWrites(), (Lines{"Current State Changed Event Received ...\n",
                                        "CurrentState  " + std::to_string(row.value) + "\n"}));
        // One item per event; the state and its log line both come from it.
        EXPECT_EQ(shim::pendingDispatcherWork(), 1u);

        notifier->clear();
        shim::clearDebugOutput();
        shim::pumpDispatcher();
        EXPECT_EQ(notifier->calls(), row.calls);
        EXPECT_EQ(debugWrites(), (Lines{row.text}));
    }
}

// The state decided last sets the severity of a download failure: fatal while
// buffering (Opening counts as buffering), a warning otherwise.
TEST_F(PlayerProxyTest, DownloadFailureIsFatalOnlyWhileBuffering) {
    // before brings the player into the state to test; severity is the number expected at the end
    // of the error report, 1 for fatal.
    struct Row {
        const char* name;
        std::function<void(shim::MediaPlayerScript&)> before;
        int severity;
    };
    // Captures the state by value: the returned function is called after this lambda's parameter
    // has gone.
    auto to = [](MediaPlaybackState state) {
        return [state](shim::MediaPlayerScript& s) { s.changeState(state); };
    };
    // The last two rows tell a reset from no change. None after Buffering brings the severity back
    // to 0 although None itself is never reported as a state, while a number outside the enum
    // reports 100 yet leaves the earlier buffering in force, so the failure stays fatal. Both rows
    // pump between their two changes, so that Buffering is really decided before the next state
    // arrives.
    const Row rows[] = {
        {"NothingDecided", [](auto&) {}, 0},
        {"Buffering", to(MediaPlaybackState::Buffering), 1},
        {"Opening", to(MediaPlaybackState::Opening), 1},
        {"Playing", to(MediaPlaybackState::Playing), 0},
        {"Paused", to(MediaPlaybackState::Paused), 0},
        {"NoneAfterBuffering",
         [&](auto& s) {
             to(MediaPlaybackState::Buffering)(s);
             shim::pumpDispatcher();
             to(MediaPlaybackState::None)(s);
         },
         0},
        {"UnknownKeepsBuffering",
         [&](auto& s) {
             to(MediaPlaybackState::Buffering)(s);
             shim::pumpDispatcher();
             to(static_cast<MediaPlaybackState>(7))(s);
         },
         1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto source = ref_new<AdaptiveMediaSource>();
        Ref<MediaPlayerProxy> proxy = attached();
        proxy->setAdaptiveMediaSource(source);
        row.before(script);
        // Runs the queued state decision. Without it the download failure would be judged by the
        // state before the change.
        shim::pumpDispatcher();
        notifier->clear();
        shim::clearDebugOutput();
        shim::AdaptiveMediaSourceScript(source).raiseDownloadFailed();
        EXPECT_EQ(notifier->calls(),
                  (Lines{"error [Download Failed] " + std::to_string(row.severity)}));
        EXPECT_EQ(debugWrites(), (Lines{"Download Failed\r\n"}));
        // The player is shared by the rows, and attaching reads its state. Left at Buffering, it
        // would give the next row a decision that the row did not make.
        script.setPlaybackState(MediaPlaybackState::None);
    }
}

// The media events write their debug line even when there is no notifier; a failed download writes
// nothing at all in that case.
TEST_F(PlayerProxyTest, DownloadFailureWithoutNotifierDoesNothing) {
    auto source = ref_new<AdaptiveMediaSource>();
    Ref<MediaPlayerProxy> proxy = make();
    proxy->setAdaptiveMediaSource(source);
    // Removes the line that the constructor writes.
    shim::clearDebugOutput();
    shim::AdaptiveMediaSourceScript(source).raiseDownloadFailed();
    EXPECT_EQ(debugWrites(), Lines{});
}

// ---- The notifier and the other events ---------------------------------------------------

TEST_F(PlayerProxyTest, SettingTheNotifierIsQueued) {
    // State, length and bitrate are all in place before attaching, so the one queued item has
    // everything to report.
    script.setPlaybackState(MediaPlaybackState::Playing);
    script.setNaturalDuration(600 * kSecond);
    auto source = ref_new<AdaptiveMediaSource>();
    shim::AdaptiveMediaSourceScript(source).setCurrentPlaybackBitrate(1500000);
    Ref<MediaPlayerProxy> proxy = make();
    proxy->setAdaptiveMediaSource(source);

    proxy->setMonitoringNotifier(notifier);
    // Nothing may be reported on the calling thread; the reports wait for the dispatcher.
    EXPECT_EQ(notifier->calls(), Lines{});
    EXPECT_EQ(shim::pendingDispatcherWork(), 1u);
    shim::pumpDispatcher();
    // The state is sent before its log line, whereas the length is logged before it is sent. The
    // bitrate comes last.
    EXPECT_EQ(notifier->calls(),
              (Lines{"state 3", "log [INFO] [getPlayerState() - Playing]",
                     "log [INFO] [getDuration() - 600]", "duration 600", "stream 1500 null null"}));

    // Handing over null queues that too; from then on nothing is reported.
    proxy->setMonitoringNotifier(nullptr);
    // The null notifier is taken over when this runs, so the record is cleared after it and not
    // before.
    shim::pumpDispatcher();
    notifier->clear();
    script.raiseMediaEnded();
    poll(2);
    EXPECT_EQ(notifier->calls(), Lines{});
}

struct EventRow {
    const char* name;
    std::function<void(shim::MediaPlayerScript&)> raise;
    // What must already have arrived when the raising call returns, before the dispatcher has run.
    Lines calls;   // on the event's thread
    Lines writes;  // on the event's thread
    Lines queued;  // after the queued work ran
};

// Separates what a handler does on the event's thread from what it leaves to the dispatcher. The
// end of the media is reported directly, while an opened medium and a finished seek need a read
// from the player, so their reports are queued.
TEST_F(PlayerProxyTest, EventsAreWrittenReportedAndQueuedByTheTable) {
    // 7 s and 250 ms, reported by the seek row as 7250. The leading 1 in "seek 1 7250" is this
    // proxy's code; the element proxy sends 0 there.
    script.setPosition(7 * kSecond + 250 * kMs);
    const EventRow rows[] = {
        {"BufferingProgressChanged",
         [](auto& s) { s.raiseBufferingProgressChanged(); },
         {},
         {"BufferringProgressChanged Event ..."},
         {}},
        {"DownloadProgressChanged",
         [](auto& s) { s.raiseDownloadProgressChanged(); },
         {"log [INFO] [Download Progress Event Received ...]"},
         {"Download Progress Event Received ...\n"},
         {}},
        {"MediaEnded",
         [](auto& s) { s.raiseMediaEnded(); },
         {"log [INFO] [Media Ended Event Received ...]", "state 1"},
         {"Media Ended Event Received ...\n"},
         {}},
        {"MediaOpened",
         [](auto& s) {
             // Set inside the row, so that attaching found no length and the opened event is the
             // first to read one. That is why the log line and the report both appear.
             s.setNaturalDuration(90 * kSecond);
             s.raiseMediaOpened();
         },
         {},
         {"Media Opened Event Received ...\n"},
         {"log [INFO] [getDuration() - 90]", "duration 90"}},
        {"SeekCompleted",
         [](auto& s) { s.raiseSeekCompleted(); },
         {},
         {"Seek Completed Event Received ...\n"},
         {"seek 1 7250"}},
    };
    Ref<MediaPlayerProxy> proxy = attached();
    for (const EventRow& row : rows) {
        SCOPED_TRACE(row.name);
        notifier->clear();
        shim::clearDebugOutput();
        row.raise(script);
        EXPECT_EQ(notifier->calls(), row.calls);
        EXPECT_EQ(debugWrites(), row.writes);
        notifier->clear();
        // Also run for the rows that queue nothing, where it must add no report.
        shim::pumpDispatcher();
        EXPECT_EQ(notifier->calls(), row.queued);
    }
}

// The error number picks a fixed text. A number without one still counts as a failure: state 1 is
// sent, the error goes out with a null text and severity 1, and the debug line is a bare "\r\n".
TEST_F(PlayerProxyTest, MediaFailuresReportTheirFixedTexts) {
    struct Row {
        int error;
        const char* text;  // null: no text
    };
    const Row rows[] = {
        {0, "The error is unknown."},
        {1, "The last operation was aborted."},
        {2, "A network error occurred."},
        {3, "A media decoding error occurred."},
        {4, "The media type is not supported."},
        {9, nullptr},
    };
    Ref<MediaPlayerProxy> proxy = attached();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.error);
        notifier->clear();
        shim::clearDebugOutput();
        // The player's own message is not what is reported.
        script.raiseMediaFailed(static_cast<MediaPlayerError>(row.error), u"player text");
        // Constructing a std::string from a null pointer is not allowed, so the missing text
        // becomes an empty one for the debug line.
        const std::string text = row.text != nullptr ? row.text : "";
        EXPECT_EQ(notifier->calls(),
                  (Lines{"state 1",
                         "error " + (row.text != nullptr ? "[" + text + "]" : "null") + " 1"}));
        EXPECT_EQ(debugWrites(), (Lines{"Media Failed Event Received ...\n", text + "\r\n"}));
    }
}

// A handler that calls the notifier itself passes the exception back to whoever raised the event.
// Work that was queued has no such caller, so its failure ends with the item.
TEST_F(PlayerProxyTest, NotifierFailuresReachTheEventSourceOrTheDispatcher) {
    Ref<MediaPlayerProxy> proxy = attached();
    notifier->failWith(RO_E_CLOSED);
    EXPECT_THROW(script.raiseMediaEnded(), Platform::ObjectDisposedException);
    EXPECT_THROW(script.raiseMediaFailed(MediaPlayerError::NetworkError),
                 Platform::ObjectDisposedException);
    EXPECT_THROW(script.changeState(MediaPlaybackState::Playing),
                 Platform::ObjectDisposedException);
    // A queued work item that fails ends there; the dispatcher goes on.
    notifier->failWith(S_OK);
    // These two handlers make no notifier call of their own and merely queue work, so the notifier
    // can be made to fail between raising and pumping.
    script.raiseSeekCompleted();
    script.raiseMediaOpened();
    notifier->failWith(RO_E_CLOSED);
    // Exactly these two: the state change above threw at its log line, before it queued anything.
    // The count also shows that the first failing item did not stop the second.
    EXPECT_EQ(shim::pumpDispatcher(), 2u);
    notifier->failWith(S_OK);
    EXPECT_EQ(notifier->calls(), Lines{});
}

// ---- Length, bitrate, playhead --------------------------------------------------------------

TEST_F(PlayerProxyTest, KnownLengthIsSentAndLoggedOnce) {
    // 6009999999 ticks, one short of 601 seconds, give 600.
    script.setNaturalDuration(600 * kSecond + 9999999);
    Ref<MediaPlayerProxy> proxy = make();
    poll(2);  // no notifier yet: the length is not taken
    // Without a notifier the kept length stays 0, and each poll writes it.
    EXPECT_EQ(writesOf("Current Duration 0\n"), 2u);
    proxy->setMonitoringNotifier(notifier);
    shim::pumpDispatcher();
    poll(5);
    // Sent by the attach and by none of the five polls after it. The element proxy, in contrast,
    // repeats a known length on each poll.
    EXPECT_EQ(notifier->count("duration 600"), 1u);
    EXPECT_EQ(notifier->count("log [INFO] [getDuration() - 600]"), 1u);
    EXPECT_EQ(writesOf("Current Duration 600\n"), 1u);
}

// A length that cannot be known is never settled, so the attach and the three polls each try again
// and log -1, four times in all. The notifier is never sent a duration for it.
TEST_F(PlayerProxyTest, LiveStreamLogsItsUnknownLengthOnEveryPoll) {
    script.setNaturalDuration(std::numeric_limits<std::int64_t>::max());
    Ref<MediaPlayerProxy> proxy = make();
    proxy->setMonitoringNotifier(notifier);
    shim::pumpDispatcher();
    poll(3);
    EXPECT_EQ(notifier->count("log [INFO] [getDuration() - -1]"), 4u);
    for (const std::string& call : notifier->calls()) {
        // The log lines contain "getDuration" but begin with "log"; only a call that starts with
        // "duration" would be a report.
        EXPECT_NE(call.rfind("duration", 0), 0u) << call;
    }
    // -1 is not kept: the line shows the stored length, which is still 0.
    EXPECT_EQ(writesOf("Current Duration 0\n"), 4u);
}

// Unlike the element proxy, which sends a bitrate when it changes, this one repeats it: once on
// attaching and once for each of the three polls. 1500999 bits per second are cut to 1500.
TEST_F(PlayerProxyTest, BitrateIsReportedOnEveryPoll) {
    auto source = ref_new<AdaptiveMediaSource>();
    shim::AdaptiveMediaSourceScript bitrate(source);
    bitrate.setCurrentPlaybackBitrate(1500999);
    Ref<MediaPlayerProxy> proxy = make();
    proxy->setAdaptiveMediaSource(source);
    proxy->setMonitoringNotifier(notifier);
    shim::pumpDispatcher();
    poll(3);
    EXPECT_EQ(notifier->count("stream 1500 null null"), 4u);
    EXPECT_EQ(writesOf("Current Bitrate 1500\n"), 4u);

    // A bitrate of 0 is not taken: the last one is written again, nothing sent.
    bitrate.setCurrentPlaybackBitrate(0);
    notifier->clear();
    shim::clearDebugOutput();
    poll();
    EXPECT_EQ(notifier->calls(), Lines{});
    EXPECT_EQ(debugWrites(), (Lines{"Current Bitrate 1500\n"}));
}

// The stored bitrate is still its initial 0 and is written on each poll but not sent. The element
// proxy shows a missing source as -1 instead.
TEST_F(PlayerProxyTest, WithoutAdaptiveSourceNoBitrateIsSent) {
    Ref<MediaPlayerProxy> proxy = attached();
    poll(3);
    EXPECT_EQ(notifier->calls(), Lines{});
    EXPECT_EQ(writesOf("Current Bitrate 0\n"), 3u);
}

TEST_F(PlayerProxyTest, PollKeepsThePlayheadWithoutWritingIt) {
    Ref<MediaPlayerProxy> proxy = attached();
    script.setPosition(3 * kSecond + 456 * kMs + 9999);
    poll();
    // 3 s and 456 ms; the extra 9999 ticks are one short of another millisecond and are dropped.
    EXPECT_EQ(proxy->getPlayheadTimeMs(), 3456);
    EXPECT_EQ(writesOf("Current PHT 3456\n"), 0u);
}

// Position and length are both read through the playback session, so one failing session read
// gives two errors in a poll. The bitrate does not depend on the session and is written between
// them.
TEST_F(PlayerProxyTest, FailedRawReadsWriteTheErrorAndGiveMinusOne) {
    script.setPosition(5 * kSecond);
    Ref<MediaPlayerProxy> proxy = attached();
    poll();
    EXPECT_EQ(proxy->getPlayheadTimeMs(), 5000);
    shim::clearDebugOutput();

    script.failRead(shim::MediaRead::PlaybackSession, E_FAIL);
    poll();
    const std::string fail = VelmoraUWP::utf8FromString(Platform::FailureException().Message());
    EXPECT_EQ(debugWrites(),
              (Lines{"Error: -2147467259 Message: " + fail, "Current Bitrate 0\n",
                     "Error: -2147467259 Message: " + fail, "Current Duration 0\n"}));
    // The failure replaces the 5000 of the previous poll; an old playhead is not kept.
    EXPECT_EQ(proxy->getPlayheadTimeMs(), -1);
    EXPECT_EQ(notifier->calls(), (Lines{"log [INFO] [getDuration() - -1]"}));
}

// One read failing at a time, with a known length and bitrate already reported:
// the failed read gives -1, the rest of the poll goes on, and the reported
// length and bitrate stay what they were (only a positive value replaces them).
TEST_F(PlayerProxyTest, EachFailedReadGivesMinusOneAndKeepsWhatWasReported) {
    const std::string fail = VelmoraUWP::utf8FromString(Platform::FailureException().Message());
    const std::string denied =
        VelmoraUWP::utf8FromString(Platform::Exception(E_ACCESSDENIED).Message());
    const std::string memory =
        VelmoraUWP::utf8FromString(Platform::OutOfMemoryException().Message());
    struct Row {
        const char* name;
        shim::MediaRead read;
        HRESULT hresult;
        // What getPlayheadTimeMs() gives after the failing poll: -1 if the position was the read
        // that failed, otherwise the 5000 set for all rows.
        std::int32_t playhead;
        Lines writes;
        Lines calls;
    };
    // A failed length is logged as -1 while the debug line shows the kept 600. A failed bitrate
    // writes the kept 1500 but sends nothing. The Position row has no length line, because a
    // length that is known and read again without change is not written.
    const Row rows[] = {
        {"Position",
         shim::MediaRead::Position,
         E_FAIL,
         -1,
         {"Error: -2147467259 Message: " + fail, "Current Bitrate 1500\n"},
         {"stream 1500 null null"}},
        {"NaturalDuration",
         shim::MediaRead::NaturalDuration,
         E_ACCESSDENIED,
         5000,
         {"Current Bitrate 1500\n", "Error: -2147024891 Message: " + denied,
          "Current Duration 600\n"},
         {"stream 1500 null null", "log [INFO] [getDuration() - -1]"}},
        {"CurrentPlaybackBitrate",
         shim::MediaRead::CurrentPlaybackBitrate,
         E_OUTOFMEMORY,
         5000,
         {"Error: -2147024882 Message: " + memory, "Current Bitrate 1500\n"},
         {}},
    };
    script.setPosition(5 * kSecond);
    script.setNaturalDuration(600 * kSecond);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto source = ref_new<AdaptiveMediaSource>();
        shim::AdaptiveMediaSourceScript bitrate(source);
        bitrate.setCurrentPlaybackBitrate(1500000);
        Ref<MediaPlayerProxy> proxy = make();
        proxy->setAdaptiveMediaSource(source);
        proxy->setMonitoringNotifier(notifier);
        shim::pumpDispatcher();
        // Reads the position once while everything works, so the playhead is 5000 before the
        // failure.
        poll();
        ASSERT_EQ(notifier->count("duration 600"), 1u);
        notifier->clear();
        shim::clearDebugOutput();

        // The bitrate is read from the adaptive source, the other two from the player, and each
        // has a script of its own.
        if (row.read == shim::MediaRead::CurrentPlaybackBitrate) {
            bitrate.failRead(row.read, row.hresult);
        } else {
            script.failRead(row.read, row.hresult);
        }
        poll();
        EXPECT_EQ(debugWrites(), row.writes);
        EXPECT_EQ(notifier->calls(), row.calls);
        EXPECT_EQ(proxy->getPlayheadTimeMs(), row.playhead);
        // S_OK ends the failure. The player's script is shared by the rows, so a failure left on
        // would also spoil the attach of the next one.
        bitrate.failRead(row.read, S_OK);
        script.failRead(row.read, S_OK);
    }
}

// ---- Adaptive source, detaching, construction and lifetime ----------------------------------

TEST_F(PlayerProxyTest, SecondAdaptiveSourceIsIgnored) {
    auto first = ref_new<AdaptiveMediaSource>();
    auto second = ref_new<AdaptiveMediaSource>();
    shim::AdaptiveMediaSourceScript(first).setCurrentPlaybackBitrate(1500000);
    shim::AdaptiveMediaSourceScript(second).setCurrentPlaybackBitrate(800000);
    Ref<MediaPlayerProxy> proxy = attached();
    // Leaves out the handlers that the constructor added, so that the lists below start with the
    // source.
    shim::clearMediaEventRegistrations();
    proxy->setAdaptiveMediaSource(nullptr);
    proxy->setAdaptiveMediaSource(first);
    proxy->setAdaptiveMediaSource(second);
    EXPECT_EQ(registrations(), (Lines{"+AdaptiveMediaSource.DownloadFailed"}));
    // The line of text names just the type; the pointer shows that it is the first source that was
    // registered.
    EXPECT_EQ(shim::mediaEventRegistrations()[0].source, first.get());

    shim::AdaptiveMediaSourceScript(second).raiseDownloadFailed();
    poll();
    EXPECT_EQ(notifier->calls(), (Lines{"stream 1500 null null"}));

    // releaseResources lets the source go; a second call finds nothing.
    proxy->releaseResources();
    proxy->releaseResources();
    EXPECT_EQ(registrations(), (Lines{"+AdaptiveMediaSource.DownloadFailed",
                                      "-AdaptiveMediaSource.DownloadFailed"}));
    // Drops the test's reference to the first source. The one still counted is the second, so the
    // proxy holds neither.
    first = nullptr;
    EXPECT_EQ(shim::liveCount<AdaptiveMediaSource>(), 1u);
}

// In the order of registration, which the comparison checks. Playback events belong to the
// session, the three media events to the player itself.
const Lines kRegistered = {
    "+MediaPlaybackSession.BufferingProgressChanged",
    "+MediaPlaybackSession.PlaybackStateChanged",
    "+MediaPlaybackSession.DownloadProgressChanged",
    "+MediaPlayer.MediaEnded",
    "+MediaPlayer.MediaOpened",
    "+MediaPlayer.MediaFailed",
    "+MediaPlaybackSession.SeekCompleted",
};

// Here stopMonitoring does the whole detaching: the timer, the source's handler and the player's.
// The second call and the destructor must then find nothing left, or a handler would be removed
// twice.
TEST_F(PlayerProxyTest, StopMonitoringThenDestructionRemovesTheHandlersOnce) {
    auto source = ref_new<AdaptiveMediaSource>();
    Ref<MediaPlayerProxy> proxy = attached();
    proxy->setAdaptiveMediaSource(source);
    Lines expected = kRegistered;
    expected.push_back("+AdaptiveMediaSource.DownloadFailed");
    EXPECT_EQ(registrations(), expected);
    EXPECT_EQ(shim::scheduledTimers(), timersAtStart() + 1);

    proxy->stopMonitoring();
    EXPECT_EQ(shim::scheduledTimers(), timersAtStart());
    EXPECT_EQ(debugWrites(), (Lines{"Removing MediaElement event listeners ...\n"}));
    // The source's handler goes first although it was added last; the others follow in their order
    // of registration.
    expected.push_back("-AdaptiveMediaSource.DownloadFailed");
    // Each line is copied, so changing its sign leaves kRegistered as it is.
    for (std::string line : kRegistered) {
        line[0] = '-';
        expected.push_back(line);
    }
    EXPECT_EQ(registrations(), expected);

    // Detached for good: no poll, no events.
    shim::advanceManualClock(std::chrono::seconds(1));
    EXPECT_EQ(shim::pendingDispatcherWork(), 0u);
    script.raiseMediaEnded();
    EXPECT_EQ(notifier->calls(), Lines{});

    proxy->stopMonitoring();
    proxy = nullptr;
    EXPECT_EQ(registrations(), expected);
    EXPECT_TRUE(everyRegistrationRemovedOnce());
    EXPECT_EQ(writesOf("Removing MediaElement event listeners ...\n"), 1u);
}

// The destructor does the same detaching when nobody stopped the proxy. Seven player and session
// handlers and one for the source, each added and removed, make 16 entries.
TEST_F(PlayerProxyTest, DestructionDetachesWhenStopMonitoringWasNotCalled) {
    auto source = ref_new<AdaptiveMediaSource>();
    Ref<MediaPlayerProxy> proxy = attached();
    proxy->setAdaptiveMediaSource(source);
    proxy = nullptr;
    EXPECT_TRUE(everyRegistrationRemovedOnce());
    EXPECT_EQ(registrations().size(), 16u);
    EXPECT_EQ(debugWrites(), (Lines{"Removing MediaElement event listeners ...\n"}));
}

// The constructor writes one line. The playhead is 0 until a poll reads it, and the other getters
// give fixed values whatever the player does.
TEST_F(PlayerProxyTest, GettersAnswerConstantsAndConstructionIsWritten) {
    Ref<MediaPlayerProxy> proxy = make();
    EXPECT_EQ(debugWrites(), (Lines{"MediaPlayerProxy Created.......\n"}));
    EXPECT_EQ(proxy->getPlayheadTimeMs(), 0);
    EXPECT_EQ(proxy->getBufferLengthMs(), -1);
    EXPECT_EQ(proxy->getRenderedFrameRate(), -1.0);
    EXPECT_EQ(proxy->getMinBufferLengthMs(), -1);
    EXPECT_EQ(shown(proxy->getFrameworkName()), "[UWPMediaPlayer]");
    EXPECT_EQ(proxy->getFrameworkVersion(), nullptr);
    try {
        MediaPlayerProxy::ActivateInstance();
        FAIL() << "activation succeeded";
    } catch (const Platform::Exception& e) {
        EXPECT_EQ(e.HResult(), E_NOTIMPL);
    }
}

// The thread check and the session read both come before the first registration and the debug
// line, so a constructor that throws has nothing to undo: no handlers, no timer, no live object.
TEST_F(PlayerProxyTest, ConstructionThatFailsLeavesNothingBehind) {
    struct Row {
        const char* name;
        std::function<void(shim::MediaPlayerScript&)> arrange;
        HRESULT expected;
    };
    const Row rows[] = {
        {"NoWindow", [](auto&) { shim::setThreadHasWindow(false); }, RPC_E_WRONG_THREAD},
        {"NoWindowNullPlayerToo", [](auto&) { shim::setThreadHasWindow(false); },
         RPC_E_WRONG_THREAD},
        {"SessionReadFails",
         [](auto& s) { s.failRead(shim::MediaRead::PlaybackSession, E_ACCESSDENIED); },
         E_ACCESSDENIED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        shim::clearDebugOutput();
        row.arrange(script);
        // The thread is checked even without a player. The element proxy, by contrast, can be
        // constructed off the window's thread when its element is null.
        Ref<MediaPlayer> target =
            std::string(row.name) == "NoWindowNullPlayerToo" ? nullptr : player;
        try {
            ref_new<MediaPlayerProxy>(target);
            FAIL() << "constructed";
        } catch (const Platform::Exception& e) {
            EXPECT_EQ(e.HResult(), row.expected);
        }
        EXPECT_EQ(registrations(), Lines{});
        EXPECT_EQ(debugWrites(), Lines{});
        EXPECT_EQ(shim::scheduledTimers(), timersAtStart());
        EXPECT_EQ(shim::liveCount<MediaPlayerProxy>(), 0u);
        // Both settings outlive the row. Without a window, the row that tests the session read
        // would be refused for its thread instead.
        shim::setThreadHasWindow(true);
        script.failRead(shim::MediaRead::PlaybackSession, S_OK);
    }
}

// With no player there is no state to report, not even the unknown 100 that the element proxy
// sends; the failed length is still logged. Nothing was registered, so neither stopping nor
// destruction writes the line about removing listeners.
TEST_F(PlayerProxyTest, NullPlayerRegistersNothingAndReportsNoState) {
    Ref<MediaPlayerProxy> proxy = ref_new<MediaPlayerProxy>(nullptr);
    EXPECT_EQ(shim::scheduledTimers(), timersAtStart());
    EXPECT_EQ(debugWrites(), (Lines{"MediaPlayerProxy Created.......\n"}));
    proxy->setMonitoringNotifier(notifier);
    shim::pumpDispatcher();
    EXPECT_EQ(notifier->calls(), (Lines{"log [INFO] [getDuration() - -1]"}));
    proxy->stopMonitoring();
    proxy = nullptr;
    EXPECT_EQ(registrations(), Lines{});
    EXPECT_EQ(writesOf("Removing MediaElement event listeners ...\n"), 0u);
}

// Three different kinds of queued work each hold the proxy: the handed-over notifier, a seek and a
// poll. The proxy has to stay alive until the last of them has run.
TEST_F(PlayerProxyTest, ProxyGoesWhenTheApplicationTheBridgeAndQueuedWorkLetGo) {
    // Swallows what the proxy reports. Declared before the bridge, so it is still there while the
    // queued work calls it.
    struct NullMonitor final : Velmora::IMonitorNotifier {
        void setPlayerState(int32_t) override {}
        void setStreamInfo(int32_t, const char*, const char*) override {}
        void reportPlayerError(const char*, int32_t) override {}
        void logMessage(const char*, const char*) override {}
        void setDuration(int32_t) override {}
        void setEncodedFrameRate(int32_t) override {}
        void reportSeek(int32_t, int32_t) override {}
    } monitor;

    // Counted before the test's own player is made, because the fixture's player is alive too.
    const std::size_t players = shim::liveCount<MediaPlayer>();
    auto own = ref_new<MediaPlayer>();
    Ref<MediaPlayerProxy> proxy = ref_new<MediaPlayerProxy>(own);
    auto bridge = VelmoraUWP::ProxyBridge::attach(proxy);
    bridge->setMonitoringNotifier(&monitor);                   // queued: holds the proxy
    shim::MediaPlayerScript(own).raiseSeekCompleted();         // queued too
    shim::advanceManualClock(std::chrono::milliseconds(200));  // and a poll
    EXPECT_EQ(shim::pendingDispatcherWork(), 3u);

    proxy = nullptr;
    bridge.reset();
    EXPECT_EQ(shim::liveCount<MediaPlayerProxy>(), 1u);
    // The application and the bridge have let go by now, so the references of these three items
    // are the last ones.
    EXPECT_EQ(shim::pumpDispatcher(), 3u);
    EXPECT_EQ(shim::liveCount<MediaPlayerProxy>(), 0u);
    EXPECT_EQ(shim::liveCount<VelmoraUWP::NotifierBridge>(), 0u);
    EXPECT_TRUE(everyRegistrationRemovedOnce());

    // A tick after the proxy went finds nothing: the timer is gone too.
    shim::advanceManualClock(std::chrono::seconds(1));
    EXPECT_EQ(shim::pendingDispatcherWork(), 0u);
    own = nullptr;
    EXPECT_EQ(shim::liveCount<MediaPlayer>(), players);
}

// Closing the window discards queued work without running it. The item's reference to the proxy
// has to be released all the same, otherwise the proxy would leak, and its notifier must not be
// called.
TEST_F(PlayerProxyTest, WorkStillQueuedWhenTheWindowClosesIsDropped) {
    Ref<MediaPlayerProxy> proxy = make();
    proxy->setMonitoringNotifier(notifier);
    proxy = nullptr;
    EXPECT_EQ(shim::liveCount<MediaPlayerProxy>(), 1u);
    shim::setThreadHasWindow(false);
    EXPECT_EQ(shim::liveCount<MediaPlayerProxy>(), 0u);
    EXPECT_EQ(notifier->calls(), Lines{});
}

// Media events on a thread of their own, the proxy's work on a user-interface
// thread, the poll ticks and the core's playhead reads on the test's thread.
TEST_F(PlayerProxyTest, MediaThreadEventsMeetTheUserInterfaceThread) {
    constexpr int kRounds = 200;
    auto source = ref_new<AdaptiveMediaSource>();
    shim::AdaptiveMediaSourceScript bitrate(source);
    bitrate.setCurrentPlaybackBitrate(2000000);
    script.setNaturalDuration(600 * kSecond);
    {
        // Inside its own block so that the thread and the proxy are both gone before the final
        // counts. The proxy is declared later and therefore goes first.
        shim::UiThread ui;
        // Made on the user-interface thread, since the constructor needs a window.
        Ref<MediaPlayerProxy> proxy = ui.run([&] {
            Ref<MediaPlayerProxy> made = make();
            made->setAdaptiveMediaSource(source);
            return made;
        });

        std::atomic<bool> started{false};
        std::thread media([&] {
            started = true;
            for (int i = 0; i < kRounds; ++i) {
                script.setPosition(i * 100 * kMs);
                // Switches between Buffering and Playing, so the download failures come out fatal
                // or not depending on timing. That is why the checks at the end accept either
                // severity.
                script.changeState(i % 2 == 0 ? MediaPlaybackState::Buffering
                                              : MediaPlaybackState::Playing);
                shim::AdaptiveMediaSourceScript(source).raiseDownloadFailed();
                script.raiseSeekCompleted();
                script.raiseMediaEnded();
            }
        });
        // Waits until the media thread is running, so that the notifier is set among arriving
        // events and not before them.
        while (!started) {
            std::this_thread::yield();
        }
        proxy->setMonitoringNotifier(notifier);  // while the events arrive
        std::int32_t lastPlayhead = 0;
        for (int i = 0; i < kRounds; ++i) {
            shim::advanceManualClock(std::chrono::milliseconds(200));
            lastPlayhead = proxy->getPlayheadTimeMs();
            // The playhead starts at 0, the positions set go from 0 up to 19900 ms and no read is
            // made to fail, so a negative value would be a torn or wrong one.
            EXPECT_GE(lastPlayhead, 0);
        }
        // The order matters: after the join no further event can queue work, the drain then runs
        // what is left, and only after that is the proxy stopped on its own thread.
        media.join();
        ui.drain();
        ui.run([&] { proxy->stopMonitoring(); });
    }
    EXPECT_EQ(shim::liveCount<MediaPlayerProxy>(), 0u);
    // Even with events, polls and attaching interleaved, the length must go out a single time. The
    // number of bitrate reports depends on how the threads run, so for those one is enough.
    EXPECT_EQ(notifier->count("duration 600"), 1u);
    EXPECT_GE(notifier->count("stream 2000 null null"), 1u);
    EXPECT_TRUE(everyRegistrationRemovedOnce());
    // Every report from the notifier on was one of the proxy's.
    for (const std::string& call : notifier->calls()) {
        // Order and number of the reports vary from run to run, so just their form is checked: the
        // kinds this proxy sends, and for length and bitrate the exact values set above.
        EXPECT_TRUE(call.rfind("state ", 0) == 0 || call.rfind("log ", 0) == 0 ||
                    call.rfind("error [Download Failed] ", 0) == 0 ||
                    call.rfind("seek 1 ", 0) == 0 || call == "duration 600" ||
                    call == "stream 2000 null null")
            << call;
    }
}

}  // namespace
