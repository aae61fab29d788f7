// SPDX-License-Identifier: Apache-2.0
// The gateway's replies to heartbeats: what each body changes.
//
// Every row starts from the same state: a session with one pending heartbeat
// (seq 0, sent 80 ms before the reply), gateway https://gw.velmora.example,
// client id "c-old", interval 20 s, at most 2 pending records, no log sending.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/heartbeat.h"
#include "core/log.h"
#include "core/runtime.h"
#include "protocol_fixture.h"

namespace vrl_test {
namespace {

constexpr const char* kGateway = "https://gw.velmora.example";
// Send time of heartbeat 0, one second into the session. Its low 32 bits, read as signed, are
// -807048216, which cannot be mistaken for a real round trip.
constexpr int64_t kSent = kStart + 1000;
constexpr int64_t kReplied = kSent + 80;

// One row: a body and what it must (and must not) change.
struct ReplyCase {
    std::string name;
    std::string body;
    int32_t kind = VRL_SESSION_CONTENT;
    int result = 0;
    bool acked = false;              // the pending record was answered
    const char* ackErr = nullptr;    // and its "err" text, when checked
    bool noConfig = false;           // "no config" written
    std::string gateway = kGateway;  // gateway afterwards
    bool gatewayLine = false;        // the new gateway written as a console line
    std::string clientId = "c-old";  // client id afterwards
    bool saved = false;              // the client id was persisted
    int32_t maxHbInfos = 2;          // afterwards
    int32_t hbInterval = 20;         // afterwards
    bool sendLogs = false;           // afterwards
    std::string console;             // a console line containing this, when set
    std::string sessionLog;          // a session log entry containing this, when set

    // The field defaults describe a reply that is accepted and changes nothing, so a row names
    // just its differences through the chained setters below.
    ReplyCase(std::string n, std::string b) : name(std::move(n)), body(std::move(b)) {}
    ReplyCase& on(int32_t k) { return kind = k, *this; }
    ReplyCase& rejected() { return result = -1, *this; }
    // Without a text the row still expects the round trip to be filled in, but leaves "err"
    // unchecked.
    ReplyCase& ack(const char* err = nullptr) { return acked = true, ackErr = err, *this; }
    ReplyCase& withoutConfig() { return noConfig = true, *this; }
    // Setting this also makes the test look for the new URL as a console line of its own, since it
    // compares the value with kGateway.
    ReplyCase& gatewayBecomes(std::string g) { return gateway = std::move(g), *this; }
    // A new id implies that it was persisted, so both expectations are set together and a row
    // cannot state one without the other.
    ReplyCase& clientIdBecomes(std::string c) {
        saved = true;
        clientId = std::move(c);
        return *this;
    }
    ReplyCase& maxInfos(int32_t n) { return maxHbInfos = n, *this; }
    ReplyCase& interval(int32_t n) { return hbInterval = n, *this; }
    ReplyCase& logs() { return sendLogs = true, *this; }
    // The text may be any part of a console line, which lets a row ignore prefixes.
    ReplyCase& line(std::string text) { return console = std::move(text), *this; }
    ReplyCase& logEntry(std::string text) { return sessionLog = std::move(text), *this; }
};

// Rows print as their names in failure messages.
void PrintTo(const ReplyCase& c, std::ostream* os) {
    *os << c.name;
}

std::string repeat(char c, size_t n) {
    return std::string(n, c);
}

// A JSON object of exactly size bytes that acknowledges seq 0.
std::string paddedReply(size_t size) {
    const std::string head = R"({"seq":0,"pad":")";
    const std::string tail = R"("})";
    // Head and tail take 16 and 2 bytes, so a size of 2048 leaves 2030 fill characters. The size
    // must be at least 18, because the subtraction is unsigned.
    return head + repeat('x', size - head.size() - tail.size()) + tail;
}

