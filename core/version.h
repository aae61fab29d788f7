// The library's version text, as the build sets it.
#pragma once

// A static NUL-terminated text such as "0.1.0"; never null.
const char* vrl_version();
