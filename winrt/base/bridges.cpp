// SPDX-License-Identifier: Apache-2.0
// NotifierBridge and ProxyBridge.
//
// NotifierBridge counts the reports running into its monitor (inFlight_).
// Re-pointing the bridge swaps the pointer under lock_ and then waits until the
// count has dropped to the reports of the calling thread itself, which are
// found through a per-thread chain of Call records; so a detach from another
// thread waits for a report in progress, and one from inside a report cannot
// wait for itself.
#include "winrt/base/bridges.h"

#include <string>
#include <utility>

#include "winrt/base/strings.h"

namespace VelmoraUWP {

using Platform::Ref;
using Platform::String;

// One report on its way through a bridge: checks the state, takes the monitor
// and counts itself in flight until it ends.
class NotifierBridge::Call {
  public:
    // Raises Platform::ObjectDisposedException when the bridge is closed.
    explicit Call(NotifierBridge& bridge) : bridge_(bridge), outer_(innermost_) {
        std::lock_guard<std::mutex> hold(bridge_.lock_);
        if (bridge_.closed_) {
            throw Platform::ObjectDisposedException();
        }
        monitor_ = bridge_.monitor_;
        if (monitor_ != nullptr) {
            ++bridge_.inFlight_;
            innermost_ = this;
        }
    }

    ~Call() {
        if (monitor_ == nullptr) {
            return;
        }
        innermost_ = outer_;
        std::lock_guard<std::mutex> hold(bridge_.lock_);
        --bridge_.inFlight_;
        bridge_.idle_.notify_all();
    }

    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    // The monitor to forward to; null: drop the report.
    Velmora::IMonitorNotifier* monitor() const { return monitor_; }

    // Reports in flight through bridge on this thread.
    static int ownCalls(const NotifierBridge& bridge) {
        int count = 0;
        for (const Call* call = innermost_; call != nullptr; call = call->outer_) {
            if (&call->bridge_ == &bridge) {
                ++count;
            }
        }
        return count;
    }

  private:
    static thread_local const Call* innermost_;  // this thread's counted reports

