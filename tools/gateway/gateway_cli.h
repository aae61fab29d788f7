// SPDX-License-Identifier: Apache-2.0
// The vrl-gateway command line: turns the arguments into GatewayOptions.
#pragma once

#include <string>
#include <vector>

#include "tools/gateway/gateway_server.h"

namespace Velmora::gateway {

enum class CliResult { Run, Help, Error };

// The port the command serves on when --port is not given.
constexpr int kDefaultPort = 8090;

// Parses the arguments after the program name into `options` (which starts from the
// defaults plus kDefaultPort). Accepts "--name value" and "--name=value". On Error,
// `error` says which argument was wrong.
CliResult parseCommandLine(const std::vector<std::string>& args, GatewayOptions& options,
                           std::string& error);

// The --help text.
std::string usageText();

}  // namespace Velmora::gateway
