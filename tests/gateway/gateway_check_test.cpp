// SPDX-License-Identifier: Apache-2.0
// The gateway's heartbeat checks on their own: which documents pass, which problem
// line each spoiled member gives, and how sequence numbers are followed per session.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/gateway/heartbeat_samples.h"
#include "tools/gateway/heartbeat_check.h"

namespace Velmora::gateway {
namespace {

using testing::contentHeartbeat;
using testing::globalHeartbeat;
using testing::withEvents;

// Starts from an empty list, so the result holds the problems of this one document and nothing
// from an earlier check.
std::vector<std::string> shapeProblems(const Json& hb) {
    std::vector<std::string> problems;
    checkHeartbeatShape(hb, problems);
    return problems;
}

// Each line gets its own line break, so a single string comparison covers the text, number and
// order of the problems. No problems give "", one gives "text\n".
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines)
        out += l + "\n";
    return out;
}

TEST(HeartbeatShape, WellFormedHeartbeatsPass) {
    // Besides the plain content and global heartbeats, the samples cover several event types
    // together, optional members and a missing "err", so a check that becomes too strict shows up
    // here.
    const Json samples[] = {
        contentHeartbeat(1, 0),
        globalHeartbeat(2, 0),
        withEvents(contentHeartbeat(3, 4),
                   {"TlmStateChangeEvent", "TlmErrorEvent", "TlmCustomEvent", "TlmSeekEvent",
                    "TlmDataSamplesEvent", "TlmSessionEndEvent"},
                   0),
        [] {
            // The sid is -5 to prove that the check asks for an integer and not for a positive
            // one.
            Json hb = globalHeartbeat(-5, 1);  // sids may print negative
            hb["lg"] = Json::array({"INFO: one", "DEBUG: two"});
            hb["tags"] = Json::object({{"k", "v"}});
            hb["vid"] = "";
            hb["le"] = "TLS";
            return hb;
        }(),
        [] {
            Json hb = contentHeartbeat(4, 2);  // acknowledged by a reply without "err"
            hb["hbinfos"][0].erase("err");
            return hb;
        }(),
    };
    // On failure the whole document is printed, as the samples have no names.
    for (const Json& hb : samples)
        EXPECT_EQ(joined(shapeProblems(hb)), "") << hb.dump();
}

// One way to damage a good heartbeat. The name becomes part of the test name, and spoil changes
// the document in place.
struct ShapeCase {
    const char* name;
    std::function<void(Json&)> spoil;
    const char* problem;  // the one line expected
};

// Rows print as their names in test listings.
void PrintTo(const ShapeCase& row, std::ostream* os) {
    *os << row.name;
}

class HeartbeatShapeCases : public ::testing::TestWithParam<ShapeCase> {};

// Every row starts from a fresh heartbeat whose "evs"[0] is a TlmErrorEvent and "evs"[1] a
// TlmSeekEvent; the rows rely on these positions. Since the whole output is compared, a spoiled
// member that caused a second line would fail as well. A new row should therefore break one rule
// only.
TEST_P(HeartbeatShapeCases, GiveOneProblemLine) {
    Json hb = withEvents(contentHeartbeat(9, 0), {"TlmErrorEvent", "TlmSeekEvent"}, 0);
    GetParam().spoil(hb);
    EXPECT_EQ(joined(shapeProblems(hb)), std::string(GetParam().problem) + "\n");
}

