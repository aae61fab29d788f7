// SPDX-License-Identifier: Apache-2.0
// The conversion of a WinContentInfo into the core's content-metadata record,
// as WinClient.createSession, createAdSession and updateContentInfo make it.
#pragma once

#include <memory>

#include "core/session.h"
#include "shim/Platform.h"
#include "winrt/base/content_info.h"

namespace VelmoraUWP {

// A new vrlMetadata from contentInfo, with one debugger line per value taken, in
// this order: asset name, default CDN, default resource (each only when not
// empty), both default bitrates, player name, viewer id, stream URL (only when
// not empty), isLive, duration (always), then "[C++SDK] ContentInfo->setTags"
// for the tag dictionary, which is always present (possibly empty) and filled
// in ascending ordinal key order. The record is the caller's; its ownership
// rules once handed to the core are those of vrl_session_create and
// vrl_session_update_metadata. Absent contentInfo gives null and writes
// nothing. Raises Platform::Exception when a string operation fails or the tag
// dictionary cannot be made.
std::unique_ptr<vrlMetadata> metadataFromContentInfo(const Platform::Ref<WinContentInfo>& info);

}  // namespace VelmoraUWP
