// SPDX-License-Identifier: Apache-2.0
// Content metadata: applying the creator's record when a session is built,
// deriving an ad session's values from its content session, later updates, and
// the content length that the application and the player both report.
//
// Every change is recorded as a pair of dictionaries filled side by side (old
// value, new value under the same wire key, in the same order), which the
// protocol turns into one "mdata" event. Session and monitor values are written
// under the session state lock, since heartbeats read them on a timer thread;
// the lock is released before an event is built or queued.
#include "core/metadata.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/frame.h"
#include "core/lock_guard.h"
#include "core/log.h"
#include "core/monitor.h"
#include "core/session.h"
#include "core/session_events.h"
#include "core/session_log.h"
#include "core/values.h"

namespace {

// The old and new values of one change, filled side by side.
struct ChangeRecord {
    vrlDictPtr oldValues{vrl_dict_create()};
    vrlDictPtr newValues{vrl_dict_create()};
    bool changed = false;

    bool usable() const { return oldValues != nullptr && newValues != nullptr; }

    void text(const char* key, const std::string& before, const std::string& after) {
        vrl_dict_put_string(oldValues.get(), key, before.c_str());
        vrl_dict_put_string(newValues.get(), key, after.c_str());
        changed = true;
    }
    void integer(const char* key, int32_t before, int32_t after) {
        vrl_dict_put_int(oldValues.get(), key, before);
        vrl_dict_put_int(newValues.get(), key, after);
        changed = true;
    }
    // Takes both dictionaries over (a null one puts nothing).
    void tags(vrlDictPtr before, vrlDictPtr after) {
        vrl_dict_put_owned(oldValues.get(), "tags", before);
        vrl_dict_put_owned(newValues.get(), "tags", after);
        changed = true;
    }
};

bool is_given(const std::string& text) {
    return !text.empty();
}

// A copy of dict, or an empty dictionary when dict is null.
vrlDictPtr copy_of(const vrlDictionary* dict) {
    return vrlDictPtr(dict != nullptr ? vrl_dict_clone(dict) : vrl_dict_create());
}

// Replaces the session's tags with tags (taken over) under the state lock.
void replace_session_tags(vrlSession& s, vrlDictPtr tags) {
    vrlDictionary* previous = nullptr;
    {
        vrlLockGuard guard(s.platform, s.lock);
        previous = s.tags;
        s.tags = tags.release();
    }
    vrl_dict_destroy(previous);
}

// Replaces a metadata record's tag dictionary with tags (taken over).
void replace_record_tags(vrlMetadata* metadata, vrlDictPtr tags) {
    if (metadata == nullptr) {
        return;
    }
    vrl_dict_destroy(metadata->tags);
    metadata->tags = tags.release();
}

// Stores value in the optional text under the state lock when it is given; the
// change goes into the record under key, with "" for a value never set.
void apply_given_text(vrlSession* s, ChangeRecord& change, const char* key,
                      std::optional<std::string>& field, const std::string& value) {
    {
        vrlLockGuard guard(s->platform, s->lock);
        field = value;
    }
    change.text(key, "", value);
}

// Creation: the text is stored when given; missing ones write warning (if any).
void apply_creation_text(vrlSession* s, ChangeRecord& change, const char* key,
                         std::optional<std::string>& field, const std::string& value,
                         const char* warning) {
    if (is_given(value)) {
        apply_given_text(s, change, key, field, value);
    } else if (warning != nullptr) {
        vrl_session_log(s, "WARNING:", warning);
    }
}

// The monitor's texts and bitrates at creation.
void apply_creation_monitor(vrlSession* s, ChangeRecord& change, const vrlMetadata* md) {
    vrlMonitor* m = s->monitor;
    bool cdnSet = false;
    bool resourceSet = false;
    bool bitrateSet = false;
    bool avgBitrateSet = false;
    {
        vrlLockGuard guard(s->platform, s->lock);
        if (is_given(md->defaultCDN) && (!m->cdnName || m->cdnName->empty())) {
            m->cdnName = md->defaultCDN;
            cdnSet = true;
        }
        if (is_given(md->defaultResource) && (!m->resource || m->resource->empty())) {
            m->resource = md->defaultResource;
            resourceSet = true;
        }
        const bool active = m->active.load() != 0;
        if (m->bitrate == -1 && md->defaultBitrate > 0) {
            if (active) {
                m->bitrate = md->defaultBitrate;
                m->playerBitrateAllowed = 0;
            }
            bitrateSet = true;
        }
        if (m->avgBitrate == -1 && md->defaultAvgBitrate > 0) {
            if (active) {
                m->avgBitrate = md->defaultAvgBitrate;
                m->playerBitrateAllowed = 0;
            }
            avgBitrateSet = true;
        }
    }
    if (cdnSet) {
        change.text("cdn", "", md->defaultCDN);
    }
    if (resourceSet) {
        change.text("rs", "", md->defaultResource);
    }
    if (!is_given(md->defaultResource)) {
        vrl_session_log(s, "WARNING:", "Missing metadata Resource during session creation");
    }
    if (bitrateSet) {
        change.integer("br", -1, md->defaultBitrate);
    }
    if (avgBitrateSet) {
        change.integer("avgbr", -1, md->defaultAvgBitrate);
    }
}

// Creation: the record's tags that the session does not have yet are added.
void apply_creation_tags(vrlSession* s, ChangeRecord& change, const vrlMetadata* md) {
    if (md->tags == nullptr || vrl_dict_count(md->tags) == 0) {
        return;
    }
    vrlDictPtr before;
    {
        vrlLockGuard guard(s->platform, s->lock);
        before = copy_of(s->tags);
    }
    vrlDictPtr missing(vrl_dict_clone(md->tags));
    if (before == nullptr || missing == nullptr) {
        return;
    }
    int count = 0;
    vrlDictEntry** entries = vrl_dict_entries(before.get(), &count);
    for (int i = 0; i < count; ++i) {
        vrl_dict_remove(missing.get(), entries[i]->key);
    }
    vrl_free(static_cast<void*>(entries));
    if (vrl_dict_count(missing.get()) == 0) {
        return;
    }
    vrlDictPtr after(vrl_dict_clone(before.get()));
    if (after == nullptr) {
        return;
    }
    vrl_dict_copy_into(after.get(), missing.get());
    vrlDictPtr recorded(vrl_dict_clone(after.get()));
    if (recorded == nullptr) {
        return;
    }
    replace_session_tags(*s, std::move(after));
    change.tags(std::move(before), std::move(recorded));
}

// Hands a change to the session's queue; the record keeps its dictionaries.
void queue_change(vrlSession* s, ChangeRecord& change) {
    vrl_session_queue_metadata(s, change.newValues.get(), change.oldValues.get());
}

// Applies the text of an update when it is given and differs from the current one.
void update_text(vrlSession* s, ChangeRecord& change, const char* key,
                 std::optional<std::string>& field, const std::string& value) {
    if (!is_given(value)) {
        return;
    }
    std::string before;
    {
        vrlLockGuard guard(s->platform, s->lock);
        before = vrl_text_or_empty(field);
        if (before == value) {
            return;
        }
        field = value;
    }
    change.text(key, before, value);
}

// The update's tags. True when they were recorded and the update ends here.
bool update_tags(vrlSession* s, ChangeRecord& change, const vrlMetadata* md) {
    if (md->tags == nullptr || vrl_dict_count(md->tags) == 0) {
        return false;
    }
    vrlMetadata* creator = s->creatorMetadata;
    vrlDictionary* current = creator != nullptr ? creator->tags : nullptr;
    if (current != nullptr && vrl_dict_count(current) > 0) {
        vrlDictPtr oldTags(vrl_dict_create());
        vrlDictPtr newTags(vrl_dict_create());
        if (oldTags == nullptr || newTags == nullptr ||
            vrl_dict_merge_strings(current, md->tags, oldTags.get(), newTags.get()) == 0) {
            return false;
        }
        vrlDictPtr sessionCopy(vrl_dict_clone(current));
        if (sessionCopy != nullptr) {
            replace_session_tags(*s, std::move(sessionCopy));
        }
        change.tags(std::move(oldTags), std::move(newTags));
        return true;
    }
    vrlDictPtr recorded(vrl_dict_clone(md->tags));
    vrlDictPtr sessionCopy(vrl_dict_clone(md->tags));
    vrlDictPtr recordCopy(vrl_dict_clone(md->tags));
    vrlDictPtr empty(vrl_dict_create());
    if (recorded == nullptr || sessionCopy == nullptr || recordCopy == nullptr ||
        empty == nullptr) {
        return false;
    }
    replace_session_tags(*s, std::move(sessionCopy));
    if (creator != nullptr) {
        replace_record_tags(creator, std::move(recordCopy));
    }
    change.tags(std::move(empty), std::move(recorded));
    return true;
}

// The update proper, on a found session.
void update_metadata(vrlSession* s, const vrlMetadata* md) {
    if (md == nullptr || vrl_session_type_is_global(s->kind)) {
        return;
    }
    ChangeRecord change;
    if (!change.usable()) {
        return;
    }
    update_text(s, change, "an", s->assetName, md->assetName);
    update_text(s, change, "vid", s->viewerId, md->viewerId);
    update_text(s, change, "pn", s->playerName, md->playerName);
    update_text(s, change, "url", s->streamURL, md->streamURL);
    if (s->monitor != nullptr) {
        update_text(s, change, "cdn", s->monitor->cdnName, md->defaultCDN);
        update_text(s, change, "rs", s->monitor->resource, md->defaultResource);
    }
    if (md->isLive >= 0) {
        int32_t before = -1;
        bool differs = false;
        {
            vrlLockGuard guard(s->platform, s->lock);
            before = s->isLive;
            differs = before != md->isLive;
            if (differs) {
                s->isLive = md->isLive;
            }
        }
        if (differs) {
            change.integer("lv", before, md->isLive);
        }
    }
    if (md->duration > 0) {
        int32_t before = 0;
        {
            vrlLockGuard guard(s->platform, s->lock);
            before = s->duration;
        }
        if (before != md->duration) {
            vrl_session_set_duration(s, md->duration, false);
            change.integer("cl", before, md->duration);
        }
    }
    // The trailing blanks of these texts are part of a compatibility contract with
    // the log parsing that reads the session logs.
    if (update_tags(s, change, md) || change.changed) {
        queue_change(s, change);
        vrl_session_log(s, "INFO:", "Metadata Updated ");
    } else {
        vrl_session_log(s, "INFO:", "No Metadata changes ");
    }
}

}  // namespace

