// The library's version text.
#include "vrl/version.h"

const char* vrl_version() {
    return VRL_VERSION_STRING;
}
