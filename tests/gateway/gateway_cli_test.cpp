// SPDX-License-Identifier: Apache-2.0
// The vrl-gateway command line: what each option sets, and the arguments it refuses.
#include "tools/gateway/gateway_cli.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace Velmora::gateway {
namespace {

// An empty argument list is valid and must run. The optional fields stay unset, which is different
// from being set to false or 0.
TEST(GatewayCli, DefaultsServeLocallyOnTheDefaultPort) {
    GatewayOptions o;
    std::string error;
    ASSERT_EQ(parseCommandLine({}, o, error), CliResult::Run);
    EXPECT_EQ(o.bindAddress, "127.0.0.1");
    EXPECT_EQ(o.port, kDefaultPort);
    EXPECT_EQ(o.hbIntervalSec, 20);
    EXPECT_FALSE(o.assignClientId);
    EXPECT_FALSE(o.sendLogs.has_value());
    EXPECT_FALSE(o.maxHbInfos.has_value());
    EXPECT_TRUE(o.tlsCertFile.empty());
}

// The arguments mix the two accepted spellings, "--name value" and "--name=value". Port 0 is
// included because it is a valid value at the low end of the range, not a missing one.
TEST(GatewayCli, EveryOptionSetsItsField) {
    GatewayOptions o;
    std::string error;
    ASSERT_EQ(
        parseCommandLine(
            {"--port", "0", "--bind=0.0.0.0", "--tls-cert", "c.pem", "--tls-key=k.pem",
             "--assign-client-id", "--hb-interval", "5", "--send-logs", "--max-hbinfos=4",
             "--gateway-url", "http://127.0.0.1:9/", "--record", "hb.jsonl", "--replay=old.jsonl"},
            o, error),
        CliResult::Run)
        << error;
    EXPECT_EQ(o.port, 0);
    EXPECT_EQ(o.bindAddress, "0.0.0.0");
    EXPECT_EQ(o.tlsCertFile, "c.pem");
    EXPECT_EQ(o.tlsKeyFile, "k.pem");
    EXPECT_TRUE(o.assignClientId);
    EXPECT_EQ(o.hbIntervalSec, 5);
    // Comparing an optional with a plain value is false when it is empty, so these two checks also
    // prove that the fields were set.
    EXPECT_EQ(o.sendLogs, true);
    EXPECT_EQ(o.maxHbInfos, 4);
    EXPECT_EQ(o.gatewayUrl, "http://127.0.0.1:9/");
    EXPECT_EQ(o.recordFile, "hb.jsonl");
    EXPECT_EQ(o.replayFile, "old.jsonl");
}

// Help is given after a valid option, and is still the result.
TEST(GatewayCli, HelpWins) {
    GatewayOptions o;
    std::string error;
    EXPECT_EQ(parseCommandLine({"--port", "1", "--help"}, o, error), CliResult::Help);
}

// A refused command line, with the exact message expected for it.
struct BadArgs {
    const char* name;
    std::vector<std::string> args;
    const char* error;
};

// Rows print as their names in test listings.
void PrintTo(const BadArgs& row, std::ostream* os) {
    *os << row.name;
}

class GatewayCliRefuses : public ::testing::TestWithParam<BadArgs> {};

// The message is compared as a whole, so rewording one in the parser means changing its row too.
TEST_P(GatewayCliRefuses, WithAReason) {
    GatewayOptions o;
    std::string error;
    EXPECT_EQ(parseCommandLine(GetParam().args, o, error), CliResult::Error);
    EXPECT_EQ(error, GetParam().error);
}

// The numeric rows sit at the edges. 65536 is one above the largest port, 1025 bytes is one above
// the limit for the address, and 4294967296 is 2 to the power 32, which would turn into 0 if it
// were cut to 32 bits before the range check. "80x" shows that digits followed by other text are
// refused, not read as 80. "--bind=" has a value, but an empty one, and so gets another message
// than a missing value.
const BadArgs kBadArgs[] = {
    {"UnknownOption", {"--verbose"}, "unknown option --verbose"},
    {"MissingValue", {"--port"}, "--port needs a value"},
    {"PortNotANumber", {"--port", "80x"}, "--port: not a number in range: 80x"},
    {"PortTooLarge", {"--port=65536"}, "--port: not a number in range: 65536"},
    {"IntervalBeyondInt",
     {"--hb-interval", "4294967296"},
     "--hb-interval: not a number in range: 4294967296"},
    {"FlagWithValue", {"--send-logs=1"}, "--send-logs takes no value"},
    {"CertWithoutKey", {"--tls-cert", "c.pem"}, "--tls-cert and --tls-key go together"},
    {"EmptyBind", {"--bind="}, "--bind needs an address"},
    {"EmptyReplay", {"--replay="}, "--replay needs a file"},
    {"GatewayUrlTooLong",
     {"--gateway-url", std::string(1025, 'g')},
     "--gateway-url is longer than 1024 bytes"},
};

// Row names end up in the test names, so two rows may not share one.
INSTANTIATE_TEST_SUITE_P(Arguments, GatewayCliRefuses, ::testing::ValuesIn(kBadArgs),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace Velmora::gateway
