// SPDX-License-Identifier: Apache-2.0
// Windows::Storage::Streams: the text encodings of content objects.
//
// Part of the stand-in for the Windows Runtime on non-Windows builds.
#pragma once

namespace Windows::Storage::Streams {

enum class UnicodeEncoding : int { Utf8 = 0, Utf16LE = 1, Utf16BE = 2 };

}  // namespace Windows::Storage::Streams
