// SPDX-License-Identifier: Apache-2.0
// WinClient: the statics, their exception shield, and the keeping of what the
// core was handed for each session.
//
// Keeping. For every session made here the component keeps a record: its key,
// a counted reference to the core's session record, the creation record and
// every ProxyBridge attached to it (the last is current). The reference makes
// "no longer usable" observable: once cleanupSession has returned, the table no
// longer holds the record, so when ours is the only reference left no platform
// callback or walker can reach the session, its monitor or its proxies any
// more. Then the reference is given back (the record is freed on this thread)
// and the creation record and the bridges go. A session still held by a
// callback is parked and looked at again by later statics; client cleanup
// gives back every reference first (it waits for all records) and releases all
// that it kept once the core is done. A replaced bridge cannot be released
// earlier: the monitor's poll and heartbeat may have read it just before the
// attach and still be calling it, which no count shows.
//
// Nothing here is held locked while the core runs; the bookkeeping after a
// core call moves list nodes made before the call, so it cannot fail once the
// core has taken something.
#include "winrt/component/win_client.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/client.h"
#include "core/containers.h"
#include "core/metadata.h"
#include "core/runtime.h"
#include "core/session.h"
#include "core/session_events.h"
#include "platform/windows/win_platform.h"
#include "shim/Win32.h"
#include "winrt/base/bridges.h"
#include "winrt/base/content_metadata.h"
#include "winrt/base/strings.h"
#include "winrt/component/network_status.h"

