// SPDX-License-Identifier: Apache-2.0
// ContentInfo to vrlMetadata, and the comparison behind Session::update.
#include "cpp/content.h"

#include <new>
#include <string>

namespace vrl::detail {

namespace {

// Zero and negative numbers both count as not given, which the record marks with -1: 0 becomes -1,
// 2500 stays 2500.
int32_t givenOrMinusOne(int32_t value) {
    return value > 0 ? value : -1;
}

// to = next when next is given and differs from last.
void textChange(std::string& to, const std::string& last, const std::string& next) {
    if (!next.empty() && next != last) {
        to = next;
    }
}

// Leaves to as it was unless next is a real change: with last 30, a next of 0 or 30 writes nothing
// and 60 writes 60. A number given once can therefore not be taken back through an update.
void numberChange(int32_t& to, int32_t last, int32_t next) {
    if (next > 0 && next != last) {
        to = next;
    }
}

// An empty value means not given, so it keeps the field instead of clearing it.
void replaceGiven(std::string& field, const std::string& value) {
    if (!value.empty()) {
        field = value;
    }
}

void replaceGiven(int32_t& field, int32_t value) {
    if (value > 0) {
        field = value;
    }
}

}  // namespace

// The encoded frame rate is not copied into the record. The record is held by a unique_ptr from
// the start, so a throw further down destroys the half-built one.
std::unique_ptr<vrlMetadata> metadataOf(const ContentInfo& info) {
    auto md = std::make_unique<vrlMetadata>();
    md->assetName = info.assetName;
    md->viewerId = info.viewerId;
    md->playerName = info.playerName;
    md->streamURL = info.streamUrl;
    md->defaultCDN = info.cdnName;
    md->defaultResource = info.defaultResource;
    md->defaultBitrate = givenOrMinusOne(info.defaultBitrateKbps);
    md->duration = givenOrMinusOne(info.durationSeconds);
    // Three states: unset gives -1, true gives 1, false gives 0. The outer test asks whether a
    // value is set, the inner one reads it.
    md->isLive = info.live ? (*info.live ? 1 : 0) : -1;
    if (!info.tags.empty()) {
        md->tags = vrl_dict_create();
        if (md->tags == nullptr) {
            throw std::bad_alloc();
        }
        for (const auto& [name, value] : info.tags) {
            // Any result but 1 ends the build, so no caller receives a record with some of its
            // tags missing.
            if (vrl_dict_put_string(md->tags, name.c_str(), value.c_str()) != 1) {
                throw std::bad_alloc();
            }
        }
    }
    return md;
}

// The result is itself a ContentInfo in which an unchanged field looks like one not given, so
// hasMetadata and apply can take it directly.
ContentInfo changesOf(const ContentInfo& last, const ContentInfo& next) {
    ContentInfo changes;
    textChange(changes.assetName, last.assetName, next.assetName);
    textChange(changes.viewerId, last.viewerId, next.viewerId);
    textChange(changes.playerName, last.playerName, next.playerName);
    textChange(changes.streamUrl, last.streamUrl, next.streamUrl);
    textChange(changes.defaultResource, last.defaultResource, next.defaultResource);
    textChange(changes.cdnName, last.cdnName, next.cdnName);
    // The optionals are compared whole, so a first value counts as a change even when it is false.
    if (next.live && next.live != last.live) {
        changes.live = next.live;
    }
    numberChange(changes.durationSeconds, last.durationSeconds, next.durationSeconds);
    numberChange(changes.encodedFrameRate, last.encodedFrameRate, next.encodedFrameRate);
    numberChange(changes.defaultBitrateKbps, last.defaultBitrateKbps, next.defaultBitrateKbps);
    // Only next's tags are walked: one that is missing from next is not reported as removed. With
    // last a=1, b=2 and next b=3, the changes hold b=3 alone.
    for (const auto& [name, value] : next.tags) {
        const auto found = last.tags.find(name);
        if (found == last.tags.end() || found->second != value) {
            changes.tags.emplace(name, value);
        }
    }
    return changes;
}

// A live value of false counts as given, since only its presence is tested.
bool hasMetadata(const ContentInfo& info) noexcept {
    return !info.assetName.empty() || !info.viewerId.empty() || !info.playerName.empty() ||
           !info.streamUrl.empty() || !info.defaultResource.empty() || !info.cdnName.empty() ||
           info.live.has_value() || info.durationSeconds > 0 || !info.tags.empty();
}

// Once the changes from changesOf are applied, comparing the same next again finds nothing. A
// throw on the way leaves the fields handled before it already replaced.
void apply(ContentInfo& last, const ContentInfo& changes) {
    replaceGiven(last.assetName, changes.assetName);
    replaceGiven(last.viewerId, changes.viewerId);
    replaceGiven(last.playerName, changes.playerName);
    replaceGiven(last.streamUrl, changes.streamUrl);
    replaceGiven(last.defaultResource, changes.defaultResource);
    replaceGiven(last.cdnName, changes.cdnName);
    if (changes.live) {
        last.live = changes.live;
    }
    replaceGiven(last.durationSeconds, changes.durationSeconds);
    replaceGiven(last.encodedFrameRate, changes.encodedFrameRate);
    replaceGiven(last.defaultBitrateKbps, changes.defaultBitrateKbps);
    for (const auto& [name, value] : changes.tags) {
        // Adds a new name or overwrites its value. Unlike the texts above, an empty tag value is
        // stored too.
        last.tags[name] = value;
    }
}

}  // namespace vrl::detail
