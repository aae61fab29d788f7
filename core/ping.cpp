// SPDX-License-Identifier: Apache-2.0
// Diagnostic pings: a fire-and-forget GET to the ping endpoint whose query
// carries one percent-encoded line of diagnostic text.
#include "core/ping.h"

#include <cstdio>
#include <new>

#include "build_config.h"
#include "core/client_records.h"
#include "core/protocol.h"
#include "core/runtime.h"
#include "core/session.h"
#include "core/values.h"

namespace {

// What the ping tells about the sender.
constexpr const char* kPingPath = "/ping.ping";
constexpr const char* kComponent = "libwin";
constexpr const char* kSchema = "gen1";

// The completion of a ping is never looked at.
void ignore_ping_reply(int, void*, const char*, int) {}

}  // namespace

vrlPingSender* vrl_ping_sender_create(Velmora::IPlatform* platform, const vrlClient* client) {
    auto* sender = new (std::nothrow) vrlPingSender;
    if (sender == nullptr) {
        return nullptr;
    }
    sender->platform = platform;
    // All parts that stay the same from ping to ping are joined here once, so a send only has to
    // append its own "&d=" parameter.
    std::string& url = sender->baseUrl;
    url = VRL_PING_URL;
    url += kPingPath;
    url += "?comp=";
    url += kComponent;
    url += "&clv=";
    url += VRL_WIRE_CLIENT_VERSION;
    if (client != nullptr) {
        url += "&cid=";
        url += client->customerKey;
    }
    url += "&sch=";
    url += kSchema;
    return sender;
}

void vrl_ping_sender_destroy(vrlPingSender* sender) {
    delete sender;
}

// Works byte by byte, so a multi-byte UTF-8 character becomes one escape per byte: "é" (C3 A9)
// gives "%C3%A9". Null gives an empty string.
std::string vrl_percent_encode(const char* text) {
    std::string out;
    if (text == nullptr) {
        return out;
    }
    static const char kHex[] = "0123456789ABCDEF";
    for (const char* p = text; *p != '\0'; ++p) {
        // Plain char may be signed; without the cast a byte from 0x80 up could turn negative and
        // index outside kHex below.
        const auto byte = static_cast<unsigned char>(*p);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                                byte == '_' || byte == '~';
        if (unreserved) {
            out += static_cast<char>(byte);
        } else {
            out += '%';
            // High four bits first, then the low four: ':' is 0x3A, so 3 and 10 pick '3' and 'A'
            // for "%3A".
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    return out;
}

void vrl_ping_sender_send(const vrlPingSender* sender, const char* text) {
    if (sender == nullptr || sender->platform == nullptr || sender->baseUrl.empty() ||
        vrl_is_empty(text)) {
        return;
    }
    // Encoding keeps an '&', '#' or space in the text from ending the "d" value early.
    const std::string url = sender->baseUrl + "&d=" + vrl_percent_encode(text);
    sender->platform->httpGet(ignore_ping_reply, url.c_str(), 5000, nullptr);
}

void vrl_session_send_ping(vrlSession* session, const char* message) {
    if (session == nullptr || session->pingSender == nullptr) {
        return;
    }
    std::string text;
    if (session->client != nullptr) {
        text += "clid-";
        text += vrl_client_copy_id(session->client);
        text += ".";
    }
    // Ten digits at most for a 32-bit value (4294967295) plus the NUL, so 16 bytes hold it.
    char sid[16];
    std::snprintf(sid, sizeof sid, "%u", session->sid);
    text += "sid-";
    text += sid;
    text += ".";
    text += vrl_printable(message);
    // The "sid-" prefix keeps the text non-empty, so the empty-text check in the sender never
    // drops a ping whose message is empty.
    vrl_ping_sender_send(session->pingSender, text.c_str());
}
