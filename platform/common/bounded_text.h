// SPDX-License-Identifier: Apache-2.0
// The texts a platform writes into a caller's buffer (getLinkEncryption,
// getConnectionType, getAppVersion): whole or not at all.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace Velmora::common {

// Writes text and its terminator into buffer and returns the number of
// characters written. A text that does not fit is not cut: the buffer is left
// empty (when it has room for that) and the result is -1; so it is for a null
// buffer or a size of 0.
inline int32_t writeBoundedText(char* buffer, uint32_t bufferSize, std::string_view text) {
    if (buffer == nullptr || bufferSize == 0) {
        return -1;
    }
    if (text.size() >= bufferSize) {
        buffer[0] = '\0';
        return -1;
    }
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return static_cast<int32_t>(text.size());
}

}  // namespace Velmora::common
