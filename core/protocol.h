// SPDX-License-Identifier: Apache-2.0
// The heartbeat wire protocol: one class per protocol revision.
//
// IProtocol declares the operations; protocol17 is the base encoder and holds all
// data; protocol21, protocol22 and protocol24 each derive from the previous one and
// add or change members. The client builds exactly one protocol24 and every session
// shares it. Every event operation returns a new event dictionary owned by the
// caller, or null when it cannot build one. Key order on the wire follows from the
// dictionary's iteration order alone: documents are never sorted or rebuilt.
//
// Threads: heartbeats are built on session timer threads while events are built on
// application, player and poll threads. The event header takes the protocol
// lock (the event sequence is read and advanced under it; from protocol21 on the
// proxy is asked for "pht" and "bl" under it, so proxies must not call back into
// the protocol object); besides, it guards the framework texts of the shared
// platform metadata. While it is held only container locks are taken. A
// heartbeat reads the session's and monitor's shared values under the session
// state lock, and calls the proxy without it.
//
// Version texts. Three kinds exist, and only the first follows the releases:
//   - vrl_version() (vrl/version.h, version.cpp): the library's release,
//     VRL_VERSION_STRING from the project version in CMakeLists.txt. A release
//     changes it there and nowhere else.
//   - The protocol's texts below: VRL_WIRE_PROTOCOL_VERSION is "pver" and
//     VRL_WIRE_CLIENT_VERSION is "clv" of every heartbeat (the latter also goes
//     with every diagnostic ping). They name the wire format to the gateway, so
//     they change only together with that format, in the change that adds a
//     protocol revision, and never for a release of the library.
//     getVersion() of each protocol class ("1.7", "2.1", "2.4") names the
//     revision it encodes and is fixed with it.
//   - The Windows component's own texts (winrt/: WinClient's getVersion and what
//     that component reports of itself) belong to that component and change with
//     it; the core neither reads nor sends them.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/containers.h"
#include "platform/platform.h"

// The wire format's version texts (see above): "pver" and "clv".
constexpr const char* VRL_WIRE_PROTOCOL_VERSION = "2.6";
constexpr const char* VRL_WIRE_CLIENT_VERSION = "2.180.0.3";

struct vrlSession;
struct vrlClient;
struct vrlLogger;

