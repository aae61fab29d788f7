// SPDX-License-Identifier: Apache-2.0
// Diagnostic pings: a fire-and-forget GET to the ping endpoint carrying one line
// of diagnostic text (the queue trace of a session whose heartbeat could not be
// serialised).
#pragma once

#include <string>

#include "platform/platform.h"

struct vrlClient;
struct vrlSession;

struct vrlPingSender {
    Velmora::IPlatform* platform = nullptr;  // not owned
    std::string baseUrl;                     // built once at construction
};

// A new sender (client may be null: no "&cid="). Owned by the caller.
vrlPingSender* vrl_ping_sender_create(Velmora::IPlatform* platform, const vrlClient* client);
void vrl_ping_sender_destroy(vrlPingSender* sender);

// Appends "&d=" + the percent-encoded text to the base URL and sends the GET.
void vrl_ping_sender_send(const vrlPingSender* sender, const char* text);

// RFC 3986 percent-encoding of everything but letters, digits and "-._~".
std::string vrl_percent_encode(const char* text);

// "clid-<id>." (with a client) + "sid-<unsigned sid>." + message, sent through the
// session's ping sender.
void vrl_session_send_ping(vrlSession* session, const char* message);