namespace VelmoraUWP {

using Platform::Ref;
using Platform::String;

namespace {

constexpr const char16_t* kVersion = u"2.180.0.0";
constexpr std::size_t kShieldLineUnits = 1024;  // including the terminator

// ---- The exception shield ------------------------------------------------------

// The format text with its one "%s" replaced by message, at most 1023 units.
std::u16string shieldLine(const char16_t* format, const Ref<String>& message) {
    std::u16string line;
    line.reserve(kShieldLineUnits);
    const std::size_t limit = kShieldLineUnits - 1;
    for (const char16_t* p = format; *p != u'\0' && line.size() < limit; ++p) {
        if (p[0] == u'%' && p[1] == u's') {
            const char16_t* text = message ? message->Data() : u"";
            for (; *text != u'\0' && line.size() < limit; ++text) {
                line.push_back(*text);
            }
            ++p;
        } else {
            line.push_back(*p);
        }
    }
    return line;
}

std::atomic<HRESULT> armedFailure{S_OK};  // detail::failNextStatic

// Runs body(result) with result preset; a Platform::Exception writes the
// static's line and leaves result as the body last set it.
template <class Body>
std::int32_t shielded(const char16_t* format, std::int32_t preset, Body&& body) {
    std::int32_t result = preset;
    try {
        const HRESULT armed = armedFailure.exchange(S_OK, std::memory_order_relaxed);
        if (armed != S_OK) {
            Platform::Details::throwForHResult(armed);
        }
        body(result);
    } catch (const Platform::Exception& e) {
        const std::u16string line = shieldLine(format, e.Message());
        OutputDebugStringW(line.c_str());
    }
    return result;
}

constexpr const char16_t* kInitFailed = u"Exception while WinClient::init [%s]";
constexpr const char16_t* kCleanupFailed = u"Exception while WinClient::cleanup [%s] \n";
constexpr const char16_t* kCreateFailed = u"Exception while WinClient::createSession [%s]\n";
constexpr const char16_t* kCleanupSessionFailed =
    u"Exception while WinClient::cleanupSession [%s]\n";
constexpr const char16_t* kDetachJSFailed = u"Exception while WinClient::detachJSNotifier [%s]\n";
constexpr const char16_t* kAttachJSFailed = u"Exception while WinClient::attachJSNotifier [%s]\n";
constexpr const char16_t* kAttachFailed = u"Exception while WinClient::attachPlayer [%s]\n";
constexpr const char16_t* kDetachFailed = u"Exception while WinClient::detachPlayer [%s]\n";
constexpr const char16_t* kAdStartFailed = u"Exception while WinClient::adStart [%s]\n";
constexpr const char16_t* kAdEndFailed = u"Exception while WinClient::adEnd [%s]\n";
constexpr const char16_t* kSendEventFailed = u"Exception while WinClient::sendEvent [%s]\n";
constexpr const char16_t* kReportErrorFailed = u"Exception while WinClient::reportError [%s]\n";
constexpr const char16_t* kUpdateFailed = u"Exception while WinClient::updateContentInfo [%s]\n";
constexpr const char16_t* kBitrateFailed = u"Exception while WinClient::setBitrate [%s]\n";
constexpr const char16_t* kAvgBitrateFailed =
    u"Exception while WinClient::setAverageBitrate [%s]\n";
constexpr const char16_t* kSeekStartFailed = u"Exception while WinClient::setSeekStart [%s]\n";
constexpr const char16_t* kSeekEndFailed = u"Exception while WinClient::setSeekEnd [%s]\n";
constexpr const char16_t* kCdnIpFailed = u"Exception while WinClient::setCDNServerIP [%s]\n";
constexpr const char16_t* kDroppedFailed =
    u"Exception while WinClient::setDroppedFrameCount [%s]\n";
constexpr const char16_t* kLanguageFailed = u"Exception while WinClient:: reportLanguage[%s]\n";

// ---- The customer key in debug lines ---------------------------------------------

// "(<length> characters) ..." and at most the last four characters; fewer for a
// short key, so that at most a quarter of it shows.
template <class Text>
Text maskedKey(const Text& key, const Text& prefix) {
    using Unit = typename Text::value_type;
    const std::size_t shown = std::min<std::size_t>(4, key.size() / 4);
    Text masked = prefix;
    if (shown > 0) {
        masked.push_back(Unit(' '));
        masked.append(3, Unit('.'));
        masked.append(key, key.size() - shown, shown);
    }
    return masked;
}

std::string maskedKeyText(const std::string& key) {
    return maskedKey(key, "(" + std::to_string(key.size()) + " characters)");
}

Ref<String> maskedKeyString(const Ref<String>& key) {
    const std::u16string units = key ? std::u16string(key->Data(), key->Length()) : u"";
    const std::string count = "(" + std::to_string(units.size()) + " characters)";
    const std::u16string prefix(count.begin(), count.end());
    const std::u16string masked = maskedKey(units, prefix);
    return Platform::ref_new<String>(masked.c_str(), static_cast<unsigned int>(masked.size()));
}

// ---- What the core was handed ------------------------------------------------------

using BridgeList = std::list<std::unique_ptr<ProxyBridge>>;

// One session made here and what its core record uses.
struct SessionKeep {
    std::uint32_t key = 0;
    vrlSession* record = nullptr;  // our counted reference; null when none could be taken
    std::unique_ptr<vrlMetadata> metadata;
    BridgeList bridges;  // every bridge attached to the session; the last is current
};

using KeepList = std::list<SessionKeep>;

struct Keeper {
    std::mutex lock;
    KeepList open;     // sessions not cleaned up here yet
    KeepList closed;   // cleaned up, still held by someone else
    BridgeList loose;  // handed to sessions not made here; released after client cleanup
};

Keeper& keeper() {
    static Keeper* instance = new Keeper;  // never destroyed: statics may run at exit
    return *instance;
}

KeepList::iterator findKeep(KeepList& list, std::uint32_t key) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->key == key) {
            return it;
        }
    }
    return list.end();
}

// True when nothing but our reference holds the record: nobody can reach it.
bool unreachable(const SessionKeep& keep) {
    return keep.record != nullptr && keep.record->refs.load(std::memory_order_acquire) == 1;
}

// Gives our reference back, then drops what the record used. Unlocked.
void releaseKeeps(KeepList& keeps) {
    for (SessionKeep& keep : keeps) {
        vrl_session_release(keep.record);
        keep.record = nullptr;
    }
    keeps.clear();  // bridges first, then the creation records (member order)
}

// Releases the closed sessions nobody holds any more.
void sweepClosed() {
    KeepList done;
    {
        Keeper& k = keeper();
        std::lock_guard<std::mutex> hold(k.lock);
        for (auto it = k.closed.begin(); it != k.closed.end();) {
            auto next = std::next(it);
            if (unreachable(*it)) {
                done.splice(done.end(), k.closed, it);
            }
            it = next;
        }
    }
    releaseKeeps(done);
}

