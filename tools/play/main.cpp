// SPDX-License-Identifier: Apache-2.0
// vrl-play: a player simulation that drives the library through one playback against
// a gateway (a bundled one unless --gateway is given), then prints a summary.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tools/play/play_options.h"
#include "tools/play/play_run.h"
#include "tools/play/scenario_clock.h"

#if defined(__SANITIZE_THREAD__)
#define VRL_PLAY_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VRL_PLAY_TSAN 1
#endif
#endif

#ifdef VRL_PLAY_TSAN
// The bundled gateway's HTTP library is a prebuilt shared object without thread
// sanitizer instrumentation; its own atomics are invisible to the sanitizer, which
// then reports races between the server's threads. They never concern the library
// under test, whose threads do not run that code.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libcpp-httplib.so\n";
}
#endif

int main(int argc, char** argv) {
    using namespace Velmora::play;
    PlayOptions options;
    std::string error;
    const std::vector<std::string> args(argv + 1, argv + argc);
    switch (parsePlayOptions(args, options, error)) {
        case ParseResult::Help:
            std::fputs(playUsage().c_str(), stdout);
            return kExitFinished;
        case ParseResult::Error:
            std::fprintf(stderr, "vrl-play: %s (see --help)\n", error.c_str());
            return kExitBadArguments;
        case ParseResult::Run:
            break;
    }

    // SIGINT and SIGTERM cut the playback short (the remaining steps run at once and the
    // run still cleans up); the watcher takes them with sigwait, every other thread
    // inherits the mask. SIGUSR1 tells the watcher to end.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    ScenarioClock clock(std::chrono::milliseconds(static_cast<long long>(options.seconds * 1000)));
    std::thread watcher([&clock, &signals] {
        for (;;) {
            int signal = 0;
            if (sigwait(&signals, &signal) != 0 || signal == SIGUSR1)
                return;
            clock.interrupt();
        }
    });

    const int status = runPlay(options, clock);
    pthread_kill(watcher.native_handle(), SIGUSR1);
    watcher.join();
    return status;
}
