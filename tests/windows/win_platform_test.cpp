// SPDX-License-Identifier: Apache-2.0
// WinPlatform's synchronous operations: storage in LocalSettings (round trip
// across a restart, fresh install, failures), the console line, texts of the
// network facts and the package version, locks, clock, randoms and the one
// process-wide instance.
#include "platform/windows/win_platform.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "shim/Testing.h"

using VelmoraUWP::WinPlatform;

namespace {

// Global because the save callback carries no userData through which a test could pass its own
// object. The -99 values match no result the tests expect, so an untouched field stands out;
// messageNull keeps a null message apart from an empty one, which the string alone cannot.
struct Saved {
    int calls = 0;
    int status = -99;
    std::string message;
    bool messageNull = true;
    int length = -99;
} saved;

void onSaved(int status, const char* message, int length) {
    ++saved.calls;
    saved.status = status;
    saved.messageNull = message == nullptr;
    saved.message = message != nullptr ? message : "";
    saved.length = length;
}

struct Loaded {
    int calls = 0;
    void* userData = nullptr;
    int status = -99;
    bool dataNull = true;
    std::string data;
    int length = -99;
} loaded;

// Reads data up to its NUL instead of by length: the platform reports length 1 for a successful
// load of any size, so using it would cut the text to one character.
void onLoaded(void* userData, int status, const char* data, int length) {
    ++loaded.calls;
    loaded.userData = userData;
    loaded.status = status;
    loaded.dataNull = data == nullptr;
    loaded.data = data != nullptr ? data : "";
    loaded.length = length;
}

// Gives each test its own temporary directory and settings file, so a test starts like a fresh
// install unless it saves something itself.
class WinPlatformTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place; dir_ then takes
        // the finished name.
        char pattern[] = "/tmp/vrl-winplatform-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        shim::setLocalSettingsFile(dir_ + "/settings.dat");
        shim::clearDebugOutput();
        // The globals live as long as the process, so counts from the previous test would
        // otherwise carry over.
        saved = Saved{};
        loaded = Loaded{};
    }
    void TearDown() override {
        // Lifts injected faults and restores the facts here, since TearDown also runs after a
        // failed assertion and the next test must not inherit them.
        shim::failLocalSettings(S_OK);
        shim::setLocalSettingsFile("");
        shim::resetDeviceFacts();
        shim::clearRandomNumbers();
        shim::clearDebugOutput();
        std::error_code ignored;
        // The overload with an error code does not throw if the directory cannot be removed, so
        // cleanup cannot fail a test.
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string dir_;
};

}  // namespace

TEST_F(WinPlatformTest, StoredTextSurvivesARestart) {
    {
        WinPlatform first;
        shim::clearDebugOutput();
        // The bytes c3 a9 are the UTF-8 form of U+00E9. They check the conversion both ways: the
        // debug line must show one UTF-16 unit, and the loaded text the same two bytes. strlen
        // counts bytes, so the character adds 2 to the length passed.
        const char* text = "{\"clid\":\"12.34.\xc3\xa9\"}";
        first.save_data(onSaved, text, static_cast<int>(std::strlen(text)));
        EXPECT_EQ(saved.calls, 1);
        EXPECT_EQ(saved.status, 0);
        EXPECT_TRUE(saved.messageNull);
        EXPECT_EQ(saved.length, 0);
        EXPECT_EQ(shim::debugLines(),
                  std::vector<std::u16string>{u"STORAGE SAVE: {\"clid\":\"12.34.\u00e9\"}"});
    }
    // The first platform is already destroyed, so the second can get the text only from what was
    // stored.
    shim::restartApplicationData();
    shim::clearDebugOutput();
    WinPlatform second;
    shim::clearDebugOutput();
    int marker = 0;
    second.load_data(onLoaded, &marker);
    EXPECT_EQ(loaded.calls, 1);
    EXPECT_EQ(loaded.userData, &marker);
    // Load and save report in opposite senses: 1 is success for a load and 0 is success for a
    // save; on failure they give 0 and 1.
    EXPECT_EQ(loaded.status, 1);
    EXPECT_EQ(loaded.data, "{\"clid\":\"12.34.\xc3\xa9\"}");
    EXPECT_EQ(loaded.length, 1);  // 1 whatever the length
    EXPECT_EQ(shim::debugLines(),
              std::vector<std::u16string>{u"STORAGE LOAD: {\"clid\":\"12.34.\u00e9\"}"});
}

