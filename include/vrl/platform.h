// SPDX-License-Identifier: Apache-2.0
// The one seam between the core and the operating system.
//
// Every persistent write and read, network request, clock reading, timer, lock,
// random number and console line of the core goes through IPlatform. The core
// holds a pointer handed to vrl_client_init and never destroys the platform.
// All text crosses the interface as NUL-terminated UTF-8.
//
// Threads: every operation may be called from any thread, also concurrently
// (a session starting on the application thread while a reply handler replaces
// timers on an HTTP completion thread). Implementations keep their own
// bookkeeping consistent under such calls.
#pragma once

#include <cstdint>
#include <string>

#include "vrl/export.h"

namespace Velmora {

// status 0 = stored; nonzero = failed, with an optional message and its length.
using SaveDataCallback = void (*)(int status, const char* message, int messageLength);

// status -1 = failed (data null); any other value = read. data is the stored text
// (empty when nothing is stored) and length is nonzero when text is delivered.
using LoadDataCallback = void (*)(void* userData, int status, const char* data, int length);

// status 0 = a response body was read (whatever the HTTP status code); nonzero =
// no response was read, body may hold a short error text. The body is valid only
// during the call: the receiver copies what it keeps. Called exactly once per
// request by the implementations of this project.
using HttpResponseCallback = void (*)(int status, void* userData, const char* body, int length);

// Called once per tick with the userData given to createTimer.
using TimerCallback = void (*)(void* userData);

// Device type codes; the heartbeat sends them as "dvt" texts.
enum DeviceType : int32_t {
    DEVICE_TYPE_UNKNOWN = 0,  // key omitted
    DEVICE_TYPE_DESKTOP = 1,  // "DESKTOP"
    DEVICE_TYPE_CONSOLE = 2,  // "Console"
    DEVICE_TYPE_SETTOP = 3,   // "Settop"
    DEVICE_TYPE_MOBILE = 4,   // "Mobile"
    DEVICE_TYPE_TABLET = 5,   // "Tablet"
    DEVICE_TYPE_SMARTTV = 6,  // "SmartTV"
};

// Device facts, owned by the platform and valid as long as it lives. The core
// reads it for every heartbeat ("pm") and fills the two framework fields while
// they are empty. Empty texts are left out of the heartbeat; the screen keys are
// sent only when width >= 1, height >= 1 and scale > 0.
struct PlatformMetadata {
    int32_t deviceType = DEVICE_TYPE_UNKNOWN;  // "dvt"
    std::string deviceBrand;                   // "dvb"
    std::string deviceManufacturer;            // "dvma"
    std::string deviceModel;                   // "dvm"
    std::string deviceVersion;                 // "dvv"
    std::string frameworkName;                 // "fw"
    std::string frameworkVersion;              // "fwv"
    std::string operatingSystemName;           // "os"
    std::string operatingSystemVersion;        // "osv"
    int32_t screenWidth = -1;                  // "sw"
    int32_t screenHeight = -1;                 // "sh"
    double screenScaleFactor = 0.0;            // "scf"
};

class VRL_API IPlatform {
  public:
    // Stores data (length bytes, NUL-terminated) under the single fixed key,
    // replacing any earlier value; calls callback exactly once.
    virtual void save_data(SaveDataCallback callback, const char* data, int length) = 0;

    // Reads the value stored by save_data and calls callback exactly once with
    // userData, before returning (the core reads its buffer right afterwards).
    // A fresh installation delivers an empty text with a status other than -1.
    virtual void load_data(LoadDataCallback callback, void* userData) = 0;

    // Posts body to url and returns at once; callback runs later, on any thread.
    // finalFlag is 1 for a session's last heartbeat. The core frees its userData
    // in the callback.
    virtual void httpPost(HttpResponseCallback callback, const char* url, const char* contentType,
                          const char* body, int bodyLength, int timeoutMs, void* userData,
                          int finalFlag) = 0;

    // As httpPost without a body.
    virtual void httpGet(HttpResponseCallback callback, const char* url, int timeoutMs,
                         void* userData) = 0;

    // Makes one log line visible to a developer. No line break is added by the core.
    virtual void consoleLog(const char* text) = 0;

    // Wall-clock milliseconds since 1970-01-01 00:00:00 UTC.
    virtual int64_t getEpochTimeMs() = 0;

    // The same pointer on every call, valid while the platform lives.
    virtual PlatformMetadata* getPlatformMetadata() = 0;

    // Calls callback(userData) every periodMs ms on any thread until cancelled;
    // the first call comes one period after creation. Never returns 0. hint
    // carries no contract.
    virtual uint32_t createTimer(TimerCallback callback, void* userData, int hint,
                                 uint32_t periodMs) = 0;

    // No tick of id starts after this returns, and it returns only when no tick
    // of id is still running on another thread; called from inside that timer's
    // own tick it returns at once (the tick in progress finishes normally).
    // An unknown or already cancelled id is harmless. The core's teardown relies
    // on this: after cancelTimer a session record can be freed.
    virtual void cancelTimer(uint32_t id) = 0;

    // A uniformly distributed 32-bit number.
    virtual uint32_t getRandomNumber() = 0;

    // An opaque non-recursive lock. A null handle makes acquire, release and
    // destroy do nothing.
    virtual void* createLock() = 0;
    virtual void acquireLock(void* lock) = 0;
    virtual void releaseLock(void* lock) = 0;
    virtual void destroyLock(void* lock) = 0;

    // Write a short NUL-terminated text into buffer and return the number of
    // characters written, or a value below 1 when nothing is known.
    virtual int32_t getLinkEncryption(char* buffer, uint32_t bufferSize) = 0;
    virtual int32_t getConnectionType(char* buffer, uint32_t bufferSize) = 0;
    virtual int32_t getAppVersion(char* buffer, uint32_t bufferSize) = 0;

  protected:
    // The core never destroys its platform through this interface.
    ~IPlatform() = default;
};

}  // namespace Velmora
