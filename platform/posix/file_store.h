// SPDX-License-Identifier: Apache-2.0
// File storage of the platform's single value: atomic replacement of one file.
//
// A save writes a temporary file beside the target, flushes it to disk and
// renames it over the target, so a reader (or a crash) sees either the old
// value or the new one, never a mix. Files are created with mode 0600 and
// missing directories with mode 0700.
#pragma once

#include <cstddef>
#include <string>

namespace Velmora::posix {

// Creates directory and its missing parents (mode 0700). True when it exists
// as a directory afterwards; otherwise false with error describing why.
bool makeDirectories(const std::string& directory, std::string& error);

// Replaces directory/name with the size bytes at data (data may be null when
// size is 0), creating the directory when missing. Any thread; concurrent
// saves leave one of the saved values. False with error on failure, and no
// temporary file is left behind.
bool saveFileAtomically(const std::string& directory, const std::string& name, const char* data,
                        std::size_t size, std::string& error);

enum class LoadResult {
    kLoaded,   // text holds the file's content (possibly empty)
    kMissing,  // no such file (or directory): nothing was stored yet
    kFailed,   // present but unreadable (or larger than maxSize); error says why
};

// Reads the whole file at path, at most maxSize bytes.
LoadResult loadFile(const std::string& path, std::size_t maxSize, std::string& text,
                    std::string& error);

}  // namespace Velmora::posix