// The type names in the messages separate whole numbers from others: 1.5 is reported as "number"
// and 0 as "integer". Paths name the outer member first and give array positions from 0, as in
// "hbinfos"[1]."seq".
const ShapeCase kShapeCases[] = {
    {"MissingSid", [](Json& hb) { hb.erase("sid"); }, R"(missing member "sid")"},
    {"MissingAd", [](Json& hb) { hb.erase("ad"); }, R"(missing member "ad")"},
    {"SeqAsString", [](Json& hb) { hb["seq"] = "0"; },
     R"(member "seq" should be integer, got string)"},
    {"StAsDouble", [](Json& hb) { hb["st"] = 1.5; },
     R"(member "st" should be integer, got number)"},
    {"SdkAsInteger", [](Json& hb) { hb["sdk"] = 0; },
     R"(member "sdk" should be bool, got integer)"},
    {"SstAsString", [](Json& hb) { hb["sst"] = "1"; },
     R"(member "sst" should be number, got string)"},
    {"OptionalBrAsString", [](Json& hb) { hb["br"] = "800"; },
     R"(member "br" should be integer, got string)"},
    {"NullClid", [](Json& hb) { hb["clid"] = nullptr; },
     R"(member "clid" should be string, got null)"},
    {"CtsPresent", [](Json& hb) { hb["cts"] = 1700000000.5; }, R"("cts" present)"},
    {"UnexpectedMember", [](Json& hb) { hb["bitrate"] = 1; }, R"(unexpected member "bitrate")"},
    {"WrongType", [](Json& hb) { hb["t"] = "TlmHb"; },
     R"(member "t" is "TlmHb", not "TlmSessionHb")"},
    {"PmWithoutSch", [](Json& hb) { hb["pm"].erase("sch"); }, R"(missing member "pm"."sch")"},
    {"PmScreenAsString", [](Json& hb) { hb["pm"]["sw"] = "1920"; },
     R"(member "pm"."sw" should be integer, got string)"},
    {"HbInfoWithoutSeq", [](Json& hb) { hb["hbinfos"][1].erase("seq"); },
     R"(missing member "hbinfos"[1]."seq")"},
    {"EmptyHbInfos", [](Json& hb) { hb["hbinfos"] = Json::array(); },
     R"(member "hbinfos" is an empty array)"},
    {"EmptyEvents", [](Json& hb) { hb["evs"] = Json::array(); },
     R"(member "evs" is an empty array)"},
    {"LogEntryNotText",
     [](Json& hb) {
         // The first entry is valid text, so the expected line must point at position 1 and leave
         // position 0 alone.
         hb["lg"] = Json::array({"a", 2});
     },
     R"(member "lg"[1] should be string, got integer)"},
    {"UnknownEventType", [](Json& hb) { hb["evs"][1]["t"] = "TlmBogusEvent"; },
     R"(unknown event type "TlmBogusEvent" in "evs"[1])"},
    {"EventWithoutSeq", [](Json& hb) { hb["evs"][0].erase("seq"); },
     R"(missing member "evs"[0]."seq")"},
    {"ErrorEventWithoutFt", [](Json& hb) { hb["evs"][0].erase("ft"); },
     R"(missing member "evs"[0]."ft")"},
    {"SeekWithUnknownAct", [](Json& hb) { hb["evs"][1]["act"] = "jump"; },
     R"(member "evs"[1]."act" is "jump", not one of "pss", "pse", "bd", "bu")"},
    {"EventNotObject", [](Json& hb) { hb["evs"][0] = 5; },
     R"(member "evs"[0] should be object, got integer)"},
    {"StateChangeWithoutValues",
     [](Json& hb) {
         // The error event is replaced by a state change before both values are removed, because
         // the expected line is about an event that has neither of them.
         hb["evs"][0] = testing::event("TlmStateChangeEvent", 0);
         hb["evs"][0].erase("old");
         hb["evs"][0].erase("new");
     },
     R"(state change "evs"[0] has neither "old" nor "new")"},
};

// The row name is the suffix of the test name, so it must be unique within the table and, as
// GoogleTest demands, hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Spoiled, HeartbeatShapeCases, ::testing::ValuesIn(kShapeCases),
                         [](const auto& row) { return std::string(row.param.name); });

// An array has none of the required members, yet the check must stop at the wrong type and not add
// a "missing member" line for each.
TEST(HeartbeatShape, NonObjectIsOneProblem) {
    EXPECT_EQ(joined(shapeProblems(Json::array())), "heartbeat should be an object, got array\n");
}

// One heartbeat of a session: its "seq" and the "seq" of the events it carries.
struct Beat {
    int64_t seq;
    // May be empty; the heartbeat then gets no "evs" from the test.
    std::vector<int64_t> eventSeqs;
};

// The heartbeats are fed in the order given, and the problems of all of them are collected in one
// text.
struct SequenceCase {
    const char* name;
    std::vector<Beat> beats;
    const char* problems;  // all lines, in order
};

// Rows print as their names in test listings.
void PrintTo(const SequenceCase& row, std::ostream* os) {
    *os << row.name;
}

