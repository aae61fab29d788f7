// SPDX-License-Identifier: Apache-2.0
// The one seam between the core and the operating system. The interface is part
// of the installed surface, so it lives with the public headers; the core reaches
// it through this name.
#pragma once

#include "vrl/platform.h"
