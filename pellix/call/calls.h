// Call signalling: the service forwards each step of a call as a "call" node, which becomes one event; a call can
// be rejected.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "pellix/binary/node.h"
#include "pellix/core.h"
#include "pellix/types/events/event.h"
#include "pellix/types/jid.h"
#include "pellix/util/required.h"

namespace pellix::call {

// The event a "call" node stands for: one of the call events, or UnknownCallEvent with the whole node.
events::Event parseCallEvent(const binary::Node& node);

class Calls {
 public:
  // generateMessageID gives the id of a rejection.
  Calls(Core& core, Required<std::string()> generateMessageID);
  Calls(const Calls&) = delete;
  Calls& operator=(const Calls&) = delete;

  // The "call" node handler: acknowledges the node and dispatches its event.
  // Acked once the event's handlers are done, unless one failed.
  delivery::Answer handleCallEvent(const base::Context& ctx, const binary::Node& node);
  base::Status RejectCall(const base::Context& ctx, const types::JID& callFrom, const std::string& callID);

 private:
  Core& core_;
  const Required<std::string()> generateMessageID_;
};

}  // namespace pellix::call