// After a successful cleanupSession(key): the session's keep is released now,
// or parked until its last holder lets go.
void sessionCleanedUp(std::uint32_t key) {
    {
        Keeper& k = keeper();
        std::lock_guard<std::mutex> hold(k.lock);
        auto it = findKeep(k.open, key);
        if (it != k.open.end()) {
            k.closed.splice(k.closed.end(), k.open, it);
        }
    }
    sweepClosed();
}

// Adopts a new session's keep (made before the core call) under key.
void sessionCreated(KeepList& prepared, std::uint32_t key) {
    SessionKeep& keep = prepared.front();
    keep.key = key;
    keep.record = vrl_session_acquire(key);
    Keeper& k = keeper();
    std::lock_guard<std::mutex> hold(k.lock);
    // A session closed already by another thread waits for the client cleanup.
    KeepList& target = keep.record != nullptr ? k.open : k.closed;
    target.splice(target.end(), prepared);
}

// Adopts the bridge of a successful attach (a one-node list made before it).
void bridgeAttached(BridgeList& prepared, std::uint32_t key) {
    Keeper& k = keeper();
    std::lock_guard<std::mutex> hold(k.lock);
    auto it = findKeep(k.open, key);
    BridgeList& target = it != k.open.end() ? it->bridges : k.loose;
    target.splice(target.end(), prepared);
}

// ---- Shared bodies -------------------------------------------------------------

std::uint32_t keyOf(std::int32_t key) {
    return static_cast<std::uint32_t>(key);
}

// A dictionary for the core, destroyed unless handed over.
struct DictHolder {
    vrlDictionary* dict = vrl_dict_create();
    ~DictHolder() { vrl_dict_destroy(dict); }
    DictHolder() = default;
    DictHolder(const DictHolder&) = delete;
    DictHolder& operator=(const DictHolder&) = delete;
    vrlDictionary* release() { return std::exchange(dict, nullptr); }
};

// {"adType": "Server Side"} for a nonzero type, else {"adType": "Client Side"}.
vrlDictionary* adTypeAttributes(std::int32_t adType) {
    DictHolder holder;
    if (holder.dict != nullptr) {
        vrl_dict_put_string(holder.dict, "adType", adType != 0 ? "Server Side" : "Client Side");
    }
    return holder.release();
}

void createBody(std::int32_t& result, bool ad, std::int32_t contentKey,
                const Ref<WinContentInfo>& contentInfo, const Ref<IWinVelmoraStreamerProxy>& player,
                const Ref<WinSessionParams>& params) {
    sweepClosed();
    if (!contentInfo) {
        result = 0;
        return;
    }
    KeepList prepared(1);
    SessionKeep& keep = prepared.front();
    keep.metadata = metadataFromContentInfo(contentInfo);
    if (std::unique_ptr<ProxyBridge> bridge = ProxyBridge::attach(player)) {
        keep.bridges.push_back(std::move(bridge));
    }
    ProxyBridge* proxy = keep.bridges.empty() ? nullptr : keep.bridges.front().get();
    const int suppress = params && params->getSuppressPlayerErrors() ? 1 : 0;
    const std::uint32_t key =
        ad ? vrl_adsession_create(keyOf(contentKey), keep.metadata.get(), proxy, suppress)
           : vrl_session_create(keep.metadata.get(), proxy, suppress);
    result = static_cast<std::int32_t>(key);
    if (key != 0) {
        sessionCreated(prepared, key);
    }
    // Refused: the core took neither; both go with `prepared`.
}

std::int32_t attachBody(std::int32_t key, const Ref<IWinVelmoraStreamerProxy>& player) {
    if (!player) {
        return 1;
    }
    sweepClosed();
    BridgeList prepared;
    prepared.push_back(ProxyBridge::attach(player));
    const int result = vrl_monitor_attach(keyOf(key), prepared.front().get());
    if (result == 0) {
        bridgeAttached(prepared, keyOf(key));
    }
    return result;
}

// ---- The platform and its watcher --------------------------------------------------

struct ComponentPlatform {
    std::mutex lock;                       // guards the three fields below
    Ref<WinNetworkStatus> watcher;         // made once, never released
    Velmora::IPlatform* chosen = nullptr;  // setCorePlatform; null: the WinPlatform
    Velmora::IPlatform* inUse = nullptr;   // handed to the core by the last successful init
};