// A value that was never saved is not an error: the load succeeds with a non-null empty string,
// unlike a failed load, which passes null.
TEST_F(WinPlatformTest, FreshInstallLoadsEmptyText) {
    WinPlatform platform;
    shim::clearDebugOutput();
    platform.load_data(onLoaded, nullptr);
    EXPECT_EQ(loaded.calls, 1);
    EXPECT_EQ(loaded.status, 1);
    EXPECT_FALSE(loaded.dataNull);
    EXPECT_EQ(loaded.data, "");
    EXPECT_EQ(loaded.length, 1);
    EXPECT_EQ(shim::debugLines(), std::vector<std::u16string>{u"STORAGE LOAD: "});
}

TEST_F(WinPlatformTest, FailingStorageCallsBackOnceWithTheFailure) {
    WinPlatform platform;
    shim::failLocalSettings(E_ACCESSDENIED);
    platform.save_data(onSaved, "{}", 2);
    EXPECT_EQ(saved.calls, 1);
    EXPECT_EQ(saved.status, 1);
    // The text is fixed and does not reveal the underlying error code.
    EXPECT_EQ(saved.message, "Something happened...");
    EXPECT_EQ(saved.length, 0);
    platform.load_data(onLoaded, nullptr);
    EXPECT_EQ(loaded.calls, 1);
    EXPECT_EQ(loaded.status, 0);  // no data, no failure status
    EXPECT_TRUE(loaded.dataNull);
    EXPECT_EQ(loaded.length, 0);

    // Clears the injected fault first, so that the next failure can come only from the path, whose
    // parent directory does not exist. The counter is not reset, hence 2 calls.
    shim::failLocalSettings(S_OK);
    shim::setLocalSettingsFile(dir_ + "/missing/settings.dat");  // cannot be written
    platform.save_data(onSaved, "{}", 2);
    EXPECT_EQ(saved.calls, 2);
    EXPECT_EQ(saved.status, 1);
}

TEST_F(WinPlatformTest, FailingStringCreationIsAStorageFailure) {
    WinPlatform platform;
    shim::failStringCreation(0);
    platform.save_data(onSaved, "{}", 2);
    shim::clearStringFaults();
    EXPECT_EQ(saved.calls, 1);
    EXPECT_EQ(saved.status, 1);
    // The fault is armed again for the load and cleared right after each operation, so the strings
    // the test uses afterwards are unaffected.
    shim::failStringCreation(0);
    platform.load_data(onLoaded, nullptr);
    shim::clearStringFaults();
    EXPECT_EQ(loaded.calls, 1);
    EXPECT_EQ(loaded.status, 0);
    EXPECT_TRUE(loaded.dataNull);
    EXPECT_EQ(loaded.length, 0);
}

TEST_F(WinPlatformTest, ConsoleLineGoesToTheDebuggerOutput) {
    WinPlatform platform;
    shim::clearDebugOutput();
    platform.consoleLog("libvrl:INFO:01/02/2024 10:00:00.000: caf\xc3\xa9");
    // A null message is treated as empty; the prefix and the line end are still written.
    platform.consoleLog(nullptr);
    EXPECT_EQ(shim::debugWrites(),
              (std::vector<std::u16string>{
                  u"WinPlatform::consoleLog libvrl:INFO:01/02/2024 10:00:00.000: caf\u00e9\r\n",
                  u"WinPlatform::consoleLog \r\n"}));
}

TEST_F(WinPlatformTest, NetworkFactTexts) {
    struct Case {
        bool wifi;
        std::int32_t authentication;
        std::uint32_t dataClass;
        const char* connectionType;
        const char* linkEncryption;
    };
    // Wi-Fi takes precedence over the data class: 0x20 gives "WiFi" with the flag set and
    // "LteAdvanced" without it. The data class must match a single known flag, so 0x21 (0x20 with
    // 0x1) becomes "Other" although both bits are known. Authentication values outside the known
    // ones, such as 12, give "Unknown".
    const Case cases[] = {
        {false, 0, 0, "Other", "None"},
        {true, 8, 0x20, "WiFi", "RsnaPsk"},
        {false, 1, 0x20, "LteAdvanced", "Unknown"},
        {false, 2, 0x1, "Gprs", "Open80211"},
        {false, 3, 0x10000, "Cdma1xRtt", "SharedKey80211"},
        {false, 4, 0x400000, "CdmaUmb", "Wpa"},
        {false, 5, 0x80000000u, "Custom", "WpaPsk"},
        {false, 6, 0x21, "Other", "WpaNone"},  // a combination of flags
        {false, 7, 0x40, "Other", "Rsna"},     // no such flag
        {false, 9, 0x8, "Hsdpa", "Ihv"},
        {false, 12, 0x4, "Umts", "Unknown"},
    };
    WinPlatform platform;
    EXPECT_FALSE(platform.isWiFi());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.connectionType + std::string("/") + c.linkEncryption);
        platform.setWiFi(c.wifi);
        platform.setAuthenticationType(c.authentication);
        platform.setDataClass(c.dataClass);
        char buffer[2048];
        // The result is the length without the terminator. Both calls reuse one buffer, so each
        // must terminate its own text.
        EXPECT_EQ(platform.getConnectionType(buffer, sizeof buffer),
                  static_cast<int>(std::strlen(c.connectionType)));
        EXPECT_STREQ(buffer, c.connectionType);
        EXPECT_EQ(platform.getLinkEncryption(buffer, sizeof buffer),
                  static_cast<int>(std::strlen(c.linkEncryption)));
        EXPECT_STREQ(buffer, c.linkEncryption);
    }
}

