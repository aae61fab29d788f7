// SPDX-License-Identifier: Apache-2.0
// The few Win32 services of the global namespace that the Windows rim calls:
// result codes, debugger output and the two UTF-8 converters.
//
// Part of the stand-in for the Windows Runtime on non-Windows builds. Wide text
// is UTF-16 here as on Windows, so every WCHAR is a char16_t (on Linux wchar_t
// is 32 bits wide and cannot carry the rim's text). Every function may be
// called from any thread.
#pragma once

#include <cstdint>

using HRESULT = std::int32_t;
using UINT = unsigned int;
using DWORD = std::uint32_t;
using BOOL = int;
using WCHAR = char16_t;

// Result codes with the values the platform gives them.
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_BOUNDS = static_cast<HRESULT>(0x8000000Bu);
constexpr HRESULT RO_E_CLOSED = static_cast<HRESULT>(0x80000013u);
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
constexpr HRESULT E_NOT_SUFFICIENT_BUFFER = static_cast<HRESULT>(0x8007007Au);
// HRESULT_FROM_WIN32(ERROR_NOT_FOUND).
constexpr HRESULT E_ELEMENT_NOT_FOUND = static_cast<HRESULT>(0x80070490u);
// A thread-bound object used from another thread.
constexpr HRESULT RPC_E_WRONG_THREAD = static_cast<HRESULT>(0x8001010Eu);

// The HTTP stack's failures (HRESULT_FROM_WIN32 of the ERROR_INTERNET_ codes).
constexpr HRESULT WININET_E_TIMEOUT = static_cast<HRESULT>(0x80072EE2u);
constexpr HRESULT WININET_E_NAME_NOT_RESOLVED = static_cast<HRESULT>(0x80072EE7u);
constexpr HRESULT WININET_E_CANNOT_CONNECT = static_cast<HRESULT>(0x80072EFDu);
constexpr HRESULT WININET_E_CONNECTION_RESET = static_cast<HRESULT>(0x80072EFFu);
constexpr HRESULT WININET_E_INVALID_SERVER_RESPONSE = static_cast<HRESULT>(0x80072F78u);
constexpr HRESULT WININET_E_SECURE_FAILURE = static_cast<HRESULT>(0x80072F8Fu);

// The one code page the converters serve.
constexpr UINT CP_UTF8 = 65001;

// Appends text (NUL-terminated UTF-16; null writes nothing) to the debugger
// output. Callers end their lines with CR LF themselves. On this build the
// output is a process-wide sink that tests read (shim/Testing.h) and that is
// echoed to standard error as UTF-8 when VRL_SHIM_ECHO_DEBUG=1 is set or
// shim::setDebugEcho(true) was called.
void OutputDebugStringW(const WCHAR* text);

// UTF-16 to UTF-8. codePage must be CP_UTF8 and flags 0; defaultChar and
// usedDefaultChar must be null (as the platform requires for UTF-8).
// wideLength -1: wide is NUL-terminated and the terminator is converted too
// (and counted). multiByteSize 0: multiByte is not touched and the number of
// bytes needed is returned. An unpaired surrogate becomes U+FFFD.
// Returns the number of bytes written (or needed), or 0 on failure: bad
// parameters, a wideLength of 0, or a buffer too small (its content is then
// unspecified).
int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* wide, int wideLength,
                        char* multiByte, int multiByteSize, const char* defaultChar,
                        BOOL* usedDefaultChar);

// UTF-8 to UTF-16, with the same rules for codePage, flags, -1, the size query
// and failures as WideCharToMultiByte. Each maximal ill-formed subsequence of
// the input (a stray continuation byte, an overlong form, an encoded
// surrogate, a value above U+10FFFF, a truncated sequence) becomes one U+FFFD.
// Returns the number of UTF-16 units written (or needed), or 0 on failure.
int MultiByteToWideChar(UINT codePage, DWORD flags, const char* multiByte, int multiByteLength,
                        WCHAR* wide, int wideSize);
