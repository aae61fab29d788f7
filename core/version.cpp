// The library's version text.
#include "core/version.h"

#include "build_config.h"

const char* vrl_version() { return VRL_LIBRARY_VERSION; }
