// SPDX-License-Identifier: Apache-2.0
// WinSettings: the client settings an application hands to WinClient.init, and
// their conversion into the core's settings record.
//
// A plain value holder, activatable with no arguments. It holds no lock: fill it
// on one thread, then hand it over; concurrent writes are not coordinated.
#pragma once

#include <cstdint>
#include <memory>

#include "core/client.h"
#include "shim/Platform.h"

namespace VelmoraUWP {

class WinSettings final : public virtual Platform::Object {
  public:
    // Defaults: the core's default gateway URL, heartbeats every 20 s, player
    // polls every 200 ms, log level 0 (off), no player-state inference.
    // Raises Platform::Exception when the URL string cannot be made.
    WinSettings();

    // Never absent; the stored string.
    Platform::Ref<Platform::String> getGatewayURL();
    std::int32_t getHbInterval();          // seconds
    std::int32_t getPollInterval();        // milliseconds
    std::int32_t getLogLevel();            // 0 (off) to 4 (debug)
    bool getEnablePlayerStateInference();  // infer the player state from the playhead

    // An empty or absent URL is ignored: the previous one stays.
    void setGatewayURL(Platform::Ref<Platform::String> url);
    // The numbers and the switch are stored as given.
    void setHbInterval(std::int32_t seconds);
    void setPollInterval(std::int32_t milliseconds);
    void setLogLevel(std::int32_t level);
    void setEnablePlayerStateInference(bool enable);

  private:
    Platform::Ref<Platform::String> gatewayURL_;
    std::int32_t hbInterval_ = 20;
    std::int32_t pollInterval_ = 200;
    std::int32_t logLevel_ = 0;
    bool enablePlayerStateInference_ = false;
};

// A new core settings record from settings, as WinClient.init builds it: the
// core defaults, then the gateway URL (narrow conversion), heartbeat interval,
// poll interval, log level and inference switch (1 or 0), each followed by its
// debugger line "[C++SDK] Settings-><name> = <value>". Absent settings give
// null and write nothing (the core refuses absent settings). The record is the
// caller's; the core only reads it during vrl_client_init. Raises
// Platform::Exception when a string operation fails.
std::unique_ptr<vrlSettings> settingsFromWinSettings(const Platform::Ref<WinSettings>& settings);

}  // namespace VelmoraUWP
