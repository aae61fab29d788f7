// SPDX-License-Identifier: Apache-2.0
// KeptTexts: one copy per distinct text, never freed before the owner.
#include "cpp/kept_texts.h"

#include <new>

namespace vrl::detail {

const char* KeptTexts::keep(std::string_view text) noexcept {
    if (text.empty()) {
        return nullptr;
    }
    std::lock_guard<std::mutex> hold(mutex_);
    for (const std::string& kept : texts_) {
        if (kept == text) {
            return kept.c_str();
        }
    }
    try {
        texts_.emplace_front(text);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return texts_.front().c_str();
}

}  // namespace vrl::detail