ComponentPlatform& componentPlatform() {
    static ComponentPlatform* instance = new ComponentPlatform;  // never destroyed
    return *instance;
}

}  // namespace

WinPlatform& WinClient::platform() {
    WinPlatform& platform = WinPlatform::instance();
    ComponentPlatform& c = componentPlatform();
    std::lock_guard<std::mutex> hold(c.lock);
    if (!c.watcher) {
        Ref<WinNetworkStatus> watcher = Platform::ref_new<WinNetworkStatus>(&platform);
        watcher->startListening();
        c.watcher = std::move(watcher);
    }
    return platform;
}

void WinClient::setCorePlatform(Velmora::IPlatform* platform) {
    ComponentPlatform& c = componentPlatform();
    std::lock_guard<std::mutex> hold(c.lock);
    c.chosen = platform;
}

Ref<WinNetworkStatus> WinClient::networkWatcher() {
    ComponentPlatform& c = componentPlatform();
    std::lock_guard<std::mutex> hold(c.lock);
    return c.watcher;
}

Ref<String> WinClient::getVersion() {
    return Ref<String>(kVersion);
}

std::int32_t WinClient::cleanup() {
    return shielded(kCleanupFailed, 1, [](std::int32_t& result) {
        KeepList keeps;
        BridgeList loose;
        {
            Keeper& k = keeper();
            std::lock_guard<std::mutex> hold(k.lock);
            keeps.splice(keeps.end(), k.open);
            keeps.splice(keeps.end(), k.closed);
            loose.splice(loose.end(), k.loose);
        }
        // The core waits for every record: ours must not be among them.
        for (SessionKeep& keep : keeps) {
            vrl_session_release(std::exchange(keep.record, nullptr));
        }
        result = vrl_client_cleanup();
        if (vrl_session_live_count() != 0) {
            // Records still alive (no client was cleaned up): keep what they may use.
            Keeper& k = keeper();
            std::lock_guard<std::mutex> hold(k.lock);
            k.closed.splice(k.closed.end(), keeps);
            k.loose.splice(k.loose.end(), loose);
            return;
        }
        // The core has let go of the platform its containers use, while the creation
        // records still hold dictionaries made under it: they go with it put back for
        // the moment (no other call may overlap a cleanup).
        Velmora::IPlatform* platform = nullptr;
        {
            ComponentPlatform& c = componentPlatform();
            std::lock_guard<std::mutex> hold(c.lock);
            platform = result == 0 ? std::exchange(c.inUse, nullptr) : nullptr;
        }
        if (platform != nullptr) {
            vrl_dict_set_platform(platform);
            vrl_queue_set_platform(platform);
        }
        keeps.clear();
        loose.clear();
        if (platform != nullptr) {
            vrl_dict_set_platform(nullptr);
            vrl_queue_set_platform(nullptr);
        }
    });
}

std::int32_t WinClient::init(Ref<String> customerKey, Ref<WinSettings> settings) {
    return shielded(kInitFailed, 1, [&](std::int32_t& result) {
        debugPrintObject(u"customerKey: ", maskedKeyString(customerKey));
        const std::string key = narrowFromString(customerKey);
        debugPrintText(u"[C++SDK] customerKey = ", maskedKeyText(key).c_str());
        const std::unique_ptr<vrlSettings> record = settingsFromWinSettings(settings);
        Velmora::IPlatform* core = &platform();
        {
            ComponentPlatform& c = componentPlatform();
            std::lock_guard<std::mutex> hold(c.lock);
            if (c.chosen != nullptr) {
                core = c.chosen;
            }
        }
        result = vrl_client_init(key.c_str(), core, record.get());
        if (result == 0) {
            ComponentPlatform& c = componentPlatform();
            std::lock_guard<std::mutex> hold(c.lock);
            c.inUse = core;
        }
    });
}

std::int32_t WinClient::createSession(Ref<WinContentInfo> contentInfo) {
    return shielded(kCreateFailed, -1, [&](std::int32_t& result) {
        createBody(result, false, 0, contentInfo, nullptr, Platform::ref_new<WinSessionParams>());
    });
}

