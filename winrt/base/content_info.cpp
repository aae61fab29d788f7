// SPDX-License-Identifier: Apache-2.0
// WinContentInfo: a value holder with an accept rule per setter.
#include "winrt/base/content_info.h"

#include <utility>

namespace VelmoraUWP {

using Platform::Ref;
using Platform::String;

namespace {

// Holds the description of one piece of content and filters what is written to it. Every text
// setter goes through keepText, which uses hasText to turn away absent and empty strings, while
// the number setters test their range inline. A refused value changes nothing and raises nothing,
// so a caller learns of it only by reading the getter. Tags follow a rule of their own: a missing
// value is replaced rather than refused.
bool hasText(const Ref<String>& s) {
    return s && !s->IsEmpty();
}

// The rvalue reference means the string is moved out of the caller's parameter only when it is
// accepted; otherwise field keeps its earlier reference.
void keepText(Ref<String>& field, Ref<String>&& value) {
    if (hasText(value)) {
        field = std::move(value);
    }
}

}  // namespace

WinContentInfo::WinContentInfo()
    : assetName_(Platform::ref_new<String>()),
      defaultCDN_(Platform::ref_new<String>()),
      defaultResource_(Platform::ref_new<String>()),
      viewerId_(Platform::ref_new<String>()),
      playerName_(Platform::ref_new<String>()),
      streamURL_(Platform::ref_new<String>()),
      tags_(Platform::ref_new<TagMap>()) {}

void WinContentInfo::setAssetName(Ref<String> name) {
    keepText(assetName_, std::move(name));
}

Ref<String> WinContentInfo::getAssetName() {
    return assetName_;
}

void WinContentInfo::setDefaultCDN(Ref<String> cdn) {
    keepText(defaultCDN_, std::move(cdn));
}

Ref<String> WinContentInfo::getDefaultCDN() {
    return defaultCDN_;
}

void WinContentInfo::setDefaultResource(Ref<String> resource) {
    keepText(defaultResource_, std::move(resource));
}

Ref<String> WinContentInfo::getDefaultResource() {
    return defaultResource_;
}

void WinContentInfo::setDefaultBitrate(std::int32_t kbps) {
    // After 800 has been stored, -2 leaves 800 in place, but -1 passes the test and replaces it.
    if (kbps >= -1) {
        defaultBitrate_ = kbps;
    }
}

std::int32_t WinContentInfo::getDefaultBitrate() {
    return defaultBitrate_;
}

void WinContentInfo::setDefaultAvgBitrate(std::int32_t kbps) {
    if (kbps >= -1) {
        defaultAvgBitrate_ = kbps;
    }
}

std::int32_t WinContentInfo::getDefaultAvgBitrate() {
    return defaultAvgBitrate_;
}

void WinContentInfo::setViewerId(Ref<String> viewerId) {
    keepText(viewerId_, std::move(viewerId));
}

Ref<String> WinContentInfo::getViewerId() {
    return viewerId_;
}

void WinContentInfo::setPlayerName(Ref<String> name) {
    keepText(playerName_, std::move(name));
}

Ref<String> WinContentInfo::getPlayerName() {
    return playerName_;
}

void WinContentInfo::setStreamURL(Ref<String> url) {
    keepText(streamURL_, std::move(url));
}

Ref<String> WinContentInfo::getStreamURL() {
    return streamURL_;
}

void WinContentInfo::setDuration(std::int32_t seconds) {
    if (seconds >= -1) {
        duration_ = seconds;
    }
}

std::int32_t WinContentInfo::getDuration() {
    return duration_;
}

void WinContentInfo::setIsLive(std::int32_t isLive) {
    // The initial -1 is not accepted here, so once 0 or 1 is stored the value cannot go back to
    // unset.
    if (isLive == 0 || isLive == 1) {
        isLive_ = isLive;
    }
}

std::int32_t WinContentInfo::getIsLive() {
    return isLive_;
}

void WinContentInfo::setTag(Ref<String> key, Ref<String> value) {
    if (!hasText(key)) {
        return;
    }
    // The key test comes first, so a call with neither key nor value adds no entry. With key
    // "genre" and an empty value, the map receives "genre" with one blank.
    if (!hasText(value)) {
        value = u" ";
    }
    tags_->Insert(std::move(key), std::move(value));
}

Ref<String> WinContentInfo::getTag(Ref<String> key) {
    return tags_->Lookup(std::move(key));
}

}  // namespace VelmoraUWP
