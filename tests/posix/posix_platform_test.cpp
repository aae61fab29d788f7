// SPDX-License-Identifier: Apache-2.0
// PosixPlatform's small operations: metadata and the system facts behind it,
// the network and version texts, console lines, locks, randoms and the clock.
#include "vrl/posix_platform.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/console_writer.h"
#include "platform/posix/system_facts.h"
#include "tests/posix/test_support.h"

namespace Velmora {
namespace {

using testing::Guarded;
using testing::TempDir;

// The path needs a parent directory, which is created if missing. The temporary stream closes at
// the end of its statement, so the text is on disk before the caller goes on; an existing file is
// replaced.
void writeFile(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
}

// For tests that do not look at console output; they set further options on the returned copy.
PosixPlatformOptions quietOptions() {
    PosixPlatformOptions options;
    options.consoleSink = [](const std::string&) {};
    return options;
}

TEST(PosixPlatformTest, MetadataDescribesTheSystemAndTheOptions) {
    PosixPlatformOptions options = quietOptions();
    options.deviceType = DEVICE_TYPE_SETTOP;
    PosixPlatform platform(options);
    PlatformMetadata* metadata = platform.getPlatformMetadata();
    ASSERT_NE(metadata, nullptr);
    // A second call must return the same object, so callers can keep the pointer while the
    // platform lives.
    EXPECT_EQ(platform.getPlatformMetadata(), metadata);

    // uname gives the expected release independently of the platform, so the test holds on
    // whatever kernel runs it.
    utsname names{};
    ASSERT_EQ(::uname(&names), 0);
#ifdef __linux__
    EXPECT_EQ(metadata->operatingSystemName, "LINUX");
#endif
    EXPECT_EQ(metadata->operatingSystemVersion, names.release);
    EXPECT_EQ(metadata->deviceType, DEVICE_TYPE_SETTOP);
    // Nothing was set for these fields, so they must show their "unknown" values: -1, 0.0 or an
    // empty text.
    EXPECT_EQ(metadata->screenWidth, -1);
    EXPECT_EQ(metadata->screenHeight, -1);
    EXPECT_EQ(metadata->screenScaleFactor, 0.0);
    EXPECT_TRUE(metadata->frameworkName.empty());
    EXPECT_TRUE(metadata->deviceVersion.empty());
}

struct DmiCase {
    const char* name;
    // Pairs of file name and contents; a file left out is not created, which stands for a fact the
    // system does not offer.
    std::vector<std::pair<std::string, std::string>> files;
    const char* manufacturer;
    const char* brand;
    const char* model;
};

// Manufacturer comes from sys_vendor, model from product_name, and brand from board_vendor or, if
// that is missing or blank, product_family. Surrounding white space is trimmed: "  Model 7  \n"
// becomes "Model 7".
TEST(PosixPlatformTest, DeviceFactsComeFromTheDmiFiles) {
    const std::vector<DmiCase> cases = {
        {"all present",
         {{"sys_vendor", "Maker Inc.\n"},
          {"board_vendor", "Board Co\n"},
          {"product_family", "Family\n"},
          {"product_name", "  Model 7  \n"}},
         "Maker Inc.",
         "Board Co",
         "Model 7"},
        {"brand from the product family without a board vendor",
         {{"sys_vendor", "Maker\n"}, {"product_family", "Family X\n"}},
         "Maker",
         "Family X",
         ""},
        {"blank board vendor falls back too",
         {{"board_vendor", " \n"}, {"product_family", "Fam\n"}},
         "",
         "Fam",
         ""},
        {"nothing readable", {}, "", "", ""},
    };
    for (const DmiCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (const auto& [file, text] : c.files) {
            writeFile(dir / file, text);
        }
        PlatformMetadata metadata;
        posix::fillDeviceFacts(dir.path(), metadata);
        EXPECT_EQ(metadata.deviceManufacturer, c.manufacturer);
        EXPECT_EQ(metadata.deviceBrand, c.brand);
        EXPECT_EQ(metadata.deviceModel, c.model);
    }
}

const char* const kRouteHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

struct RouteCase {
    const char* name;
    std::string routes;  // lines after the header
    std::vector<std::string> wireless;
    const char* defaultInterface;
    const char* connectionType;
};

// A default route has destination 00000000 and needs the "up" bit, the lowest of the flags: 0003
// has it, 0002 does not. Among several the lowest metric wins, so wlan0 at 600 beats eth0 at 700
// although it is listed second.
TEST(PosixPlatformTest, ConnectionTypeFollowsTheDefaultRoute) {
    const std::vector<RouteCase> cases = {
        {"wired default route",
         "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
         "wlan0\t0002A8C0\t00000000\t0001\t0\t0\t600\t00FFFFFF\t0\t0\t0\n",
         {"wlan0"},
         "eth0",
         "Other"},
        {"wireless default route",
         "wlan0\t00000000\t0102A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n",
         {"wlan0"},
         "wlan0",
         "WiFi"},
        {"lowest metric wins",
         "eth0\t00000000\t0102A8C0\t0003\t0\t0\t700\t00000000\t0\t0\t0\n"
         "wlan0\t00000000\t0102A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n",
         {"wlan0"},
         "wlan0",
         "WiFi"},
        {"a route that is down is ignored",
         "wlan0\t00000000\t0102A8C0\t0002\t0\t0\t600\t00000000\t0\t0\t0\n",
         {"wlan0"},
         "",
         "Other"},
        {"no default route",
         "eth0\t0002A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
         {},
         "",
         "Other"},
        {"malformed lines are skipped",
         "garbage\n"
         "eth0\tZZZZ\t0\t0003\t0\t0\t0\t00000000\n"
         "eth1\t00000000\t0102A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
         {},
         "eth1",
         "Other"},
    };
    for (const RouteCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeFile(dir / "route", std::string(kRouteHeader) + c.routes);
        // eth0 exists without a "wireless" subdirectory. That subdirectory is what makes an
        // interface count as WiFi, so the loop below creates it for the wireless ones.
        std::filesystem::create_directories(dir / "net/eth0");
        for (const std::string& iface : c.wireless) {
            std::filesystem::create_directories(dir / ("net/" + iface + "/wireless"));
        }
        EXPECT_EQ(posix::defaultRouteInterface(dir / "route"), c.defaultInterface);
        EXPECT_EQ(posix::connectionTypeText(dir / "route", dir / "net"), c.connectionType);
    }
    TempDir empty;
    // An unreadable route table is treated like one without a default route.
    EXPECT_EQ(posix::connectionTypeText(empty / "missing", empty / "net"), "Other");
}

TEST(PosixPlatformTest, NetworkAndVersionTexts) {
    PosixPlatformOptions options = quietOptions();
    options.appVersion = "2.5.1";
    PosixPlatform platform(options);
    char buffer[2048];

    // The result is the text's length without the terminator, so 4 for "None".
    EXPECT_EQ(platform.getLinkEncryption(buffer, sizeof buffer), 4);
    EXPECT_STREQ(buffer, "None");
    const int32_t n = platform.getConnectionType(buffer, sizeof buffer);
    // The real route table of the machine decides here, so either text is right.
    EXPECT_TRUE(std::string(buffer) == "WiFi" || std::string(buffer) == "Other") << buffer;
    EXPECT_EQ(n, static_cast<int32_t>(std::strlen(buffer)));
    EXPECT_EQ(platform.getAppVersion(buffer, sizeof buffer), 5);
    EXPECT_STREQ(buffer, "2.5.1");

    // A text that does not fit is not cut short.
    char small[5] = {'x', 'x', 'x', 'x', 'x'};
    // "2.5.1" needs 6 bytes with its terminator and the buffer has 5. The result is below 1 and
    // the buffer, filled with x beforehand, must now hold an empty string.
    EXPECT_LT(platform.getAppVersion(small, sizeof small), 1);
    EXPECT_STREQ(small, "");
    // "None" and its terminator fill the 5 bytes exactly, the largest text that fits.
    EXPECT_EQ(platform.getLinkEncryption(small, sizeof small), 4);
    EXPECT_LT(platform.getLinkEncryption(buffer, 0), 1);
    EXPECT_LT(platform.getLinkEncryption(nullptr, 16), 1);

    PosixPlatform unversioned(quietOptions());
    // Without an appVersion in the options there is no text to give, which is reported like a
    // failure.
    EXPECT_LT(unversioned.getAppVersion(buffer, sizeof buffer), 1);
}

TEST(PosixPlatformTest, ConsoleHandsOneLineEndingInALineFeedPerCall) {
    std::vector<std::string> lines;  // the console thread's until the platform is gone
    {
        PosixPlatformOptions options;
        // The sink runs on the console thread and takes no lock, so the test may read the vector
        // only after the platform's destructor has returned.
        options.consoleSink = [&lines](const std::string& line) { lines.push_back(line); };
        PosixPlatform platform(options);
        platform.consoleLog("libvrl:INFO:01/02/2026 10:00:00.000: started");
        platform.consoleLog("already ended\n");
        platform.consoleLog("");
        platform.consoleLog(nullptr);
    }
    // A line feed is added only where one is missing, and a null pointer counts as an empty line.
    // All four lines are there because the destructor writes out what is still queued.
    EXPECT_EQ(lines, (std::vector<std::string>{"libvrl:INFO:01/02/2026 10:00:00.000: started\n",
                                               "already ended\n", "\n", "\n"}));
}

TEST(PosixPlatformTest, ConsoleWritesToStandardErrorByDefault) {
    ::testing::internal::CaptureStderr();
    {
        // The inner scope ends before the captured text is read, so the console thread has written
        // its line by then.
        PosixPlatform platform;
        platform.consoleLog("to stderr");
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "to stderr\n");
}

// A console sink that holds the console thread on its first line until released.
struct HeldSink {
    struct State {
        std::vector<std::string> lines;
        bool released = false;
    };
    // The returned sink refers to this object, which must outlive the writer using it. It records
    // a line before it blocks, so waitForLines(1) tells the test that the console thread is held.
    posix::ConsoleWriter::Sink sink() {
        return [this](const std::string& line) {
            const bool first = state.update([&](State& s) {
                s.lines.push_back(line);
                return s.lines.size() == 1;
            });
            // The wait is a separate step after update(), so the recorded lines stay readable
            // while the first call is held; later calls pass straight through.
            if (first) {
                state.waitFor([](State& s) { return s.released; });
            }
        };
    }
    bool waitForLines(std::size_t count) {
        return state.waitFor([count](State& s) { return s.lines.size() >= count; });
    }
    void release() {
        state.update([](State& s) { return s.released = true; });
    }
    std::vector<std::string> lines() {
        return state.read([](State& s) { return s.lines; });
    }
    Guarded<State> state;
};

TEST(PosixPlatformTest, ConsoleLogNeverWaitsForTheSink) {
    HeldSink held;
    PosixPlatformOptions options;
    options.consoleSink = held.sink();
    PosixPlatform platform(options);
    // Destroyed before the platform, so a failed ASSERT frees the console thread before the
    // platform's destructor runs.
    struct ReleaseOnExit {
        HeldSink& held;
        ~ReleaseOnExit() { held.release(); }
    } releaseOnExit{held};

    platform.consoleLog("first");
    // "first" must have left the queue for the sink, or it would take one of the 1024 places and
    // shift the counts below.
    ASSERT_TRUE(held.waitForLines(1));
    // The sink is held: the queue takes 1024 lines, the rest are dropped.
    for (int i = 0; i < 1100; ++i) {
        platform.consoleLog(("line " + std::to_string(i)).c_str());
    }
    held.release();
    // "first", the 1024 queued lines and one notice of the drops make 1026.
    ASSERT_TRUE(held.waitForLines(1 + 1024 + 1));
    const std::vector<std::string> lines = held.lines();
    EXPECT_EQ(lines[1], "line 0\n");
    EXPECT_EQ(lines[1024], "line 1023\n");
    // 1100 lines were offered to 1024 places, so 76 were dropped; the notice follows the last line
    // that was kept.
    EXPECT_EQ(lines[1025], "76 console lines dropped\n");
}

TEST(ConsoleWriterTest, DroppedLinesAreCountedWhereTheyWouldHaveBeen) {
    HeldSink held;
    // Room for two waiting lines, besides the one that the sink is holding.
    posix::ConsoleWriter writer(held.sink(), 2);
    struct ReleaseOnExit {
        HeldSink& held;
        ~ReleaseOnExit() { held.release(); }
    } releaseOnExit{held};
    writer.write("1\n");
    ASSERT_TRUE(held.waitForLines(1));
    for (const char* line : {"2\n", "3\n", "4\n", "5\n", "6\n"}) {
        writer.write(line);  // 2 and 3 wait, the others are dropped
    }
    held.release();
    ASSERT_TRUE(held.waitForLines(4));
    writer.write("7\n");
    // After this call the writer has no thread left, so the next write reaches the sink directly
    // from the caller.
    writer.finish();
    writer.write("after the thread\n");  // at once, on this thread
    EXPECT_EQ(held.lines(),
              (std::vector<std::string>{"1\n", "2\n", "3\n", "3 console lines dropped\n", "7\n",
                                        "after the thread\n"}));
}

TEST(PosixPlatformTest, LocksExcludeAndNullHandlesDoNothing) {
    PosixPlatform platform(quietOptions());
    platform.acquireLock(nullptr);
    platform.releaseLock(nullptr);
    platform.destroyLock(nullptr);

    void* lock = platform.createLock();
    ASSERT_NE(lock, nullptr);
    // Deliberately a plain variable: without mutual exclusion, increments from the four threads
    // could be lost and the total would fall short of 4 * 10000.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                platform.acquireLock(lock);
                ++counter;
                platform.releaseLock(lock);
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(counter, 40000);
    // The lock is destroyed only after the joins, when no thread can still hold it.
    platform.destroyLock(lock);
}

TEST(PosixPlatformTest, RandomNumbersVaryAcrossAllBits) {
    PosixPlatform platform(quietOptions());
    std::set<uint32_t> seen;
    // A bit that is set in at least one value ends as 1 in ored, and a bit that is clear in at
    // least one ends as 0 in anded. All ones and zero together mean that none of the 32 bits was
    // stuck.
    uint32_t ored = 0;
    uint32_t anded = 0xFFFFFFFFu;
    for (int i = 0; i < 256; ++i) {
        const uint32_t value = platform.getRandomNumber();
        seen.insert(value);
        ored |= value;
        anded &= value;
    }
    // Leaves room for a few repeats, which independent random values may contain.
    EXPECT_GT(seen.size(), 250u);
    EXPECT_EQ(ored, 0xFFFFFFFFu);
    EXPECT_EQ(anded, 0u);
}

TEST(PosixPlatformTest, EpochTimeIsWallClockMilliseconds) {
    PosixPlatform platform(quietOptions());
    const int64_t before = static_cast<int64_t>(std::time(nullptr)) * 1000;
    const int64_t now = platform.getEpochTimeMs();
    // time() drops the fraction of a second, so the upper bound needs slack: at 10.9 s it gives
    // 10, and 10 + 2 makes 12000 ms, above the 10900 ms of the clock.
    const int64_t after = (static_cast<int64_t>(std::time(nullptr)) + 2) * 1000;
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

}  // namespace
}  // namespace Velmora
