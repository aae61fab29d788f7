// SPDX-License-Identifier: Apache-2.0
// The debugger-output sink: raw text, writes, the split into CR LF lines,
// concurrent writers and the echo to standard error.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "shim/Testing.h"
#include "shim/Win32.h"

namespace {

// Checks what the process keeps of text sent to OutputDebugStringW. That record is shared by the
// whole process, so the fixture empties it before and after a test. Tests write through the Win32
// call and read the result back as one joined text, as separate writes or as lines cut from the
// joined text. Echo to standard error is a separate switch that does not affect the record.
class DebugOutputTest : public ::testing::Test {
  protected:
    void SetUp() override { shim::clearDebugOutput(); }
    void TearDown() override {
        // The switch outlives a test, so leaving it on would send the output of later tests to
        // standard error.
        shim::setDebugEcho(false);
        shim::clearDebugOutput();
    }
};

using Lines = std::vector<std::u16string>;

}  // namespace

TEST_F(DebugOutputTest, KeepsRawTextWritesAndLines) {
    OutputDebugStringW(u"first\r\n");
    OutputDebugStringW(u"sec");
    OutputDebugStringW(u"ond\r\n");
    EXPECT_EQ(shim::debugOutput(), u"first\r\nsecond\r\n");
    // Writes keep the caller's boundaries, while lines ignore them: "sec" and "ond" are two writes
    // but one line.
    EXPECT_EQ(shim::debugWrites(), (Lines{u"first\r\n", u"sec", u"ond\r\n"}));
    EXPECT_EQ(shim::debugLines(), (Lines{u"first", u"second"}));
}

// A long run writes without end: the sink keeps only the newest writes.
TEST_F(DebugOutputTest, KeepsTheNewestWritesOfALongRun) {
    // The limit is 65536 writes and the loop makes 65539, so the three "old" ones are exactly
    // those pushed out.
    constexpr int kKept = 1 << 16;
    for (int i = 0; i < kKept + 3; ++i) {
        const std::u16string text = i < 3 ? u"old" : u"new";
        OutputDebugStringW(text.c_str());
    }
    const Lines writes = shim::debugWrites();
    // Stops the test on a wrong size, because front() on an empty vector would be undefined.
    ASSERT_EQ(writes.size(), static_cast<std::size_t>(kKept));
    EXPECT_EQ(writes.front(), u"new");
    EXPECT_EQ(shim::debugOutput().find(u"old"), std::u16string::npos);
}

TEST_F(DebugOutputTest, SplitsOnlyAtCrLf) {
    struct Case {
        const char* name;
        std::u16string raw;
        Lines lines;
    };
    const Case cases[] = {
        {"nothing", u"", {}},
        {"unterminated rest kept", u"a\r\nb", {u"a", u"b"}},
        {"line feed alone is text", u"a\nb\r\n", {u"a\nb"}},
        {"carriage return alone is text", u"a\rb\r\n", {u"a\rb"}},
        {"empty lines", u"\r\n\r\n", {u"", u""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture clears once per test and not per case, so without this the lines of earlier
        // cases would add up.
        shim::clearDebugOutput();
        OutputDebugStringW(c.raw.c_str());
        EXPECT_EQ(shim::debugLines(), c.lines);
    }
}

TEST_F(DebugOutputTest, NullWritesNothingAndTextEndsAtNul) {
    OutputDebugStringW(nullptr);
    EXPECT_TRUE(shim::debugWrites().empty());
    // The array goes on after the inner NUL, but the call takes a bare pointer and so ends at the
    // first NUL, after two characters.
    const char16_t withNul[] = u"ab\0cd";
    OutputDebugStringW(withNul);
    EXPECT_EQ(shim::debugOutput(), u"ab");
}

TEST_F(DebugOutputTest, ConcurrentWritesStayWhole) {
    constexpr int kThreads = 4;
    constexpr int kWrites = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // One digit for the thread number keeps the lines equally long: 7 for "thread ", 1 for
            // the digit and 5 for " line" give 13. More than ten threads would break that.
            const std::u16string line = u"thread " + std::u16string(1, u'0' + t) + u" line\r\n";
            for (int i = 0; i < kWrites; ++i) {
                OutputDebugStringW(line.c_str());
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Lines of different threads may come in any order, so the checks cover the total of 4 * 200 =
    // 800 and the shape of a line, not the sequence.
    const Lines lines = shim::debugLines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kWrites));
    for (const std::u16string& line : lines) {
        ASSERT_EQ(line.size(), 13u);
        EXPECT_EQ(line.substr(0, 7), u"thread ");
        EXPECT_EQ(line.substr(8), u" line");
    }
}

TEST_F(DebugOutputTest, EchoWritesUtf8ToStandardErrorWhenOn) {
    shim::setDebugEcho(true);
    EXPECT_TRUE(shim::debugEcho());
    ::testing::internal::CaptureStderr();
    OutputDebugStringW(u"caf\u00e9\r\n");
    // The one UTF-16 unit U+00E9 becomes the two bytes C3 A9, and the CR LF passes through
    // unchanged.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "caf\xC3\xA9\r\n");

    shim::setDebugEcho(false);
    ::testing::internal::CaptureStderr();
    OutputDebugStringW(u"quiet\r\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(shim::debugLines(), (Lines{u"caf\u00e9", u"quiet"}));
}

// Runs in a fresh process, where the sink first reads the environment.
TEST(DebugEchoSettingTest, EnvironmentTurnsEchoOn) {
    // This style starts the test program anew for the child. A plain fork would inherit a sink
    // that may already have settled its echo setting.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Both halves must hold: exit code 0 shows that the switch reads as on, and the pattern must
    // match what the child wrote to standard error.
    EXPECT_EXIT(
        {
            setenv("VRL_SHIM_ECHO_DEBUG", "1", 1);
            OutputDebugStringW(u"echoed line\r\n");
            std::exit(shim::debugEcho() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "echoed line");
}
