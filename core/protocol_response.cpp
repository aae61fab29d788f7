// SPDX-License-Identifier: Apache-2.0
// Reading the gateway's reply to a heartbeat.
//
// A reply acknowledges a heartbeat by its "seq" and may carry configuration:
// the session's send-logs flag, the heartbeat interval, the gateway address, a new
// client id and how many pending-heartbeat records to report. protocol21 reads the
// configuration from "cfg"; protocol17 reads the older flat form, which may arrive
// as a JSON string holding an escaped object.
//
// Threads: replies arrive on HTTP completion threads; the heartbeat cycle holds
// its reply lock around handleResponse, which takes no lock of its own.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/client.h"
#include "core/heartbeat.h"
#include "core/json.h"
#include "core/log.h"
#include "core/protocol.h"
#include "core/runtime.h"
#include "core/session.h"
#include "core/session_log.h"
#include "core/values.h"

namespace {

constexpr size_t kMaxGatewayBytes = 256;

// Byte comparison after mapping A-Z to a-z.
bool equals_ignoring_case(const char* a, const char* b) {
    if (a == b) {
        return true;
    }
    if (a == nullptr || b == nullptr) {
        return false;
    }
    for (;; ++a, ++b) {
        unsigned char ca = static_cast<unsigned char>(*a);
        unsigned char cb = static_cast<unsigned char>(*b);
        if (ca >= 'A' && ca <= 'Z') {
            ca = static_cast<unsigned char>(ca - 'A' + 'a');
        }
        if (cb >= 'A' && cb <= 'Z') {
            cb = static_cast<unsigned char>(cb - 'A' + 'a');
        }
        if (ca != cb) {
            return false;
        }
        if (ca == '\0') {
            return true;
        }
    }
}

bool present(const vrlDictionary* dict, const char* key) {
    bool found = false;
    vrl_dict_get_type(dict, key, &found);
    return found;
}

// What the handler needs from the protocol object.
struct ReplyContext {
    Velmora::IPlatform* platform;
    vrlLogger* logger;
    vrlClient* client;
    bool flat;  // protocol17: configuration at the top level, no "cfg"
};

// Adopts a new client id of at most VRL_CLIENT_ID_MAX bytes that differs from
// the current one. true when it was adopted (and persisted).
bool adopt_client_id(vrlClient* client, const char* clid) {
    if (client == nullptr || clid == nullptr || std::strlen(clid) > VRL_CLIENT_ID_MAX) {
        return false;
    }
    if (vrl_client_copy_id(client) == clid) {
        return false;
    }
    vrl_client_set_id(client, clid);
    vrl_client_save_client_id(client);
    return true;
}

// Applies a gateway interval; one of 0 or below would make every timer spin,
// so it is ignored and the current interval stays.
void apply_interval(const ReplyContext& ctx, vrlSession* s, int32_t seconds) {
    if (seconds <= 0) {
        char line[2048];
        vrl_format(line, sizeof line, "ignore heartbeat interval=%d(sec)", seconds);
        vrl_log(ctx.logger, 4, line);
        return;
    }
    if (seconds == vrl_client_hb_interval()) {
        return;
    }
    vrl_client_set_hb_interval(s, seconds);
}

// Adopts a gateway of at most 256 bytes that differs from the current one; the
// collection sessions probe fixed addresses and never move the gateway.
void apply_gateway(const ReplyContext& ctx, vrlSession* s, const char* gateway) {
    if (ctx.client == nullptr || gateway == nullptr || std::strlen(gateway) > kMaxGatewayBytes) {
        return;
    }
    if (s->kind == VRL_SESSION_GLOBAL_IPV4 || s->kind == VRL_SESSION_GLOBAL_IPV6) {
        return;
    }
    const char* current = vrl_client_get_gateway(ctx.client);
    if (current != nullptr && std::strcmp(current, gateway) == 0) {
        return;
    }
    vrl_client_set_gateway(ctx.client, gateway);
    if (!ctx.flat) {
        ctx.platform->consoleLog(gateway);
    }
}

// Applies the configuration members of config (the "cfg" object, or the reply
// itself in the flat form); maxhbinfos is always read from the reply's top level.
void apply_config(const ReplyContext& ctx, vrlSession* s, const vrlDictionary* reply,
                  const vrlDictionary* config) {
    int32_t value = 0;
    if (vrl_dict_get_int(config, "slg", &value)) {
        s->sendLogs.store(value != 0);
    }
    if (vrl_dict_get_int(config, "hbi", &value)) {
        apply_interval(ctx, s, value);
    }
    if (vrl_dict_get_int(reply, "maxhbinfos", &value) && value != s->maxHbInfos.load()) {
        s->maxHbInfos.store(value);
    }
    if (const char* gateway = vrl_dict_get_string(config, "gw")) {
        apply_gateway(ctx, s, gateway);
    }
}

int handle_reply(const ReplyContext& ctx, vrlSession* s, std::string text) {
    if (ctx.flat) {
        // A reply sent as a JSON string holding an escaped object becomes the
        // object's text: outer quotes dropped, backslashes and blanks removed.
        if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
            text = text.substr(1, text.size() - 2);
        }
        std::string stripped;
        stripped.reserve(text.size());
        for (char c : text) {
            if (c != '\\' && c != ' ') {
                stripped.push_back(c);
            }
        }
        text.swap(stripped);
    } else {
        ctx.platform->consoleLog(text.c_str());
    }

