// SPDX-License-Identifier: Apache-2.0
// The stored client-id text handed to the load callback: any bytes (terminated,
// as texts crossing the platform interface are), any length up to the
// terminator and either status. The callback
// keeps at most 48 bytes of client id and never reads past the length it is
// given; a client initialised on a platform storing the text adopts at most 48.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/client.h"
#include "core/heartbeat.h"
#include "core/runtime.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_world.h"

namespace {

using vrl_fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    // First byte: status -1 or 0, and whether the length stops short of the text.
    const uint8_t control = data[0];
    const int status = (control & 1) != 0 ? -1 : 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    int length = static_cast<int>(text.size());
    if ((control & 2) != 0 && length > 0) {
        length = static_cast<int>(control >> 2) % length;
    }
    // The bytes in a block of their own, terminated as every text that crosses
    // the platform interface is; the length may stop short of the terminator.
    std::vector<char> bytes(text.begin(), text.end());
    bytes.push_back('\0');

    vrl_fuzz::FuzzWorld& world = vrl_fuzz::FuzzWorld::next();
    vrl_client_load_callback(nullptr, status, bytes.data(), length);
    world.drain();
    check(std::strlen(vrl_client_id_buffer()) <= 48, "the client-id buffer holds at most 48 bytes",
          vrl_client_id_buffer());

    // Now and then the whole road: a client starting on a platform that stores the text.
    if ((control & 0x7c) == 0x40) {
        Velmora::FakePlatform platform(1700000000000);
        platform.setStoredText(std::string(text.data(), std::strlen(text.c_str())));
        vrlSettings settings;
        vrl_fuzz::FuzzWorld::renew();  // the world's client makes room
        if (vrl_client_init("fuzz-key", &platform, &settings) == 0) {
            const std::string id = vrl_client_copy_id(vrl_client_current());
            check(id.size() <= 48, "an adopted client id is at most 48 bytes", id);
            vrl_client_cleanup();
        }
        while (platform.pendingCount() > 0) {
            platform.failOldest(-1, "");
        }
    }
    return 0;
}
