// SPDX-License-Identifier: Apache-2.0
// Reply handling: any body handed to the HTTP completion of a content session
// on the fake platform. Nothing may crash or leak (AddressSanitizer), and
// whatever the body says, the interval stays positive, a gateway taken from a
// reply is at most 256 bytes (an empty one is taken as it is) and the client id
// at most 48, and the stored client id reads back as the client's id.
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "core/client.h"
#include "core/heartbeat.h"
#include "core/runtime.h"
#include "core/session.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_world.h"

namespace {

using vrl_fuzz::check;

void loaded(void* userData, int status, const char* data, int length) {
    auto* out = static_cast<std::string*>(userData);
    if (status != -1 && data != nullptr && length > 0) {
        out->assign(data, static_cast<size_t>(length));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vrl_fuzz::FuzzWorld& world = vrl_fuzz::FuzzWorld::next();
    vrlSession* s = world.session();
    if (s == nullptr) {
        return 0;
    }
    // The reply answers the heartbeat whose record was queued last.
    vrl_session_track_heartbeat(s);
    s->hbSequence.fetch_add(1);
    auto* context = new vrlHeartbeatContext{s->key, s->generation};
    vrl_heartbeat_http_callback(0, context, reinterpret_cast<const char*>(data),
                                static_cast<int>(size));
    world.drain();

    vrlClient* client = vrl_client_current();
    check(client != nullptr, "the client stays");
    check(vrl_client_hb_interval() > 0, "the interval stays positive");
    const char* gateway = vrl_client_get_gateway(client);
    check(gateway != nullptr, "there is a gateway text");
    check(std::strlen(gateway) <= 256 || std::strcmp(gateway, "https://fuzz-gateway.example") == 0,
          "a gateway from a reply is at most 256 bytes", gateway);
    const std::string id = vrl_client_copy_id(client);
    check(id.size() <= 48, "the client id is at most 48 bytes", id);
    check(std::strlen(vrl_client_id_buffer()) <= 48, "the client-id buffer holds at most 48 bytes");
    if (!id.empty() && world.platform().saveCount() > 0) {
        std::string stored;
        world.platform().load_data(loaded, &stored);
        check(stored.find(id) != std::string::npos, "the stored text holds the client id", stored);
    }
    return 0;
}
