// SPDX-License-Identifier: Apache-2.0
// WinSettings and its conversion into vrlSettings.
#include "winrt/base/settings.h"

#include <string>
#include <utility>

#include "winrt/base/strings.h"

namespace VelmoraUWP {

// Holds an application's client settings and copies them into the plain record the core reads.
// Construction takes the gateway URL from the core; the other fields start from their initialisers
// in the class. Setters then overwrite single fields, and settingsFromWinSettings reads them back
// through the getters, so later changes to the object don't reach a record already built.
WinSettings::WinSettings() : gatewayURL_(stringFromUtf8(vrl_default_gateway_url())) {}

Platform::Ref<Platform::String> WinSettings::getGatewayURL() {
    return gatewayURL_;
}

std::int32_t WinSettings::getHbInterval() {
    return hbInterval_;
}

std::int32_t WinSettings::getPollInterval() {
    return pollInterval_;
}

std::int32_t WinSettings::getLogLevel() {
    return logLevel_;
}

bool WinSettings::getEnablePlayerStateInference() {
    return enablePlayerStateInference_;
}

void WinSettings::setGatewayURL(Platform::Ref<Platform::String> url) {
    // The null test must come first, since IsEmpty is called through the reference. Skipping both
    // cases keeps gatewayURL_ set from construction on.
    if (url && !url->IsEmpty()) {
        gatewayURL_ = std::move(url);
    }
}

void WinSettings::setHbInterval(std::int32_t seconds) {
    hbInterval_ = seconds;
}

void WinSettings::setPollInterval(std::int32_t milliseconds) {
    pollInterval_ = milliseconds;
}

void WinSettings::setLogLevel(std::int32_t level) {
    logLevel_ = level;
}

void WinSettings::setEnablePlayerStateInference(bool enable) {
    enablePlayerStateInference_ = enable;
}

std::unique_ptr<vrlSettings> settingsFromWinSettings(const Platform::Ref<WinSettings>& settings) {
    if (!settings) {
        return nullptr;
    }
    // Owned from the start, so an exception from a later string conversion or debug line frees the
    // half-filled record.
    auto record = std::make_unique<vrlSettings>();

    record->gatewayURL = narrowFromString(settings->getGatewayURL());
    // Prints the narrowed bytes rather than the original string, so the line shows what the core
    // receives: é (U+00E9) was stored as the lone byte E9, which is ill-formed UTF-8 and prints as
    // U+FFFD.
    debugPrintText(u"[C++SDK] Settings->gatewayURL = ", record->gatewayURL.c_str());

    record->hbInterval = settings->getHbInterval();
    debugPrintText(u"[C++SDK] Settings->hbInterval = ", decimalText(record->hbInterval).c_str());

    record->pollInterval = settings->getPollInterval();
    debugPrintText(u"[C++SDK] Settings->pollInterval = ",
                   decimalText(record->pollInterval).c_str());

    record->logLevel = settings->getLogLevel();
    debugPrintText(u"[C++SDK] Settings->logLevel = ", decimalText(record->logLevel).c_str());

    record->enablePlayerStateInference = settings->getEnablePlayerStateInference() ? 1 : 0;
    debugPrintText(u"[C++SDK] Settings->enablePlayerStateInference = ",
                   decimalText(record->enablePlayerStateInference).c_str());
    return record;
}

}  // namespace VelmoraUWP
