// The client's operations that the rest of the core calls: the gateway, the
// client id and the heartbeat interval of the one client, the IPv4 and IPv6
// collection sessions and the process-wide logger of the storage callbacks.
// client.cpp defines them along with the client lifecycle (vrl_client_init,
// vrl_client_cleanup); the records they work on are in client_records.h.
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

// A copy of the client id; replaces it. Any thread.
std::string vrl_client_copy_id(const vrlClient* client);
void vrl_client_set_id(vrlClient* client, const char* clientId);

// The heartbeat interval in seconds that session timers run with (always
// positive): the settings' hbInterval at init, then every interval the gateway
// set. The settings record keeps the configured value, which is not changed
// afterwards (it is read without a lock). Any thread.
int32_t vrl_client_hb_interval();
// Makes seconds the interval new timers run with; 0 or below is ignored.
void vrl_client_store_hb_interval(int32_t seconds);

// Writes text through the process-wide logger that the storage callbacks use;
// nothing when no client exists. Any thread.
void vrl_client_global_log(int level, const char* text);