    NotifierBridge& bridge_;
    const Call* const outer_;
    Velmora::IMonitorNotifier* monitor_ = nullptr;
};

thread_local const NotifierBridge::Call* NotifierBridge::Call::innermost_ = nullptr;

NotifierBridge::~NotifierBridge() {
    Close();
}

void NotifierBridge::setPlayerState(std::int32_t state) {
    Call call(*this);
    if (call.monitor() != nullptr) {
        call.monitor()->setPlayerState(state);
    }
}

void NotifierBridge::setStreamInfo(std::int32_t bitrateKbps, Ref<String> cdnName,
                                   Ref<String> resource) {
    Call call(*this);
    if (call.monitor() != nullptr) {
        std::string cdn = utf8FromString(cdnName);
        std::string rs = utf8FromString(resource);
        call.monitor()->setStreamInfo(bitrateKbps, cdn.c_str(), rs.c_str());
    }
}

void NotifierBridge::reportPlayerError(Ref<String> message, std::int32_t severity) {
    Call call(*this);
    if (call.monitor() != nullptr) {
        std::string text = utf8FromString(message);
        call.monitor()->reportPlayerError(text.c_str(), severity);
    }
}

void NotifierBridge::logMessage(Ref<String> level, Ref<String> message) {
    Call call(*this);
    if (call.monitor() != nullptr) {
        std::string label = utf8FromString(level);
        std::string text = utf8FromString(message);
        call.monitor()->logMessage(label.c_str(), text.c_str());
    }
}

void NotifierBridge::setDuration(std::int32_t seconds) {
    Call call(*this);
    if (call.monitor() != nullptr) {
        call.monitor()->setDuration(seconds);
    }
}

void NotifierBridge::setEncodedFrameRate(std::int32_t framesPerSecond) {
    Call call(*this);
    if (call.monitor() != nullptr) {
        call.monitor()->setEncodedFrameRate(framesPerSecond);
    }
}

void NotifierBridge::reportSeek(std::int32_t seekType, std::int32_t position) {
    Call call(*this);
    if (call.monitor() != nullptr) {
        call.monitor()->reportSeek(seekType, position);
    }
}

void NotifierBridge::Close() {
    std::unique_lock<std::mutex> hold(lock_);
    if (closed_) {
        return;
    }
    closed_ = true;
    replaceMonitor(hold, nullptr);
}

void NotifierBridge::setMonitor(Velmora::IMonitorNotifier* monitor) {
    std::unique_lock<std::mutex> hold(lock_);
    if (closed_) {
        return;
    }
    replaceMonitor(hold, monitor);
}

void NotifierBridge::replaceMonitor(std::unique_lock<std::mutex>& hold,
                                    Velmora::IMonitorNotifier* monitor) {
    Velmora::IMonitorNotifier* old = std::exchange(monitor_, monitor);
    if (old == nullptr || old == monitor) {
        return;
    }
    const int own = Call::ownCalls(*this);
    idle_.wait(hold, [this, own] { return inFlight_ <= own; });
}

Velmora::IMonitorNotifier* NotifierBridge::monitor() const {
    std::lock_guard<std::mutex> hold(lock_);
    return monitor_;
}

bool NotifierBridge::isClosed() const {
    std::lock_guard<std::mutex> hold(lock_);
    return closed_;
}

std::unique_ptr<ProxyBridge> ProxyBridge::attach(Ref<IWinVelmoraStreamerProxy> proxy) {
    if (!proxy) {
        return nullptr;
    }
    Ref<NotifierBridge> bridge = Platform::ref_new<NotifierBridge>();
    return std::make_unique<ProxyBridge>(std::move(proxy), std::move(bridge));
}

ProxyBridge::ProxyBridge(Ref<IWinVelmoraStreamerProxy> proxy, Ref<NotifierBridge> bridge)
    : proxy_(std::move(proxy)), bridge_(std::move(bridge)) {}

ProxyBridge::~ProxyBridge() {
    // No report may reach a monitor through a bridge whose ProxyBridge is gone.
    if (bridge_) {
        bridge_->setMonitor(nullptr);
    }
}

void ProxyBridge::setMonitoringNotifier(Velmora::IMonitorNotifier* notifier) {
    if (bridge_) {
        bridge_->setMonitor(notifier);
    }
    if (!proxy_) {
        return;
    }
    try {
        proxy_->setMonitoringNotifier(bridge_);
    } catch (...) {
        // The proxy keeps its earlier notifier; the monitor has no failure path.
    }
}

std::int32_t ProxyBridge::getPlayheadTimeMs() {
    try {
        return proxy_ ? proxy_->getPlayheadTimeMs() : -1;
    } catch (...) {
        return -1;
    }
}

std::int32_t ProxyBridge::getBufferLengthMs() {
    try {
        return proxy_ ? proxy_->getBufferLengthMs() : -1;
    } catch (...) {
        return -1;
    }
}

double ProxyBridge::getRenderedFrameRate() {
    try {
        return proxy_ ? proxy_->getRenderedFrameRate() : -1.0;
    } catch (...) {
        return -1.0;
    }
}

std::int32_t ProxyBridge::getMinBufferLengthMs() {
    try {
        return proxy_ ? proxy_->getMinBufferLengthMs() : -1;
    } catch (...) {
        return -1;
    }
}

const char* ProxyBridge::getFrameworkName() {
    Ref<String> name;
    try {
        if (proxy_) {
            name = proxy_->getFrameworkName();
        }
    } catch (...) {
        name = nullptr;
    }
    return keepText(frameworkName_, name);
}

const char* ProxyBridge::getFrameworkVersion() {
    Ref<String> version;
    try {
        if (proxy_) {
            version = proxy_->getFrameworkVersion();
        }
    } catch (...) {
        version = nullptr;
    }
    return keepText(frameworkVersion_, version);
}

const char* ProxyBridge::keepText(std::string& buffer, const Ref<String>& text) {
    std::string utf8;
    try {
        utf8 = utf8FromString(text);
    } catch (...) {
        utf8.clear();
    }
    std::lock_guard<std::mutex> hold(textLock_);
    if (buffer != utf8) {
        buffer = std::move(utf8);
    }
    return buffer.c_str();
}

}  // namespace VelmoraUWP
