// SPDX-License-Identifier: Apache-2.0
// The log writer: threshold rule, prefixes, time stamps, the line cut, session
// log entry texts and bounded formatting.
#include "core/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/client_records.h"
#include "vrl/fake_platform.h"

using Velmora::FakePlatform;

namespace {

// 18 December 2026, 01:00:09.123 UTC.
constexpr int64_t kSomeTime = 1797555609123;
// Tied to kSomeTime: its last three digits, 123, are the milliseconds here, so the two constants
// must change together.
constexpr const char* kSomeStamp = "18/12/26 01:00:09.123";

// A client record with its settings and a logger pair, on a fake platform, with
// local time pinned to UTC.
class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The pointer from getenv may go stale once setenv runs, so the value is copied into
        // oldTz_ before TZ is changed.
        const char* tz = std::getenv("TZ");
        hadTz_ = tz != nullptr;
        if (hadTz_) {
            oldTz_ = tz;
        }
        setenv("TZ", "UTC", 1);
        tzset();
        client.settings = std::make_unique<vrlSettings>();
        client.platform = &platform;
        logger = vrlLogger{&platform, &client};
        // The threshold cache lives outside the fixture and would carry the level of an earlier
        // test into this one.
        vrl_log_reset_threshold();
    }
    void TearDown() override {
        // An unset TZ and an empty one are different to the C library, so the flag decides between
        // restoring the text and removing the variable.
        if (hadTz_) {
            setenv("TZ", oldTz_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
        vrl_log_reset_threshold();
    }

    // Configures logLevel as a new client initialisation would.
    void initWithLevel(int level) {
        client.settings->logLevel = level;
        vrl_log_reset_threshold();
    }
    std::vector<std::string> lines() const { return platform.consoleLines(); }

    FakePlatform platform{kSomeTime};
    vrlClient client;
    vrlLogger logger;

  private:
    bool hadTz_ = false;
    std::string oldTz_;
};

TEST_F(LogTest, InfoThresholdDropsDebugAndWritesInfo) {
    // A line passes when its level is not above the threshold, so at 3 INFO (3) is written and
    // DEBUG (4) is dropped.
    initWithLevel(3);
    vrl_log(&logger, VRL_LOG_DEBUG, "dropped");
    vrl_log(&logger, VRL_LOG_INFO, "hello");
    EXPECT_EQ(lines(),
              (std::vector<std::string>{std::string("libvrl:INFO:") + kSomeStamp + ": hello"}));
}

TEST_F(LogTest, EachLevelHasItsPrefix) {
    initWithLevel(9);  // above 4: every level goes through
    const struct {
        int level;
        const char* prefix;
    } cases[] = {
        {0, "libvrl:"},
        {VRL_LOG_ERROR, "libvrl:ERROR:"},
        {VRL_LOG_WARN, "libvrl:WARN:"},
        {VRL_LOG_INFO, "libvrl:INFO:"},
        {VRL_LOG_DEBUG, "libvrl:DEBUG:"},
        {7, "libvrl:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        platform.clearConsole();
        vrl_log(&logger, c.level, "t");
        ASSERT_EQ(lines().size(), 1u);
        EXPECT_EQ(lines()[0], std::string(c.prefix) + kSomeStamp + ": t");
    }
}

TEST_F(LogTest, OffAndNegativeThresholdsWriteNothing) {
    for (int configured : {0, -1, -5}) {
        SCOPED_TRACE(configured);
        initWithLevel(configured);
        // Level -2 against threshold -1 would pass a plain level <= threshold test, as would level
        // 0 against 0. A threshold of zero or less has to switch logging off whatever the
        // comparison says.
        for (int level = -2; level <= 6; ++level) {
            vrl_log(&logger, level, "x");
            vrl_logf(&logger, level, "%s", "x");
        }
    }
    EXPECT_TRUE(lines().empty());
}

// Five lines are sent and three survive. A level of 4 or less stays cached until the next reset; a
// higher one is read from the settings again for each line, so an edit to logLevel takes effect at
// once.
TEST_F(LogTest, ThresholdUpToFourIsCachedAboveFourReloadedEveryLine) {
    initWithLevel(2);
    vrl_log(&logger, VRL_LOG_WARN, "loads 2");
    client.settings->logLevel = 4;  // changed without a new init: the cache holds 2
    vrl_log(&logger, VRL_LOG_INFO, "dropped");

    initWithLevel(8);
    vrl_log(&logger, 8, "through");
    client.settings->logLevel = 1;  // 8 was not cached: this line reloads 1
    vrl_log(&logger, VRL_LOG_WARN, "dropped");
    vrl_log(&logger, VRL_LOG_ERROR, "error");

    const std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_NE(got[0].find("loads 2"), std::string::npos);
    EXPECT_NE(got[1].find("through"), std::string::npos);
    EXPECT_NE(got[2].find("error"), std::string::npos);
}

TEST_F(LogTest, ThresholdFollowsTheClientInitialisedNow) {
    initWithLevel(4);
    vrl_log(&logger, VRL_LOG_DEBUG, "first client");
    // Cleanup, then a new client with another level.
    vrlClient second;
    second.settings = std::make_unique<vrlSettings>();
    second.settings->logLevel = 1;
    vrlLogger secondLogger{&platform, &second};
    // The cached level does not belong to a logger: without this reset the first client's 4 would
    // still apply and let the second client's DEBUG line through.
    vrl_log_reset_threshold();
    vrl_log(&secondLogger, VRL_LOG_DEBUG, "dropped");
    vrl_log(&secondLogger, VRL_LOG_ERROR, "second client");
    const std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].find("first client"), std::string::npos);
    EXPECT_NE(got[1].find("second client"), std::string::npos);
}

