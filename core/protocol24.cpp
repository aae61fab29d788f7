// SPDX-License-Identifier: Apache-2.0
// protocol24: the heartbeat and event format on the wire today.
//
// Adds the ad flag "ad", the link encryption "le", the CDN server IP "csi", the
// per-heartbeat dropped-frame count "dfcnt" and the three language texts to the
// heartbeat body, and builds the event operations of slots 24 to 40: the plain
// state changes, the seek event, the metadata event that carries every changed
// metadata value at once, the language event and the data-samples event.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "core/lock_guard.h"
#include "core/monitor.h"
#include "core/protocol.h"
#include "core/session.h"
#include "core/values.h"

namespace {

// Picks the metadata keys that makeMetadataEvent writes as integers. That branch is tried before
// the string branch, so an entry under one of these keys is read as a number whatever type it was
// stored with. The match is exact and case-sensitive.
bool is_integer_key(const char* key) {
    return std::strcmp(key, "cl") == 0 || std::strcmp(key, "efps") == 0 ||
           std::strcmp(key, "br") == 0 || std::strcmp(key, "avgbr") == 0;
}

// An integer (or truth) value of dict under key, if it holds one.
std::optional<int32_t> int_of(const vrlDictionary* dict, const char* key) {
    int32_t value = 0;
    // A null dictionary and a failed read both end in nullopt, so callers can tell a stored 0 from
    // no value at all.
    if (dict != nullptr && vrl_dict_get_int(dict, key, &value)) {
        return value;
    }
    return std::nullopt;
}

// A nested dictionary of dict under key, or null.
const vrlDictionary* dict_of(const vrlDictionary* dict, const char* key) {
    bool found = false;
    // A null dictionary, a missing key and a value of another type all give null, so the cast
    // below is reached only for a nested dictionary. The result still belongs to dict;
    // put_tags_copy clones it for that reason.
    if (dict == nullptr || vrl_dict_get_type(dict, key, &found) != VRL_TYPE_DICT || !found) {
        return nullptr;
    }
    return static_cast<const vrlDictionary*>(vrl_dict_get(dict, key));
}

// Puts a copy of tags under "tags" when it has entries.
void put_tags_copy(vrlDictionary* target, const vrlDictionary* tags) {
    // Leaving the key out for an empty set matters to makeMetadataEvent: empty tags on both sides
    // add nothing to its counts and cannot cause an event by themselves.
    if (tags == nullptr || vrl_dict_count(tags) == 0) {
        return;
    }
    // The target gets its own clone because the source stays inside the caller's metadata
    // dictionary, which this code only reads.
    vrlDictPtr copy(vrl_dict_clone_flags(tags, VRL_DICT_PRIVATE));
    vrl_dict_put_owned(target, "tags", copy);
}

}  // namespace

const char* protocol24::getVersion() {
    return "2.4";
}

