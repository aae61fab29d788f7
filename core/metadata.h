// SPDX-License-Identifier: Apache-2.0
// Content metadata: applied at creation (with its warnings), derived from the
// content session for an ad session, and changed later as one "mdata" event.
#pragma once

#include <cstdint>

#include "vrl/session.h"

struct vrlSession;
struct vrlMetadata;

// Applies the creator's metadata to a session being built.
void vrl_session_apply_metadata(vrlSession* session, vrlMetadata* metadata);

// Applies the content session's values to an ad session being built ("q7.csid"),
// with the ad session's own metadata record.
void vrl_session_apply_content_session(vrlSession* adSession, vrlSession* contentSession,
                                       vrlMetadata* metadata);

// Sets the session's content length in seconds. From the application it also
// stops later player reports from changing it.
void vrl_session_set_duration(vrlSession* session, int32_t seconds, bool fromPlayer);