TEST_F(LogTest, LongTextIsCutToAWholeLineOf2047Bytes) {
    initWithLevel(3);
    // The prefix counts towards the limit: 12 bytes of name and level, 21 of stamp and 2 for the
    // colon and space make 35, which leaves 2047 - 35 = 2012 bytes for text.
    const std::string prefix = std::string("libvrl:INFO:") + kSomeStamp + ": ";
    vrl_log(&logger, VRL_LOG_INFO, std::string(3000, 'x').c_str());
    ASSERT_EQ(lines().size(), 1u);
    const std::string line = lines()[0];
    EXPECT_EQ(line.size(), 2047u);
    EXPECT_EQ(line.substr(0, prefix.size()), prefix);
    EXPECT_EQ(line.substr(prefix.size()), std::string(2047 - prefix.size(), 'x'));

    // Exactly fitting text is kept whole.
    platform.clearConsole();
    vrl_log(&logger, VRL_LOG_INFO, std::string(2047 - prefix.size(), 'y').c_str());
    EXPECT_EQ(lines()[0].size(), 2047u);
}

TEST_F(LogTest, CutNeverSplitsAUtf8Sequence) {
    initWithLevel(3);
    const size_t prefix = (std::string("libvrl:INFO:") + kSomeStamp + ": ").size();
    const size_t room = 2047 - prefix;
    for (const std::string ch : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x8E\xAC"}) {
        // The padding shifts the sequences one byte at a time, so the limit falls at each possible
        // offset within a character of two, three or four bytes.
        for (size_t pad = 0; pad < ch.size(); ++pad) {
            SCOPED_TRACE("width " + std::to_string(ch.size()) + ", pad " + std::to_string(pad));
            std::string text(pad, 'a');
            while (text.size() < 3000) {
                text += ch;
            }
            platform.clearConsole();
            vrl_log(&logger, VRL_LOG_INFO, text.c_str());
            // Padding plus as many whole characters as fit, by integer division. For the
            // three-byte character without padding, 2012 / 3 = 670 characters make 2010 bytes and
            // two bytes of room stay unused; with two bytes of padding the sum is 2 + 2010 = 2012.
            const size_t whole = pad + (room - pad) / ch.size() * ch.size();
            ASSERT_EQ(lines().size(), 1u);
            EXPECT_EQ(lines()[0].size(), prefix + whole);
            EXPECT_EQ(lines()[0].substr(prefix), text.substr(0, whole));
        }
    }
}

