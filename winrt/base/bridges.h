// SPDX-License-Identifier: Apache-2.0
// The two adapters that join a Windows Runtime player proxy to the core monitor.
//
//   core monitor -> ProxyBridge -> proxy (IWinVelmoraStreamerProxy)
//   proxy -> NotifierBridge (IWinMonitorNotifier) -> core monitor
//
// Attaching a proxy: ProxyBridge::attach makes a NotifierBridge and a
// ProxyBridge over the proxy and that bridge; the ProxyBridge then holds the
// only reference to the NotifierBridge. The core takes the ProxyBridge
// (vrl_session_create, vrl_adsession_create, vrl_monitor_attach). When the
// monitor resumes it calls setMonitoringNotifier(itself) on the ProxyBridge,
// which points the NotifierBridge at the monitor and hands the NotifierBridge
// to the proxy. Suspending passes null: the NotifierBridge goes inert and the
// proxy is handed it again. A later attach makes a new pair.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/monitor.h"
#include "shim/Platform.h"
#include "winrt/base/player_interfaces.h"

namespace VelmoraUWP {

// VelmoraUWP.NotifierBridge: forwards a proxy's reports to the monitor it points
// at. Not activatable; made by ProxyBridge::attach. Lives as long as its
// references: the ProxyBridge holds one, the proxy one after
// setMonitoringNotifier.
//
// State: open -> closed (Close or destruction; final). While open, the monitor
// pointer is null (every report is accepted and dropped) or a monitor that is
// not owned. Closed, every report raises Platform::ObjectDisposedException.
//
// Threads: reports may come from any thread, concurrently. Forwarding and
// re-pointing do not race: setMonitor and Close return only when no report is
// still running into the monitor they replaced (except reports of the calling
// thread itself, should it re-point from inside one), and none starts there
// afterwards. So once the core's suspend has returned, the monitor sees no more
// reports through this bridge. No lock is held while a report runs.
class NotifierBridge final : public virtual Platform::Object,
                             public Platform::IDisposable,
                             public IWinMonitorNotifier {
  public:
    NotifierBridge() = default;
    // Closes the bridge.
    ~NotifierBridge() override;

    // IWinMonitorNotifier: texts are handed on as NUL-terminated UTF-8 (absent
    // gives ""), valid for the duration of the call; numbers unchanged.
    void setPlayerState(std::int32_t state) override;
    void setStreamInfo(std::int32_t bitrateKbps, Platform::Ref<Platform::String> cdnName,
                       Platform::Ref<Platform::String> resource) override;
    void reportPlayerError(Platform::Ref<Platform::String> message, std::int32_t severity) override;
    void logMessage(Platform::Ref<Platform::String> level,
                    Platform::Ref<Platform::String> message) override;
    void setDuration(std::int32_t seconds) override;
    void setEncodedFrameRate(std::int32_t framesPerSecond) override;
    void reportSeek(std::int32_t seekType, std::int32_t position) override;

    // IDisposable: closes the bridge and forgets the monitor; a second call
    // does nothing.
    void Close() override;

    // Internal to the component (not on the runtime class surface).

    // Points the bridge at monitor (null: inert). Ignored once closed. Waits as
    // described above when it replaces a monitor.
    void setMonitor(Velmora::IMonitorNotifier* monitor);
    // The monitor reports currently go to (null when inert or closed).
    Velmora::IMonitorNotifier* monitor() const;
    bool isClosed() const;

  private:
    class Call;

    // Installs monitor (under lock_) and waits for the reports still running
    // into the one it replaced.
    void replaceMonitor(std::unique_lock<std::mutex>& hold, Velmora::IMonitorNotifier* monitor);

    mutable std::mutex lock_;
    std::condition_variable idle_;                  // signalled when inFlight_ drops
    Velmora::IMonitorNotifier* monitor_ = nullptr;  // not owned, not counted
    bool closed_ = false;
    int inFlight_ = 0;  // reports running into a monitor
};

// The core's view of a Windows Runtime player proxy. Owned by whoever the core
// hands it to; holds a counted reference to the proxy and to its NotifierBridge
// and releases both when destroyed (after pointing the bridge at no monitor).
//
// Threads: the monitor calls setMonitoringNotifier from resume and suspend, and
// the getters from its poll and from heartbeats, on platform timer threads; any
// thread may call any operation. A failure the proxy raises is not passed on:
// the core has no failure path here, so a getter then answers "unknown" (-1,
// -1.0 or "") and setMonitoringNotifier does nothing further.
class ProxyBridge final : public Velmora::IVelmoraStreamerProxy {
  public:
    // Attaching steps 1 and 2: a new NotifierBridge (inert, open) and a
    // ProxyBridge over proxy and that bridge. Null when proxy is null. Raises
    // Platform::Exception when the bridge cannot be made.
    static std::unique_ptr<ProxyBridge> attach(Platform::Ref<IWinVelmoraStreamerProxy> proxy);

    // Takes a counted reference to each. A null proxy answers "unknown"; a null
    // bridge hands the proxy a null notifier.
    ProxyBridge(Platform::Ref<IWinVelmoraStreamerProxy> proxy,
                Platform::Ref<NotifierBridge> bridge);
    ~ProxyBridge() override;
    ProxyBridge(const ProxyBridge&) = delete;
    ProxyBridge& operator=(const ProxyBridge&) = delete;

    // Points the bridge at notifier (may be null) first, then hands the bridge
    // to the proxy, also when notifier is null.
    void setMonitoringNotifier(Velmora::IMonitorNotifier* notifier) override;
    std::int32_t getPlayheadTimeMs() override;
    std::int32_t getBufferLengthMs() override;
    double getRenderedFrameRate() override;
    std::int32_t getMinBufferLengthMs() override;
    // The proxy's text as NUL-terminated UTF-8 (absent or empty: ""). Each
    // getter has its own buffer, owned by this object; the text stays valid
    // until the next call of the same getter brings a different text.
    const char* getFrameworkName() override;
    const char* getFrameworkVersion() override;

    const Platform::Ref<IWinVelmoraStreamerProxy>& proxy() const { return proxy_; }
    const Platform::Ref<NotifierBridge>& notifierBridge() const { return bridge_; }

  private:
    // Converts text into buffer (left untouched when equal) under textLock_.
    const char* keepText(std::string& buffer, const Platform::Ref<Platform::String>& text);

    const Platform::Ref<IWinVelmoraStreamerProxy> proxy_;
    const Platform::Ref<NotifierBridge> bridge_;
    std::mutex textLock_;           // guards the two buffers
    std::string frameworkName_;     // last getFrameworkName text
    std::string frameworkVersion_;  // last getFrameworkVersion text
};

}  // namespace VelmoraUWP
