// SPDX-License-Identifier: Apache-2.0
// The media doubles of the stand-in: values set by the script, reads that
// raise, events raised with their senders and arguments, and the journal of
// handler registrations.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "shim/Testing.h"
#include "shim/Windows.Media.Playback.h"
#include "shim/Windows.Media.Streaming.Adaptive.h"
#include "shim/Windows.UI.Xaml.Controls.h"

namespace {

using Platform::Ref;
using Platform::ref_new;
using Platform::String;
using Windows::Foundation::TimeSpan;
using Windows::Media::Playback::MediaPlaybackSession;
using Windows::Media::Playback::MediaPlaybackState;
using Windows::Media::Playback::MediaPlayer;
using Windows::Media::Playback::MediaPlayerError;
using Windows::Media::Playback::MediaPlayerFailedEventArgs;
using Windows::Media::Playback::MediaPlayerFailedHandler;
using Windows::Media::Playback::MediaPlayerHandler;
using Windows::Media::Playback::PlaybackSessionHandler;
using Windows::Media::Streaming::Adaptive::AdaptiveMediaSource;
using Windows::Media::Streaming::Adaptive::AdaptiveMediaSourceDownloadFailedEventArgs;
using Windows::Media::Streaming::Adaptive::DownloadFailedHandler;
using Windows::UI::Xaml::DurationType;
using Windows::UI::Xaml::ExceptionRoutedEventArgs;
using Windows::UI::Xaml::ExceptionRoutedEventHandler;
using Windows::UI::Xaml::RoutedEventArgs;
using Windows::UI::Xaml::RoutedEventHandler;
using Windows::UI::Xaml::Controls::MediaElement;
using Windows::UI::Xaml::Media::MediaElementState;

// The journal of registrations is shared by all the doubles and outlives a single test. Clearing
// it on both sides keeps entries from other tests out of the journal test, which compares the
// whole list, and leaves nothing behind for later ones.
class MediaDoubles : public ::testing::Test {
  protected:
    void SetUp() override { shim::clearMediaEventRegistrations(); }
    void TearDown() override { shim::clearMediaEventRegistrations(); }
};

TEST_F(MediaDoubles, ElementReadsWhatTheScriptSet) {
    auto element = ref_new<MediaElement>();
    // The state of a fresh element before any script touches it: closed, at position zero, with a
    // duration that has no time span yet.
    EXPECT_EQ(element->CurrentState(), MediaElementState::Closed);
    EXPECT_EQ(element->Position().Duration, 0);
    EXPECT_EQ(element->NaturalDuration().Type, DurationType::Automatic);

    shim::MediaElementScript script(element);
    script.setCurrentState(MediaElementState::Paused);
    script.setPosition(1234);
    // Setting a duration also switches its Type from Automatic to TimeSpan, as the reads below
    // confirm. The numbers in these TimeSpan values are in units of 100 nanoseconds.
    script.setNaturalDuration(5678);
    EXPECT_EQ(element->CurrentState(), MediaElementState::Paused);
    EXPECT_EQ(element->Position().Duration, 1234);
    EXPECT_EQ(element->NaturalDuration().Type, DurationType::TimeSpan);
    EXPECT_EQ(element->NaturalDuration().TimeSpan.Duration, 5678);

    // Failures are set for one kind of read at a time. Position and CurrentState raise from here
    // on, while NaturalDuration still returns 5678.
    script.failRead(shim::MediaRead::Position, E_ACCESSDENIED);
    script.failRead(shim::MediaRead::CurrentState, E_FAIL);
    // E_FAIL surfaces as its own exception type. The access-denied case below is caught as the
    // base Exception and told apart by its HResult.
    EXPECT_THROW(element->CurrentState(), Platform::FailureException);
    try {
        element->Position();
        // FAIL records a fatal failure and leaves the test at once, so a read that wrongly
        // succeeds cannot pass unnoticed.
        FAIL() << "read succeeded";
    } catch (const Platform::Exception& e) {
        EXPECT_EQ(e.HResult(), E_ACCESSDENIED);
    }
    EXPECT_EQ(element->NaturalDuration().TimeSpan.Duration, 5678);
    // S_OK lifts the failure. The position set earlier was kept underneath, so 1234 comes back
    // without being set again.
    script.failRead(shim::MediaRead::Position, S_OK);
    EXPECT_EQ(element->Position().Duration, 1234);
}

TEST_F(MediaDoubles, ElementEventsCarryTheElement) {
    auto element = ref_new<MediaElement>();
    shim::MediaElementScript script(element);
    std::vector<std::string> seen;
    // Builds a handler that checks the sender and the original source, then appends its name to
    // seen. The order of the names therefore shows which events fired and when. The handlers hold
    // seen by reference, so it has to outlive every raise.
    auto routed = [&](const char* name) {
        return ref_new<RoutedEventHandler>(
            [&seen, name, element](Ref<Platform::Object> sender, Ref<RoutedEventArgs> args) {
                EXPECT_EQ(sender, element);
                EXPECT_EQ(args->OriginalSource(), element);
                seen.push_back(name);
            });
    };
    element->CurrentStateChanged += routed("state");
    element->MediaEnded += routed("ended");
    element->SeekCompleted += routed("seek");
    // The message is narrowed one code unit at a time, which works for ASCII text. The 4 is the
    // length of "oops", the text raised below, so the two must change together.
    element->MediaFailed += ref_new<ExceptionRoutedEventHandler>(
        [&seen](Ref<Platform::Object>, Ref<ExceptionRoutedEventArgs> args) {
            seen.push_back("failed " + std::string(args->ErrorMessage()->Data(),
                                                   args->ErrorMessage()->Data() + 4));
        });
    // Changes the state and raises CurrentStateChanged in one call: "state" is the first entry in
    // seen, and the element reads as Playing at the end.
    script.changeState(MediaElementState::Playing);
    script.raiseMediaEnded();
    script.raiseSeekCompleted();
    script.raiseMediaFailed(u"oops");
    // Raising an event without handlers must be harmless, and it adds nothing to seen.
    script.raiseMediaOpened();  // nobody listens
    EXPECT_EQ(seen, (std::vector<std::string>{"state", "ended", "seek", "failed oops"}));
    EXPECT_EQ(element->CurrentState(), MediaElementState::Playing);
}

TEST_F(MediaDoubles, PlayerHasOneSessionWhoseReadsTheScriptSets) {
    auto player = ref_new<MediaPlayer>();
    Ref<MediaPlaybackSession> session = player->PlaybackSession();
    // Repeated calls return the same session, so handlers and values attached through one
    // reference are visible through another.
    EXPECT_EQ(player->PlaybackSession(), session);
    EXPECT_EQ(session->PlaybackState(), MediaPlaybackState::None);

    shim::MediaPlayerScript script(player);
    script.setPlaybackState(MediaPlaybackState::Buffering);
    script.setPosition(99);
    // The largest 64-bit value has to come back unchanged, which would show up any scaling or
    // narrowing on the way.
    script.setNaturalDuration(std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(session->PlaybackState(), MediaPlaybackState::Buffering);
    EXPECT_EQ(session->Position().Duration, 99);
    EXPECT_EQ(session->NaturalDuration().Duration, std::numeric_limits<std::int64_t>::max());

    // One script covers reads on both objects: PlaybackSession fails on the player,
    // NaturalDuration on the session. The session reference was taken earlier, so it can still be
    // read after the player refuses to hand it out.
    script.failRead(shim::MediaRead::PlaybackSession, E_FAIL);
    script.failRead(shim::MediaRead::NaturalDuration, E_BOUNDS);
    EXPECT_THROW(player->PlaybackSession(), Platform::FailureException);
    EXPECT_THROW(session->NaturalDuration(), Platform::OutOfBoundsException);
    EXPECT_EQ(session->PlaybackState(), MediaPlaybackState::Buffering);
}

TEST_F(MediaDoubles, PlayerAndSessionEventsCarryTheirSenders) {
    auto player = ref_new<MediaPlayer>();
    Ref<MediaPlaybackSession> session = player->PlaybackSession();
    shim::MediaPlayerScript script(player);
    std::vector<std::string> seen;
    // Session events carry the session itself as the sender, not the player, and null arguments.
    // The handler checks both before noting its name.
    auto onSession = [&](const char* name) {
        return ref_new<PlaybackSessionHandler>(
            [&seen, name, session](Ref<MediaPlaybackSession> sender, Ref<Platform::Object> args) {
                EXPECT_EQ(sender, session);
                EXPECT_FALSE(args);
                seen.push_back(name);
            });
    };
    session->BufferingProgressChanged += onSession("buffering");
    session->PlaybackStateChanged += onSession("state");
    session->DownloadProgressChanged += onSession("download");
    session->SeekCompleted += onSession("seek");
    player->MediaEnded += ref_new<MediaPlayerHandler>(
        [&seen, player](Ref<MediaPlayer> sender, Ref<Platform::Object>) {
            EXPECT_EQ(sender, player);
            seen.push_back("ended");
        });
    player->MediaFailed += ref_new<MediaPlayerFailedHandler>(
        [&seen](Ref<MediaPlayer>, Ref<MediaPlayerFailedEventArgs> args) {
            // The error is written as its number, so DecodingError appears as 3 and NetworkError
            // as 2 in the expected list. The suffix records whether ErrorMessage was null, which
            // it is when the script passes no text.
            seen.push_back("failed " + std::to_string(static_cast<int>(args->Error())) +
                           (args->ErrorMessage() ? " with text" : " without text"));
        });
    script.raiseBufferingProgressChanged();
    // As with the element, one call both stores the new state and raises the event; the last
    // assertion reads the state back.
    script.changeState(MediaPlaybackState::Playing);
    script.raiseDownloadProgressChanged();
    script.raiseSeekCompleted();
    script.raiseMediaEnded();
    script.raiseMediaFailed(MediaPlayerError::DecodingError);
    script.raiseMediaFailed(MediaPlayerError::NetworkError, u"lost");
    EXPECT_EQ(seen, (std::vector<std::string>{"buffering", "state", "download", "seek", "ended",
                                              "failed 3 without text", "failed 2 with text"}));
    EXPECT_EQ(session->PlaybackState(), MediaPlaybackState::Playing);
}

TEST_F(MediaDoubles, AdaptiveSourceReportsItsBitrateAndDownloadFailures) {
    auto source = ref_new<AdaptiveMediaSource>();
    shim::AdaptiveMediaSourceScript script(source);
    EXPECT_EQ(source->CurrentPlaybackBitrate(), 0u);
    script.setCurrentPlaybackBitrate(4500000);
    EXPECT_EQ(source->CurrentPlaybackBitrate(), 4500000u);
    // The count shows that the handler really ran. Without it, the expectations inside the handler
    // would be skipped silently if the event were never raised.
    int failures = 0;
    source->DownloadFailed += ref_new<DownloadFailedHandler>(
        [&failures, source](Ref<AdaptiveMediaSource> sender,
                            Ref<AdaptiveMediaSourceDownloadFailedEventArgs> args) {
            EXPECT_EQ(sender, source);
            EXPECT_TRUE(args);
            ++failures;
        });
    script.raiseDownloadFailed();
    EXPECT_EQ(failures, 1);
    script.failRead(shim::MediaRead::CurrentPlaybackBitrate, E_FAIL);
    EXPECT_THROW(source->CurrentPlaybackBitrate(), Platform::FailureException);
}

TEST_F(MediaDoubles, JournalNotesEveryRegistrationAndRemovalInOrder) {
    auto element = ref_new<MediaElement>();
    auto player = ref_new<MediaPlayer>();
    // One handler object goes onto two events, so a removal has to be matched by event and token
    // rather than by the handler.
    auto handler = ref_new<RoutedEventHandler>([](Ref<Platform::Object>, Ref<RoutedEventArgs>) {});
    // Adding a handler returns the token that is needed to remove it again.
    auto ended = element->MediaEnded += handler;
    auto opened = element->MediaOpened += handler;
    auto seek = player->PlaybackSession()->SeekCompleted +=
        ref_new<PlaybackSessionHandler>([](Ref<MediaPlaybackSession>, Ref<Platform::Object>) {});
    EXPECT_EQ(element->MediaEnded.handlerCount(), 1u);
    element->MediaOpened -= opened;
    // Removing a token that is already gone does not raise. It is still journalled, with known
    // false, and shows up below as "-?".
    element->MediaOpened -= opened;  // a second time: unknown
    element->MediaEnded -= ended;
    // The session is fetched anew here, and the removal still finds its registration because the
    // player hands out the same session each time.
    player->PlaybackSession()->SeekCompleted -= seek;
    EXPECT_EQ(element->MediaEnded.handlerCount(), 0u);

    std::vector<std::string> lines;
    // Each entry becomes one line: "+" for an addition, "-" for the removal of a known token, "-?"
    // for an unknown one, then the event name and the token. The first entry reads
    // "+MediaElement.MediaEnded 1".
    for (const shim::EventRegistration& r : shim::mediaEventRegistrations()) {
        lines.push_back((r.added   ? "+"
                         : r.known ? "-"
                                   : "-?") +
                        r.event + " " + std::to_string(r.token));
    }
    // All three events hand out token 1, so numbering runs separately for each event. A token
    // identifies a registration only together with its event.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "+MediaElement.MediaEnded 1", "+MediaElement.MediaOpened 1",
                         "+MediaPlaybackSession.SeekCompleted 1", "-MediaElement.MediaOpened 1",
                         "-?MediaElement.MediaOpened 1", "-MediaElement.MediaEnded 1",
                         "-MediaPlaybackSession.SeekCompleted 1"}));
    // The source is the object that owns the event. Entry 0 belongs to the element; entry 2
    // belongs to the session, not to the player it was reached through.
    const auto entries = shim::mediaEventRegistrations();
    EXPECT_EQ(entries[0].source, element.get());
    EXPECT_EQ(entries[2].source, player->PlaybackSession().get());
    shim::clearMediaEventRegistrations();
    EXPECT_TRUE(shim::mediaEventRegistrations().empty());
}

}  // namespace
