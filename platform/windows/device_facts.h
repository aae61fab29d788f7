// SPDX-License-Identifier: Apache-2.0
// The device and environment facts of the heartbeat's "pm" object, gathered
// from the Windows Runtime once, when a WinPlatform is constructed.
#pragma once

#include "platform/platform.h"

namespace VelmoraUWP {

// Fills record (which holds the initial values of PlatformMetadata) from
// AnalyticsInfo, EasClientDeviceInformation and DisplayInformation, writing
// the debug lines of each step to the debugger output. Each step has its own
// handler for Platform::Exception: a failing source leaves its own fields at
// their initial values and the next step still runs. Never raises a
// Platform::Exception. Runs on the calling thread; the screen size is known
// only on a thread with a window.
void gatherDeviceFacts(Velmora::PlatformMetadata& record);

}  // namespace VelmoraUWP