std::int32_t WinClient::createSession(Ref<WinContentInfo> contentInfo,
                                      Ref<IWinVelmoraStreamerProxy> player) {
    return shielded(kCreateFailed, -1, [&](std::int32_t& result) {
        createBody(result, false, 0, contentInfo, player, Platform::ref_new<WinSessionParams>());
    });
}

std::int32_t WinClient::createSession(Ref<WinContentInfo> contentInfo,
                                      Ref<IWinVelmoraStreamerProxy> player,
                                      Ref<WinSessionParams> params) {
    return shielded(kCreateFailed, -1, [&](std::int32_t& result) {
        createBody(result, false, 0, contentInfo, player, params);
    });
}

std::int32_t WinClient::createAdSession(std::int32_t contentSessionKey,
                                        Ref<WinContentInfo> contentInfo) {
    return shielded(kCreateFailed, -1, [&](std::int32_t& result) {
        createBody(result, true, contentSessionKey, contentInfo, nullptr,
                   Platform::ref_new<WinSessionParams>());
    });
}

std::int32_t WinClient::createAdSession(std::int32_t contentSessionKey,
                                        Ref<WinContentInfo> contentInfo,
                                        Ref<IWinVelmoraStreamerProxy> player) {
    return shielded(kCreateFailed, -1, [&](std::int32_t& result) {
        createBody(result, true, contentSessionKey, contentInfo, player,
                   Platform::ref_new<WinSessionParams>());
    });
}

std::int32_t WinClient::createAdSession(std::int32_t contentSessionKey,
                                        Ref<WinContentInfo> contentInfo,
                                        Ref<IWinVelmoraStreamerProxy> player,
                                        Ref<WinSessionParams> params) {
    return shielded(kCreateFailed, -1, [&](std::int32_t& result) {
        createBody(result, true, contentSessionKey, contentInfo, player, params);
    });
}

std::int32_t WinClient::cleanupSession(std::int32_t key) {
    return shielded(kCleanupSessionFailed, 1, [&](std::int32_t& result) {
        result = vrl_session_cleanup(keyOf(key));
        if (result == 0) {
            sessionCleanedUp(keyOf(key));
        } else {
            sweepClosed();
        }
    });
}

std::int32_t WinClient::attachJSNotifier(std::int32_t key, Ref<JSNotifier> notifier) {
    return shielded(kAttachJSFailed, 1,
                    [&](std::int32_t& result) { result = attachBody(key, notifier); });
}

std::int32_t WinClient::detachJSNotifier(std::int32_t key) {
    return shielded(kDetachJSFailed, 1,
                    [&](std::int32_t& result) { result = vrl_monitor_suspend(keyOf(key)); });
}

std::int32_t WinClient::attachPlayer(std::int32_t key, Ref<IWinVelmoraStreamerProxy> player) {
    return shielded(kAttachFailed, 1,
                    [&](std::int32_t& result) { result = attachBody(key, player); });
}

std::int32_t WinClient::detachPlayer(std::int32_t key) {
    return shielded(kDetachFailed, 1,
                    [&](std::int32_t& result) { result = vrl_monitor_suspend(keyOf(key)); });
}

std::int32_t WinClient::adStart(std::int32_t key) {
    return shielded(kAdStartFailed, 1,
                    [&](std::int32_t& result) { result = vrl_monitor_start_ad(keyOf(key)); });
}

std::int32_t WinClient::adStart(std::int32_t key, std::int32_t adType) {
    return shielded(kAdStartFailed, 1, [&](std::int32_t& result) {
        const std::uint32_t k = keyOf(key);
        if (adType == 0) {
            result = vrl_monitor_suspend(k);
            result = vrl_monitor_start_ad(k);
        }
        result = vrl_session_set_ad_type(k, adType);
        result = vrl_session_send_event(k, "Velmora.PodStart", adTypeAttributes(adType));
    });
}

std::int32_t WinClient::adEnd(std::int32_t key) {
    return shielded(kAdEndFailed, 1, [&](std::int32_t& result) {
        const std::uint32_t k = keyOf(key);
        result = vrl_monitor_end_ad(k);
        const std::int32_t adType = vrl_session_get_ad_type(k);
        result = vrl_session_set_ad_type(k, 0);
        result = vrl_monitor_resume(k);
        result = vrl_session_send_event(k, "Velmora.PodEnd", adTypeAttributes(adType));
    });
}