    vrlDictPtr reply(vrl_json_parse_flags(text.c_str(), VRL_DICT_PRIVATE));
    if (reply == nullptr) {
        char line[2048];
        vrl_format(line, sizeof line, "Can not parse the response: %s", text.c_str());
        vrl_session_log(s, "ERROR:", line);
        return -1;
    }

    if (present(reply.get(), "t")) {
        const char* type = vrl_dict_get_string(reply.get(), "t");
        if (!equals_ignoring_case(type, "TlmServerResponse")) {
            return -1;
        }
    }

    const char* ackText = nullptr;
    if (present(reply.get(), "err")) {
        const char* err = vrl_dict_get_string(reply.get(), "err");
        if (!equals_ignoring_case(err, "ok")) {
            char line[2048];
            vrl_format(line, sizeof line, "Response: err:%s", vrl_printable(err));
            vrl_log(ctx.logger, 4, line);
            return -1;
        }
        ackText = err;
    }

    int32_t seq = -1;
    if (!vrl_dict_get_int(reply.get(), "seq", &seq)) {
        seq = -1;
    }

    if (const char* clid = vrl_dict_get_string(reply.get(), "clid")) {
        if (adopt_client_id(ctx.client, clid) && ctx.flat) {
            vrl_client_start_ip_collection(ctx.client);
        }
    }

    if (ctx.flat) {
        apply_config(ctx, s, reply.get(), reply.get());
    } else if (vrl_dict_get_type(reply.get(), "cfg", nullptr) == VRL_TYPE_DICT) {
        const auto* config = static_cast<const vrlDictionary*>(vrl_dict_get(reply.get(), "cfg"));
        apply_config(ctx, s, reply.get(), config);
    } else {
        ctx.platform->consoleLog("no config");
    }

    if (seq >= 0) {
        const int64_t now = ctx.platform->getEpochTimeMs();
        vrl_session_ack_heartbeat(s, seq, ackText, static_cast<uint64_t>(now));
    }
    return 0;
}

}  // namespace

int protocol17::handleResponse(vrlSession* s, char* body, int length) {
    if (platform_ == nullptr || logger_ == nullptr || s == nullptr) {
        return 0;
    }
    try {
        return handle_reply(ReplyContext{platform_, logger_, client_, true}, s,
                            vrl_text_within(body, length));
    } catch (...) {
        return -1;
    }
}

int protocol21::handleResponse(vrlSession* s, char* body, int length) {
    if (platform_ == nullptr || logger_ == nullptr || s == nullptr) {
        return 0;
    }
    try {
        return handle_reply(ReplyContext{platform_, logger_, client_, false}, s,
                            vrl_text_within(body, length));
    } catch (...) {
        return -1;
    }
}
