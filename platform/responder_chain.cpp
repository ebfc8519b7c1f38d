/*
 * Resolves an action to one responder and delivers it there.
 */
#include "platform/responder_chain.h"

namespace plovex {

Responder* ResponderChain::targetFor(std::string_view action) const {
  for (Responder* responder : responders_()) {
    if (responder != nullptr && responder->respondsToAction(action)) return responder;
  }
  return nullptr;
}

bool ResponderChain::perform(std::string_view action) const {
  // One lookup serves both the check and the call, so the provider runs once here.
  Responder* target = targetFor(action);
  if (target == nullptr) return false;
  target->performAction(action);
  return true;
}

}  // namespace plovex
