// SPDX-License-Identifier: Apache-2.0
// Platform::String, the number texts of boxed values, and the string-creation
// fault of the test controls.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "shim/Platform.h"
#include "shim/Testing.h"

namespace Platform {

namespace {

// The armed fault: after `remaining` creations, the next one raises `code`.
struct StringFault {
    // Read without the lock as a quick way out for the usual unarmed case; remaining and code are
    // only touched under the lock.
    std::atomic<bool> armed{false};
    std::mutex lock;
    unsigned int remaining = 0;
    HRESULT code = S_OK;
};

StringFault& stringFault() {
    static StringFault* fault = new StringFault;  // never destroyed: usable at exit
    return *fault;
}

// Set while the stand-in makes its own texts (exception messages).
thread_local bool bypassFaults = false;

// Each constructor that makes a string calls this first. After failStringCreation(2, code), two
// creations lower remaining from 2 to 0 and pass, the third disarms the fault and raises code, and
// the fourth passes again.
void checkStringFault() {
    if (bypassFaults) {
        return;
    }
    StringFault& fault = stringFault();
    if (!fault.armed.load(std::memory_order_acquire)) {
        return;
    }
    HRESULT code = S_OK;
    {
        std::lock_guard<std::mutex> hold(fault.lock);
        // Asked again under the lock, since another thread may have fired or cleared the fault
        // after the first look.
        if (!fault.armed.load(std::memory_order_relaxed)) {
            return;
        }
        if (fault.remaining > 0) {
            --fault.remaining;
            return;
        }
        fault.armed.store(false, std::memory_order_relaxed);
        code = fault.code;
    }
    // Raised once the lock is free and the fault disarmed, so a string made on the way neither
    // blocks here nor sets it off again.
    Details::throwForHResult(code);
}

// A null handle reads as empty text, which makes null and empty strings equal in the comparisons
// below. The view borrows from the string and must not outlive it.
std::u16string_view viewOf(const Ref<String>& s) noexcept {
    if (!s) {
        return {};
    }
    return {s->Data(), s->Length()};
}

// Widens char by char without decoding, so the text must be plain ASCII.
Ref<String> fromAscii(const std::string& text) {
    std::u16string wide(text.begin(), text.end());
    return ref_new<String>(wide.data(), static_cast<unsigned int>(wide.size()));
}

}  // namespace

namespace Details {

Ref<String> uncheckedString(const char16_t* text) {
    bypassFaults = true;
    // Clears the flag on return and also when the creation throws; otherwise this thread would
    // skip armed faults from then on.
    struct Restore {
        ~Restore() { bypassFaults = false; }
    } restore;
    return ref_new<String>(text);
}

Ref<String> integerText(long long value) {
    return fromAscii(std::to_string(value));
}

Ref<String> unsignedText(unsigned long long value) {
    return fromAscii(std::to_string(value));
}

// Finds the fewest significant digits that read back as the same double: 0.25 gives 0.2 at
// precision 1, which differs, then 0.25 at precision 2, which is returned. Seventeen digits are
// enough for a finite double, so the last lines serve infinities and NaN.
Ref<String> floatingText(double value) {
    char buffer[40];
    if (std::isfinite(value)) {
        for (int precision = 1; precision <= 17; ++precision) {
            std::snprintf(buffer, sizeof buffer, "%.*g", precision, value);
            if (std::strtod(buffer, nullptr) == value) {
                return fromAscii(buffer);
            }
        }
    }
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    return fromAscii(buffer);
}

}  // namespace Details

String::String() {
    checkStringFault();
}

String::String(const char16_t* text) {
    checkStringFault();
    if (text != nullptr) {
        text_ = text;
    }
}

String::String(const char16_t* text, unsigned int length) {
    checkStringFault();
    // Null with length 0 makes an empty string; only null with a positive length is refused.
    if (text == nullptr && length > 0) {
        throw InvalidArgumentException();
    }
    if (length > 0) {
        text_.assign(text, length);
    }
}

// Compares UTF-16 code units, without regard to locale, and reduces the result to -1, 0 or 1. A
// prefix sorts first: ab against abc gives -1.
int String::CompareOrdinal(const Ref<String>& a, const Ref<String>& b) noexcept {
    int order = viewOf(a).compare(viewOf(b));
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

Ref<String> String::ToString() {
    return Ref<String>(this);
}

bool operator==(const Ref<String>& a, const Ref<String>& b) noexcept {
    return viewOf(a) == viewOf(b);
}

bool operator!=(const Ref<String>& a, const Ref<String>& b) noexcept {
    return !(a == b);
}

// Makes a new string even when an operand is null or empty, so the result is not null and the
// creation counts towards an armed fault.
Ref<String> operator+(const Ref<String>& a, const Ref<String>& b) {
    std::u16string joined(viewOf(a));
    joined += viewOf(b);
    return ref_new<String>(joined.data(), static_cast<unsigned int>(joined.size()));
}

}  // namespace Platform

namespace shim {

// Replaces a fault that is still armed. With successes 0 the very next creation raises.
void failStringCreation(unsigned int successes, HRESULT hresult) {
    Platform::StringFault& fault = Platform::stringFault();
    std::lock_guard<std::mutex> hold(fault.lock);
    fault.remaining = successes;
    fault.code = hresult;
    fault.armed.store(true, std::memory_order_release);
}

void clearStringFaults() {
    Platform::StringFault& fault = Platform::stringFault();
    std::lock_guard<std::mutex> hold(fault.lock);
    fault.armed.store(false, std::memory_order_release);
}

}  // namespace shim