void vrl_session_apply_metadata(vrlSession* s, vrlMetadata* md) {
    if (s == nullptr || md == nullptr || s->kind == VRL_SESSION_GLOBAL) {
        return;
    }
    ChangeRecord change;
    if (!change.usable()) {
        return;
    }
    apply_creation_text(s, change, "an", s->assetName, md->assetName,
                        "Missing metadata Asset Name during session creation");
    apply_creation_text(s, change, "vid", s->viewerId, md->viewerId,
                        "Missing metadata Viewer Id during session creation");
    apply_creation_text(s, change, "pn", s->playerName, md->playerName,
                        "Missing metadata Player Name during session creation");
    apply_creation_text(s, change, "url", s->streamURL, md->streamURL, nullptr);

    bool liveSet = false;
    bool durationSet = false;
    {
        vrlLockGuard guard(s->platform, s->lock);
        if (md->isLive >= 0 && s->isLive == -1) {
            s->isLive = md->isLive;
            liveSet = true;
        }
        if (md->duration >= 1 && s->duration == 0) {
            s->duration = md->duration;
            durationSet = true;
        }
    }
    if (liveSet) {
        change.integer("lv", -1, md->isLive);
    } else {
        vrl_session_log(s, "WARNING:", "Missing metadata Stream Type during session creation");
    }
    if (durationSet) {
        change.integer("cl", -1, md->duration);
    }
    if (s->monitor != nullptr) {
        apply_creation_monitor(s, change, md);
    }
    apply_creation_tags(s, change, md);

    if (!change.changed) {
        vrl_session_log(s, "INFO:", "No Metadata Set ");
        return;
    }
    // An ad session sends its change once the content session has been applied.
    if (s->kind == VRL_SESSION_AD) {
        return;
    }
    queue_change(s, change);
    vrl_session_log(s, "INFO:", "Metadata Set ");
}

