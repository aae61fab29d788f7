// SPDX-License-Identifier: Apache-2.0
// KeptTexts: copies of the framework texts a player hands the core.
//
// The core copies the text a getter returns only after the getter has returned,
// so a text must stay readable after another thread has replaced it. Every
// distinct text is kept until the owner goes; equal texts share one copy, so a
// player that switches between a few texts keeps a few.
#pragma once

#include <forward_list>
#include <mutex>
#include <string>
#include <string_view>

namespace vrl::detail {

class KeptTexts {
  public:
    // The kept copy of text (the same pointer for equal texts), valid as long as
    // this object; null for an empty text and when out of memory. Any thread.
    const char* keep(std::string_view text) noexcept;

  private:
    std::mutex mutex_;
    std::forward_list<std::string> texts_;
};

}  // namespace vrl::detail