// Extends the protocol21 body, which takes and gives back s->lock for itself. The lock is taken
// afresh further down, so the playhead values and the monitor values of one heartbeat come from
// two separate moments.
void protocol24::addBodyFields(vrlSession* s, vrlDictionary* hb) {
    protocol21::addBodyFields(s, hb);

    vrl_dict_put_bool(hb, "ad", s->kind == VRL_SESSION_AD);

    char encryption[2048] = {};
    const int32_t written = platform_->getLinkEncryption(encryption, sizeof encryption);
    // Forces an end to the text even if the platform filled all 2048 bytes. With nothing written
    // "le" is left out, unlike "ct" in protocol21, which falls back to "OTHER".
    encryption[sizeof encryption - 1] = '\0';
    if (written > 0) {
        vrl_dict_put_string(hb, "le", encryption);
    }

    // These locals carry the values out of the locked block, so the dictionary is filled only
    // after s->lock has been given back.
    bool hasMonitor = false;
    std::optional<std::string> cdnServerIp;
    // A negative count means there is nothing to report; it stays -1 when the session has no
    // monitor.
    int32_t droppedFrames = -1;
    std::string caption;
    std::string subtitle;
    std::string audio;
    {
        // The dropped-frame count is read and reset in the same hold of the lock
        // that the event side adds to it under.
        vrlLockGuard guard(platform_, s->lock);
        if (s->monitor != nullptr) {
            vrlMonitor* m = s->monitor;
            hasMonitor = true;
            cdnServerIp = m->cdnServerIp;
            droppedFrames = m->droppedFrames;
            // The count covers one heartbeat interval: 7 dropped frames are sent as 7 and the
            // monitor restarts at 0, so 2 more before the next heartbeat are sent as 2, not 9. A
            // negative count is left as it is, which keeps "dfcnt" out of the heartbeat until it
            // becomes 0 or more.
            if (droppedFrames >= 0) {
                m->droppedFrames = 0;
            }
        }
        caption = s->captionLanguage;
        subtitle = s->subtitleLanguage;
        audio = s->audioLanguage;
    }
    if (hasMonitor) {
        // Presence decides here, not content: an address that is set but empty is still put,
        // whereas the language texts below are skipped when empty.
        if (cdnServerIp) {
            vrl_dict_put_string(hb, "csi", cdnServerIp->c_str());
        }
        if (droppedFrames >= 0) {
            vrl_dict_put_int(hb, "dfcnt", droppedFrames);
        }
    }
    if (!caption.empty()) {
        vrl_dict_put_string(hb, "cal", caption.c_str());
    }
    if (!subtitle.empty()) {
        vrl_dict_put_string(hb, "sl", subtitle.c_str());
    }
    if (!audio.empty()) {
        vrl_dict_put_string(hb, "al", audio.c_str());
    }
}

// The last argument of makeStateChangeEvent names the kind of both values, so it has to agree with
// how they are passed: integers wrapped by vrl_int_value with VRL_TYPE_INT, plain text pointers
// with VRL_TYPE_STRING.
vrlDictionary* protocol24::makeWidthEvent(vrlSession* s, int32_t nv, int32_t ov) {
    return makeStateChangeEvent(s, "w", vrl_int_value(nv), vrl_int_value(ov), VRL_TYPE_INT);
}

vrlDictionary* protocol24::makeHeightEvent(vrlSession* s, int32_t nv, int32_t ov) {
    return makeStateChangeEvent(s, "h", vrl_int_value(nv), vrl_int_value(ov), VRL_TYPE_INT);
}

// Uses the same key as the heartbeat field, "le", so a change event and the next heartbeat speak
// of the same value; "csi", "ct" and "dfcnt" are shared in the same way.
vrlDictionary* protocol24::makeLinkEncryptionEvent(vrlSession* s, const char* nv, const char* ov) {
    return makeStateChangeEvent(s, "le", nv, ov, VRL_TYPE_STRING);
}

vrlDictionary* protocol24::makeCdnServerIpEvent(vrlSession* s, const char* nv, const char* ov) {
    return makeStateChangeEvent(s, "csi", nv, ov, VRL_TYPE_STRING);
}

vrlDictionary* protocol24::makeSsidEvent(vrlSession* s, const char* nv, const char* ov) {
    return makeStateChangeEvent(s, "ssid", nv, ov, VRL_TYPE_STRING);
}

vrlDictionary* protocol24::makeConnectionTypeEvent(vrlSession* s, const char* nv, const char* ov) {
    return makeStateChangeEvent(s, "ct", nv, ov, VRL_TYPE_STRING);
}

vrlDictionary* protocol24::makeAdvertisingIdEvent(vrlSession* s, const char* nv, const char* ov) {
    return makeStateChangeEvent(s, "ati", nv, ov, VRL_TYPE_STRING);
}

