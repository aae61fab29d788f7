// SPDX-License-Identifier: Apache-2.0
// PosixPlatform against the development gateway embedded on 127.0.0.1: the
// gateway's stop with the platform's idle keep-alive connections open, and
// the core's heartbeats of many sessions ticking together.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/posix/test_support.h"
#include "tests/support/refused_port.h"
#include "tools/gateway/gateway_server.h"
#include "vrl/client.h"
#include "vrl/posix_platform.h"
#include "vrl/session.h"

// The gateway's library is a prebuilt shared object without thread sanitizer
// instrumentation; races the sanitizer sees among its own threads concern the
// server only.
extern "C" const char* __tsan_default_suppressions() {
    // ThreadSanitizer's runtime looks this hook up by its unmangled name, hence the C linkage, and
    // reads one type:pattern rule from a newline-ended line.
    return "race:libcpp-httplib.so\n";
}

namespace Velmora {
namespace {

using namespace std::chrono_literals;
using gateway::GatewayOptions;
using gateway::GatewayServer;
using testing::Guarded;
using testing::TempDir;

class PosixGatewayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(refused_.port(), 0);
        const std::string proxy = "http://127.0.0.1:" + std::to_string(refused_.port());
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"}) {
            ::setenv(name, proxy.c_str(), 1);
        }
        ::setenv("no_proxy", "127.0.0.1", 1);
        ::setenv("NO_PROXY", "127.0.0.1", 1);
    }

    // The storage directory belongs to the fixture, so it outlives a platform that is local to a
    // test body.
    PosixPlatformOptions platformOptions() const {
        PosixPlatformOptions options;
        options.storageDirectory = storage_.path();
        options.consoleSink = [](const std::string&) {};
        return options;
    }

    RefusedPort refused_;
    TempDir storage_;
};

struct Answer {
    int calls = 0;
    // The test expects 0, so the start value must differ from it or a missing callback could pass
    // for success.
    int status = -100;
};

// userData must be the Guarded<Answer> handed to httpGet. Count and status change in one update,
// so a waiter that sees calls == 1 also sees that call's status.
void onAnswer(int status, void* userData, const char*, int) {
    static_cast<Guarded<Answer>*>(userData)->update([status](Answer& a) {
        ++a.calls;
        return a.status = status;
    });
}

TEST_F(PosixGatewayTest, GatewayStopsWithoutWaitingForIdleKeepAliveConnections) {
    GatewayServer gateway(GatewayOptions{});
    std::string error;
    ASSERT_TRUE(gateway.start(&error)) << error;
    PosixPlatform platform(platformOptions());
    Guarded<Answer> answer;
    platform.httpGet(&onAnswer, (gateway.baseUrl() + "/sessions").c_str(), 10000, &answer);
    ASSERT_TRUE(answer.waitFor([](Answer& a) { return a.calls == 1; }));
    EXPECT_EQ(answer.read([](Answer& a) { return a.status; }), 0);

    // The platform keeps its connection; the gateway would keep it open for
    // more than a minute, but stopping closes it.
    const auto before = std::chrono::steady_clock::now();
    // The platform is still alive here, so the connection left by the finished request is still on
    // its side when the gateway stops.
    gateway.stop();
    // The bound lies well under the minute-long keep-alive, so a stop that waited for the idle
    // connection would fail, while a slow machine still passes.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
}

TEST_F(PosixGatewayTest, EveryHeartbeatOfManySessionsTickingTogetherIsAcknowledged) {
    constexpr int kSessions = 200;
    constexpr std::size_t kHeartbeatsEach = 4;
    GatewayOptions gatewayOptions;
    gatewayOptions.hbIntervalSec = 1;
    gatewayOptions.keepHeartbeats = 100000;
    GatewayServer gateway(gatewayOptions);
    std::string error;
    ASSERT_TRUE(gateway.start(&error)) << error;
    // Held by pointer so that the platform can be destroyed at a chosen point: after the client's
    // cleanup and before the gateway stops.
    auto platform = std::make_unique<PosixPlatform>(platformOptions());

    vrlSettings settings;
    settings.gatewayURL = gateway.baseUrl();
    settings.hbInterval = 1;
    ASSERT_EQ(vrl_client_init("posix-many", platform.get(), &settings), 0);
    // The unique_ptr keeps the metadata objects at fixed addresses while the vector grows, since
    // raw pointers to them go to the session calls.
    std::vector<std::unique_ptr<vrlMetadata>> metadata;
    std::vector<uint32_t> keys;
    for (int i = 0; i < kSessions; ++i) {
        metadata.push_back(std::make_unique<vrlMetadata>());
        metadata.back()->assetName = "asset " + std::to_string(i);
        metadata.back()->viewerId = "viewer";
        keys.push_back(vrl_session_create(metadata.back().get(), nullptr, 0));
        ASSERT_NE(keys.back(), 0u);
    }
    // The count is a total over all sessions, 200 * 4 = 800. The result is asserted only after the
    // teardown below, so a timeout still runs cleanup, platform and gateway down in order.
    const bool received = gateway.waitForHeartbeats(kSessions * kHeartbeatsEach, 60s);
    const gateway::GatewaySnapshot snapshot = gateway.snapshot();
    const uint64_t refusals = platform->httpRefusals();
    ASSERT_EQ(vrl_client_cleanup(), 0);
    platform.reset();
    gateway.stop();

    ASSERT_TRUE(received);
    EXPECT_EQ(refusals, 0u);
    for (const auto& problem : snapshot.problems) {
        ADD_FAILURE() << "gateway problem: " << problem.text;
    }
    // Each heartbeat but a session's last one in the snapshot is acknowledged
    // in a later heartbeat's "hbinfos".
    std::map<int64_t, std::set<int64_t>> sent;
    std::map<int64_t, std::set<int64_t>> acknowledged;
    for (const auto& hb : snapshot.heartbeats) {
        if (!hb.sid || !hb.seq) {
            continue;
        }
        // Recorded before the JSON check: a heartbeat with an unusable document still needs its
        // acknowledgement.
        sent[*hb.sid].insert(*hb.seq);
        if (!hb.validJson || !hb.doc.contains("hbinfos")) {
            continue;
        }
        for (const auto& info : hb.doc["hbinfos"]) {
            if (info.value("err", "") == "ok" && info.contains("seq")) {
                acknowledged[*hb.sid].insert(info["seq"].get<int64_t>());
            }
        }
    }
    EXPECT_GE(sent.size(), static_cast<std::size_t>(kSessions));
    std::size_t checked = 0;
    for (const auto& [sid, seqs] : sent) {
        for (int64_t seq : seqs) {
            // The set is ordered, so rbegin is the session's highest number. With {0, 1, 2} the
            // loop checks 0 and 1.
            if (seq == *seqs.rbegin()) {
                continue;
            }
            ++checked;
            // operator[] makes an empty set for a sid without acknowledgements, so the count is 0
            // and the check fails instead of throwing.
            EXPECT_EQ(acknowledged[sid].count(seq), 1u)
                << "sid " << sid << ": heartbeat " << seq << " not acknowledged";
        }
    }
    // Guards against an empty pass: if the sessions had sent one heartbeat apiece, the loop would
    // have skipped them all.
    EXPECT_GE(checked, static_cast<std::size_t>(kSessions));
}

}  // namespace
}  // namespace Velmora
