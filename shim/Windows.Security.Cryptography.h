// SPDX-License-Identifier: Apache-2.0
// Windows::Security::Cryptography: random numbers (CryptographicBuffer).
//
// Part of the stand-in for the Windows Runtime on non-Windows builds. Numbers
// come from the system's generator (getrandom), unless the test controls
// (shim/Testing.h) queued numbers of their own.
#pragma once

#include <cstdint>

namespace Windows::Security::Cryptography {

class CryptographicBuffer {
  public:
    // A uniformly distributed 32-bit number. Any thread.
    static std::uint32_t GenerateRandomNumber();
};

}  // namespace Windows::Security::Cryptography
