// The client records: build-time defaults of the settings.
#include "core/client.h"

#include "build_config.h"

const char* vrl_default_gateway_url() {
    return "https://" VRL_DEFAULT_GATEWAY_HOST;
}
