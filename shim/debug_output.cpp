// SPDX-License-Identifier: Apache-2.0
// OutputDebugStringW: the process-wide debugger-output sink that tests read,
// with the optional echo to standard error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "shim/Testing.h"
#include "shim/Win32.h"

namespace {

// A long run (a demo through the Windows rim) writes several lines per poll: the
// sink keeps the newest writes only, far more than any test reads.
constexpr std::size_t kMaxKeptWrites = 1 << 16;

struct Sink {
    std::mutex lock;
    std::deque<std::u16string> writes;  // guarded by lock; the newest kMaxKeptWrites
    bool echo;                          // guarded by lock

    Sink() {
        const char* setting = std::getenv("VRL_SHIM_ECHO_DEBUG");
        echo = setting != nullptr && std::strcmp(setting, "1") == 0;
    }
};

// Never destroyed, so writes from destructors at exit still find it.
Sink& sink() {
    static Sink* instance = new Sink;
    return *instance;
}

void echoToStandardError(const std::u16string& text) {
    if (text.empty()) {
        return;
    }
    int length = static_cast<int>(text.size());
    int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), length, bytes.data(), size, nullptr, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

void OutputDebugStringW(const WCHAR* text) {
    if (text == nullptr) {
        return;
    }
    std::u16string copy(text);
    Sink& out = sink();
    std::lock_guard<std::mutex> hold(out.lock);
    if (out.echo) {
        echoToStandardError(copy);
    }
    if (out.writes.size() == kMaxKeptWrites) {
        out.writes.pop_front();
    }
    out.writes.push_back(std::move(copy));
}

namespace shim {

std::u16string debugOutput() {
    Sink& out = sink();
    std::lock_guard<std::mutex> hold(out.lock);
    std::u16string all;
    for (const std::u16string& write : out.writes) {
        all += write;
    }
    return all;
}

std::vector<std::u16string> debugWrites() {
    Sink& out = sink();
    std::lock_guard<std::mutex> hold(out.lock);
    return {out.writes.begin(), out.writes.end()};
}

std::vector<std::u16string> debugLines() {
    const std::u16string all = debugOutput();
    std::vector<std::u16string> lines;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find(u"\r\n", start);
        if (end == std::u16string::npos) {
            lines.push_back(all.substr(start));
            break;
        }
        lines.push_back(all.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

void clearDebugOutput() {
    Sink& out = sink();
    std::lock_guard<std::mutex> hold(out.lock);
    out.writes.clear();
}

void setDebugEcho(bool on) {
    Sink& out = sink();
    std::lock_guard<std::mutex> hold(out.lock);
    out.echo = on;
}

bool debugEcho() {
    Sink& out = sink();
    std::lock_guard<std::mutex> hold(out.lock);
    return out.echo;
}

}  // namespace shim
