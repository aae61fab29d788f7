// SPDX-License-Identifier: Apache-2.0
// File storage: mkdir -p, write-fsync-rename, and a bounded whole-file read.
#include "platform/posix/file_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace Velmora::posix {

namespace {

std::string describe(const std::string& what, const std::string& path, int err) {
    return what + " " + path + ": " + std::generic_category().message(err);
}

// stat follows symbolic links, so a link to a directory counts as one.
bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// write may take only part of the data: if 4096 of 10000 bytes go out, the loop moves on and
// offers the other 5904. On false, errno holds the reason for the caller.
bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Makes the rename itself durable; a failure here leaves a saved value behind
// (only its survival of a power cut is less certain), so it is not reported.
void syncDirectory(const std::string& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

// For "/a//b/" the prefixes tried are "/a" and "/a//b". New directories are open to the owner
// only, and those made before a failure stay.
bool makeDirectories(const std::string& directory, std::string& error) {
    if (directory.empty()) {
        error = "no storage directory";
        return false;
    }
    // Every prefix ending before a '/' (and the whole path) in turn.
    for (std::size_t end = 1; end <= directory.size(); ++end) {
        if (end != directory.size() && directory[end] != '/') {
            continue;
        }
        if (directory[end - 1] == '/') {
            continue;  // "//" or a trailing '/'
        }
        const std::string prefix = directory.substr(0, end);
        if (::mkdir(prefix.c_str(), 0700) != 0) {
            // Saved before isDirectory, whose stat can change errno.
            const int err = errno;
            if (isDirectory(prefix)) {
                continue;  // already there (perhaps in a place we may not write to)
            }
            // EEXIST here means the name is taken by something other than a directory, so ENOTDIR
            // gives the clearer message.
            error = describe("cannot create directory", prefix, err == EEXIST ? ENOTDIR : err);
            return false;
        }
    }
    return true;
}

// Readers of the target see the old file whole or the new one, as rename swaps the name in one
// step. The temporary is made in the same directory because rename does not cross file systems.
bool saveFileAtomically(const std::string& directory, const std::string& name, const char* data,
                        std::size_t size, std::string& error) {
    if (!makeDirectories(directory, error)) {
        return false;
    }
    const std::string target = directory + "/" + name;
    std::string temporary = directory + "/." + name + ".XXXXXX";
    // mkstemp writes the chosen name over the X's, so it needs a writable, NUL-terminated buffer;
    // the real name is read back for the rename and the unlink.
    std::vector<char> pattern(temporary.begin(), temporary.end());
    pattern.push_back('\0');
    const int fd = ::mkstemp(pattern.data());  // mode 0600
    if (fd < 0) {
        error = describe("cannot create a file in", directory, errno);
        return false;
    }
    temporary.assign(pattern.data());
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);

    bool ok = ::fchmod(fd, 0600) == 0;
    // Keeps the first failure: later steps are skipped once ok is false, while the close still
    // runs to free the descriptor.
    int err = ok ? 0 : errno;
    if (ok && size > 0 && !writeAll(fd, data, size)) {
        ok = false;
        err = errno;
    }
    // Must come before the rename, or a power cut could leave the target name on a file whose data
    // never reached the disk.
    if (ok && ::fsync(fd) != 0) {
        ok = false;
        err = errno;
    }
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(temporary.c_str());
        error = describe("cannot write", temporary, err);
        return false;
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        err = errno;
        ::unlink(temporary.c_str());
        error = describe("cannot replace", target, err);
        return false;
    }
    syncDirectory(directory);
    return true;
}

// A missing file has its own result and leaves error untouched; text is empty unless the result is
// kLoaded.
LoadResult loadFile(const std::string& path, std::size_t maxSize, std::string& text,
                    std::string& error) {
    text.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT) {
            return LoadResult::kMissing;
        }
        error = describe("cannot open", path, err);
        return LoadResult::kFailed;
    }
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = describe("cannot read", path, errno);
            ::close(fd);
            text.clear();
            return LoadResult::kFailed;
        }
        if (got == 0) {
            break;
        }
        // Checked before appending, so text does not grow past maxSize. With a limit of 5000,
        // reads of 4096 and 904 pass and one byte more fails.
        if (text.size() + static_cast<std::size_t>(got) > maxSize) {
            error =
                "stored value in " + path + " is larger than " + std::to_string(maxSize) + " bytes";
            ::close(fd);
            text.clear();
            return LoadResult::kFailed;
        }
        text.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return LoadResult::kLoaded;
}

}  // namespace Velmora::posix
