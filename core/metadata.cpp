// Content metadata of a session: the values taken from the application's record
// when the session is built, and those an ad session takes from its content
// session.
#include "core/metadata.h"

#include <cstdio>

#include "core/monitor.h"
#include "core/session.h"

namespace {

bool given(const std::string& text) {
    return !text.empty();
}

// Adds every tag of source whose key target does not hold yet.
void add_missing_tags(vrlDictionary* target, const vrlDictionary* source) {
    if (target == nullptr || source == nullptr) {
        return;
    }
    vrlDictionary* missing = vrl_dict_create();
    if (missing == nullptr) {
        return;
    }
    int count = 0;
    vrlDictEntry** entries = vrl_dict_entries(source, &count);
    for (int i = 0; i < count; ++i) {
        const char* value = vrl_dict_get_string(source, entries[i]->key);
        if (value != nullptr && vrl_dict_get(target, entries[i]->key) == nullptr) {
            vrl_dict_put_string(missing, entries[i]->key, value);
        }
    }
    vrl_free(entries);
    vrl_dict_copy_into(target, missing);
    vrl_dict_destroy(missing);
}

}  // namespace

void vrl_session_apply_metadata(vrlSession* session, vrlMetadata* metadata) {
    if (session == nullptr || metadata == nullptr || session->kind == VRL_SESSION_GLOBAL) {
        return;
    }
    if (given(metadata->assetName)) {
        session->assetName = metadata->assetName;
    }
    if (given(metadata->viewerId)) {
        session->viewerId = metadata->viewerId;
    }
    if (given(metadata->playerName)) {
        session->playerName = metadata->playerName;
    }
    if (given(metadata->streamURL)) {
        session->streamURL = metadata->streamURL;
    }
    if (metadata->isLive >= 0 && session->isLive == -1) {
        session->isLive = metadata->isLive;
    }
    if (metadata->duration >= 1 && session->duration == 0) {
        session->duration = metadata->duration;
    }
    if (vrlMonitor* m = session->monitor) {
        if ((!m->cdnName || m->cdnName->empty()) && given(metadata->defaultCDN)) {
            m->cdnName = metadata->defaultCDN;
        }
        if ((!m->resource || m->resource->empty()) && given(metadata->defaultResource)) {
            m->resource = metadata->defaultResource;
        }
        if (m->bitrate == -1 && metadata->defaultBitrate > 0 && m->active.load()) {
            m->bitrate = metadata->defaultBitrate;
            m->playerBitrateAllowed = 0;
        }
        if (m->avgBitrate == -1 && metadata->defaultAvgBitrate > 0 && m->active.load()) {
            m->avgBitrate = metadata->defaultAvgBitrate;
            m->playerBitrateAllowed = 0;
        }
    }
    add_missing_tags(session->tags, metadata->tags);
}

void vrl_session_apply_content_session(vrlSession* adSession, vrlSession* contentSession,
                                       vrlMetadata* metadata) {
    if (adSession == nullptr || contentSession == nullptr || adSession->kind != VRL_SESSION_AD) {
        return;
    }
    if (metadata != nullptr) {
        if (given(metadata->assetName)) {
            adSession->assetName = metadata->assetName;
        }
        if (given(metadata->streamURL)) {
            adSession->streamURL = metadata->streamURL;
        }
        if (metadata->duration >= 1 && adSession->duration == 0) {
            adSession->duration = metadata->duration;
        }
    }
    if (!adSession->viewerId && contentSession->viewerId) {
        adSession->viewerId = contentSession->viewerId;
    }
    if (!adSession->playerName && contentSession->playerName) {
        adSession->playerName = contentSession->playerName;
    }
    vrlMonitor* adMonitor = adSession->monitor;
    vrlMonitor* contentMonitor = contentSession->monitor;
    if (adMonitor != nullptr && contentMonitor != nullptr && contentMonitor->resource &&
        (metadata == nullptr || !given(metadata->defaultResource))) {
        adMonitor->resource = contentMonitor->resource;
    }
    if (adSession->isLive == -1) {
        adSession->isLive = contentSession->isLive;
    }
    char csid[16];
    std::snprintf(csid, sizeof csid, "%u", contentSession->sid);
    vrl_dict_put_string(adSession->tags, "q7.csid", csid);
    if (metadata != nullptr) {
        vrlDictionary* copy = vrl_dict_clone(adSession->tags);
        if (copy != nullptr) {
            vrl_dict_destroy(metadata->tags);
            metadata->tags = copy;
        }
    }
}

vrlMetadata::~vrlMetadata() {
    vrl_dict_destroy(tags);
}