class IProtocol {
  public:
    // Operations in slot order.
    virtual const char* getVersion() = 0;                                                    // 1
    virtual void addHeaderFields(vrlSession* s, vrlDictionary* hb, int32_t flags) = 0;       // 2
    virtual void addBodyFields(vrlSession* s, vrlDictionary* hb) = 0;                        // 3
    virtual void addContentFields(vrlSession* s, vrlDictionary* hb, int32_t flags) = 0;      // 4
    virtual void addPlayerFields(vrlSession* s, vrlDictionary* hb, int32_t flags) = 0;       // 5
    virtual void addEventHeader(vrlSession* s, vrlDictionary* event, const char* type) = 0;  // 6
    virtual ~IProtocol() = default;                                                          // 7
    // The heartbeat text, owned by the caller (vrl_free), or null.
    virtual char* buildHeartbeat(vrlSession* s) = 0;  // 8
    // 0 processed, -1 rejected. body is owned by the caller; at most length bytes
    // of it are read (up to an earlier NUL). HTTP completion thread, under the
    // reply lock.
    virtual int handleResponse(vrlSession* s, char* body, int length) = 0;                   // 9
    virtual vrlDictionary* makePlayerStateEvent(vrlSession* s, int32_t nv, int32_t ov) = 0;  // 10
    virtual vrlDictionary* makeBitrateEvent(vrlSession* s, int32_t nv, int32_t ov) = 0;      // 11
    virtual vrlDictionary* makeAvgBitrateEvent(vrlSession* s, int32_t nv, int32_t ov) = 0;   // 12
    virtual vrlDictionary* makePauseJoinEvent(vrlSession* s, int32_t nv, int32_t ov) = 0;    // 13
    virtual vrlDictionary* makeResourceEvent(vrlSession* s, const char* nv,
                                             const char* ov) = 0;                            // 14
    virtual vrlDictionary* makeCdnEvent(vrlSession* s, const char* nv, const char* ov) = 0;  // 15
    virtual vrlDictionary* makeAssetNameEvent(vrlSession* s, const char* nv,
                                              const char* ov) = 0;  // 16
    // Both dictionaries stay the caller's: the event holds copies.
    virtual vrlDictionary* makeTagsEvent(vrlSession* s, vrlDictionary* nv,
                                         vrlDictionary* ov) = 0;                               // 17
    virtual vrlDictionary* makeErrorEvent(vrlSession* s, const char* message, int fatal) = 0;  // 18
    // attributes (may be null) are taken over by the event.
    virtual vrlDictionary* makeCustomEvent(vrlSession* s, const char* name,
                                           vrlDictionary* attributes) = 0;  // 19
    virtual vrlDictionary* makeSessionEndEvent(vrlSession* s) = 0;          // 20
    // The session log entry text, owned by the caller (vrl_free), or null.
    virtual char* makeLogEntry(vrlSession* s, const char* label, const char* text) = 0;  // 21
    virtual vrlDictionary* makePlatformMetadata() = 0;                                   // 22
    virtual vrlDictionary* makeStreamUrlEvent(vrlSession* s, const char* nv,
                                              const char* ov) = 0;                      // 23
    virtual vrlDictionary* makeWidthEvent(vrlSession* s, int32_t nv, int32_t ov) = 0;   // 24
    virtual vrlDictionary* makeHeightEvent(vrlSession* s, int32_t nv, int32_t ov) = 0;  // 25
    virtual vrlDictionary* makeLinkEncryptionEvent(vrlSession* s, const char* nv,
                                                   const char* ov) = 0;  // 26
    virtual vrlDictionary* makeCdnServerIpEvent(vrlSession* s, const char* nv,
                                                const char* ov) = 0;                          // 27
    virtual vrlDictionary* makeSsidEvent(vrlSession* s, const char* nv, const char* ov) = 0;  // 28
    virtual vrlDictionary* makeConnectionTypeEvent(vrlSession* s, const char* nv,
                                                   const char* ov) = 0;  // 29
    virtual vrlDictionary* makeAdvertisingIdEvent(vrlSession* s, const char* nv,
                                                  const char* ov) = 0;  // 30
    virtual vrlDictionary* makeSeekEvent(vrlSession* s, int32_t seekType,
                                         int32_t position) = 0;                                // 31
    virtual vrlDictionary* makeAdIdStatusEvent(vrlSession* s, int32_t nv, int32_t ov) = 0;     // 32
    virtual vrlDictionary* makeContentLengthEvent(vrlSession* s, int32_t nv, int32_t ov) = 0;  // 33
    virtual vrlDictionary* makeViewerIdEvent(vrlSession* s, const char* nv,
                                             const char* ov) = 0;  // 34
    virtual vrlDictionary* makePlayerNameEvent(vrlSession* s, const char* nv,
                                               const char* ov) = 0;                     // 35
    virtual vrlDictionary* makeIsLiveEvent(vrlSession* s, int32_t nv, int32_t ov) = 0;  // 36
    // Both dictionaries stay the caller's; each new value is paired with the old
    // value of the same key.
    virtual vrlDictionary* makeMetadataEvent(vrlSession* s, vrlDictionary* newValues,
                                             vrlDictionary* oldValues) = 0;                    // 37
    virtual vrlDictionary* makeDroppedFramesEvent(vrlSession* s, int32_t nv, int32_t ov) = 0;  // 38
    virtual vrlDictionary* makeLanguageEvent(vrlSession* s, const char* key, const char* nv,
                                             const char* ov) = 0;                         // 39
    virtual vrlDictionary* makeDataSamplesEvent(vrlSession* s, const char* samples) = 0;  // 40
};

// The base encoder. Holds all data of the chain.
class protocol17 : public IProtocol {
  public:
    protocol17(Velmora::IPlatform* platform, vrlClient* client);
    ~protocol17() override;
    protocol17(const protocol17&) = delete;
    protocol17& operator=(const protocol17&) = delete;

