// SPDX-License-Identifier: Apache-2.0
// vrl-gateway: runs the local development gateway until SIGINT or SIGTERM, printing one
// line per heartbeat, ping and problem on standard output.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/gateway/gateway_cli.h"
#include "tools/gateway/gateway_server.h"

int main(int argc, char** argv) {
    using namespace Velmora::gateway;
    GatewayOptions options;
    std::string error;
    const std::vector<std::string> args(argv + 1, argv + argc);
    switch (parseCommandLine(args, options, error)) {
        case CliResult::Help:
            std::fputs(usageText().c_str(), stdout);
            return 0;
        case CliResult::Error:
            std::fprintf(stderr, "vrl-gateway: %s (see --help)\n", error.c_str());
            return 2;
        case CliResult::Run:
            break;
    }

    // The signals are taken by sigwait below; every server thread inherits the mask.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    GatewayServer server(options, [](LineKind, const std::string& line) {
        std::fputs(line.c_str(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    });
    if (!server.start(&error)) {
        std::fprintf(stderr, "vrl-gateway: %s\n", error.c_str());
        return 1;
    }
    int signal = 0;
    sigwait(&stopSignals, &signal);
    server.stop();
    std::printf("stopped on %s\n", signal == SIGINT ? "SIGINT" : "SIGTERM");
    return 0;
}
