// SPDX-License-Identifier: Apache-2.0
// The wire protocol as the running library uses it: sessions built through the
// API on the fake platform, heartbeats taken from the recorded posts, replies
// handed back through the HTTP completion.
//
// Every random number is 4242, so the instance id and every sid are 4242; the
// clock starts at the fixture's start time and moves only with advance(). The
// initialisation opens the IPv4 and IPv6 collection sessions, which post to
// their own addresses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/client.h"
#include "core/event_queue.h"
#include "core/json.h"
#include "core/runtime.h"
#include "protocol_fixture.h"

namespace vrl_test {
namespace {

constexpr const char* kGatewayPost = "https://gw.velmora.example/0/wsg";

const std::string kPm =
    R"({"sh":1080,"scf":1.500,"dvb":"Brnd","sch":"gen1","os":"Linux","dvm":"Mdl","dvma":"Mfr",)"
    R"("sw":1920,"dvt":"DESKTOP","dvv":"10","osv":"6.1"})";

class ApiProtocolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setDeviceFacts(platform.metadata());
        platform.setConnectionType("WIFI");
        platform.setLinkEncryption("TLS");
        platform.setAppVersion("1.0");
        platform.setRandomSequence(std::vector<uint32_t>(64, 4242u));
        // An empty stored id also empties the process-wide client-id buffer.
        platform.setStoredText(R"({"clid":""})");
        settings.gatewayURL = "https://gw.velmora.example";
        ASSERT_EQ(0, vrl_client_init("acme", &platform, &settings));
    }

    void TearDown() override {
        vrl_client_cleanup();
        while (platform.pendingCount() > 0) {
            platform.failOldest(-1, "");
        }
    }

    // Indexes of the posts to the configured gateway, oldest first.
    std::vector<size_t> gatewayPosts(const std::string& url = kGatewayPost) const {
        std::vector<size_t> out;
        const std::vector<Velmora::FakeHttpRequest> all = platform.requests();
        for (size_t i = 0; i < all.size(); ++i) {
            if (all[i].method == Velmora::FakeHttpRequest::Method::Post && all[i].url == url) {
                out.push_back(i);
            }
        }
        return out;
    }
    // Indexes of the IPv4 collection session's posts, oldest first.
    std::vector<size_t> ipv4Posts() const {
        std::vector<size_t> out;
        const std::vector<Velmora::FakeHttpRequest> all = platform.requests();
        for (size_t i = 0; i < all.size(); ++i) {
            if (all[i].method == Velmora::FakeHttpRequest::Method::Post &&
                all[i].url.find(".ipv4.") != std::string::npos) {
                out.push_back(i);
            }
        }
        return out;
    }
    std::string body(size_t index) const { return platform.requests().at(index).body; }

    // The IPv4 collection session (opened by the initialisation).
    static vrlSession* ipv4Session() {
        vrlSession* s = vrl_session_find(static_cast<uint32_t>(vrl_client_ipv4_key()));
        EXPECT_NE(nullptr, s);
        return s;
    }

    // Queues a custom event without attributes on s.
    static void queueCustom(vrlSession* s, const char* name) {
        ASSERT_NE(nullptr, s);
        vrl_session_enqueue(s, "custom", vrl_client_protocol()->makeCustomEvent(s, name, nullptr));
    }

    Velmora::FakePlatform platform{kStart};
    vrlSettings settings;
};

TEST_F(ApiProtocolTest, IpCollectionSessionHeartbeats) {
    // Opened by the initialisation and started at once with the metadata (its tags)
    // and the network texts the session was built with. Its address names the host
    // the domain tag carries.
    std::vector<size_t> posts = ipv4Posts();
    ASSERT_EQ(1u, posts.size());
    const std::string url = platform.requests().at(posts[0]).url;
    const std::string prefix = "https://acme.ipv4.";
    const std::string suffix = "/0/wsg";
    ASSERT_EQ(0u, url.find(prefix)) << url;
    const std::string host = url.substr(prefix.size(), url.size() - prefix.size() - suffix.size());
    EXPECT_EQ(R"({"clid":"0","pm":)" + kPm +
                  R"(,"pver":"2.6","sid":4242,"sdk":false,"pt":"Cpp","ad":false,)"
                  R"("clv":"2.180.0.3","caps":0,"st":0,"seq":0,)"
                  R"("evs":[{"st":0,"seq":0,"new":{"tags":{"q7.IPV4IPV6Collection":"T",)"
                  R"("q7.domain":"ipv4.)" +
                  host +
                  R"("}},"t":"TlmStateChangeEvent"},)"
                  R"({"st":0,"seq":1,"new":{"ct":"WIFI"},"t":"TlmStateChangeEvent"},)"
                  R"({"st":0,"seq":2,"new":{"le":"TLS"},"t":"TlmStateChangeEvent"}],)"
                  R"("tags":{"q7.IPV4IPV6Collection":"T","q7.domain":"ipv4.)" +
                  host +
                  R"("},"cid":"acme","le":"TLS","t":"TlmSessionHb","iid":4242,"ct":"WIFI",)"
                  R"("sf":0,"sst":1700000000000.000})",
              body(posts[0]));

    // Nothing queued: a collection session stays silent.
    platform.advance(20000);
    EXPECT_EQ(1u, ipv4Posts().size());

    // One interval after an event: the event, and heartbeat 0 still unanswered.
    queueCustom(ipv4Session(), "chapter");
    platform.advance(20000);
    posts = ipv4Posts();
    ASSERT_EQ(2u, posts.size());
    EXPECT_EQ(R"({"clid":"0","pm":)" + kPm +
                  R"(,"pver":"2.6","sid":4242,"sdk":false,"pt":"Cpp","ad":false,)"
                  R"("clv":"2.180.0.3","caps":0,"st":40000,)"
                  R"("hbinfos":[{"seq":0,"err":"pending","rtt":-1}],"seq":1,)"
                  R"("evs":[{"name":"chapter","st":20000,"seq":3,"t":"TlmCustomEvent"}],)"
                  R"("tags":{"q7.IPV4IPV6Collection":"T","q7.domain":"ipv4.)" +
                  host +
                  R"("},"cid":"acme","le":"TLS","t":"TlmSessionHb","iid":4242,"ct":"WIFI",)"
                  R"("sf":0,"sst":1700000000000.000})",
              body(posts[1]));
}