std::int32_t WinClient::adEndNoPod(std::int32_t key) {
    return shielded(kAdEndFailed, 1,
                    [&](std::int32_t& result) { result = vrl_monitor_end_ad(keyOf(key)); });
}

std::int32_t WinClient::sendEvent(std::int32_t key, Ref<String> name,
                                  Ref<AttributeMap> attributes) {
    return shielded(kSendEventFailed, 1, [&](std::int32_t& result) {
        const std::string eventName = narrowFromString(name);
        DictHolder holder;
        if (attributes && holder.dict != nullptr) {
            for (auto pair : *attributes) {
                const std::string k = utf8FromString(pair->Key());
                const std::string v = utf8FromString(pair->Value());
                vrl_dict_put_string(holder.dict, k.c_str(), v.c_str());
            }
        }
        result = vrl_session_send_event(keyOf(key), eventName.c_str(), holder.release());
    });
}

std::int32_t WinClient::reportError(std::int32_t key, Ref<String> message, std::int32_t severity) {
    return shielded(kReportErrorFailed, 1, [&](std::int32_t& result) {
        const std::string text = narrowFromString(message);
        result = vrl_session_report_error(keyOf(key), text.c_str(), severity);
    });
}

std::int32_t WinClient::updateContentInfo(std::int32_t key, Ref<WinContentInfo> contentInfo) {
    return shielded(kUpdateFailed, 1, [&](std::int32_t& result) {
        if (!contentInfo) {
            result = 1;
            return;
        }
        const std::unique_ptr<vrlMetadata> record = metadataFromContentInfo(contentInfo);
        result = vrl_session_update_metadata(keyOf(key), record.get());
    });
}

std::int32_t WinClient::setBitrate(std::int32_t key, std::int32_t bitrateKbps) {
    return shielded(kBitrateFailed, 1, [&](std::int32_t& result) {
        if (bitrateKbps >= 0) {
            result = vrl_session_set_bitrate(keyOf(key), bitrateKbps);
        }
    });
}

std::int32_t WinClient::setAverageBitrate(std::int32_t key, std::int32_t bitrateKbps) {
    return shielded(kAvgBitrateFailed, 1, [&](std::int32_t& result) {
        if (bitrateKbps >= 0) {
            result = vrl_session_set_avg_bitrate(keyOf(key), bitrateKbps);
        }
    });
}

std::int32_t WinClient::setSeekStart(std::int32_t key, std::int32_t position) {
    return shielded(kSeekStartFailed, 1, [&](std::int32_t& result) {
        result = vrl_session_report_seek(keyOf(key), VRL_SEEK_START, position);
    });
}

std::int32_t WinClient::setSeekEnd(std::int32_t key) {
    return shielded(kSeekEndFailed, 1, [&](std::int32_t& result) {
        result = vrl_session_report_seek(keyOf(key), VRL_SEEK_END, -1);
    });
}

std::int32_t WinClient::setCDNServerIP(std::int32_t key, Ref<String> address) {
    return shielded(kCdnIpFailed, 1, [&](std::int32_t& result) {
        const std::string ip = narrowFromString(address);
        result = vrl_session_set_cdn_server_ip(keyOf(key), ip.c_str());
    });
}

std::int32_t WinClient::setDroppedFrameCount(std::int32_t key, std::int32_t count) {
    return shielded(kDroppedFailed, 1, [&](std::int32_t& result) {
        result = vrl_session_add_dropped_frames(keyOf(key), count);
    });
}

std::int32_t WinClient::reportLanguage(std::int32_t key, std::int32_t kind, Ref<String> language) {
    return shielded(kLanguageFailed, 1, [&](std::int32_t& result) {
        const std::string text = narrowFromString(language);
        // A counted reference: another thread may clean the session up meanwhile.
        const vrlSessionRef session(vrl_client_is_initialised() ? vrl_session_acquire(keyOf(key))
                                                                : nullptr);
        if (!session) {
            result = 1;
            return;
        }
        vrl_session_report_language(session.get(), kind, text.c_str());
        result = 0;
    });
}

namespace detail {

void failNextStatic(HRESULT hresult) noexcept {
    armedFailure.store(hresult, std::memory_order_relaxed);
}

}  // namespace detail

}  // namespace VelmoraUWP