vrlDictionary* protocol24::makeSeekEvent(vrlSession* s, int32_t seekType, int32_t position) {
    if (s == nullptr || platform_ == nullptr) {
        return nullptr;
    }
    try {
        vrlDictPtr event(vrl_dict_create_flags(VRL_DICT_PRIVATE));
        // Checked before addEventHeader because the protocol21 header advances the session's event
        // sequence; giving up here uses no number.
        if (event == nullptr) {
            return nullptr;
        }
        addEventHeader(s, event.get(), "TlmSeekEvent");
        const char* action = nullptr;
        // Types 0 to 3 have an action text; any other value leaves action null and the event goes
        // out without "act". Type 2 with position 90000 gives "act" "bd" and "skto" 90000, while
        // type 7 with position -1 gives the header alone.
        switch (seekType) {
            case 0:
                action = "pss";
                break;
            case 1:
                action = "pse";
                break;
            case 2:
                action = "bd";
                break;
            case 3:
                action = "bu";
                break;
            default:
                break;
        }
        if (action != nullptr) {
            vrl_dict_put_string(event.get(), "act", action);
        }
        if (position >= 0) {
            vrl_dict_put_int(event.get(), "skto", position);
        }
        // Ownership passes to the caller. On the other ways out after creation, an exception
        // included, the smart pointer frees the dictionary.
        return event.release();
    } catch (...) {
        return nullptr;
    }
}

vrlDictionary* protocol24::makeAdIdStatusEvent(vrlSession* s, int32_t nv, int32_t ov) {
    return makeStateChangeEvent(s, "atistatus", vrl_int_value(nv), vrl_int_value(ov), VRL_TYPE_INT);
}

vrlDictionary* protocol24::makeContentLengthEvent(vrlSession* s, int32_t nv, int32_t ov) {
    return makeStateChangeEvent(s, "cl", vrl_int_value(nv), vrl_int_value(ov), VRL_TYPE_INT);
}

vrlDictionary* protocol24::makeViewerIdEvent(vrlSession* s, const char* nv, const char* ov) {
    return makeStateChangeEvent(s, "vid", nv, ov, VRL_TYPE_STRING);
}

vrlDictionary* protocol24::makePlayerNameEvent(vrlSession* s, const char* nv, const char* ov) {
    return makeStateChangeEvent(s, "pn", nv, ov, VRL_TYPE_STRING);
}

vrlDictionary* protocol24::makeIsLiveEvent(vrlSession* s, int32_t nv, int32_t ov) {
    // Both values are reduced to 0 or 1 before they are wrapped, so 5 is passed as 1.
    return makeStateChangeEvent(s, "lv", vrl_int_value(nv != 0), vrl_int_value(ov != 0),
                                VRL_TYPE_BOOL);
}