    const char* getVersion() override;
    void addHeaderFields(vrlSession* s, vrlDictionary* hb, int32_t flags) override;
    void addBodyFields(vrlSession* s, vrlDictionary* hb) override;
    void addContentFields(vrlSession* s, vrlDictionary* hb, int32_t flags) override;
    void addPlayerFields(vrlSession* s, vrlDictionary* hb, int32_t flags) override;
    void addEventHeader(vrlSession* s, vrlDictionary* event, const char* type) override;
    char* buildHeartbeat(vrlSession* s) override;
    int handleResponse(vrlSession* s, char* body, int length) override;
    vrlDictionary* makePlayerStateEvent(vrlSession* s, int32_t nv, int32_t ov) override;
    vrlDictionary* makeBitrateEvent(vrlSession* s, int32_t nv, int32_t ov) override;
    vrlDictionary* makeAvgBitrateEvent(vrlSession* s, int32_t nv, int32_t ov) override;
    vrlDictionary* makePauseJoinEvent(vrlSession* s, int32_t nv, int32_t ov) override;
    vrlDictionary* makeResourceEvent(vrlSession* s, const char* nv, const char* ov) override;
    vrlDictionary* makeCdnEvent(vrlSession* s, const char* nv, const char* ov) override;
    vrlDictionary* makeAssetNameEvent(vrlSession* s, const char* nv, const char* ov) override;
    vrlDictionary* makeTagsEvent(vrlSession* s, vrlDictionary* nv, vrlDictionary* ov) override;
    vrlDictionary* makeErrorEvent(vrlSession* s, const char* message, int fatal) override;
    vrlDictionary* makeCustomEvent(vrlSession* s, const char* name,
                                   vrlDictionary* attributes) override;
    vrlDictionary* makeSessionEndEvent(vrlSession* s) override;
    char* makeLogEntry(vrlSession* s, const char* label, const char* text) override;
    vrlDictionary* makePlatformMetadata() override;
    // Operations 23 to 40 build nothing here.
    vrlDictionary* makeStreamUrlEvent(vrlSession* s, const char* nv, const char* ov) override;
    vrlDictionary* makeWidthEvent(vrlSession* s, int32_t nv, int32_t ov) override;
    vrlDictionary* makeHeightEvent(vrlSession* s, int32_t nv, int32_t ov) override;
    vrlDictionary* makeLinkEncryptionEvent(vrlSession* s, const char* nv, const char* ov) override;
    vrlDictionary* makeCdnServerIpEvent(vrlSession* s, const char* nv, const char* ov) override;
    vrlDictionary* makeSsidEvent(vrlSession* s, const char* nv, const char* ov) override;
    vrlDictionary* makeConnectionTypeEvent(vrlSession* s, const char* nv, const char* ov) override;
    vrlDictionary* makeAdvertisingIdEvent(vrlSession* s, const char* nv, const char* ov) override;
    vrlDictionary* makeSeekEvent(vrlSession* s, int32_t seekType, int32_t position) override;
    vrlDictionary* makeAdIdStatusEvent(vrlSession* s, int32_t nv, int32_t ov) override;
    vrlDictionary* makeContentLengthEvent(vrlSession* s, int32_t nv, int32_t ov) override;
    vrlDictionary* makeViewerIdEvent(vrlSession* s, const char* nv, const char* ov) override;
    vrlDictionary* makePlayerNameEvent(vrlSession* s, const char* nv, const char* ov) override;
    vrlDictionary* makeIsLiveEvent(vrlSession* s, int32_t nv, int32_t ov) override;
    vrlDictionary* makeMetadataEvent(vrlSession* s, vrlDictionary* newValues,
                                     vrlDictionary* oldValues) override;
    vrlDictionary* makeDroppedFramesEvent(vrlSession* s, int32_t nv, int32_t ov) override;
    vrlDictionary* makeLanguageEvent(vrlSession* s, const char* key, const char* nv,
                                     const char* ov) override;
    vrlDictionary* makeDataSamplesEvent(vrlSession* s, const char* samples) override;