class SessionSequenceCases : public ::testing::TestWithParam<SequenceCase> {};

// One SessionSequence lives through the whole row, since what is tested is its memory of the last
// numbers seen. The problem list is not cleared between heartbeats either, so a line given too
// early or too often also shows.
TEST_P(SessionSequenceCases, FollowOneSession) {
    SessionSequence sequence;
    std::vector<std::string> problems;
    for (const Beat& b : GetParam().beats) {
        Json hb = globalHeartbeat(1, b.seq);
        // "evs" is set only when there are events to put in, because the shape check treats an
        // empty array as a problem and these heartbeats should stay well formed.
        if (!b.eventSeqs.empty()) {
            hb["evs"] = Json::array();
            for (int64_t s : b.eventSeqs)
                hb["evs"].push_back(testing::event("TlmCustomEvent", s));
        }
        sequence.check(hb, problems);
    }
    EXPECT_EQ(joined(problems), GetParam().problems);
}

// Going from 0 to 3 leaves out 1 and 2, hence "skips 2". In GoesBackwards the numbers are 4, 2, 3:
// only the 2 is reported, because it then becomes the last number and 3 follows it. Event numbers
// are looser: they may jump from 0 to 5, but may not repeat or fall, whether inside one heartbeat
// or from one to the next.
const SequenceCase kSequenceCases[] = {
    {"InOrder", {{0, {0, 1}}, {1, {}}, {2, {2}}}, ""},
    {"FirstSeenMayStartLate", {{7, {40}}, {8, {41}}}, ""},
    {"EventSeqMaySkip", {{0, {0}}, {1, {5}}}, ""},
    {"Repeats", {{0, {}}, {1, {}}, {1, {}}}, "seq 1 repeats\n"},
    {"Skips", {{0, {}}, {3, {}}}, "seq 3 skips 2 (last was 0)\n"},
    {"GoesBackwards", {{4, {}}, {2, {}}, {3, {}}}, "seq 2 goes backwards (last was 4)\n"},
    {"EventSeqBackwardsAcrossHeartbeats",
     {{0, {3, 4}}, {1, {2}}},
     "event seq 2 goes backwards (last was 4)\n"},
    {"EventSeqBackwardsWithinHeartbeat",
     {{0, {3, 1}}},
     "event seq 1 goes backwards (last was 3)\n"},
    {"EventSeqRepeats", {{0, {3}}, {1, {3}}}, "event seq 3 repeats\n"},
};

INSTANTIATE_TEST_SUITE_P(Sessions, SessionSequenceCases, ::testing::ValuesIn(kSequenceCases),
                         [](const auto& row) { return std::string(row.param.name); });

// The first call sets the last number to 0, which gives the second call something to wrongly
// compare against or overwrite.
TEST(SessionSequence, SkipsMembersItCannotRead) {
    SessionSequence sequence;
    std::vector<std::string> problems;
    Json hb = globalHeartbeat(1, 0);
    sequence.check(hb, problems);
    hb["seq"] = "1";  // the shape check reports this one
    // The two entries are unreadable in different ways: one is not an object, the other is an
    // object whose "seq" is text. Neither may throw or add a line.
    hb["evs"] = Json::array({5, Json::object({{"seq", "x"}})});
    sequence.check(hb, problems);
    EXPECT_TRUE(problems.empty()) << joined(problems);
    // Still 0: an unreadable "seq" leaves the remembered number as it was, so the next good
    // heartbeat is compared with the last good one.
    EXPECT_EQ(sequence.lastSeq(), 0);
}

// Numbers without a name fall back to a text that keeps the number, as 2 does, so an unexpected
// state stays readable.
TEST(PlayerState, NamesTheStatesTheClientSends) {
    EXPECT_EQ(playerStateText(1), "STOPPED");
    EXPECT_EQ(playerStateText(3), "PLAYING");
    EXPECT_EQ(playerStateText(6), "BUFFERING");
    EXPECT_EQ(playerStateText(12), "PAUSED");
    EXPECT_EQ(playerStateText(98), "NOTMONITORED");
    EXPECT_EQ(playerStateText(100), "UNKNOWN");
    EXPECT_EQ(playerStateText(2), "STATE(2)");
}

}  // namespace
}  // namespace Velmora::gateway
