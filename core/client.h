// SPDX-License-Identifier: Apache-2.0
// The client's operations that the rest of the core calls: the gateway of the
// one client and the IPv4 and IPv6 collection sessions. client.cpp defines them
// along with the client lifecycle (vrl_client_init, vrl_client_cleanup); the
// records they work on are in client_records.h, and the client id, the
// heartbeat interval and the global logger, which live for the process, in the
// runtime (runtime.h).
#pragma once

#include <cstdint>
#include <string>

#include "vrl/client.h"

struct vrlClient;  // client_records.h

// ---------------------------------------------------------------------------
// Client operations
// ---------------------------------------------------------------------------

// Opens the IPv4 and IPv6 collection sessions that are not open yet.
// Application thread.
void vrl_client_start_ip_collection(vrlClient* client);

// The current gateway URL of client (its settings' gatewayURL). The text stays
// valid until the next vrl_client_set_gateway; reply handling (under reply lock
// A, which serialises every change of the gateway) may call it.
const char* vrl_client_get_gateway(vrlClient* client);

// Adopts url as the gateway override and the gatewayURL. The IPv4 and IPv6 URLs
// stay. A null url does nothing. Any thread.
void vrl_client_set_gateway(vrlClient* client, const char* url);

// A copy of the heartbeat base URL for a session of kind: ipv4GatewayURL for
// the IPv4 collection kind, ipv6GatewayURL for the IPv6 one, gatewayURL
// otherwise. Any thread.
std::string vrl_client_base_url(vrlClient* client, int32_t kind);
