// SPDX-License-Identifier: Apache-2.0
// The vrl-gateway command line: option table, strict number parsing, usage text.
#include "tools/gateway/gateway_cli.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace Velmora::gateway {
namespace {

// A whole argument as a decimal int within [lo, hi].
bool parseInt(const std::string& text, long lo, long hi, int& out) {
    // strtol reads an empty string as 0 with its end pointer on the terminator, so the checks
    // below would accept it as a number.
    if (text.empty())
        return false;
    // strtol sets errno on overflow but never clears it, so a stale value from an earlier call
    // would reject a good number.
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    // The end pointer must sit on the terminator: "80x" stops at the x and fails. The range is
    // tested while the value is still a long, so the cast below cannot change it; on failure out
    // is left untouched.
    if (errno != 0 || end == nullptr || *end != '\0' || v < lo || v > hi)
        return false;
    out = static_cast<int>(v);
    return true;
}

}  // namespace

// One pass over the arguments: each branch stores its option and sets ok, and rules that involve
// the final values wait until after the loop. A repeated option overwrites the earlier one.
CliResult parseCommandLine(const std::vector<std::string>& args, GatewayOptions& options,
                           std::string& error) {
    options = GatewayOptions{};
    options.port = kDefaultPort;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::string value;
        bool inlineValue = false;
        const auto eq = name.find('=');
        // Splits at the first "=" only, so "--record=a=b.txt" gives the name "--record" and the
        // value "a=b.txt". inlineValue tells "--bind=" (an empty value) from "--bind" (value in
        // the next argument).
        if (name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            inlineValue = true;
        }
        // Takes the option's value from "=value" or from the next argument.
        auto takeValue = [&]() -> bool {
            if (inlineValue)
                return true;
            if (i + 1 >= args.size()) {
                error = name + " needs a value";
                return false;
            }
            // Advancing i consumes the value, so the loop does not read it again as an option.
            value = args[++i];
            return true;
        };
        auto takeInt = [&](long lo, long hi, int& out) -> bool {
            if (!takeValue())
                return false;
            if (!parseInt(value, lo, hi, out)) {
                error = name + ": not a number in range: " + value;
                return false;
            }
            return true;
        };
        auto flag = [&]() -> bool {
            if (inlineValue)
                error = name + " takes no value";
            return !inlineValue;
        };

        bool ok = true;
        if (name == "--help" || name == "-h") {
            // Returns at once, leaving later arguments unchecked; a bad argument before it has
            // already ended in Error.
            return CliResult::Help;
        } else if (name == "--port") {
            ok = takeInt(0, 65535, options.port);
        } else if (name == "--bind") {
            ok = takeValue();
            options.bindAddress = value;
        } else if (name == "--tls-cert") {
            ok = takeValue();
            options.tlsCertFile = value;
        } else if (name == "--tls-key") {
            ok = takeValue();
            options.tlsKeyFile = value;
        } else if (name == "--assign-client-id") {
            ok = flag();
            options.assignClientId = true;
        } else if (name == "--hb-interval") {
            // Any int passes, zero and negative included.
            ok = takeInt(INT_MIN, INT_MAX, options.hbIntervalSec);
        } else if (name == "--send-logs") {
            ok = flag();
            options.sendLogs = true;
        } else if (name == "--max-hbinfos") {
            int n = 0;
            ok = takeInt(INT_MIN, INT_MAX, n);
            options.maxHbInfos = n;
        } else if (name == "--gateway-url") {
            ok = takeValue();
            options.gatewayUrl = value;
        } else if (name == "--record") {
            ok = takeValue();
            options.recordFile = value;
        } else if (name == "--replay") {
            ok = takeValue();
            options.replayFile = value;
            // ok is tested first so that a missing value keeps its own message. An empty name is
            // refused because dashboardSessions() takes an empty replayFile to mean no replay.
            if (ok && value.empty()) {
                error = "--replay needs a file";
                ok = false;
            }
        } else {
            error = "unknown option " + args[i];
            return CliResult::Error;
        }
        // The branches above assign even when taking the value failed, so after an Error the
        // contents of options are not meaningful.
        if (!ok)
            return CliResult::Error;
    }
    if (options.bindAddress.empty()) {
        error = "--bind needs an address";
        return CliResult::Error;
    }
    // Both empty or both set passes; exactly one is an error. Checked after the loop because the
    // two may come in either order.
    if (options.tlsCertFile.empty() != options.tlsKeyFile.empty()) {
        error = "--tls-cert and --tls-key go together";
        return CliResult::Error;
    }
    // Counts bytes, not characters; exactly 1024 is accepted.
    if (options.gatewayUrl.size() > 1024) {
        error = "--gateway-url is longer than 1024 bytes";
        return CliResult::Error;
    }
    return CliResult::Run;
}

// Only the port default comes from its constant. The other defaults and the option names are
// written out here, so a change to them or to the branches in parseCommandLine must be repeated by
// hand.
std::string usageText() {
    return "usage: vrl-gateway [options]\n"
           "  Local development gateway: receives heartbeats on POST /0/wsg, checks and\n"
           "  answers them; GET /ping.ping prints diagnostic pings; GET /sessions sums up;\n"
           "  GET / is a dashboard page of the sessions that follows them as they arrive.\n"
           "\n"
           "  --port N            port to listen on (default " +
           std::to_string(kDefaultPort) +
           "; 0 picks a free one)\n"
           "  --bind ADDR         address to listen on (default 127.0.0.1)\n"
           "  --tls-cert FILE     serve HTTPS with this PEM certificate ...\n"
           "  --tls-key FILE      ... and this PEM private key\n"
           "  --assign-client-id  answer a heartbeat with \"clid\":\"0\" with a new client id\n"
           "  --hb-interval S     heartbeat interval announced in \"cfg\".\"hbi\" (default 20)\n"
           "  --send-logs         ask clients to send their log lines (\"cfg\".\"slg\":1)\n"
           "  --max-hbinfos N     announce \"maxhbinfos\" N\n"
           "  --gateway-url URL   announce a gateway base URL in \"cfg\".\"gw\"\n"
           "  --record FILE       append every heartbeat to FILE, one JSON document a line\n"
           "  --replay FILE       take in the heartbeats of a --record FILE first (a line\n"
           "                      that is not JSON is reported and skipped), to look at\n"
           "                      a recorded run on the dashboard\n"
           "  --help              this text\n"
           "\n"
           "  The first output line is \"listening on URL\"; then one line per heartbeat and\n"
           "  ping, and one \"PROBLEM\" line per problem found. SIGINT or SIGTERM stops it.\n";
}

}  // namespace Velmora::gateway
