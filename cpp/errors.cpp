// SPDX-License-Identifier: Apache-2.0
// The error category of vrl::Errc.
#include <string>
#include <system_error>

#include "vrl/vrl.hpp"

namespace vrl {

namespace {

// Gives the library's error numbers their texts and their portable meaning. A std::error_code
// carries only an int and a reference to its category, so both lookups cast the number back to
// Errc first.
class Category final : public std::error_category {
  public:
    const char* name() const noexcept override { return "vrl"; }

    std::string message(int value) const override {
        // There is no default label: a number that matches no case leaves the switch and is
        // reported by its digits below.
        switch (static_cast<Errc>(value)) {
            case Errc::not_initialised:
                return "the client is not initialised";
            case Errc::client_exists:
                return "another vrl::Client exists";
            case Errc::already_initialised:
                return "the library was initialised through its C interface";
            case Errc::customer_key_too_long:
                return "customer key longer than 48 bytes";
            case Errc::invalid_argument:
                return "invalid argument";
            case Errc::platform_failed:
                return "the platform could not be started";
            case Errc::empty_object:
                return "the object is empty (moved from or closed)";
            case Errc::unknown_session:
                return "unknown session";
            case Errc::session_not_created:
                return "session could not be created";
            case Errc::not_content_session:
                return "not a content session";
            case Errc::not_monitored:
                return "the session monitors no player";
            case Errc::ad_break_running:
                return "an ad break is running";
            case Errc::no_ad_break:
                return "no ad break is running";
        }
        return "unknown vrl error " + std::to_string(value);
    }

    // Lets a caller compare a code with std::errc::invalid_argument and get a match. The other
    // numbers become conditions of this same category, so they equal no generic errc value.
    std::error_condition default_error_condition(int value) const noexcept override {
        if (static_cast<Errc>(value) == Errc::invalid_argument) {
            return std::errc::invalid_argument;
        }
        return {value, *this};
    }
};

}  // namespace

// Error codes compare their categories by address, so every caller must get this one object. The
// local static is built on the first call, safely even when threads race for it.
const std::error_category& error_category() noexcept {
    static const Category category;
    return category;
}

}  // namespace vrl
