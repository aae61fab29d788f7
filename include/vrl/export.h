// SPDX-License-Identifier: Apache-2.0
// The export macro of the public declarations.
//
// The shared library is built with hidden visibility: only declarations marked
// VRL_API are exported, so the installed headers are exactly the library's
// surface. In a static build the macro changes nothing for the application.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define VRL_API __attribute__((visibility("default")))
#else
#define VRL_API
#endif