// The keys of newValues drive the event: a key found only in oldValues is not reported. Both
// inputs are only read and stay with the caller; what goes into the event is copied into oldOut
// and newOut first.
vrlDictionary* protocol24::makeMetadataEvent(vrlSession* s, vrlDictionary* newValues,
                                             vrlDictionary* oldValues) {
    if (s == nullptr || newValues == nullptr || oldValues == nullptr || platform_ == nullptr) {
        return nullptr;
    }
    try {
        vrlDictPtr event(vrl_dict_create_flags(VRL_DICT_PRIVATE));
        vrlDictPtr oldOut(vrl_dict_create_flags(VRL_DICT_PRIVATE));
        vrlDictPtr newOut(vrl_dict_create_flags(VRL_DICT_PRIVATE));
        if (event == nullptr || oldOut == nullptr || newOut == nullptr) {
            return nullptr;
        }

        // Each new value is paired with the old value of the same key; both
        // dictionaries are built with the same keys in the same order.
        int count = 0;
        // The smart pointer frees the entry array alone. The entries, and the key pointers taken
        // from them, belong to newValues, so it must not change during the loop.
        const vrlFreePtr<vrlDictEntry*> entries(vrl_dict_entries(newValues, &count));
        for (int i = 0; i < count && entries != nullptr; ++i) {
            const char* key = entries.get()[i]->key;
            if (std::strcmp(key, "lv") == 0) {
                const std::optional<int32_t> nv = int_of(newValues, key);
                const std::optional<int32_t> ov = int_of(oldValues, key);
                if (nv) {
                    vrl_dict_put_bool(newOut.get(), key, *nv != 0);
                }
                // A negative old value stands for "not known before" and is dropped. With new 1
                // and old -1, "lv" appears as true under "new" and is missing under "old".
                if (ov && *ov >= 0) {
                    vrl_dict_put_bool(oldOut.get(), key, *ov != 0);
                }
            } else if (is_integer_key(key)) {
                const std::optional<int32_t> nv = int_of(newValues, key);
                const std::optional<int32_t> ov = int_of(oldValues, key);
                // Same rule for the integers: a change of "br" from -1 to 3000 reports only the
                // 3000, while an old value of 0 is a real one and is sent.
                if (ov && *ov >= 0) {
                    vrl_dict_put_int(oldOut.get(), key, *ov);
                }
                if (nv) {
                    vrl_dict_put_int(newOut.get(), key, *nv);
                }
            } else if (std::strcmp(key, "tags") == 0) {
                put_tags_copy(newOut.get(), dict_of(newValues, key));
                put_tags_copy(oldOut.get(), dict_of(oldValues, key));
            } else if (entries.get()[i]->type == VRL_TYPE_STRING) {
                const char* ov = vrl_dict_get_string(oldValues, key);
                if (!vrl_is_empty(ov)) {
                    vrl_dict_put_string(oldOut.get(), key, ov);
                }
                vrl_dict_put_string(newOut.get(), key, vrl_dict_get_string(newValues, key));
            }
        }

        const bool hasOld = vrl_dict_count(oldOut.get()) > 0;
        const bool hasNew = vrl_dict_count(newOut.get()) > 0;
        // Decided before the header is added, so a call with nothing to report uses no sequence
        // number.
        if (!hasOld && !hasNew) {
            return nullptr;
        }
        addEventHeader(s, event.get(), "TlmStateChangeEvent");
        // The nested dictionary is handed over to the event. If that fails the whole event is
        // given up, and the smart pointers free what they still hold.
        if (hasOld && !vrl_dict_put_owned(event.get(), "old", oldOut)) {
            return nullptr;
        }
        if (hasNew && !vrl_dict_put_owned(event.get(), "new", newOut)) {
            return nullptr;
        }
        return event.release();
    } catch (...) {
        return nullptr;
    }
}

vrlDictionary* protocol24::makeDroppedFramesEvent(vrlSession* s, int32_t nv, int32_t ov) {
    return makeStateChangeEvent(s, "dfcnt", vrl_int_value(nv), vrl_int_value(ov), VRL_TYPE_INT);
}

vrlDictionary* protocol24::makeLanguageEvent(vrlSession* s, const char* key, const char* nv,
                                             const char* ov) {
    // The caller chooses the key, so one builder serves several language fields; a null key is
    // refused before any event is started.
    if (key == nullptr) {
        return nullptr;
    }
    // Only the old text is treated this way; the new one is passed on as it came, empty or not.
    const char* old = vrl_absent_if_empty(ov);
    return makeStateChangeEvent(s, key, nv, old, VRL_TYPE_STRING);
}

vrlDictionary* protocol24::makeDataSamplesEvent(vrlSession* s, const char* samples) {
    if (s == nullptr || platform_ == nullptr) {
        return nullptr;
    }
    try {
        vrlDictPtr event(vrl_dict_create_flags(VRL_DICT_PRIVATE));
        if (event == nullptr) {
            return nullptr;
        }
        addEventHeader(s, event.get(), "TlmDataSamplesEvent");
        // The samples go in as one string value and are not parsed here. Without them the event is
        // still built, with its header only.
        if (samples != nullptr) {
            vrl_dict_put_string(event.get(), "ss", samples);
        }
        return event.release();
    } catch (...) {
        return nullptr;
    }
}