TEST_F(LogTest, TimeStamps) {
    initWithLevel(3);
    // Clock values up to 1000 ms are printed as plain numbers; 1001 is the first shown as a date.
    // The last case checks that zero milliseconds still give three digits.
    const struct {
        int64_t clock;
        const char* stamp;
    } cases[] = {
        {0, "0"},
        {500, "500"},
        {1000, "1000"},
        {1001, "01/01/70 00:00:01.001"},
        {kSomeTime, kSomeStamp},
        {kSomeTime - 123, "18/12/26 01:00:09.000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clock);
        platform.clearConsole();
        platform.setEpochTimeMs(c.clock);
        vrl_log(&logger, VRL_LOG_INFO, "t");
        ASSERT_EQ(lines().size(), 1u);
        EXPECT_EQ(lines()[0], std::string("libvrl:INFO:") + c.stamp + ": t");
    }
}

TEST_F(LogTest, TimeStampIsLocalTime) {
    // POSIX TZ offsets count westwards, so a minus sign lies ahead of UTC and 01:00 becomes 03:00.
    // TearDown puts the zone back.
    setenv("TZ", "UTC-2", 1);  // two hours east of UTC
    tzset();
    char stamp[64];
    vrl_log_timestamp(stamp, sizeof stamp, static_cast<uint64_t>(kSomeTime));
    EXPECT_STREQ(stamp, "18/12/26 03:00:09.123");
}

TEST_F(LogTest, FormattedLine) {
    initWithLevel(3);
    vrl_logf(&logger, VRL_LOG_INFO, "hearbeat=%d(ms), pht monitoring=%s", 20, "false");
    vrl_logf(&logger, VRL_LOG_DEBUG, "%s", "dropped");
    EXPECT_EQ(lines(), (std::vector<std::string>{std::string("libvrl:INFO:") + kSomeStamp +
                                                 ": hearbeat=20(ms), pht monitoring=false"}));
}

TEST_F(LogTest, MissingPartsWriteNothing) {
    vrl_log(nullptr, VRL_LOG_ERROR, "x");  // threshold cannot load: nothing
    vrlClient bare;                        // no settings
    vrlLogger noSettings{&platform, &bare};
    // This relies on the reset in SetUp: no level is cached yet, so it has to come from the
    // settings, which this client lacks.
    vrl_log(&noSettings, VRL_LOG_ERROR, "x");
    initWithLevel(3);
    vrlLogger noPlatform{nullptr, &client};
    // The level loads here and lets ERROR through; the line is lost because there is no platform
    // to write it to.
    vrl_log(&noPlatform, VRL_LOG_ERROR, "x");
    // A null text does not drop the line: prefix and stamp are written with nothing after them,
    // which is the one line expected below.
    vrl_log(&logger, VRL_LOG_ERROR, nullptr);
    EXPECT_EQ(lines(),
              (std::vector<std::string>{std::string("libvrl:ERROR:") + kSomeStamp + ": "}));
}

TEST_F(LogTest, LinesFromSeveralThreadsAreWhole) {
    initWithLevel(3);
    auto work = [&] {
        for (int i = 0; i < 200; ++i) {
            vrl_logf(&logger, VRL_LOG_INFO, "line %d", i);
        }
    };
    std::thread t1(work), t2(work);
    t1.join();
    t2.join();
    const std::vector<std::string> got = lines();
    // Two threads of 200 lines each, in no fixed order. A lost or merged line would change the
    // count or break a prefix.
    ASSERT_EQ(got.size(), 400u);
    const std::string prefix = std::string("libvrl:INFO:") + kSomeStamp + ": line ";
    for (const std::string& line : got) {
        EXPECT_EQ(line.substr(0, prefix.size()), prefix);
    }
}

// ---------------------------------------------------------------------------
// Session log entry texts
// ---------------------------------------------------------------------------

TEST(LogEntryText, Forms) {
    // A null and an empty label read the same, with no stray space. A label is copied as given, so
    // its colon is part of it and is not added by the function.
    const struct {
        const char* name;
        const char* label;
        bool withSid;
        const char* expected;
    } cases[] = {
        {"sid, no label", nullptr, true, "[1797555609.123] sid=-42 change state to PLAYING"},
        {"sid, empty label", "", true, "[1797555609.123] sid=-42 change state to PLAYING"},
        {"sid, label", "WARNING:", true,
         "[1797555609.123] WARNING: sid=-42 change state to PLAYING"},
        {"no sid, no label", nullptr, false, "[1797555609.123] change state to PLAYING"},
        {"no sid, label", "INFO :", false, "[1797555609.123] INFO : change state to PLAYING"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char buf[VRL_TEXT_SIZE];
        const int n = vrl_log_entry_text(buf, sizeof buf, kSomeTime, c.label, c.withSid, -42,
                                         "change state to PLAYING");
        EXPECT_STREQ(buf, c.expected);
        EXPECT_EQ(n, static_cast<int>(std::string(c.expected).size()));
    }
}

TEST(LogEntryText, SecondsKeepTheirMilliseconds) {
    char buf[64];
    // 1005 ms is 1 second and 5 milliseconds; without zero padding it would read as 1.5. A null
    // text counts as empty, but the space after the sid stays.
    vrl_log_entry_text(buf, sizeof buf, 1005, "INFO:", true, 7, nullptr);
    EXPECT_STREQ(buf, "[1.005] INFO: sid=7 ");
    vrl_log_entry_text(buf, sizeof buf, 0, nullptr, false, 0, "x");
    EXPECT_STREQ(buf, "[0.000] x");
}

TEST(LogEntryText, LongTextIsBounded) {
    char buf[VRL_TEXT_SIZE];
    const std::string text(4000, 'z');
    const int n = vrl_log_entry_text(buf, sizeof buf, 1000, nullptr, true, 1, text.c_str());
    // The result is the length the full text needs, 14 + 4000 = 4014, although the buffer keeps
    // only VRL_TEXT_SIZE - 1 bytes. A caller can detect a cut by comparing the two.
    EXPECT_EQ(n, static_cast<int>(std::string("[1.000] sid=1 ").size() + text.size()));
    EXPECT_EQ(std::string(buf).size(), VRL_TEXT_SIZE - 1);
}

// ---------------------------------------------------------------------------
// Bounded formatting
// ---------------------------------------------------------------------------

TEST(BoundedFormat, TruncatesTerminatesAndReportsTheFullLength) {
    const struct {
        size_t size;
        const char* expected;
    } cases[] = {
        {16, "key=12345"},  // fits
        {10, "key=12345"},  // exactly fits with its terminator
        {9, "key=1234"},    // one byte short
        {2, "k"},           // one byte of text
        {1, ""},            // only the terminator
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        char buf[16];
        // The filler makes a stray write visible, since the formatted text contains no such
        // character.
        std::fill(std::begin(buf), std::end(buf), '#');
        EXPECT_EQ(vrl_format(buf, c.size, "key=%d", 12345), 9);
        EXPECT_STREQ(buf, c.expected);
        // With size 9 the terminator sits at index 8, so index 9 must still hold the filler. With
        // size 16 only 10 bytes are used, and index 10 is still inside the buffer.
        const size_t written = std::min<size_t>(c.size, 10);  // text and terminator
        EXPECT_EQ(buf[written - 1], '\0');
        EXPECT_EQ(buf[written], '#');  // nothing written past it
    }
}

// Reaches vrl_vformat with a format the compiler cannot check.
int formatThroughList(char* buf, size_t size, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const int n = vrl_vformat(buf, size, fmt, args);
    va_end(args);
    return n;
}

TEST(BoundedFormat, NoBufferOrNoFormat) {
    EXPECT_EQ(vrl_format(nullptr, 0, "%s", "abc"), 3);
    EXPECT_EQ(vrl_format(nullptr, 8, "%s", "abc"), 3);  // null buffer: only measured
    char buf[4] = "xyz";
    // A null format gives -1 and still leaves a terminated buffer: the old text is replaced by the
    // empty string.
    EXPECT_EQ(formatThroughList(buf, sizeof buf, nullptr), -1);
    EXPECT_STREQ(buf, "");
}

}  // namespace
