// SPDX-License-Identifier: Apache-2.0
// ForwardingPlatform: each of the seventeen operations reaches the wrapped
// platform, with every argument in its place and its result handed back. The
// decorators of the tests, the benchmarks and vrl-play override only what
// they watch and rely on this for the rest.
#include "platform/forwarding_platform.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vrl/fake_platform.h"

namespace Velmora {
namespace {

// Inherits the constructors and overrides nothing, so the calls below run the forwarding code of
// the base class itself.
class PlainForwarder final : public ForwardingPlatform {
  public:
    using ForwardingPlatform::ForwardingPlatform;
};

// With no userData it cannot report that it ran; the stored text is checked separately in the
// test.
void onSaved(int status, const char*, int) {
    EXPECT_EQ(status, 0);
}

void onLoaded(void* userData, int status, const char* data, int length) {
    EXPECT_EQ(status, 0);
    static_cast<std::string*>(userData)->assign(data, static_cast<std::size_t>(length));
}

// Does nothing, as the requests are not completed here; only its address is compared with the
// recorded callback.
void onResponse(int, void*, const char*, int) {}

void onTick(void* userData) {
    ++*static_cast<int*>(userData);
}

// Calls go in through the interface and their effects are read from the wrapped fake, so an
// operation that is dropped, or has arguments swapped, shows up as a wrong record there.
TEST(ForwardingPlatformTest, EveryOperationReachesTheWrappedPlatformUnchanged) {
    FakePlatform fake(1000);
    PlainForwarder forwarder(fake);
    IPlatform& platform = forwarder;

    platform.save_data(&onSaved, "stored", 6);
    EXPECT_EQ(fake.storedText(), "stored");
    std::string loaded;
    platform.load_data(&onLoaded, &loaded);
    EXPECT_EQ(loaded, "stored");

    // Only the addresses of these two matter: they are distinct userData values, so a mix-up
    // between the requests would show.
    int post = 0;
    int get = 0;
    // The length 2 is shorter than the text, so the recorded body "{}" shows that the length was
    // passed on and not measured anew.
    platform.httpPost(&onResponse, "http://127.0.0.1/post", "application/json", "{}tail", 2, 1234,
                      &post, 1);
    platform.httpGet(&onResponse, "http://127.0.0.1/get", 567, &get);
    const std::vector<FakeHttpRequest> requests = fake.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, FakeHttpRequest::Method::Post);
    EXPECT_EQ(requests[0].url, "http://127.0.0.1/post");
    EXPECT_EQ(requests[0].contentType, "application/json");
    EXPECT_EQ(requests[0].body, "{}");
    EXPECT_EQ(requests[0].timeoutMs, 1234);
    EXPECT_EQ(requests[0].userData, &post);
    EXPECT_EQ(requests[0].finalFlag, 1);
    EXPECT_EQ(requests[0].callback, &onResponse);
    EXPECT_EQ(requests[1].method, FakeHttpRequest::Method::Get);
    EXPECT_EQ(requests[1].url, "http://127.0.0.1/get");
    EXPECT_EQ(requests[1].timeoutMs, 567);
    EXPECT_EQ(requests[1].userData, &get);

    platform.consoleLog("a line");
    EXPECT_EQ(fake.consoleLines(), std::vector<std::string>{"a line"});
    EXPECT_EQ(platform.getEpochTimeMs(), 1000);
    EXPECT_EQ(platform.getPlatformMetadata(), &fake.metadata());
    // Two different values, so the results must be drawn from the fake in order, one per call.
    fake.setRandomSequence({7, 9});
    EXPECT_EQ(platform.getRandomNumber(), 7u);
    EXPECT_EQ(platform.getRandomNumber(), 9u);

    int ticks = 0;
    // Hint and period are both numbers, so they get different values here; swapped arguments would
    // otherwise pass.
    const uint32_t id = platform.createTimer(&onTick, &ticks, 5, 100);
    FakeTimerInfo timer;
    ASSERT_TRUE(fake.findTimer(id, &timer));
    EXPECT_EQ(timer.hint, 5);
    EXPECT_EQ(timer.periodMs, 100u);
    // Time is moved on the fake, since advancing it is a test control and not an operation of the
    // interface.
    fake.advance(100);
    EXPECT_EQ(ticks, 1);
    platform.cancelTimer(id);
    EXPECT_EQ(fake.liveTimerCount(), 0u);

    void* lock = platform.createLock();
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(fake.liveLocks(), 1u);
    platform.acquireLock(lock);
    platform.releaseLock(lock);
    platform.acquireLock(lock);  // released above: does not block
    platform.releaseLock(lock);
    platform.destroyLock(lock);
    EXPECT_EQ(fake.liveLocks(), 0u);
    EXPECT_EQ(fake.lockErrors(), 0u);

    // Each text from its own getter, the buffer's size passed on (the fake cuts
    // to it).
    fake.setLinkEncryption("Wpa2");
    fake.setConnectionType("WiFi-5");
    fake.setAppVersion("1.2.3");
    struct TextCase {
        const char* name;
        int32_t (IPlatform::*getter)(char*, uint32_t);
        std::string text;
    };
    // The three texts differ, so a getter forwarded to the wrong one of its neighbours returns the
    // wrong text.
    const TextCase cases[] = {
        {"link encryption", &IPlatform::getLinkEncryption, "Wpa2"},
        {"connection type", &IPlatform::getConnectionType, "WiFi-5"},
        {"app version", &IPlatform::getAppVersion, "1.2.3"},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[16] = {};
        EXPECT_EQ((platform.*c.getter)(buffer, sizeof buffer), static_cast<int32_t>(c.text.size()));
        EXPECT_EQ(std::string(buffer), c.text);
        // Room for two characters and the terminator: "Wpa2" comes back as "Wp" with result 2. A
        // forwarder passing some other size would give a different cut.
        char small[3] = {};
        EXPECT_EQ((platform.*c.getter)(small, sizeof small), 2);
        EXPECT_EQ(std::string(small), c.text.substr(0, 2));
    }
}

}  // namespace
}  // namespace Velmora
