// SPDX-License-Identifier: Apache-2.0
// ContentInfo as the core takes it: the metadata record, and the part of a new
// ContentInfo that differs from what a session was given before.
#pragma once

#include <memory>

#include "vrl/session.h"
#include "vrl/vrl.hpp"

namespace vrl::detail {

// A new record with info's given values (texts, -1 for numbers not given) and
// its tags in a dictionary the record owns. Throws bad_alloc.
std::unique_ptr<vrlMetadata> metadataOf(const ContentInfo& info);

// What next gives that differs from last: given texts and numbers other than
// last's, live when set and other than last's, and the tags that are new or have
// another value. Throws bad_alloc.
ContentInfo changesOf(const ContentInfo& last, const ContentInfo& next);

// True when info gives anything the core's metadata update takes (every field
// but the encoded frame rate and the default bitrate).
bool hasMetadata(const ContentInfo& info) noexcept;

// Applies changes to last (their given values replace, tags are merged). Throws
// bad_alloc.
void apply(ContentInfo& last, const ContentInfo& changes);

}  // namespace vrl::detail
