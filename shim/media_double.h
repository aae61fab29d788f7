// SPDX-License-Identifier: Apache-2.0
// What the media doubles (MediaElement, MediaPlayer and its session,
// AdaptiveMediaSource) share: event sources that note every registration and
// removal in a process-wide journal, and reads that a test can make raise.
//
// Internal to shim/: the media headers use it; tests reach it through the
// controls of shim/Testing.h.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>

#include "shim/Platform.h"

namespace shim {

// The reads of the media doubles that a test can make raise.
enum class MediaRead {
    CurrentState,            // MediaElement
    Position,                // MediaElement, MediaPlaybackSession
    NaturalDuration,         // MediaElement, MediaPlaybackSession
    PlaybackSession,         // MediaPlayer
    PlaybackState,           // MediaPlaybackSession
    CurrentPlaybackBitrate,  // AdaptiveMediaSource
};

namespace Details {

// Appends one registration (added) or removal to the journal. known tells, for
// a removal, whether the token was registered.
void noteRegistration(const Platform::Object* source, const char* event, bool added, bool known,
                      std::int64_t token);

template <class Handler>
class RecordedEvent;

// An event source as Platform::Event, whose += and -= are also noted in the
// journal, in the order they happen on this source.
template <class R, class... A>
class RecordedEvent<Platform::Delegate<R(A...)>> {
  public:
    using Handler = Platform::Delegate<R(A...)>;
    using Token = Windows::Foundation::EventRegistrationToken;

    // source and name (a literal such as "MediaElement.MediaOpened") name the
    // event in the journal.
    RecordedEvent(const Platform::Object* source, const char* name)
        : source_(source), name_(name) {}
    RecordedEvent(const RecordedEvent&) = delete;
    RecordedEvent& operator=(const RecordedEvent&) = delete;

    Token operator+=(const Platform::Ref<Handler>& handler) {
        std::lock_guard<std::mutex> hold(lock_);
        Token token = event_ += handler;
        tokens_.insert(token.Value);
        noteRegistration(source_, name_, true, true, token.Value);
        return token;
    }

    // The delegate is released outside this source's lock.
    void operator-=(Token token) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            bool known = tokens_.erase(token.Value) == 1;
            noteRegistration(source_, name_, false, known, token.Value);
        }
        event_ -= token;
    }

    // As Platform::Event::raise: the handlers registered when it starts, in
    // order, on this thread; a handler's exception reaches the raiser.
    void raise(A... args) const { event_.raise(args...); }

    std::size_t handlerCount() const { return event_.handlerCount(); }

  private:
    const Platform::Object* const source_;
    const char* const name_;
    std::mutex lock_;  // keeps the journal in the order of this source's changes
    Platform::Event<Handler> event_;
    std::set<std::int64_t> tokens_;  // registered, guarded by lock_
};

// The failing reads of one object. Thread-safe.
class ReadFaults {
  public:
    // S_OK makes the read succeed again.
    void set(MediaRead read, HRESULT hresult) {
        std::lock_guard<std::mutex> hold(lock_);
        if (hresult == S_OK) {
            faults_.erase(read);
        } else {
            faults_[read] = hresult;
        }
    }
    // Raises the exception kind of the code set for read, if any.
    void check(MediaRead read) const {
        HRESULT hresult = S_OK;
        {
            std::lock_guard<std::mutex> hold(lock_);
            auto found = faults_.find(read);
            if (found == faults_.end()) {
                return;
            }
            hresult = found->second;
        }
        Platform::Details::throwForHResult(hresult);
    }

  private:
    mutable std::mutex lock_;
    std::map<MediaRead, HRESULT> faults_;
};

}  // namespace Details
}  // namespace shim