  protected:
    // The state-change event of key: "old" {key: old} unless the old value is zero
    // (null text, 0 integer, null dictionary) for strings, integers and
    // dictionaries; "new" {key: new}. Values are passed as for vrl_dict_put,
    // except that dictionaries are copied (the caller keeps them).
    vrlDictionary* makeStateChangeEvent(vrlSession* s, const char* key, const void* newValue,
                                        const void* oldValue, vrlValueType type);

    Velmora::IPlatform* platform_;         // not owned
    vrlLogger* logger_;                    // owned {platform, client}
    vrlClient* client_;                    // not owned
    Velmora::PlatformMetadata* metadata_;  // owned by the platform
    void* lock_;                           // protocol lock
    // The length of the last heartbeat written: the next one starts with a buffer
    // that holds it, so the writer does not grow the text step by step. Any
    // session's timer thread may build a heartbeat, hence atomic.
    std::atomic<uint32_t> heartbeatLength_{0};
};

// Reads the current reply format ("cfg") and adds the revision-2.1 members.
class protocol21 : public protocol17 {
  public:
    using protocol17::protocol17;
    const char* getVersion() override;
    void addHeaderFields(vrlSession* s, vrlDictionary* hb, int32_t flags) override;
    void addBodyFields(vrlSession* s, vrlDictionary* hb) override;
    void addEventHeader(vrlSession* s, vrlDictionary* event, const char* type) override;
    int handleResponse(vrlSession* s, char* body, int length) override;
    vrlDictionary* makeStreamUrlEvent(vrlSession* s, const char* nv, const char* ov) override;
};

// Never built on its own; its additions are part of protocol24.
class protocol22 : public protocol21 {
  public:
    using protocol21::protocol21;
};

// The format on the wire today.
class protocol24 : public protocol22 {
  public:
    using protocol22::protocol22;
    const char* getVersion() override;
    void addBodyFields(vrlSession* s, vrlDictionary* hb) override;
    vrlDictionary* makeWidthEvent(vrlSession* s, int32_t nv, int32_t ov) override;
    vrlDictionary* makeHeightEvent(vrlSession* s, int32_t nv, int32_t ov) override;
    vrlDictionary* makeLinkEncryptionEvent(vrlSession* s, const char* nv, const char* ov) override;
    vrlDictionary* makeCdnServerIpEvent(vrlSession* s, const char* nv, const char* ov) override;
    vrlDictionary* makeSsidEvent(vrlSession* s, const char* nv, const char* ov) override;
    vrlDictionary* makeConnectionTypeEvent(vrlSession* s, const char* nv, const char* ov) override;
    vrlDictionary* makeAdvertisingIdEvent(vrlSession* s, const char* nv, const char* ov) override;
    vrlDictionary* makeSeekEvent(vrlSession* s, int32_t seekType, int32_t position) override;
    vrlDictionary* makeAdIdStatusEvent(vrlSession* s, int32_t nv, int32_t ov) override;
    vrlDictionary* makeContentLengthEvent(vrlSession* s, int32_t nv, int32_t ov) override;
    vrlDictionary* makeViewerIdEvent(vrlSession* s, const char* nv, const char* ov) override;
    vrlDictionary* makePlayerNameEvent(vrlSession* s, const char* nv, const char* ov) override;
    vrlDictionary* makeIsLiveEvent(vrlSession* s, int32_t nv, int32_t ov) override;
    vrlDictionary* makeMetadataEvent(vrlSession* s, vrlDictionary* newValues,
                                     vrlDictionary* oldValues) override;
    vrlDictionary* makeDroppedFramesEvent(vrlSession* s, int32_t nv, int32_t ov) override;
    vrlDictionary* makeLanguageEvent(vrlSession* s, const char* key, const char* nv,
                                     const char* ov) override;
    // Added by this revision (slot 40).
    vrlDictionary* makeDataSamplesEvent(vrlSession* s, const char* samples) override;
};