void vrl_session_apply_content_session(vrlSession* ad, vrlSession* content, vrlMetadata* md) {
    if (ad == nullptr) {
        return;
    }
    ChangeRecord change;
    if (!change.usable()) {
        return;
    }
    if (ad->kind != VRL_SESSION_AD || content == nullptr) {
        vrl_session_log(ad, "INFO:", "No Metadata Set ");
        return;
    }

    if (md != nullptr) {
        if (is_given(md->assetName)) {
            apply_given_text(ad, change, "an", ad->assetName, md->assetName);
        }
        if (is_given(md->streamURL)) {
            apply_given_text(ad, change, "url", ad->streamURL, md->streamURL);
        }
        bool durationSet = false;
        {
            vrlLockGuard guard(ad->platform, ad->lock);
            if (md->duration >= 1 && ad->duration == 0) {
                ad->duration = md->duration;
                durationSet = true;
            }
        }
        if (durationSet) {
            change.integer("cl", -1, md->duration);
        }
    }

    // What the ad session inherits, read in one hold of the content session's lock.
    std::optional<std::string> viewerId;
    std::optional<std::string> playerName;
    std::optional<std::string> resource;
    int32_t isLive = -1;
    uint32_t contentSid = 0;
    {
        vrlLockGuard guard(content->platform, content->lock);
        viewerId = content->viewerId;
        playerName = content->playerName;
        if (content->monitor != nullptr) {
            resource = content->monitor->resource;
        }
        isLive = content->isLive;
        contentSid = content->sid;
    }

    bool viewerIdSet = false;
    bool playerNameSet = false;
    bool resourceSet = false;
    bool liveSet = false;
    const bool resourceGiven = md != nullptr && is_given(md->defaultResource);
    {
        vrlLockGuard guard(ad->platform, ad->lock);
        if (!ad->viewerId && viewerId) {
            ad->viewerId = viewerId;
            viewerIdSet = true;
        }
        if (!ad->playerName && playerName) {
            ad->playerName = playerName;
            playerNameSet = true;
        }
        if (!resourceGiven && resource && ad->monitor != nullptr) {
            ad->monitor->resource = resource;
            resourceSet = true;
        }
        // A content session that does not know its stream type has none to give.
        if (ad->isLive == -1 && isLive >= 0) {
            ad->isLive = isLive;
            liveSet = true;
        }
    }
    if (viewerIdSet) {
        change.text("vid", "", *viewerId);
    }
    if (playerNameSet) {
        change.text("pn", "", *playerName);
    }
    if (resourceSet) {
        change.text("rs", "", *resource);
    }
    if (liveSet) {
        change.integer("lv", -1, isLive);
    }

    vrlDictPtr tags;
    {
        vrlLockGuard guard(ad->platform, ad->lock);
        tags = copy_of(ad->tags);
    }
    if (tags != nullptr) {
        char sid[VRL_KEY_TEXT_SIZE];
        vrl_format(sid, sizeof sid, "%d", static_cast<int32_t>(contentSid));
        vrl_dict_put_string(tags.get(), "q7.csid", sid);
        vrlDictPtr recorded(vrl_dict_clone(tags.get()));
        vrlDictPtr recordCopy(vrl_dict_clone(tags.get()));
        vrlDictPtr empty(vrl_dict_create());
        if (recorded != nullptr && recordCopy != nullptr && empty != nullptr) {
            replace_session_tags(*ad, std::move(tags));
            replace_record_tags(md, std::move(recordCopy));
            change.tags(std::move(empty), std::move(recorded));
        }
    }

    queue_change(ad, change);
    vrl_session_log(ad, "INFO:", "Metadata Set ");
}

int vrl_session_update_metadata(uint32_t key, vrlMetadata* metadata) {
    return vrl_session_frame(
        key, false, [metadata](vrlSession* s, vrlSession*) { update_metadata(s, metadata); });
}

void vrl_session_set_duration(vrlSession* s, int32_t seconds, bool fromPlayer) {
    if (s == nullptr) {
        return;
    }
    if (!fromPlayer) {
        vrlLockGuard guard(s->platform, s->lock);
        s->playerMaySetDuration = false;
        s->duration = seconds;
        return;
    }
    int32_t before = 0;
    {
        vrlLockGuard guard(s->platform, s->lock);
        if (!s->playerMaySetDuration || seconds < 1 || seconds == s->duration) {
            return;
        }
        before = s->duration;
        s->duration = seconds;
    }
    vrl_session_change_content_length(s, seconds, before);
    char line[VRL_TEXT_SIZE];
    vrl_format(line, sizeof line, "set vrl_metadata_duration: duration=%d", seconds);
    vrl_session_log(s, "INFO:", line);
}

vrlMetadata::~vrlMetadata() {
    vrl_dict_destroy(tags);
}
