// SPDX-License-Identifier: Apache-2.0
// WinSessionParams: the optional per-session switches of WinClient.createSession
// and createAdSession.
//
// A plain value holder, activatable with no arguments; no lock (fill it on one
// thread, then hand it over).
#pragma once

#include "shim/Platform.h"

namespace VelmoraUWP {

class WinSessionParams final : public virtual Platform::Object {
  public:
    WinSessionParams() = default;

    // When true, errors the attached player reports through its notifier
    // (reportPlayerError) are ignored by the session; errors reported through
    // WinClient.reportError still count. Default false.
    bool getSuppressPlayerErrors() { return suppressPlayerErrors_; }
    void setSuppressPlayerErrors(bool suppress) { suppressPlayerErrors_ = suppress; }

  private:
    bool suppressPlayerErrors_ = false;
};

}  // namespace VelmoraUWP