std::vector<ReplyCase> replyCases() {
    // The pair of ids brackets the length limit: 48 bytes are taken over, 49 are ignored without
    // failing the reply.
    const std::string clid48 = repeat('a', 48);
    const std::string clid49 = repeat('b', 49);
    const std::string gw256 = "https://" + repeat('g', 256 - 8);
    const std::string gw257 = "https://" + repeat('h', 257 - 8);
    // Some rows differ in one detail on purpose. "maxhbinfos" counts at the top level and just
    // when a "cfg" object is present, so 5 is ignored both without "cfg" and inside it. A "cfg"
    // that is a number is treated like a missing one. An "err" other than ok rejects the reply,
    // and the record stays pending although its seq matches.
    return {
        ReplyCase("EmptyObject", "{}").withoutConfig(),
        ReplyCase("LowerCaseType", R"({"t":"tlmserverresponse","seq":0,"err":"ok"})")
            .ack("ok")
            .withoutConfig(),
        ReplyCase("OtherType", R"({"t":"TlmOther","seq":0})").rejected(),
        ReplyCase("TypeNotText", R"({"t":5,"seq":0})").rejected(),
        ReplyCase("OkInCapitals", R"({"err":"OK","seq":0})").ack("OK").withoutConfig(),
        ReplyCase("OtherError", R"({"err":"busy","seq":0})").rejected().line("libvrl:DEBUG:"),
        ReplyCase("OtherErrorText", R"({"err":"busy","seq":0})")
            .rejected()
            .line("Response: err:busy"),
        ReplyCase("MaxInfosWithoutConfig", R"({"seq":0,"maxhbinfos":5})").ack().withoutConfig(),
        ReplyCase("MaxInfosWithConfig", R"({"seq":0,"cfg":{},"maxhbinfos":5})").ack().maxInfos(5),
        ReplyCase("MaxInfosInsideConfig", R"({"seq":0,"cfg":{"maxhbinfos":5}})").ack(),
        ReplyCase("SameGateway", std::string(R"({"cfg":{"gw":")") + kGateway + R"("}})"),
        ReplyCase("NewGateway", R"({"cfg":{"gw":"https://gw2.velmora.example"}})")
            .gatewayBecomes("https://gw2.velmora.example"),
        ReplyCase("NewGatewayOnIpv4Session", R"({"cfg":{"gw":"https://gw2.velmora.example"}})")
            .on(VRL_SESSION_GLOBAL_IPV4),
        ReplyCase("NewGatewayOnIpv6Session", R"({"cfg":{"gw":"https://gw2.velmora.example"}})")
            .on(VRL_SESSION_GLOBAL_IPV6),
        ReplyCase("Gateway256Bytes", R"({"cfg":{"gw":")" + gw256 + R"("}})").gatewayBecomes(gw256),
        ReplyCase("Gateway257Bytes", R"({"cfg":{"gw":")" + gw257 + R"("}})"),
        ReplyCase("ClientId48Bytes", R"({"clid":")" + clid48 + R"("})")
            .clientIdBecomes(clid48)
            .withoutConfig(),
        ReplyCase("ClientId49Bytes", R"({"clid":")" + clid49 + R"("})").withoutConfig(),
        ReplyCase("SameClientId", R"({"clid":"c-old"})").withoutConfig(),
        ReplyCase("SendLogs", R"({"cfg":{"slg":true}})").logs(),
        ReplyCase("SendLogsAsNumber", R"({"cfg":{"slg":1}})").logs(),
        ReplyCase("NewInterval", R"({"cfg":{"hbi":30}})").interval(30),
        ReplyCase("ZeroIntervalIsIgnored", R"({"cfg":{"hbi":0}})")
            .line("ignore heartbeat interval=0(sec)"),
        ReplyCase("NegativeIntervalIsIgnored", R"({"cfg":{"hbi":-5}})")
            .line("ignore heartbeat interval=-5(sec)"),
        ReplyCase("ConfigNotAnObject", R"({"seq":0,"cfg":3})").ack().withoutConfig(),
        ReplyCase("SeqAsText", R"({"seq":"0","cfg":{}})"),
        ReplyCase("OlderSeqAcknowledgesNothing", R"({"seq":-1,"cfg":{}})"),
        ReplyCase("HtmlPage", "<html><body>502 Bad Gateway</body></html>")
            .rejected()
            .logEntry("ERROR: sid=77 Can not parse the response: <html><body>502 Bad "
                      "Gateway</body></html>"),
        ReplyCase("Body2048Bytes", paddedReply(2048)).ack().withoutConfig(),
    };
}

class ReplyTest : public ProtocolTest, public ::testing::WithParamInterface<ReplyCase> {
  protected:
    // The base has to run first, since it creates the client's settings and the protocol object.
    // The id set here is the one the "SameClientId" row repeats, which must not cause a save.
    void SetUp() override {
        ProtocolTest::SetUp();
        client.clientId = "c-old";
        vrl_client_store_hb_interval(20);  // process-wide; earlier rows may have moved it
    }

    // A session with one pending record for heartbeat 0.
    vrlSession* pendingSession(int32_t kind) {
        vrlSession* s = makeSession(kind, 77);
        // Makes the session look as if heartbeat 0 had already gone out.
        s->hbSequence = 1;
        // While a heartbeat is pending, "rtt" holds its send time cut to 32 bits. The cast through
        // uint32_t keeps the low bits, and the difference to the reply clock, taken in 32 bits, is
        // still 80.
        record = pendingRecord(0, static_cast<int32_t>(static_cast<uint32_t>(kSent)), "pending");
        vrl_queue_push(s->pendingHeartbeats, record);
        // The clock moves on before the reply is handled, because the round trip is measured
        // against the platform's current time.
        platform.setEpochTimeMs(kReplied);
        return s;
    }

    bool consoleHas(const std::string& text) {
        const std::vector<std::string> lines = platform.consoleLines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
    // Compares whole lines. The raw body is written to the console too, so a substring search for
    // a gateway would also hit the JSON that carried it.
    bool consoleLineIs(const std::string& text) {
        const std::vector<std::string> lines = platform.consoleLines();
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
    static std::vector<std::string> sessionLog(vrlSession* s) {
        std::vector<std::string> entries;
        int count = 0;
        // Draining hands over the array and its entries, and both are freed here. A second call
        // would therefore see just the entries logged in between.
        void** items = vrl_queue_drain(s->logQueue, &count);
        for (int i = 0; i < count; ++i) {
            entries.emplace_back(static_cast<const char*>(items[i]));
            vrl_free(items[i]);
        }
        vrl_free(static_cast<void*>(items));
        return entries;
    }
    int respond(vrlSession* s, const std::string& body) {
        std::vector<char> copy(body.begin(), body.end());
        // The terminator is there but not counted in the length passed on, so the handler is told
        // the size of the body alone.
        copy.push_back('\0');
        return protocol->handleResponse(s, copy.data(), static_cast<int>(body.size()));
    }

    // Usable for as long as the session lives and the record stays queued; destroying the session
    // frees it.
    vrlDictionary* record = nullptr;  // owned by the session's queue
};

TEST_P(ReplyTest, Effects) {
    const ReplyCase& c = GetParam();
    vrlSession* s = pendingSession(c.kind);

    EXPECT_EQ(c.result, respond(s, c.body));

    int32_t rtt = 0;
    // An acknowledged record is updated in place and stays queued for the next heartbeat to
    // report. The reads below go through the raw pointer, so a wrong count ends the test here.
    ASSERT_EQ(1, vrl_queue_count(s->pendingHeartbeats));
    ASSERT_TRUE(vrl_dict_get_int(record, "rtt", &rtt));
    if (c.acked) {
        EXPECT_EQ(80, rtt);
        if (c.ackErr != nullptr) {
            EXPECT_STREQ(c.ackErr, vrl_dict_get_string(record, "err"));
        }
    } else {
        // An unanswered record must still hold its send time, or a later reply could not work out
        // the round trip.
        EXPECT_EQ(static_cast<int32_t>(static_cast<uint32_t>(kSent)), rtt);
        EXPECT_STREQ("pending", vrl_dict_get_string(record, "err"));
    }
    // Compared both ways, so a row that expects no such line fails when one appears.
    EXPECT_EQ(c.noConfig, consoleLineIs("no config"));
    EXPECT_EQ(c.gateway, std::string(vrl_client_get_gateway(&client)));
    if (c.gateway != kGateway) {
        EXPECT_TRUE(consoleLineIs(c.gateway));
    } else {
        // A gateway that is unchanged or refused must not be announced.
        EXPECT_FALSE(consoleLineIs(kGateway));
    }
    EXPECT_EQ(c.clientId, client.clientId);
    // The exact count also catches an id that is saved twice, or saved although it did not change.
    EXPECT_EQ(c.saved ? 1u : 0u, platform.saveCount());
    if (c.saved) {
        EXPECT_EQ(R"({"clid":")" + c.clientId + R"("})", platform.storedText());
    }
    EXPECT_EQ(c.maxHbInfos, s->maxHbInfos.load());
    EXPECT_EQ(c.hbInterval, vrl_client_hb_interval());
    EXPECT_EQ(c.sendLogs, s->sendLogs.load());
    if (!c.console.empty()) {
        EXPECT_TRUE(consoleHas(c.console)) << c.console;
    }
    const std::vector<std::string> entries = sessionLog(s);
    if (!c.sessionLog.empty()) {
        // Has to stop the test on a wrong count, as the next line indexes the first entry.
        ASSERT_EQ(1u, entries.size());
        EXPECT_NE(std::string::npos, entries[0].find(c.sessionLog)) << entries[0];
    }
}

INSTANTIATE_TEST_SUITE_P(Bodies, ReplyTest, ::testing::ValuesIn(replyCases()),
                         [](const ::testing::TestParamInfo<ReplyCase>& row) {
                             // The name becomes part of the test's name, so GoogleTest needs it to
                             // be unique and made of letters, digits and underscores.
                             return row.param.name;
                         });

// Reuses the fixture for tests without a table row. They have no parameter, so nothing they run
// may call GetParam().
class ReplyHandlingTest : public ReplyTest {};

TEST_F(ReplyHandlingTest, RawBodyIsWrittenToTheConsole) {
    vrlSession* s = pendingSession(VRL_SESSION_CONTENT);
    const std::string body = R"({"seq":0,"err":"ok","cfg":{}})";
    EXPECT_EQ(0, respond(s, body));
    EXPECT_TRUE(consoleLineIs(body));
}

TEST_F(ReplyHandlingTest, BodyIsNotReadPastItsLength) {
    vrlSession* s = pendingSession(VRL_SESSION_CONTENT);
    // Exactly the two bytes of "{}", with no terminator after them.
    std::vector<char> exact = {'{', '}'};
    EXPECT_EQ(0, protocol->handleResponse(s, exact.data(), 2));
    EXPECT_TRUE(consoleLineIs("{}"));
    // A length shorter than the text cuts it: only `{"seq"` is read.
    char longer[] = R"({"seq":0})";
    // Drops the lines of the first reply, so that the next check sees output of the shortened one
    // alone.
    platform.clearConsole();
    // The six bytes are not complete JSON, yet the reply is accepted. With no value after "seq" it
    // acknowledges nothing, and the send time below is unchanged.
    EXPECT_EQ(0, protocol->handleResponse(s, longer, 6));
    EXPECT_TRUE(consoleLineIs(R"({"seq")"));
    int32_t rtt = 0;
    vrl_dict_get_int(record, "rtt", &rtt);
    EXPECT_EQ(static_cast<int32_t>(static_cast<uint32_t>(kSent)), rtt);
    // No length at all reads nothing.
    EXPECT_EQ(-1, protocol->handleResponse(s, longer, 0));
    // A null body is refused even when the length claims ten bytes.
    EXPECT_EQ(-1, protocol->handleResponse(s, nullptr, 10));
}

TEST_F(ReplyHandlingTest, LongUnparsableBodyIsCutInTheLogEntry) {
    vrlSession* s = pendingSession(VRL_SESSION_CONTENT);
    EXPECT_EQ(-1, respond(s, repeat('z', 2048)));
    const std::vector<std::string> entries = sessionLog(s);
    ASSERT_EQ(1u, entries.size());
    // The limit covers the whole entry including its prefix, so the end of the 2048 byte body is
    // what gets lost.
    EXPECT_EQ(2047u, entries[0].size());
    EXPECT_NE(std::string::npos, entries[0].find("ERROR: sid=77 Can not parse the response: zzz"));
}

TEST_F(ReplyHandlingTest, WithoutSessionNothingHappens) {
    char body[] = "{}";
    // A missing session counts as handled, not as an error, and even the raw body line is left
    // out.
    EXPECT_EQ(0, protocol->handleResponse(nullptr, body, 2));
    EXPECT_TRUE(platform.consoleLines().empty());
}

TEST_F(ReplyHandlingTest, AcknowledgedRecordsShowTheirRoundTrip) {
    vrlSession* s = makeSession(VRL_SESSION_CONTENT, 77);
    platform.setEpochTimeMs(kSent);
    EXPECT_FALSE(heartbeat(s).empty());  // seq 0
    // Tracking follows building: the heartbeat just built becomes pending and is first reported by
    // the next one, never by itself.
    vrl_session_track_heartbeat(s);
    platform.setEpochTimeMs(kSent + 20000);
    std::string second = heartbeat(s);  // seq 1 reports seq 0 as pending
    EXPECT_NE(std::string::npos, second.find(R"("hbinfos":[{"seq":0,"err":"pending","rtt":-1}])"))
        << second;
    vrl_session_track_heartbeat(s);

    // Heartbeat 0 is answered after its successor was sent, so its round trip spans both: 20080 ms
    // from kSent, not 80. Seq 1 stays pending and is written with -1 in place of its stored send
    // time.
    platform.setEpochTimeMs(kSent + 20080);
    EXPECT_EQ(0, respond(s, R"({"seq":0,"err":"ok","cfg":{}})"));
    platform.setEpochTimeMs(kSent + 40000);
    std::string third = heartbeat(s);
    EXPECT_NE(std::string::npos, third.find(R"("hbinfos":[{"seq":0,"err":"ok","rtt":20080},)"
                                            R"({"seq":1,"err":"pending","rtt":-1}])"))
        << third;
}

// ---------------------------------------------------------------------------
// The older flat reply of protocol17
// ---------------------------------------------------------------------------

class FlatReplyTest : public ReplyTest {
  protected:
    void SetUp() override {
        ReplyTest::SetUp();
        // Shares platform and client with the protocol24 object, so the inherited helpers and
        // checks see what this one changes.
        flat = std::make_unique<protocol17>(&platform, &client);
    }
    void TearDown() override {
        // Released before the base fixture takes down the platform hooks it was built beside.
        flat.reset();
        ReplyTest::TearDown();
    }
    int respondFlat(vrlSession* s, const std::string& body) {
        std::vector<char> copy(body.begin(), body.end());
        copy.push_back('\0');
        return flat->handleResponse(s, copy.data(), static_cast<int>(body.size()));
    }
    std::unique_ptr<protocol17> flat;
};

TEST_F(FlatReplyTest, QuotedEscapedObjectIsUnwrapped) {
    vrlSession* s = pendingSession(VRL_SESSION_CONTENT);
    // "{\"seq\": 0, \"err\": \"ok\", \"hbi\": 30}" as the gateway sends it.
    EXPECT_EQ(0, respondFlat(s, R"("{\"seq\": 0, \"err\": \"ok\", \"hbi\": 30}")"));
    // Once the outer quotes and the backslashes are gone, the body reads as a plain object with
    // seq 0, and its top-level "hbi" sets the interval.
    int32_t rtt = 0;
    vrl_dict_get_int(record, "rtt", &rtt);
    EXPECT_EQ(80, rtt);
    EXPECT_STREQ("ok", vrl_dict_get_string(record, "err"));
    EXPECT_EQ(30, vrl_client_hb_interval());
    // No raw body line and no "no config" in this format.
    EXPECT_FALSE(consoleHas("seq"));
    EXPECT_FALSE(consoleLineIs("no config"));
}

TEST_F(FlatReplyTest, ConfigurationAtTheTopLevel) {
    vrlSession* s = pendingSession(VRL_SESSION_CONTENT);
    EXPECT_EQ(0, respondFlat(s, R"({"slg":1,"maxhbinfos":4,"gw":"https://gw3.velmora.example",)"
                                R"("cfg":{"hbi":45}})"));
    // The number 1 is enough to turn log sending on; a JSON true is not required.
    EXPECT_TRUE(s->sendLogs.load());
    EXPECT_EQ(4, s->maxHbInfos.load());
    EXPECT_STREQ("https://gw3.velmora.example", vrl_client_get_gateway(&client));
    // Unlike protocol24, this format switches the gateway without writing it to the console.
    EXPECT_FALSE(consoleLineIs("https://gw3.velmora.example"));
    EXPECT_EQ(20, vrl_client_hb_interval());  // "cfg" means nothing here
}

TEST_F(FlatReplyTest, BlanksAndBackslashesAreRemoved) {
    vrlSession* s = pendingSession(VRL_SESSION_CONTENT);
    // The stripped text is {"seq":0,"err":"o k"} -> {"seq":0,"err":"ok"}.
    EXPECT_EQ(0, respondFlat(s, R"({ "seq" : 0 , "err" : "o\ k" })"));
    // Blanks are removed inside string values as well, so a text with words in it arrives joined
    // together.
    EXPECT_STREQ("ok", vrl_dict_get_string(record, "err"));
    // A single quote character is not a quoted reply.
    EXPECT_EQ(-1, respondFlat(s, "\""));
}

}  // namespace
}  // namespace vrl_test
