#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "platform/ui.h"

namespace plovex {

// Routes an action to the first responder that answers it. The chain is asked afresh for
// every question, because the first responder follows the keyboard focus. Null entries are
// skipped, so a link that is missing at the moment (no focused web view) simply drops out.
class ResponderChain {
 public:
  using Provider = std::function<std::vector<Responder*>()>;

  explicit ResponderChain(Provider responders) : responders_(std::move(responders)) {}

  // The first responder that answers the action, or null.
  Responder* targetFor(std::string_view action) const;
  // Whether some responder answers the action (a menu item for it is enabled).
  bool isEnabled(std::string_view action) const { return targetFor(action) != nullptr; }
  // Sends the action to its target. Returns false when nobody answers it.
  bool perform(std::string_view action) const;

 private:
  Provider responders_;
};

}  // namespace plovex
