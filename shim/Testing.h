// Test controls of the stand-in: what a test can observe and steer that the
// real platform does not offer. The rim never includes this header.
//
// Every function may be called from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "shim/Platform.h"

namespace shim {

// ---- Lifetimes -------------------------------------------------------------

// Runtime objects alive in the process (constructed and not yet destroyed).
std::size_t liveObjects() noexcept;

// Objects made by ref_new<T> that are still alive (counted by the exact T
// given to ref_new; the count drops when the destructor has run).
template <class T>
std::size_t liveCount() noexcept {
    return static_cast<std::size_t>(Platform::Details::LiveCounter<T>::count.load());
}

// ---- Debugger output (OutputDebugStringW) ------------------------------------

// Everything written since the last clear, as one text.
std::u16string debugOutput();
// Each OutputDebugStringW call's text, in order.
std::vector<std::u16string> debugWrites();
// debugOutput() split at each CR LF (the CR LF removed). A last piece without
// CR LF is kept as the last line; no text gives no line.
std::vector<std::u16string> debugLines();
void clearDebugOutput();
// Echo each write to standard error as UTF-8. Starts as VRL_SHIM_ECHO_DEBUG=1
// in the environment says (read once, on the first write or call here).
void setDebugEcho(bool on);
bool debugEcho();

// ---- String creation faults ----------------------------------------------------

// After `successes` more String creations (on any thread) succeed, the next one
// raises the exception kind of hresult; creations after that succeed again.
// Models a failing system string operation. The stand-in's own exception
// messages are made without this check.
void failStringCreation(unsigned int successes, HRESULT hresult = E_OUTOFMEMORY);
// Disarms a pending failure.
void clearStringFaults();

}  // namespace shim
