// What the protocol features (pairing, sending, receiving, app state, directory, media) may ask of the client's core.
// Each feature reaches the connection only through this: it registers its node handlers while the client is being
// built, sends nodes and requests, raises events and runs short tasks. The client implements it.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "pellix/binary/node.h"
#include "pellix/info_query.h"
#include "pellix/types/events/event.h"
#include "pellix/util/bytes.h"
#include "pellix/util/log/logger.h"

namespace pellix {

namespace store {
class Device;
}
class SignalState;

class Core {
 public:
  // Runs on the client's handler worker, one node at a time, with the event context of the connection.
  using NodeHandler = std::function<void(const base::Context&, const binary::Node&)>;

  virtual ~Core() = default;

  // The one path every outgoing node takes; the sent payload is returned by the second form.
  virtual base::Status sendNode(const base::Context& ctx, const binary::Node& node) = 0;
  virtual base::Result<Bytes> sendNodeAndGetData(const base::Context& ctx, const binary::Node& node) = 0;
  // Sends an info query and waits for its answer (or the time-out, or a disconnect without a resend).
  virtual base::Result<binary::Node> sendIQ(const base::Context& ctx, infoQuery query) = 0;

  // Only while the client is being built: false (and nothing registered) once it has connected, or for a tag that
  // already has a handler.
  virtual bool registerNodeHandler(std::string tag, NodeHandler handler) = 0;

  // Calls the event handlers now, on the calling thread; true when one of them reported failure.
  virtual bool dispatchEvent(const events::Event& evt) = 0;
  // Queues a connection event: such events reach the handlers one at a time, in the order they were queued.
  virtual void dispatchLifecycleEvent(events::Event evt) = 0;

  // Runs fn soon on the client's small executor with the client kept alive for the run; never once the client is
  // gone. Meant for short work such as acks, receipts and uploads. False when the client is shutting down.
  virtual bool runTask(std::function<void(Core&)> fn) = 0;

  virtual store::Device& device() = 0;
  // Every read-modify-write of Signal sessions, sender keys and identities goes through it.
  virtual SignalState& signalState() = 0;
  virtual const log::LoggerPtr& logger() const = 0;
};

}  // namespace pellix
