// SPDX-License-Identifier: Apache-2.0
// JSNotifier: stored player values and events forwarded to the notifier.
#include "winrt/base/js_notifier.h"

#include <utility>

namespace VelmoraUWP {

using Platform::Ref;
using Platform::String;

// Keeps the latest player values for the monitor to poll and passes player events straight on to
// the current notifier. Numbers live in independent atomics, whereas the notifier and the
// framework texts are references guarded by lock_. Events sent before setMonitoringNotifier has
// supplied a notifier are dropped, not queued. The shared empty_ string must stay declared ahead
// of the framework fields, because they are initialised from it.
JSNotifier::JSNotifier()
    : empty_(Platform::ref_new<String>()), frameworkName_(empty_), frameworkVersion_(empty_) {}

void JSNotifier::setPlayheadTime(std::int32_t milliseconds) {
    // Relaxed order is enough because no value depends on another. A poll may therefore pair a new
    // playhead time with an older buffer length.
    playheadTimeMs_.store(milliseconds, std::memory_order_relaxed);
}

void JSNotifier::setBufferLength(std::int32_t milliseconds) {
    bufferLengthMs_.store(milliseconds, std::memory_order_relaxed);
}

void JSNotifier::setMinBufferLength(std::int32_t milliseconds) {
    minBufferLengthMs_.store(milliseconds, std::memory_order_relaxed);
}

void JSNotifier::setRenderedFrameRate(std::int32_t framesPerSecond) {
    renderedFrameRate_.store(framesPerSecond, std::memory_order_relaxed);
}

void JSNotifier::setFrameworkName(Ref<String> name) {
    std::lock_guard<std::mutex> hold(lock_);
    // An absent name is stored as it is; textOf substitutes the empty string on reading.
    std::swap(frameworkName_, name);
}  // the old string is released here, outside the lock

void JSNotifier::setFrameworkVersion(Ref<String> version) {
    std::lock_guard<std::mutex> hold(lock_);
    std::swap(frameworkVersion_, version);
}

void JSNotifier::setPlayerState(std::int32_t state) {
    // The local counted reference keeps the notifier alive for the whole call, even if another
    // thread replaces it meanwhile. In that case this event still goes to the earlier notifier.
    // The other event methods follow the same pattern.
    if (Ref<IWinMonitorNotifier> notifier = currentNotifier()) {
        notifier->setPlayerState(state);
    }
}

void JSNotifier::reportPlayerError(Ref<String> message, std::int32_t severity) {
    if (Ref<IWinMonitorNotifier> notifier = currentNotifier()) {
        notifier->reportPlayerError(std::move(message), severity);
    }
}

void JSNotifier::logMessage(Ref<String> level, Ref<String> message) {
    if (Ref<IWinMonitorNotifier> notifier = currentNotifier()) {
        notifier->logMessage(std::move(level), std::move(message));
    }
}

void JSNotifier::setStreamInfo(std::int32_t bitrateKbps, Ref<String> cdnName,
                               Ref<String> resource) {
    if (Ref<IWinMonitorNotifier> notifier = currentNotifier()) {
        notifier->setStreamInfo(bitrateKbps, std::move(cdnName), std::move(resource));
    }
}

void JSNotifier::setBitrate(std::int32_t bitrateKbps) {
    if (Ref<IWinMonitorNotifier> notifier = currentNotifier()) {
        // Empty texts mean no change under the IWinMonitorNotifier contract, so only the bitrate
        // is reported.
        notifier->setStreamInfo(bitrateKbps, empty_, empty_);
    }
}

void JSNotifier::setDuration(std::int32_t seconds) {
    if (Ref<IWinMonitorNotifier> notifier = currentNotifier()) {
        notifier->setDuration(seconds);
    }
}

void JSNotifier::setEncodedFrameRate(std::int32_t framesPerSecond) {
    if (Ref<IWinMonitorNotifier> notifier = currentNotifier()) {
        notifier->setEncodedFrameRate(framesPerSecond);
    }
}

void JSNotifier::reportSeek(std::int32_t seekType, std::int32_t position) {
    if (Ref<IWinMonitorNotifier> notifier = currentNotifier()) {
        notifier->reportSeek(seekType, position);
    }
}

void JSNotifier::setMonitoringNotifier(Ref<IWinMonitorNotifier> notifier) {
    std::lock_guard<std::mutex> hold(lock_);
    // Being handed the same notifier again is normal: a ProxyBridge passes its one bridge on both
    // resume and suspend. The stored reference then simply stays.
    if (notifier != notifier_) {
        // The swap moves the old reference into the parameter, which outlives the lock guard.
        // Releasing it under the non-recursive lock_ could deadlock if the notifier's destruction
        // called back into this object.
        std::swap(notifier_, notifier);
    }
}  // the old notifier is released here, outside the lock

std::int32_t JSNotifier::getPlayheadTimeMs() {
    return playheadTimeMs_.load(std::memory_order_relaxed);
}

std::int32_t JSNotifier::getBufferLengthMs() {
    return bufferLengthMs_.load(std::memory_order_relaxed);
}

double JSNotifier::getRenderedFrameRate() {
    // Every 32-bit integer fits a double exactly, so the initial -1 arrives as -1.0, the
    // interface's value for unknown.
    return static_cast<double>(renderedFrameRate_.load(std::memory_order_relaxed));
}

std::int32_t JSNotifier::getMinBufferLengthMs() {
    return minBufferLengthMs_.load(std::memory_order_relaxed);
}

Ref<String> JSNotifier::getFrameworkName() {
    // Only a reference to the field is passed here; the field itself is first read inside textOf,
    // under the lock.
    return textOf(frameworkName_);
}

Ref<String> JSNotifier::getFrameworkVersion() {
    return textOf(frameworkVersion_);
}

void JSNotifier::releaseResources() {}

void JSNotifier::stopMonitoring() {}

Ref<IWinMonitorNotifier> JSNotifier::currentNotifier() const {
    std::lock_guard<std::mutex> hold(lock_);
    // The copy, and with it the added reference, is made before the lock is released, so a
    // concurrent setMonitoringNotifier cannot free the notifier in between.
    return notifier_;
}

Ref<String> JSNotifier::textOf(const Ref<String>& field) const {
    Ref<String> text;
    {
        std::lock_guard<std::mutex> hold(lock_);
        text = field;
    }
    // Needs no lock, since text is a local copy and empty_ is const.
    return text ? text : empty_;
}

}  // namespace VelmoraUWP
