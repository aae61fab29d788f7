// SPDX-License-Identifier: Apache-2.0
// The library's version text: the release, from the project version in
// CMakeLists.txt. The wire's version texts are the protocol's (protocol.h).
#include "vrl/version.h"

const char* vrl_version() {
    return VRL_VERSION_STRING;
}
