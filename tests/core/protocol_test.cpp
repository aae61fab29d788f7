// SPDX-License-Identifier: Apache-2.0
// Heartbeats and events of the wire protocol, compared as whole texts.
//
// The expected documents are written by hand from the member order of the
// format (bucket order of the keys, newest first within a bucket) and the values
// the fixture fixes: clock, sid, instance id, customer key, network texts and
// device facts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/json.h"
#include "core/log.h"
#include "core/session_log.h"
#include "protocol_fixture.h"

namespace vrl_test {
namespace {

// "pm" with the fixture's device facts, before any proxy reported a framework.
const std::string kPm =
    R"({"sh":1080,"scf":1.500,"dvb":"Brnd","sch":"gen1","os":"Linux","dvm":"Mdl","dvma":"Mfr",)"
    R"("sw":1920,"dvt":"DESKTOP","dvv":"10","osv":"6.1"})";

// "pm" once the proxy's framework name and version were copied in.
const std::string kPmWithFramework =
    R"({"sh":1080,"scf":1.500,"dvb":"Brnd","fw":"TestFW","sch":"gen1","os":"Linux","dvm":"Mdl",)"
    R"("dvma":"Mfr","sw":1920,"dvt":"DESKTOP","dvv":"10","fwv":"3.2","osv":"6.1"})";

// Adds nothing to the fixture and only gives the whole-document comparisons a suite name of their
// own.
class HeartbeatGoldenTest : public ProtocolTest {};

// Shows the smallest useful heartbeat: one custom event and no tags, logs or unanswered
// heartbeats, so "tags", "lg" and "hbinfos" do not appear at all. Both "st" values are offsets
// from the session start in "sst": the event is built 1000 ms in and the heartbeat 1500 ms in.
TEST_F(HeartbeatGoldenTest, GlobalSession) {
    vrlSession* s = makeSession(VRL_SESSION_GLOBAL, 77);
    platform.setEpochTimeMs(kStart + 1000);
    vrlDictionary* attr = vrl_dict_create();
    vrl_dict_put_string(attr, "k", "v");
    // The event takes its "st" and "seq" when it is built, not when it is drained, so the clock
    // has to stand at 1000 here and may move on afterwards.
    queueEvent(s, protocol->makeCustomEvent(s, "chapter", attr));
    platform.setEpochTimeMs(kStart + 1500);

    EXPECT_EQ(R"({"clid":"0","pm":)" + kPm +
                  R"(,"pver":"2.6","sid":77,"sdk":false,"pt":"Cpp","ad":false,)"
                  R"("clv":"2.180.0.3","caps":0,"st":1500,"seq":0,)"
                  R"("evs":[{"attr":{"k":"v"},"name":"chapter","st":1000,"seq":0,)"
                  R"("t":"TlmCustomEvent"}],"cid":"acme","le":"TLS","t":"TlmSessionHb",)"
                  R"("iid":4242,"ct":"WIFI","sf":0,"sst":1700000000000.000})",
              heartbeat(s));
}

// Sets up a session that has log entries and has sendLogs switched on, yet must produce no "lg".
// The entries still have to leave the queue, otherwise they would pile up in a session that never
// sends them.
TEST_F(HeartbeatGoldenTest, IpCollectionSessionSendsNoLogs) {
    vrlSession* s = makeSession(VRL_SESSION_GLOBAL_IPV4, 99);
    vrl_dict_put_string(s->tags, "q7.IPV4IPV6Collection", "T");
    vrl_dict_put_string(s->tags, "q7.domain", "ipv4.gw.velmora.example");
    s->sendLogs = true;
    ASSERT_EQ(VRL_QUEUE_OK,
              vrl_queue_push(s->logQueue, vrl_strdup("[1700000000.100] INFO: vrlSessionStart")));
    // Pretends heartbeat 0 has gone out already, so that the pending record below refers to an
    // earlier heartbeat and this one is numbered 1.
    s->hbSequence = 1;
    // The 1000 given to a record that is still pending does not reach the text: "rtt" is -1 until
    // a reply is known. The content session below uses an "ok" record, where the 85 is written as
    // it stands.
    vrl_queue_push(s->pendingHeartbeats, pendingRecord(0, 1000, "pending"));
    platform.setEpochTimeMs(kStart + 1500);

    EXPECT_EQ(R"({"clid":"0","pm":)" + kPm +
                  R"(,"pver":"2.6","sid":99,"sdk":false,"pt":"Cpp","ad":false,)"
                  R"("clv":"2.180.0.3","caps":0,"st":1500,)"
                  R"("hbinfos":[{"seq":0,"err":"pending","rtt":-1}],"seq":1,)"
                  R"("tags":{"q7.IPV4IPV6Collection":"T","q7.domain":"ipv4.gw.velmora.example"},)"
                  R"("cid":"acme","le":"TLS","t":"TlmSessionHb","iid":4242,"ct":"WIFI","sf":0,)"
                  R"("sst":1700000000000.000})",
              heartbeat(s));
    // The entries were taken and dropped, not kept for later.
    EXPECT_EQ(0, vrl_queue_count(s->logQueue));
    // The queued record itself still waits for its reply.
    EXPECT_EQ(1, vrl_queue_count(s->pendingHeartbeats));
}

// Fills nearly every source a content heartbeat reads: the monitor, the session's own fields, the
// proxy, the tags, the logs, one answered heartbeat and one event. A member that is added, renamed
// or moved to another bucket changes this text first.
TEST_F(HeartbeatGoldenTest, ContentSessionWithEveryMember) {
    ScriptProxy proxy;
    client.clientId = "c123";
    vrlSession* s = makeSession(VRL_SESSION_CONTENT, 77);
    vrlMonitor* m = s->monitor;
    m->proxy = &proxy;
    // The playing state is also what lets "afps" appear; a paused session leaves that member out.
    m->playerState = VRL_STATE_PLAYING;
    m->bitrate = 1500;
    m->avgBitrate = 1200;
    m->cdnName = "cdnA";
    m->resource = "res1";
    m->cdnServerIp = "10.0.0.1";
    m->droppedFrames = 5;
    s->assetName = "Movie";
    s->viewerId = "viewer1";
    s->playerName = "PlayerX";
    s->streamURL = "https://media.example/v.m3u8";
    // Zero is a known value here and is written as "lv":false. The ad session below never sets
    // isLive, and its text has no "lv".
    s->isLive = 0;
    s->duration = 3600;
    s->encodedFrameRate = 30;
    // The three languages have separate keys that are easy to mix up: the caption language becomes
    // "cal", the subtitle language "sl" and the audio language "al".
    s->captionLanguage = "en";
    s->subtitleLanguage = "fr";
    s->audioLanguage = "de";
    vrl_dict_put_string(s->tags, "genre", "drama");
    s->sendLogs = true;
    vrl_queue_push(s->logQueue, vrl_strdup("[1700000000.200] INFO: sid=77 hello"));
    s->hbSequence = 1;
    // An answered record keeps its measured time, so "hbinfos" shows "err":"ok" with "rtt":85
    // instead of the -1 of a pending one.
    vrl_queue_push(s->pendingHeartbeats, pendingRecord(0, 85, "ok"));
    platform.setEpochTimeMs(kStart + 1200);
    // The new state comes first and the old one second, so playing after buffering gives
    // "new":{"ps":3} and "old":{"ps":6}. The proxy is already set at this point, which is why the
    // event carries "pht" and "bl" as well.
    queueEvent(s, protocol->makePlayerStateEvent(s, VRL_STATE_PLAYING, VRL_STATE_BUFFERING));
    platform.setEpochTimeMs(kStart + 1500);

    EXPECT_EQ(R"({"clid":"c123","pm":)" + kPmWithFramework +
                  R"(,"fw":"TestFW","pver":"2.6","pn":"PlayerX","sl":"fr","csi":"10.0.0.1",)"
                  R"("sid":77,"lv":false,"sdk":false,"ps":3,"vid":"viewer1","pt":"Cpp",)"
                  R"("rs":"res1","ad":false,"clv":"2.180.0.3","caps":0,"st":1500,)"
                  R"("hbinfos":[{"seq":0,"err":"ok","rtt":85}],"seq":1,"afps":29,"pht":5000,)"
                  R"("al":"de","efps":30,"bl":2000,)"
                  R"("evs":[{"old":{"ps":6},"st":1200,"seq":0,"new":{"ps":3},"pht":5000,)"
                  R"("bl":2000,"t":"TlmStateChangeEvent"}],)"
                  R"("cl":3600,"an":"Movie","dfcnt":5,"tags":{"genre":"drama"},"cal":"en",)"
                  R"("cid":"acme","le":"TLS","avgbr":1200,"url":"https:\/\/media.example\/v.m3u8",)"
                  R"("lg":["[1700000000.200] INFO: sid=77 hello"],"fwv":"3.2","br":1500,)"
                  R"("t":"TlmSessionHb","cdn":"cdnA","iid":4242,"ct":"WIFI","sf":7,"pj":false,)"
                  R"("sst":1700000000000.000})",
              heartbeat(s));
}

// An ad session has the monitor members of a content session but no proxy here, so the framework,
// playhead, buffer and frame-rate members are missing. "dfcnt" is sent even though it is 0.
TEST_F(HeartbeatGoldenTest, AdSession) {
    client.clientId = "c123";
    vrlSession* s = makeSession(VRL_SESSION_AD, 88);
    s->monitor->playerState = VRL_STATE_BUFFERING;
    // The ad start time has no effect on "st": the heartbeat still counts 1500 ms from the session
    // start, not 1400 ms from this moment.
    s->monitor->adStartTime = static_cast<uint64_t>(kStart + 100);
    s->assetName = "Ad1";
    vrl_dict_put_string(s->tags, "q7.csid", "77");
    platform.setEpochTimeMs(kStart + 1500);

    EXPECT_EQ(R"({"clid":"c123","pm":)" + kPm +
                  R"(,"pver":"2.6","sid":88,"sdk":false,"ps":6,"pt":"Cpp","ad":true,)"
                  R"("clv":"2.180.0.3","caps":0,"st":1500,"seq":0,"an":"Ad1","dfcnt":0,)"
                  R"("tags":{"q7.csid":"77"},"cid":"acme","le":"TLS","t":"TlmSessionHb",)"
                  R"("iid":4242,"ct":"WIFI","sf":7,"pj":true,"sst":1700000000000.000})",
              heartbeat(s));
}

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------

struct EventCase {
    // Becomes part of the generated test's name, so it has to be unique in the table and made of
    // letters, digits and underscores.
    const char* name;
    // A plain function pointer, so the table's lambdas cannot capture anything; the protocol and
    // the session reach them as arguments when the test runs.
    vrlDictionary* (*build)(IProtocol* p, vrlSession* s);
    // The complete JSON text of the event, or "null" where the builder is expected to return no
    // event.
    const char* expected;
};

// GoogleTest finds this overload through the namespace of EventCase and uses it in failure
// messages. Without it the row would be printed as raw bytes.
void PrintTo(const EventCase& c, std::ostream* os) {
    *os << c.name;
}

// Makes a new dictionary on each call, because makeCustomEvent takes over the one it is given; a
// shared one could not be handed out twice.
vrlDictionary* attributes() {
    vrlDictionary* attr = vrl_dict_create();
    vrl_dict_put_string(attr, "k", "v");
    return attr;
}

// In the builders for changed values the new value comes before the old one. An old value that
// means unset leaves "old" out: -1 for the bitrates, 0 for the content length, null or empty for
// texts. The flags "pj" and "lv" have no such value in this table, so an old 0 is written as
// false. For example makeBitrateEvent(s, 800, -1) gives only "new":{"br":800}, while
// makePauseJoinEvent(s, 1, 0) gives both sides. A seek type of 0 is "pss", 1 is "pse", and 7
// leaves "act" out.
const EventCase kEventCases[] = {
    {"StateChangeWithOld",
     [](IProtocol* p, vrlSession* s) { return p->makePlayerStateEvent(s, 3, 6); },
     R"({"old":{"ps":6},"st":1200,"seq":0,"new":{"ps":3},"pht":5000,"bl":2000,)"
     R"("t":"TlmStateChangeEvent"})"},
    {"BitrateFromUnsetHasNoOld",
     [](IProtocol* p, vrlSession* s) { return p->makeBitrateEvent(s, 800, -1); },
     R"({"st":1200,"seq":0,"new":{"br":800},"pht":5000,"bl":2000,"t":"TlmStateChangeEvent"})"},
    {"AvgBitrateFromUnsetHasNoOld",
     [](IProtocol* p, vrlSession* s) { return p->makeAvgBitrateEvent(s, 700, -1); },
     R"({"st":1200,"seq":0,"new":{"avgbr":700},"pht":5000,"bl":2000,"t":"TlmStateChangeEvent"})"},
    {"PauseJoinAlwaysHasOld",
     [](IProtocol* p, vrlSession* s) { return p->makePauseJoinEvent(s, 1, 0); },
     R"({"old":{"pj":false},"st":1200,"seq":0,"new":{"pj":true},"pht":5000,"bl":2000,)"
     R"("t":"TlmStateChangeEvent"})"},
    {"ResourceText", [](IProtocol* p, vrlSession* s) { return p->makeResourceEvent(s, "b", "a"); },
     R"({"old":{"rs":"a"},"st":1200,"seq":0,"new":{"rs":"b"},"pht":5000,"bl":2000,)"
     R"("t":"TlmStateChangeEvent"})"},
    {"CdnWithoutOldText",
     [](IProtocol* p, vrlSession* s) { return p->makeCdnEvent(s, "cdnB", nullptr); },
     R"({"st":1200,"seq":0,"new":{"cdn":"cdnB"},"pht":5000,"bl":2000,"t":"TlmStateChangeEvent"})"},
    {"ContentLengthFromZeroHasNoOld",
     [](IProtocol* p, vrlSession* s) { return p->makeContentLengthEvent(s, 600, 0); },
     R"({"st":1200,"seq":0,"new":{"cl":600},"pht":5000,"bl":2000,"t":"TlmStateChangeEvent"})"},
    {"LanguageFromEmptyHasNoOld",
     [](IProtocol* p, vrlSession* s) { return p->makeLanguageEvent(s, "sl", "fr", ""); },
     R"({"st":1200,"seq":0,"new":{"sl":"fr"},"pht":5000,"bl":2000,"t":"TlmStateChangeEvent"})"},
    {"IsLiveAlwaysHasOld", [](IProtocol* p, vrlSession* s) { return p->makeIsLiveEvent(s, 1, 0); },
     R"({"old":{"lv":false},"st":1200,"seq":0,"new":{"lv":true},"pht":5000,"bl":2000,)"
     R"("t":"TlmStateChangeEvent"})"},
    {"FatalError",
     [](IProtocol* p, vrlSession* s) { return p->makeErrorEvent(s, "decode failed", 1); },
     R"({"st":1200,"err":"decode failed","seq":0,"pht":5000,"bl":2000,"t":"TlmErrorEvent",)"
     R"("ft":true})"},
    {"ErrorNotFatal", [](IProtocol* p, vrlSession* s) { return p->makeErrorEvent(s, "stall", 0); },
     R"({"st":1200,"err":"stall","seq":0,"pht":5000,"bl":2000,"t":"TlmErrorEvent","ft":false})"},
    {"ErrorWithoutMessage",
     [](IProtocol* p, vrlSession* s) { return p->makeErrorEvent(s, nullptr, 1); }, "null"},
    {"CustomWithAttributes",
     [](IProtocol* p, vrlSession* s) { return p->makeCustomEvent(s, "chapter", attributes()); },
     R"({"attr":{"k":"v"},"name":"chapter","st":1200,"seq":0,"pht":5000,"bl":2000,)"
     R"("t":"TlmCustomEvent"})"},
    {"CustomWithoutAttributes",
     [](IProtocol* p, vrlSession* s) { return p->makeCustomEvent(s, "chapter", nullptr); },
     R"({"name":"chapter","st":1200,"seq":0,"pht":5000,"bl":2000,"t":"TlmCustomEvent"})"},
    {"SeekStart", [](IProtocol* p, vrlSession* s) { return p->makeSeekEvent(s, 0, 42000); },
     R"({"skto":42000,"st":1200,"seq":0,"pht":5000,"bl":2000,"t":"TlmSeekEvent","act":"pss"})"},
    {"SeekEndWithoutPosition",
     [](IProtocol* p, vrlSession* s) { return p->makeSeekEvent(s, 1, -1); },
     R"({"st":1200,"seq":0,"pht":5000,"bl":2000,"t":"TlmSeekEvent","act":"pse"})"},
    {"SeekOfUnknownType", [](IProtocol* p, vrlSession* s) { return p->makeSeekEvent(s, 7, 10); },
     R"({"skto":10,"st":1200,"seq":0,"pht":5000,"bl":2000,"t":"TlmSeekEvent"})"},
    {"SessionEnd", [](IProtocol* p, vrlSession* s) { return p->makeSessionEndEvent(s); },
     R"({"st":1200,"seq":0,"pht":5000,"bl":2000,"t":"TlmSessionEndEvent"})"},
};

// The shared fixture is not itself parameterised, so the parameter access is mixed in through
// WithParamInterface.
class EventGoldenTest : public ProtocolTest, public ::testing::WithParamInterface<EventCase> {};

// Each row gets a fresh session with a proxy and a clock 1200 ms after the start. That is why the
// rows share "st":1200 and "seq":0, and why their events carry the proxy's playhead of 5000 and
// buffer of 2000.
TEST_P(EventGoldenTest, WholeText) {
    ScriptProxy proxy;
    vrlSession* s = makeSession(VRL_SESSION_CONTENT, 77);
    s->monitor->proxy = &proxy;
    platform.setEpochTimeMs(kStart + 1200);
    EXPECT_EQ(GetParam().expected, eventJson(GetParam().build(protocol.get(), s)));
}

// Names each test after its row instead of its index, so inserting a row does not rename the
// others.
INSTANTIATE_TEST_SUITE_P(Kinds, EventGoldenTest, ::testing::ValuesIn(kEventCases),
                         [](const ::testing::TestParamInfo<EventCase>& row) {
                             return std::string(row.param.name);
                         });

class EventTest : public ProtocolTest {};

// Playhead and buffer are judged separately. Neither appears without a proxy, whether the session
// is global or content, and a proxy that knows only its buffer yields "bl" without "pht". Three
// sessions are used so that each event is number 0.
TEST_F(EventTest, WithoutProxyThereIsNoPlayheadOrBuffer) {
    vrlSession* global = makeSession(VRL_SESSION_GLOBAL, 5);
    vrlSession* content = makeSession(VRL_SESSION_CONTENT, 6);
    ScriptProxy proxy;
    proxy.playhead = -1;  // unknown playhead, known buffer
    vrlSession* partial = makeSession(VRL_SESSION_CONTENT, 7);
    partial->monitor->proxy = &proxy;
    platform.setEpochTimeMs(kStart + 1200);

    EXPECT_EQ(R"({"st":1200,"seq":0,"t":"TlmSessionEndEvent"})",
              eventJson(protocol->makeSessionEndEvent(global)));
    EXPECT_EQ(R"({"st":1200,"seq":0,"t":"TlmSessionEndEvent"})",
              eventJson(protocol->makeSessionEndEvent(content)));
    EXPECT_EQ(R"({"st":1200,"seq":0,"bl":2000,"t":"TlmSessionEndEvent"})",
              eventJson(protocol->makeSessionEndEvent(partial)));
}

// Once the attributes belong to the event no one else can reach them, so they need no locking of
// their own. The test proves the hand-over by counting the platform's locks and by checking that
// the nested dictionary was converted too.
TEST_F(EventTest, CustomEventTakesItsAttributesOverWithoutTheirLocks) {
    vrlSession* s = makeSession(VRL_SESSION_GLOBAL, 5);
    platform.setEpochTimeMs(kStart + 1200);
    vrlDictionary* attr = vrl_dict_create();
    vrlDictionary* nested = vrl_dict_create();
    vrl_dict_put_string(nested, "k", "v");
    vrl_dict_put_dict(attr, "inner", nested);
    vrl_dict_put_int(attr, "n", 3);
    // Has to be read after both dictionaries exist and before the hand-over. Each of them holds 32
    // bucket locks at this point, so the count should fall by 64. An exact match also means that
    // the event dictionary itself adds no lasting lock.
    const size_t before = platform.liveLocks();

    vrlDictionary* event = protocol->makeCustomEvent(s, "chapter", attr);
    // The event is the attributes' one holder: their bucket locks, and those of
    // the dictionary nested in them, went back to the platform.
    EXPECT_EQ(platform.liveLocks(), before - 2 * 32);
    // Both pointers are still valid here because the event holds them; the test must not destroy
    // them itself.
    EXPECT_TRUE(vrl_dict_is_private(attr));
    EXPECT_TRUE(vrl_dict_is_private(nested));
    EXPECT_EQ(R"({"attr":{"inner":{"k":"v"},"n":3},"name":"chapter","st":1200,"seq":0,)"
              R"("t":"TlmCustomEvent"})",
              eventJson(event));
}

// Builds three events from pairs of dictionaries, where an entry reaches "old" only if the old
// dictionary has a known value under the same key. The session stays the same throughout, so the
// events are numbered 0, 1 and 2.
TEST_F(EventTest, MetadataEventPairsValuesByKey) {
    vrlSession* s = makeSession(VRL_SESSION_CONTENT, 77);
    platform.setEpochTimeMs(kStart + 1200);

    // Asset name changed and a tag added: the old side has the old name only.
    vrlDictionary* nv = vrl_dict_create();
    vrlDictionary* ov = vrl_dict_create();
    vrl_dict_put_string(nv, "an", "B");
    vrl_dict_put_string(ov, "an", "A");
    vrlDictionary* tags = vrl_dict_create();
    vrl_dict_put_string(tags, "mood", "calm");
    // The nested dictionary now belongs to nv and goes with it, so it is not destroyed separately
    // below.
    vrl_dict_put_dict(nv, "tags", tags);
    // An empty old tag set counts as no old value, which is why "old" shows the asset name but no
    // "tags".
    vrl_dict_put_dict(ov, "tags", vrl_dict_create());
    EXPECT_EQ(R"({"old":{"an":"A"},"st":1200,"seq":0,"new":{"an":"B","tags":{"mood":"calm"}},)"
              R"("t":"TlmStateChangeEvent"})",
              eventJson(protocol->makeMetadataEvent(s, nv, ov)));
    // The caller keeps its dictionaries.
    EXPECT_EQ(2, vrl_dict_count(nv));
    vrl_dict_destroy(nv);
    vrl_dict_destroy(ov);

    // isLive from unknown to live: only the new side.
    nv = vrl_dict_create();
    ov = vrl_dict_create();
    vrl_dict_put_int(nv, "lv", 1);
    // For "lv" the unknown value is -1, while 0 would be a known old value. The integer 1 on the
    // new side is written as the boolean true.
    vrl_dict_put_int(ov, "lv", -1);
    EXPECT_EQ(R"({"st":1200,"seq":1,"new":{"lv":true},"t":"TlmStateChangeEvent"})",
              eventJson(protocol->makeMetadataEvent(s, nv, ov)));
    vrl_dict_destroy(nv);
    vrl_dict_destroy(ov);

    // Content length with a known old value; a first text has no old entry.
    nv = vrl_dict_create();
    ov = vrl_dict_create();
    vrl_dict_put_int(nv, "cl", 120);
    vrl_dict_put_int(ov, "cl", 60);
    // Added after "cl" but written before it: the order in the text comes from the key's bucket,
    // not from the order of insertion.
    vrl_dict_put_string(nv, "pn", "P2");
    vrl_dict_put_string(ov, "pn", "");
    EXPECT_EQ(R"({"old":{"cl":60},"st":1200,"seq":2,"new":{"pn":"P2","cl":120},)"
              R"("t":"TlmStateChangeEvent"})",
              eventJson(protocol->makeMetadataEvent(s, nv, ov)));
    vrl_dict_destroy(nv);
    vrl_dict_destroy(ov);
}

// Covers the cases where no event may be built, then reuses nv to show that old values are looked
// up by key.
TEST_F(EventTest, MetadataEventWithNothingToSayIsNotBuilt) {
    vrlSession* s = makeSession(VRL_SESSION_CONTENT, 77);
    vrlDictionary* nv = vrl_dict_create();
    vrlDictionary* ov = vrl_dict_create();
    vrl_dict_put_dict(nv, "tags", vrl_dict_create());
    vrl_dict_put_dict(ov, "tags", vrl_dict_create());
    EXPECT_EQ(nullptr, protocol->makeMetadataEvent(s, nv, ov));
    // A missing old dictionary is accepted and treated like an empty one; the result is null here
    // because the new side has only empty tags.
    EXPECT_EQ(nullptr, protocol->makeMetadataEvent(s, nv, nullptr));
    // Nothing built, so no event number was used.
    EXPECT_EQ(0u, s->eventSequence);

    // An old side that lacks a key of the new side is read as absent, not by
    // position.
    vrl_dict_put_string(nv, "an", "B");
    // With "an" and "url" on the new side and only "url" on the old, pairing by position could
    // give the old address to the asset name. The expected text has "old":{"url":"old"} and no old
    // "an". The empty tags still in nv add nothing to "new".
    vrl_dict_put_string(nv, "url", "u");
    vrl_dict_destroy(ov);
    // Starts again with an empty old side, so it lacks the tags as well as the asset name.
    ov = vrl_dict_create();
    vrl_dict_put_string(ov, "url", "old");
    EXPECT_EQ(R"({"old":{"url":"old"},"st":0,"seq":0,"new":{"an":"B","url":"u"},)"
              R"("t":"TlmStateChangeEvent"})",
              eventJson(protocol->makeMetadataEvent(s, nv, ov)));
    vrl_dict_destroy(nv);
    vrl_dict_destroy(ov);
}

// The event wraps each side once more under "tags", and the two dictionaries remain usable and
// owned by the caller. This differs from makeCustomEvent, which takes its dictionary over.
TEST_F(EventTest, TagsEventKeepsTheCallersDictionaries) {
    vrlSession* s = makeSession(VRL_SESSION_CONTENT, 77);
    vrlDictionary* nv = vrl_dict_create();
    vrlDictionary* ov = vrl_dict_create();
    vrl_dict_put_string(nv, "k", "2");
    vrl_dict_put_string(ov, "k", "1");
    EXPECT_EQ(R"({"old":{"tags":{"k":"1"}},"st":0,"seq":0,"new":{"tags":{"k":"2"}},)"
              R"("t":"TlmStateChangeEvent"})",
              eventJson(protocol->makeTagsEvent(s, nv, ov)));
    EXPECT_STREQ("2", vrl_dict_get_string(nv, "k"));
    EXPECT_STREQ("1", vrl_dict_get_string(ov, "k"));
    vrl_dict_destroy(nv);
    vrl_dict_destroy(ov);
}

// Runs three protocol revisions against one session. Event numbers live in the session and not in
// the protocol object, so the event from p17 takes 0, the builders that return null take nothing,
// and the next event, from p21, takes 1.
TEST_F(EventTest, RevisionsDifferInWhatTheyBuild) {
    vrlSession* s = makeSession(VRL_SESSION_CONTENT, 77);
    ScriptProxy proxy;
    s->monitor->proxy = &proxy;
    // Both use the fixture's platform and client, so differences in the texts come from the
    // revision alone.
    protocol17 p17(&platform, &client);
    protocol21 p21(&platform, &client);
    EXPECT_STREQ("1.7", p17.getVersion());
    EXPECT_STREQ("2.1", p21.getVersion());
    // This is not the text the heartbeats carry as "pver", which is 2.6 in the golden documents
    // above. A change to one does not show up in the other.
    EXPECT_STREQ("2.4", protocol->getVersion());

    // protocol17 has no playhead in the header and builds nothing past slot 22.
    EXPECT_EQ(R"({"st":0,"seq":0,"t":"TlmSessionEndEvent"})",
              eventJson(p17.makeSessionEndEvent(s)));
    EXPECT_EQ(nullptr, p17.makeStreamUrlEvent(s, "a", "b"));
    EXPECT_EQ(nullptr, p17.makeSeekEvent(s, 0, 1));
    EXPECT_EQ(nullptr, p17.makeDataSamplesEvent(s, "x"));
    EXPECT_EQ(nullptr, p21.makeSeekEvent(s, 0, 1));
    // The address event exists from this revision on, while a seek still returns null. "pht" and
    // "bl" are back as well, although p17 left them out for the same session and proxy.
    EXPECT_EQ(R"({"old":{"url":"a"},"st":0,"seq":1,"new":{"url":"b"},"pht":5000,"bl":2000,)"
              R"("t":"TlmStateChangeEvent"})",
              eventJson(p21.makeStreamUrlEvent(s, "b", "a")));

    // The data-samples event of protocol24.
    vrlDictionary* samples = protocol->makeDataSamplesEvent(s, "1,2,3");
    ASSERT_NE(nullptr, samples);
    EXPECT_STREQ("TlmDataSamplesEvent", vrl_dict_get_string(samples, "t"));
    EXPECT_STREQ("1,2,3", vrl_dict_get_string(samples, "ss"));
    vrl_dict_destroy(samples);

    // The state changes without a caller still carry their keys.
    const struct {
        // Filled when the array is initialised, so all the events exist before the loop checks the
        // first one. The old values are known ones, neither empty nor -1 nor 0, so that each event
        // has an "old" side.
        vrlDictionary* event;
        const char* key;
    } plain[] = {
        {protocol->makeWidthEvent(s, 1280, 640), "w"},
        {protocol->makeHeightEvent(s, 720, 360), "h"},
        {protocol->makeSsidEvent(s, "net", "old"), "ssid"},
        {protocol->makeAdvertisingIdEvent(s, "id", "old"), "ati"},
        {protocol->makeAdIdStatusEvent(s, 1, 2), "atistatus"},
        {protocol->makeViewerIdEvent(s, "v", "old"), "vid"},
        {protocol->makePlayerNameEvent(s, "p", "old"), "pn"},
        {protocol->makeAssetNameEvent(s, "a", "old"), "an"},
        {protocol->makeLinkEncryptionEvent(s, "TLS", "old"), "le"},
        {protocol->makeCdnServerIpEvent(s, "1.2.3.4", "old"), "csi"},
        {protocol->makeConnectionTypeEvent(s, "LTE", "old"), "ct"},
        {protocol->makeDroppedFramesEvent(s, 7, 2), "dfcnt"},
    };
    for (const auto& row : plain) {
        ASSERT_NE(nullptr, row.event) << row.key;
        // vrl_dict_get returns an untyped pointer, and the cast holds because "new" and "old" are
        // dictionaries in these events. Both belong to the event, so destroying the event at the
        // end of the loop body covers them.
        const auto* nv = static_cast<const vrlDictionary*>(vrl_dict_get(row.event, "new"));
        const auto* ov = static_cast<const vrlDictionary*>(vrl_dict_get(row.event, "old"));
        ASSERT_NE(nullptr, nv) << row.key;
        ASSERT_NE(nullptr, ov) << row.key;
        EXPECT_NE(nullptr, vrl_dict_get(nv, row.key)) << row.key;
        EXPECT_NE(nullptr, vrl_dict_get(ov, row.key)) << row.key;
        vrl_dict_destroy(row.event);
    }
}

// ---------------------------------------------------------------------------
// Log entries and platform metadata
// ---------------------------------------------------------------------------

TEST_F(EventTest, LogEntryText) {
    vrlSession* content = makeSession(VRL_SESSION_CONTENT, 77);
    vrlSession* global = makeSession(VRL_SESSION_GLOBAL, 78);
    // The id is printed as a signed 32-bit number: 0xFFFFFFFE is 4294967294 unsigned and appears
    // as sid=-2.
    vrlSession* negative = makeSession(VRL_SESSION_AD, 0xFFFFFFFEu);
    // Nine milliseconds past a whole second checks the padding: 1700000000009 ms has to become
    // 1700000000.009, not 1700000000.9.
    platform.setEpochTimeMs(kStart + 9);
    const struct {
        vrlSession* session;
        // A null label and an empty one give the same text, without a stray space where the label
        // would have been. The sid is written for content and ad sessions but not for the global
        // one.
        const char* label;
        const char* expected;
    } cases[] = {
        {content, "INFO:", "[1700000000.009] INFO: sid=77 hello"},
        {content, "", "[1700000000.009] sid=77 hello"},
        {content, nullptr, "[1700000000.009] sid=77 hello"},
        {negative, "WARNING:", "[1700000000.009] WARNING: sid=-2 hello"},
        {global, "DEBUG:", "[1700000000.009] DEBUG: hello"},
        {global, "", "[1700000000.009] hello"},
    };
    for (const auto& c : cases) {
        char* entry = protocol->makeLogEntry(c.session, c.label, "hello");
        ASSERT_NE(nullptr, entry);
        EXPECT_STREQ(c.expected, entry);
        // The entry is handed to the caller and has to be released with vrl_free.
        vrl_free(entry);
    }
    // A long text is cut to the entry buffer.
    const std::string longText(3000, 'x');
    char* entry = protocol->makeLogEntry(content, "INFO:", longText.c_str());
    ASSERT_NE(nullptr, entry);
    // 2047 characters and the terminator fill 2048 bytes. The cut counts the whole entry, so the
    // time, label and sid use up part of that room.
    EXPECT_EQ(2047u, std::strlen(entry));
    vrl_free(entry);
}

// Checks which device facts are left out of "pm". The scheme "gen1" is present even when nothing
// else is known, and one missing screen value drops "sw", "sh" and "scf" together.
TEST_F(EventTest, PlatformMetadataRules) {
    struct Case {
        const char* name;
        // Edits the fake platform's metadata in place, so a change would carry over to the next
        // row. That is why the rows that set single fields first assign an empty PlatformMetadata.
        void (*change)(Velmora::PlatformMetadata& md);
        // A null pointer stands for kPm, the text with the full set of device facts.
        const char* expected;
    };
    const Case cases[] = {
        {"Nothing known", [](Velmora::PlatformMetadata& md) { md = Velmora::PlatformMetadata(); },
         R"({"sch":"gen1"})"},
        {"Unknown device type",
         [](Velmora::PlatformMetadata& md) {
             md = Velmora::PlatformMetadata();
             // Type 0 means unknown and leaves out "dvt" alone; the model is still sent.
             md.deviceType = 0;
             md.deviceModel = "M";
         },
         R"({"sch":"gen1","dvm":"M"})"},
        {"Device type out of range",
         [](Velmora::PlatformMetadata& md) {
             md = Velmora::PlatformMetadata();
             md.deviceType = 7;
         },
         R"({"sch":"gen1"})"},
        {"Smart TV",
         [](Velmora::PlatformMetadata& md) {
             md = Velmora::PlatformMetadata();
             // Type 6 is still a known type, while 7 in the row above is past the end and is
             // dropped rather than reported.
             md.deviceType = 6;
         },
         R"({"sch":"gen1","dvt":"SmartTV"})"},
        {"Scale factor zero suppresses the screen",
         [](Velmora::PlatformMetadata& md) {
             md = Velmora::PlatformMetadata();
             md.screenWidth = 100;
             md.screenHeight = 100;
             // Width and height are valid here, so the zero factor alone must remove the three
             // screen members.
             md.screenScaleFactor = 0.0;
         },
         R"({"sch":"gen1"})"},
        {"Height zero suppresses the screen",
         [](Velmora::PlatformMetadata& md) {
             md = Velmora::PlatformMetadata();
             md.screenWidth = 100;
             md.screenHeight = 0;
             md.screenScaleFactor = 2.0;
         },
         R"({"sch":"gen1"})"},
        {"Full set", [](Velmora::PlatformMetadata& md) { setDeviceFacts(md); }, nullptr},
    };
    for (const Case& c : cases) {
        c.change(platform.metadata());
        // The facts are read again on each call, which lets one protocol object serve all the
        // rows.
        vrlDictionary* pm = protocol->makePlatformMetadata();
        ASSERT_NE(nullptr, pm) << c.name;
        EXPECT_EQ(c.expected != nullptr ? std::string(c.expected) : kPm, toJson(pm)) << c.name;
        vrl_dict_destroy(pm);
    }
}

// ---------------------------------------------------------------------------
// Sequences across heartbeats
// ---------------------------------------------------------------------------

class SequenceTest : public ProtocolTest {
  protected:
    // The heartbeat of s parsed back (owned by the test).
    vrlDictionary* parsedHeartbeat(vrlSession* s) {
        // Building a heartbeat has side effects: it uses up a heartbeat number, drains the queued
        // events and logs, and resets the dropped frames. Two calls in a row therefore give
        // different documents.
        const std::string text = heartbeat(s);
        EXPECT_FALSE(text.empty());
        return vrl_json_parse(text.c_str());
    }
    static int32_t intMember(const vrlDictionary* d, const char* key) {
        int32_t value = 0;
        // A missing member fails the test without stopping it and yields 0, so an expectation of 0
        // still relies on this check to notice the absence.
        EXPECT_TRUE(vrl_dict_get_int(d, key, &value)) << key;
        return value;
    }
};

// The number and "st" move with each heartbeat while "sst" stays at the session start. Session a
// sends 0, 1 and 2 at 20000, 40000 and 60000 ms; b then starts at 0, although the same protocol
// object built the others.
TEST_F(SequenceTest, HeartbeatNumbersAndStartTime) {
    vrlSession* a = makeSession(VRL_SESSION_CONTENT, 1);
    vrlSession* b = makeSession(VRL_SESSION_CONTENT, 2);
    for (int32_t i = 0; i < 3; ++i) {
        platform.setEpochTimeMs(kStart + 20000 * (i + 1));
        vrlDictionary* hb = parsedHeartbeat(a);
        EXPECT_EQ(i, intMember(hb, "seq"));
        EXPECT_EQ(20000 * (i + 1), intMember(hb, "st"));
        double sst = 0.0;
        EXPECT_TRUE(vrl_dict_get_double(hb, "sst", &sst));
        EXPECT_EQ(static_cast<double>(kStart), sst);
        EXPECT_EQ(nullptr, vrl_dict_get(hb, "cts"));
        EXPECT_STREQ("0", vrl_dict_get_string(hb, "clid"));
        vrl_dict_destroy(hb);
    }
    // Every session counts on its own.
    vrlDictionary* hb = parsedHeartbeat(b);
    EXPECT_EQ(0, intMember(hb, "seq"));
    vrl_dict_destroy(hb);
}

TEST_F(SequenceTest, EventNumbersRunAcrossKindsAndHeartbeats) {
    vrlSession* s = makeSession(VRL_SESSION_CONTENT, 1);
    vrlSession* other = makeSession(VRL_SESSION_CONTENT, 2);
    // Reads the number and destroys the event, so it must be given an event that nothing else
    // holds. A result of -1 means that there was no event or no number in it.
    auto seqOf = [](vrlDictionary* event) {
        EXPECT_NE(nullptr, event);
        int32_t seq = -1;
        if (event != nullptr) {
            vrl_dict_get_int(event, "seq", &seq);
            vrl_dict_destroy(event);
        }
        return seq;
    };
    EXPECT_EQ(0, seqOf(protocol->makePlayerStateEvent(s, 3, 6)));
    EXPECT_EQ(1, seqOf(protocol->makeErrorEvent(s, "e", 0)));
    EXPECT_EQ(2, seqOf(protocol->makeCustomEvent(s, "c", nullptr)));
    // A heartbeat in between uses its own numbers.
    EXPECT_FALSE(heartbeat(s).empty());
    EXPECT_EQ(3, seqOf(protocol->makeSeekEvent(s, 0, 5)));
    // An event that is not built takes no number.
    EXPECT_EQ(nullptr, protocol->makeErrorEvent(s, nullptr, 0));
    EXPECT_EQ(4, seqOf(protocol->makeBitrateEvent(s, 800, 400)));
    EXPECT_EQ(5, seqOf(protocol->makeSessionEndEvent(s)));
    // Only the one heartbeat counted here, although six events were numbered around it: the two
    // counters are independent.
    EXPECT_EQ(1u, s->hbSequence.load());
    EXPECT_EQ(0, seqOf(protocol->makeSessionEndEvent(other)));
}

// Empty collections are left out rather than written as empty arrays or objects. The rule also
// covers "tags", which is a dictionary and not a queue.
TEST_F(SequenceTest, EmptyQueuesLeaveMembersOut) {
    vrlSession* s = makeSession(VRL_SESSION_CONTENT, 1);
    vrlDictionary* hb = parsedHeartbeat(s);
    EXPECT_EQ(nullptr, vrl_dict_get(hb, "evs"));
    EXPECT_EQ(nullptr, vrl_dict_get(hb, "hbinfos"));
    EXPECT_EQ(nullptr, vrl_dict_get(hb, "lg"));
    EXPECT_EQ(nullptr, vrl_dict_get(hb, "tags"));
    vrl_dict_destroy(hb);
}

// Building a heartbeat takes the count and sets it back to zero. The second heartbeat then says 0
// instead of leaving the member out.
TEST_F(SequenceTest, DroppedFramesAreSentOnce) {
    vrlSession* s = makeSession(VRL_SESSION_CONTENT, 1);
    s->monitor->droppedFrames = 5;
    vrlDictionary* hb = parsedHeartbeat(s);
    EXPECT_EQ(5, intMember(hb, "dfcnt"));
    vrl_dict_destroy(hb);
    hb = parsedHeartbeat(s);
    EXPECT_EQ(0, intMember(hb, "dfcnt"));
    vrl_dict_destroy(hb);
}

TEST_F(SequenceTest, UnknownConnectionTypeIsOther) {
    vrlSession* s = makeSession(VRL_SESSION_GLOBAL, 1);
    // Changed after the session was created, so the heartbeat must ask the platform when it is
    // built. An empty connection type is replaced by "OTHER", but an empty link encryption drops
    // "le".
    platform.setConnectionType("");
    platform.setLinkEncryption("");
    vrlDictionary* hb = parsedHeartbeat(s);
    EXPECT_STREQ("OTHER", vrl_dict_get_string(hb, "ct"));
    EXPECT_EQ(nullptr, vrl_dict_get(hb, "le"));
    vrl_dict_destroy(hb);
}

// The framework texts appear in two places with different lifetimes. Those inside "pm" are shared
// between sessions and stay as first copied, while the top-level "fw" and "fwv" follow the
// session's own proxy.
TEST_F(SequenceTest, FrameworkTextsStayInThePlatformMetadata) {
    ScriptProxy proxy;
    vrlSession* s = makeSession(VRL_SESSION_CONTENT, 1);
    s->monitor->proxy = &proxy;
    // This heartbeat does the copying into "pm", so it has to be built before the proxy's texts
    // change. After that a session without a proxy still shows TestFW and 3.2 there.
    std::string first = heartbeat(s);
    proxy.frameworkName = "OtherFW";
    proxy.frameworkVersion = "";
    vrlSession* later = makeSession(VRL_SESSION_AD, 2);
    vrlDictionary* hb = parsedHeartbeat(later);
    const auto* pm = static_cast<const vrlDictionary*>(vrl_dict_get(hb, "pm"));
    ASSERT_NE(nullptr, pm);
    EXPECT_STREQ("TestFW", vrl_dict_get_string(pm, "fw"));
    EXPECT_STREQ("3.2", vrl_dict_get_string(pm, "fwv"));
    EXPECT_EQ(nullptr, vrl_dict_get(hb, "fw"));  // this session has no proxy
    vrl_dict_destroy(hb);

    later->monitor->proxy = &proxy;
    // The same session now has a proxy, so the current name appears at the top level. The empty
    // version is left out instead of falling back to 3.2.
    hb = parsedHeartbeat(later);
    EXPECT_STREQ("OtherFW", vrl_dict_get_string(hb, "fw"));
    EXPECT_EQ(nullptr, vrl_dict_get(hb, "fwv"));
    vrl_dict_destroy(hb);
}

// The fields are filled on purpose, to show that the kind of session decides what is sent and not
// whether a value is present.
TEST_F(SequenceTest, GlobalSessionHasNoMonitorMembers) {
    vrlSession* s = makeSession(VRL_SESSION_GLOBAL, 1);
    s->assetName = "A";
    s->streamURL = "u";
    s->isLive = 1;
    s->duration = 10;
    vrlDictionary* hb = parsedHeartbeat(s);
    EXPECT_EQ(0, intMember(hb, "sf"));
    for (const char* key : {"an", "rs", "cdn", "ps", "pj", "cl", "pn", "br", "avgbr", "efps",
                            "afps", "url", "lv", "fw", "fwv", "pht", "bl", "csi", "dfcnt"}) {
        EXPECT_EQ(nullptr, vrl_dict_get(hb, key)) << key;
    }
    vrl_dict_destroy(hb);
}

// Follows a heartbeat that fails while being written: no text is returned, the event trace goes to
// the session log, and the drained event is not put back. Keeping the event would make the next
// heartbeat fail in the same way.
TEST_F(SequenceTest, UnwritableHeartbeatIsReportedAndNotSent) {
    vrlSession* s = makeSession(VRL_SESSION_CONTENT, 77);
    s->sendLogs = true;
    // An event holding a dictionary without a table cannot be written.
    vrlDictionary* event = protocol->makeSessionEndEvent(s);
    // Zeroed memory gives a dictionary whose table pointer is null, which is what makes the writer
    // give up.
    auto* broken = static_cast<vrlDictionary*>(std::calloc(1, sizeof(vrlDictionary)));
    ASSERT_EQ(1, vrl_dict_put_dict(event, "bad", broken));
    queueEvent(s, event);
    // Set by hand because the expected log line starts with it. The two spaces in that line come
    // from the one ending this text and the one that begins the appended drain.
    s->queueTrace = "0 sessend-0x1, ";

    EXPECT_EQ(nullptr, protocol->buildHeartbeat(s));
    // The trace went to the session log and was emptied; the event is gone.
    char** logs = vrl_session_take_logs(s);
    // The logs come back as a null-terminated array owned by the caller. Each entry has to be
    // freed as well as the array, and the null at index 1 shows that the failure logged one entry.
    ASSERT_NE(nullptr, logs);
    ASSERT_NE(nullptr, logs[0]);
    // The trace as it stood, with the drain of this heartbeat appended.
    EXPECT_EQ(0u, std::string(logs[0]).find(
                      "[1700000000.000] DEBUG: sid=77 0 sessend-0x1,  EventQueue- 0: "))
        << logs[0];
    EXPECT_EQ(nullptr, logs[1]);
    vrl_free(logs[0]);
    vrl_free(static_cast<void*>(logs));
    EXPECT_TRUE(s->queueTrace.empty());
    EXPECT_EQ(0, vrl_queue_count(s->eventQueue));

    // The next heartbeat is fine again.
    EXPECT_FALSE(heartbeat(s).empty());
}

// ---------------------------------------------------------------------------
// Average rendered frame rate
// ---------------------------------------------------------------------------

TEST_F(SequenceTest, AverageFrameRateIgnoresUnknownSamples) {
    // Each heartbeat takes one sample from the proxy while playing and sends the running mean as a
    // whole number. 30.9 gives 30, the unknown -1 leaves it there, 20.2 brings the mean to 25, and
    // the not-a-number changes nothing.
    ScriptProxy proxy;
    vrlSession* s = makeSession(VRL_SESSION_CONTENT, 1);
    s->monitor->proxy = &proxy;
    s->monitor->playerState = VRL_STATE_PLAYING;
    // 30, unknown, 20 and not-a-number: the mean of the known samples is 25.
    const double samples[] = {30.9, -1.0, 20.2, std::nan("")};
    const int32_t expected[] = {30, 30, 25, 25};
    for (size_t i = 0; i < 4; ++i) {
        proxy.fps = samples[i];
        vrlDictionary* hb = parsedHeartbeat(s);
        EXPECT_EQ(expected[i], intMember(hb, "afps")) << i;
        vrl_dict_destroy(hb);
    }
    // Two of the four samples counted. If the unknown ones were counted too, the mean would sink
    // although the frame rate had not changed.
    EXPECT_EQ(2, s->monitor->fpsCount);

    // A session whose proxy never knows its rate sends no "afps".
    vrlSession* unknown = makeSession(VRL_SESSION_CONTENT, 2);
    ScriptProxy blind;
    blind.fps = -1.0;
    unknown->monitor->proxy = &blind;
    unknown->monitor->playerState = VRL_STATE_PLAYING;
    vrlDictionary* hb = parsedHeartbeat(unknown);
    EXPECT_EQ(nullptr, vrl_dict_get(hb, "afps"));
    vrl_dict_destroy(hb);

    // Only while playing; a mean of 100 or more is not sent.
    s->monitor->playerState = VRL_STATE_PAUSED;
    // The mean of 25 is still known from the earlier heartbeats; the paused state alone keeps it
    // out.
    hb = parsedHeartbeat(s);
    EXPECT_EQ(nullptr, vrl_dict_get(hb, "afps"));
    vrl_dict_destroy(hb);
    vrlSession* fast = makeSession(VRL_SESSION_CONTENT, 3);
    ScriptProxy quick;
    quick.fps = 120.0;
    fast->monitor->proxy = &quick;
    fast->monitor->playerState = VRL_STATE_PLAYING;
    hb = parsedHeartbeat(fast);
    EXPECT_EQ(nullptr, vrl_dict_get(hb, "afps"));
    vrl_dict_destroy(hb);
}

// ---------------------------------------------------------------------------
// Concurrency: a heartbeat on a timer thread while others change the session
// ---------------------------------------------------------------------------

TEST_F(SequenceTest, HeartbeatReadsSharedValuesUnderTheSessionLock) {
    // Changes the session under its lock on one thread while another builds heartbeats. The count
    // of dropped frames tells whether taking and resetting it happens as one step: an increment
    // falling between the two would be lost and the sum would stay below 200.
    ScriptProxy proxy;
    vrlSession* s = makeSession(VRL_SESSION_CONTENT, 1);
    s->monitor->proxy = &proxy;
    s->monitor->playerState = VRL_STATE_PLAYING;

    std::thread writer([&] {
        for (int i = 0; i < 200; ++i) {
            platform.acquireLock(s->lock);
            s->assetName = "asset-" + std::to_string(i);
            s->viewerId = "viewer-" + std::to_string(i);
            s->monitor->cdnName = "cdn-" + std::to_string(i);
            s->monitor->resource = "res-" + std::to_string(i);
            s->monitor->cdnServerIp = "10.0.0." + std::to_string(i % 250);
            s->monitor->bitrate = i;
            // One frame per round makes 200 in total, the number the sum at the end has to reach.
            s->monitor->droppedFrames += 1;
            s->captionLanguage = i % 2 == 0 ? "en" : "fr";
            s->duration = i;
            vrl_dict_put_string(s->tags, "n", std::to_string(i).c_str());
            platform.releaseLock(s->lock);
        }
    });
    int32_t sent = 0;
    for (int i = 0; i < 50; ++i) {
        vrlDictionary* hb = parsedHeartbeat(s);
        int32_t dropped = 0;
        if (vrl_dict_get_int(hb, "dfcnt", &dropped)) {
            sent += dropped;
        }
        vrl_dict_destroy(hb);
    }
    writer.join();
    // Needed because the writer may outlast the 50 heartbeats. If those carried 180 frames, this
    // one, built after the join, has to carry the other 20.
    vrlDictionary* hb = parsedHeartbeat(s);
    sent += intMember(hb, "dfcnt");
    vrl_dict_destroy(hb);
    // Every dropped frame is reported exactly once.
    EXPECT_EQ(200, sent);
}

// Two threads build 100 events each while the main thread builds heartbeats. The check is on the
// final counter: had two events shared a number, an increment would be missing and the counter
// would end below 200.
TEST_F(SequenceTest, EventsFromManyThreadsGetDistinctNumbers) {
    ScriptProxy proxy;
    vrlSession* s = makeSession(VRL_SESSION_CONTENT, 1);
    s->monitor->proxy = &proxy;
    auto build = [&] {
        for (int i = 0; i < 100; ++i) {
            // The events are never queued, so the heartbeats do not drain them and each thread
            // destroys its own.
            vrl_dict_destroy(protocol->makeErrorEvent(s, "e", 0));
        }
    };
    std::thread t1(build);
    std::thread t2(build);
    for (int i = 0; i < 20; ++i) {
        EXPECT_FALSE(heartbeat(s).empty());
    }
    // Both threads have to be finished before the counter is read, and before the proxy and the
    // lambda they refer to go out of scope.
    t1.join();
    t2.join();
    EXPECT_EQ(200u, s->eventSequence);
}

}  // namespace
}  // namespace vrl_test
