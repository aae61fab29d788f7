// SPDX-License-Identifier: Apache-2.0
// Diagnostic pings: the percent-encoding, the base URL with and without a
// client, and the ping text a session sends.
#include "core/ping.h"

#include <gtest/gtest.h>

#include <string>

#include "core/runtime.h"
#include "engine_fixture.h"

namespace {

using PingTest = EngineTest;

TEST(PercentEncode, Rules) {
    struct Case {
        const char* name;
        std::string text;
        std::string encoded;
    };
    // Byte 233 has its high bit set, so the row also proves that a char which may be negative is
    // written as two hex digits: 233 is 0xE9, hence %E9.
    const Case cases[] = {
        {"blank, comma and colon", "a b,c:d", "a%20b%2Cc%3Ad"},
        {"line feed and byte 233", std::string("x\ny") + static_cast<char>(233), "x%0Ay%E9"},
        {"unreserved pass through", "AZaz09-._~", "AZaz09-._~"},
        {"reserved and percent", "/?&=%+", "%2F%3F%26%3D%25%2B"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vrl_percent_encode(c.text.c_str()), c.encoded);
    }
    // Null stays out of the table because a std::string cannot be built from it.
    EXPECT_EQ(vrl_percent_encode(nullptr), "");
}

TEST_F(PingTest, BaseUrlNamesTheSenderAndTheCustomer) {
    init();
    vrlPingSender* withClient = vrl_ping_sender_create(&platform, vrl_client_current());
    vrlPingSender* without = vrl_ping_sender_create(&platform, nullptr);
    // The host is left open: the tail is searched for, and "&cid=" has to sit between the version
    // and "&sch=" when a client is given.
    const std::string tail = "/ping.ping?comp=libwin&clv=2.180.0.3";
    EXPECT_NE(withClient->baseUrl.find(tail + "&cid=acme&sch=gen1"), std::string::npos);
    // With position 0, rfind can match nowhere but at the start, so this is a prefix test.
    EXPECT_EQ(withClient->baseUrl.rfind("https://", 0), 0u);
    EXPECT_NE(without->baseUrl.find(tail + "&sch=gen1"), std::string::npos);
    EXPECT_EQ(without->baseUrl.find("&cid="), std::string::npos);

    // Counting from here keeps requests made earlier, during init() for instance, out of the
    // comparison.
    const size_t before = platform.requestCount();
    vrl_ping_sender_send(without, "");  // an empty text sends nothing
    EXPECT_EQ(platform.requestCount(), before);
    vrl_ping_sender_send(without, "a b");
    ASSERT_EQ(platform.requestCount(), before + 1);
    const Velmora::FakeHttpRequest r = platform.requests().back();
    EXPECT_EQ(r.method, Velmora::FakeHttpRequest::Method::Get);
    EXPECT_EQ(r.url, without->baseUrl + "&d=a%20b");
    EXPECT_EQ(r.timeoutMs, 5000);
    EXPECT_EQ(r.userData, nullptr);
    vrl_ping_sender_destroy(withClient);
    vrl_ping_sender_destroy(without);
}

TEST_F(PingTest, SessionPingCarriesClientIdAndUnsignedSid) {
    resetClientIdBuffer();
    platform.setStoredText("{\"clid\":\"id-7\"}");
    init();
    // Set after init(), so that start-up cannot use up the value. 3000000000 is above the int32_t
    // maximum of 2147483647; printed as signed it would read -1294967296.
    platform.setRandomSequence({3000000000u});
    vrlMetadata metadata;
    vrlSession* s = vrl_session_find(vrl_session_create(&metadata, nullptr, 0));
    ASSERT_EQ(s->sid, 3000000000u);
    vrl_session_send_ping(s, "trace: 1");
    const Velmora::FakeHttpRequest r = platform.requests().back();
    // Colon and blank of the trace become %3A and %20, while the dots and hyphens around the ids
    // are unreserved and stay as they are.
    EXPECT_EQ(r.url, s->pingSender->baseUrl + "&d=clid-id-7.sid-3000000000.trace%3A%201");

    vrl_session_send_ping(s, "");  // an empty trace still names client and session
    EXPECT_EQ(platform.requests().back().url,
              s->pingSender->baseUrl + "&d=clid-id-7.sid-3000000000.");
}

}  // namespace