TEST_F(WinPlatformTest, TextThatDoesNotFitLeavesTheBufferEmpty) {
    WinPlatform platform;
    // Filled beforehand so that the emptying is visible. The platform has no facts set, which
    // gives "Other": 5 characters plus the terminator, one more than fits here and exactly what
    // the 6-byte buffer below holds.
    char small[5] = "xxxx";
    EXPECT_EQ(platform.getConnectionType(small, sizeof small), -1);  // "Other" needs 6
    EXPECT_STREQ(small, "");
    char exact[6];
    EXPECT_EQ(platform.getConnectionType(exact, sizeof exact), 5);
    EXPECT_EQ(platform.getLinkEncryption(nullptr, 10), -1);
    EXPECT_EQ(platform.getAppVersion(exact, 0), -1);
}

TEST_F(WinPlatformTest, AppVersionIsThePackageVersion) {
    shim::DeviceFacts facts;
    facts.packageVersion = {2, 180, 0, 65535};
    shim::setDeviceFacts(facts);
    WinPlatform platform;
    char buffer[2048];
    // "2.180.0.65535" has 10 digits and 3 dots, hence 13; 65535 is the largest 16-bit part.
    EXPECT_EQ(platform.getAppVersion(buffer, sizeof buffer), 13);
    EXPECT_STREQ(buffer, "2.180.0.65535");

    facts.failures[shim::DeviceCall::PackageVersion] = E_FAIL;
    // The same platform now sees the failure, so the version is queried at the call and not kept
    // from construction. A failed query returns 0 and leaves the buffer alone, whereas a buffer
    // that is too small gives -1.
    shim::setDeviceFacts(facts);
    std::strcpy(buffer, "untouched");
    EXPECT_EQ(platform.getAppVersion(buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "untouched");
}

TEST_F(WinPlatformTest, LocksClockRandomsAndMetadata) {
    WinPlatform platform;
    // A null lock is accepted by all three calls and does nothing.
    platform.acquireLock(nullptr);
    platform.releaseLock(nullptr);
    platform.destroyLock(nullptr);
    void* lock = platform.createLock();
    ASSERT_NE(lock, nullptr);
    platform.acquireLock(lock);
    platform.releaseLock(lock);
    // Comes after the release, since a lock must not be destroyed while held.
    platform.destroyLock(lock);

    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const int64_t now = platform.getEpochTimeMs();
    EXPECT_GE(now, before);
    // The minute of slack tolerates a slow machine, yet still catches a wrong unit or epoch.
    EXPECT_LE(now, before + 60000);

    // Queued numbers come back in order, which makes the random source predictable; TearDown
    // clears what is left.
    shim::queueRandomNumbers({42, 7});
    EXPECT_EQ(platform.getRandomNumber(), 42u);
    EXPECT_EQ(platform.getRandomNumber(), 7u);

    // Repeated calls must yield the same object, not an equal copy.
    EXPECT_EQ(platform.getPlatformMetadata(), platform.getPlatformMetadata());
    EXPECT_EQ(platform.getPlatformMetadata()->operatingSystemName, "WIN");
}

TEST_F(WinPlatformTest, OneInstancePerProcess) {
    // The other tests build their own platforms, so the state of this shared one does not affect
    // them.
    WinPlatform& first = WinPlatform::instance();
    WinPlatform& second = WinPlatform::instance();
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(first.getPlatformMetadata(), second.getPlatformMetadata());
}