TEST_F(ApiProtocolTest, ReplyMovesTheIntervalAndAcknowledges) {
    std::vector<size_t> posts = ipv4Posts();
    ASSERT_EQ(1u, posts.size());
    platform.advance(80);
    // A collection session never moves the gateway.
    ASSERT_TRUE(platform.completeRequest(
        posts[0], 0,
        R"({"t":"TlmServerResponse","seq":0,"err":"ok","cfg":{"hbi":30,"gw":"https://gw2.velmora.example"}})"));
    EXPECT_STREQ("https://gw.velmora.example", vrl_client_get_gateway(vrl_client_current()));

    // The next heartbeat comes one new interval after the reply.
    queueCustom(ipv4Session(), "second");
    platform.advance(29000);
    EXPECT_EQ(1u, ipv4Posts().size());
    platform.advance(1000);
    posts = ipv4Posts();
    ASSERT_EQ(2u, posts.size());
    const std::string text = body(posts[1]);
    EXPECT_NE(std::string::npos, text.find(R"("hbinfos":[{"seq":0,"err":"ok","rtt":80}],"seq":1,)"))
        << text;
}

TEST_F(ApiProtocolTest, RejectedReplyLeavesTheHeartbeatPending) {
    std::vector<size_t> posts = ipv4Posts();
    ASSERT_EQ(1u, posts.size());
    ASSERT_TRUE(platform.completeRequest(posts[0], 0, R"({"seq":0,"err":"overloaded"})"));

    queueCustom(ipv4Session(), "second");
    platform.advance(20000);
    posts = ipv4Posts();
    ASSERT_EQ(2u, posts.size());
    EXPECT_NE(std::string::npos,
              body(posts[1]).find(R"("hbinfos":[{"seq":0,"err":"pending","rtt":-1}])"));
}

TEST_F(ApiProtocolTest, ContentSessionFollowsANewGateway) {
    vrlMetadata metadata;
    metadata.assetName = "Movie";
    const uint32_t key = vrl_session_create(&metadata, nullptr, 0);
    ASSERT_NE(0u, key);
    std::vector<size_t> posts = gatewayPosts();
    ASSERT_EQ(1u, posts.size());
    ASSERT_TRUE(platform.completeRequest(
        posts[0], 0, R"({"seq":0,"err":"ok","cfg":{"gw":"https://gw2.velmora.example"}})"));

    platform.advance(20000);
    EXPECT_EQ(1u, gatewayPosts().size());
    posts = gatewayPosts("https://gw2.velmora.example/0/wsg");
    ASSERT_EQ(1u, posts.size());
    vrlDictionary* hb = vrl_json_parse(body(posts[0]).c_str());
    ASSERT_NE(nullptr, hb);
    EXPECT_STREQ("Movie", vrl_dict_get_string(hb, "an"));
    int32_t seq = -1;
    EXPECT_TRUE(vrl_dict_get_int(hb, "seq", &seq));
    EXPECT_EQ(1, seq);
    vrl_dict_destroy(hb);
    EXPECT_EQ(0, vrl_session_cleanup(key));
}

TEST_F(ApiProtocolTest, DroppedFramesOfAContentSessionAreSentOnce) {
    vrlMetadata metadata;
    metadata.assetName = "Movie";
    const uint32_t key = vrl_session_create(&metadata, nullptr, 0);
    ASSERT_NE(0u, key);
    vrlSession* s = vrl_session_find(key);
    ASSERT_NE(nullptr, s);
    platform.acquireLock(s->lock);
    s->monitor->droppedFrames += 5;
    platform.releaseLock(s->lock);

    platform.advance(20000);
    platform.advance(20000);
    const std::vector<size_t> posts = gatewayPosts();
    ASSERT_EQ(3u, posts.size());  // at start, and two ticks
    const int32_t expected[] = {0, 5, 0};
    for (size_t i = 0; i < posts.size(); ++i) {
        vrlDictionary* hb = vrl_json_parse(body(posts[i]).c_str());
        ASSERT_NE(nullptr, hb);
        int32_t dropped = -1;
        EXPECT_TRUE(vrl_dict_get_int(hb, "dfcnt", &dropped)) << i;
        EXPECT_EQ(expected[i], dropped) << i;
        vrl_dict_destroy(hb);
    }
    EXPECT_EQ(0, vrl_session_cleanup(key));
}

TEST_F(ApiProtocolTest, AdoptedClientIdIsSentAndStored) {
    std::vector<size_t> posts = ipv4Posts();
    ASSERT_EQ(1u, posts.size());
    ASSERT_TRUE(platform.completeRequest(posts[0], 0, R"({"seq":0,"clid":"c-777","cfg":{}})"));
    EXPECT_EQ(R"({"clid":"c-777"})", platform.storedText());

    queueCustom(ipv4Session(), "second");
    platform.advance(20000);
    posts = ipv4Posts();
    ASSERT_EQ(2u, posts.size());
    EXPECT_EQ(0u, body(posts[1]).find(R"({"clid":"c-777",)")) << body(posts[1]);
}

}  // namespace
}  // namespace vrl_test
