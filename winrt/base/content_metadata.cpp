// SPDX-License-Identifier: Apache-2.0
// WinContentInfo -> vrlMetadata, with the debugger line of each value taken.
#include "winrt/base/content_metadata.h"

#include <cstdint>
#include <string>
#include <utility>

#include "core/containers.h"
#include "winrt/base/strings.h"

namespace VelmoraUWP {

using Platform::Ref;
using Platform::String;

namespace {

// Stores the UTF-8 form of value when it is not empty, with its debug line.
void takeText(std::string& field, const Ref<String>& value, const char16_t* label) {
    // The test is made on the converted text. When it is empty, field keeps whatever the new
    // record was constructed with, and no debugger line is written.
    std::string text = utf8FromString(value);
    if (text.empty()) {
        return;
    }
    field = std::move(text);
    // Reads from field because text has been moved from by now.
    debugPrintText(label, field.c_str());
}

// Stores the number as it is, with its debug line.
void takeNumber(std::int32_t& field, std::int32_t value, const char16_t* label) {
    // Unlike takeText there is no skipping: an unset 0 or -1 also overwrites the record's own
    // initial value and is logged.
    field = value;
    debugPrintText(label, decimalText(value).c_str());
}

// The tag map as a new string dictionary, keys in the map's order.
vrlDictionary* dictionaryOf(const Ref<WinContentInfo::TagMap>& tags) {
    vrlDictionary* dict = vrl_dict_create();
    if (dict == nullptr) {
        throw Platform::OutOfMemoryException();
    }
    try {
        for (auto pair : *tags) {
            std::string key = utf8FromString(pair->Key());
            std::string value = utf8FromString(pair->Value());
            // Any result other than 1 counts as running out of memory. Key and value are passed as
            // C strings, so an embedded NUL would end the text early.
            if (vrl_dict_put_string(dict, key.c_str(), value.c_str()) != 1) {
                throw Platform::OutOfMemoryException();
            }
        }
    } catch (...) {
        // Until the return, this function is the dictionary's only owner. The handler covers
        // failed string conversions as well as failed puts, and the rethrow keeps the original
        // exception.
        vrl_dict_destroy(dict);
        throw;
    }
    return dict;
}

}  // namespace

std::unique_ptr<vrlMetadata> metadataFromContentInfo(const Ref<WinContentInfo>& info) {
    if (!info) {
        return nullptr;
    }
    auto record = std::make_unique<vrlMetadata>();
    // The order of these calls is the order of the debugger lines, so moving one changes the
    // visible output.
    takeText(record->assetName, info->getAssetName(), u"[C++SDK] ContentInfo->assetName = ");
    takeText(record->defaultCDN, info->getDefaultCDN(), u"[C++SDK] ContentInfo->defaultCDN = ");
    takeText(record->defaultResource, info->getDefaultResource(),
             u"[C++SDK] ContentInfo->defaultResource = ");
    takeNumber(record->defaultBitrate, info->getDefaultBitrate(),
               u"[C++SDK] ContentInfo->defaultBitrate = ");
    takeNumber(record->defaultAvgBitrate, info->getDefaultAvgBitrate(),
               u"[C++SDK] ContentInfo->defaultAvgBitrate = ");
    takeText(record->playerName, info->getPlayerName(), u"[C++SDK] ContentInfo->playerName = ");
    takeText(record->viewerId, info->getViewerId(), u"[C++SDK] ContentInfo->viewerId = ");
    takeText(record->streamURL, info->getStreamURL(), u"[C++SDK] ContentInfo->streamURL = ");
    takeNumber(record->isLive, info->getIsLive(), u"[C++SDK] ContentInfo->isLive = ");
    takeNumber(record->duration, info->getDuration(), u"[C++SDK] ContentInfo->duration = ");

    // The new dictionary is built before the old one is destroyed. If dictionaryOf throws, the
    // record still points at its original tags while it is being torn down, not at a destroyed
    // dictionary.
    vrlDictionary* tags = dictionaryOf(info->tags());
    vrl_dict_destroy(record->tags);
    record->tags = tags;
    debugPrintText(u"[C++SDK] ContentInfo->setTags", "");
    return record;
}

}  // namespace VelmoraUWP
