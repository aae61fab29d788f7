// SPDX-License-Identifier: Apache-2.0
// Windows::Media::Streaming::Adaptive: an adaptive streaming source, as a test
// double.
//
// Part of the stand-in for the Windows Runtime on non-Windows builds. The
// source downloads nothing: its bitrate is what a test sets through
// shim::AdaptiveMediaSourceScript (shim/Testing.h), which also raises
// DownloadFailed on the calling thread. A test makes one with ref_new (on the
// platform a source comes from CreateFromUriAsync, which is not modelled).
// Registrations are noted in the journal of the test controls; the bitrate
// read may be made to raise. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>

#include "shim/Platform.h"
#include "shim/Windows.Foundation.h"
#include "shim/media_double.h"

namespace shim {
class AdaptiveMediaSourceScript;
}

namespace Windows::Media::Streaming::Adaptive {

class AdaptiveMediaSource;

// What DownloadFailed carries; the failed resource's details are not modelled.
class AdaptiveMediaSourceDownloadFailedEventArgs final : public virtual Platform::Object {};

using DownloadFailedHandler = Windows::Foundation::TypedEventHandler<
    Platform::Ref<AdaptiveMediaSource>, Platform::Ref<AdaptiveMediaSourceDownloadFailedEventArgs>>;

class AdaptiveMediaSource final : public virtual Platform::Object {
  public:
    // At a bitrate of 0.
    AdaptiveMediaSource() = default;

    // In bits per second.
    std::uint32_t CurrentPlaybackBitrate();

    shim::Details::RecordedEvent<DownloadFailedHandler> DownloadFailed{
        this, "AdaptiveMediaSource.DownloadFailed"};

  private:
    friend class shim::AdaptiveMediaSourceScript;

    std::atomic<std::uint32_t> bitrate_{0};
    shim::Details::ReadFaults faults_;
};

}  // namespace Windows::Media::Streaming::Adaptive
