// SPDX-License-Identifier: Apache-2.0
// WinContentInfo: the description of the content played in one session
// (winrt/base/content_metadata.h turns it into the core's record).
//
// A plain value holder, activatable with no arguments. Each setter accepts only
// values in its range and silently ignores the rest, so a value once set can be
// changed but not cleared. No lock: fill it on one thread, then hand it to
// WinClient, which reads it only during a call.
#pragma once

#include <cstdint>

#include "shim/Platform.Collections.h"
#include "shim/Platform.h"

namespace VelmoraUWP {

class WinContentInfo final : public virtual Platform::Object {
  public:
    // Ordered by ordinal key comparison.
    using TagMap = Platform::Collections::Map<Platform::Ref<Platform::String>,
                                              Platform::Ref<Platform::String>>;

    // Empty texts, bitrates 0, duration and isLive -1, an empty tag map.
    // Raises Platform::Exception when a string or the map cannot be made.
    WinContentInfo();

    // String setters take non-empty strings only; empty or absent is ignored.
    // String getters return the stored string, never absent.
    void setAssetName(Platform::Ref<Platform::String> name);
    Platform::Ref<Platform::String> getAssetName();
    void setDefaultCDN(Platform::Ref<Platform::String> cdn);
    Platform::Ref<Platform::String> getDefaultCDN();
    void setDefaultResource(Platform::Ref<Platform::String> resource);
    Platform::Ref<Platform::String> getDefaultResource();
    // kbps; values below -1 are ignored.
    void setDefaultBitrate(std::int32_t kbps);
    std::int32_t getDefaultBitrate();
    void setDefaultAvgBitrate(std::int32_t kbps);
    std::int32_t getDefaultAvgBitrate();
    void setViewerId(Platform::Ref<Platform::String> viewerId);
    Platform::Ref<Platform::String> getViewerId();
    void setPlayerName(Platform::Ref<Platform::String> name);
    Platform::Ref<Platform::String> getPlayerName();
    void setStreamURL(Platform::Ref<Platform::String> url);
    Platform::Ref<Platform::String> getStreamURL();
    // Seconds; values below -1 are ignored.
    void setDuration(std::int32_t seconds);
    std::int32_t getDuration();
    // Only 0 (on demand) and 1 (live) are taken.
    void setIsLive(std::int32_t isLive);
    std::int32_t getIsLive();

    // An empty or absent key is ignored; an empty or absent value is stored as
    // a single blank " ". Replaces the value of an equal key.
    void setTag(Platform::Ref<Platform::String> key, Platform::Ref<Platform::String> value);
    // The stored value of key; raises Platform::OutOfBoundsException when the
    // key is not in the map.
    Platform::Ref<Platform::String> getTag(Platform::Ref<Platform::String> key);

    // The tag map itself (owned by this object), for the conversion.
    const Platform::Ref<TagMap>& tags() const { return tags_; }

  private:
    Platform::Ref<Platform::String> assetName_;
    Platform::Ref<Platform::String> defaultCDN_;
    Platform::Ref<Platform::String> defaultResource_;
    std::int32_t defaultBitrate_ = 0;
    std::int32_t defaultAvgBitrate_ = 0;
    Platform::Ref<Platform::String> viewerId_;
    Platform::Ref<Platform::String> playerName_;
    Platform::Ref<Platform::String> streamURL_;
    std::int32_t duration_ = -1;
    std::int32_t isLive_ = -1;
    Platform::Ref<TagMap> tags_;
};

}  // namespace VelmoraUWP
