// Helpers shared by the protocol revisions (protocol17.cpp, protocol21.cpp,
// protocol24.cpp, protocol_response.cpp). Not part of the library's interface.
//
// The scoped lock (vrlLockGuard, lock_guard.h) and the owning dictionary pointer
// (vrlDictPtr, containers.h) keep the builders exception-safe: a builder that fails half-way
// releases what it built and every lock it holds, and the operation reports "nothing" instead of
// throwing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/containers.h"
#include "core/lock_guard.h"
#include "platform/platform.h"

struct vrlSession;

namespace vrl_protocol {

// Milliseconds since the session's start, as the 32-bit value the wire carries.
int32_t elapsedSinceStart(const vrlSession* s, int64_t now);

// A 32-bit unsigned value as the signed integer "%d" prints.
inline int32_t asSigned(uint32_t value) {
    return static_cast<int32_t>(value);
}

// An optional text as a C string, or null when absent.
inline const char* cstr(const std::optional<std::string>& text) {
    return text ? text->c_str() : nullptr;
}

// Copies a proxy text (may be null) into an owned string; empty when null.
inline std::string proxyText(const char* text) {
    return text != nullptr ? std::string(text) : std::string();
}

}  // namespace vrl_protocol
