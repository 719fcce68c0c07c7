// What the protocol features (pairing, sending, receiving, app state, directory, media) may ask of the client's core.
// Each feature reaches the connection only through this: it registers its node handlers while the client is being
// built, sends nodes and requests, raises events and runs short tasks. The client implements it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "pellix/binary/node.h"
#include "pellix/delivery/answer.h"
#include "pellix/info_query.h"
#include "pellix/timings.h"
#include "pellix/types/jid.h"
#include "pellix/types/message.h"
#include "pellix/types/events/event.h"
#include "pellix/util/bytes.h"
#include "pellix/util/log/logger.h"
#include "pellix/util/signal/engine.h"

namespace pellix {

namespace store {
class Device;
}
class SignalState;
namespace http {
class Client;
}

// A fetched pre-key bundle of another device: the Signal engine's own bundle record.
using PreKeyBundle = signal::PreKeyBundle;
struct preKeyResp {
  std::optional<PreKeyBundle> bundle;
  std::optional<base::Error> err;
};
using PreKeyResponses = std::unordered_map<types::JID, preKeyResp, types::JIDHash>;

// What writing one node gives: its frame payload, kept whenever encoding took place (also when the write then
// failed, so that a caller can resend those very bytes), and the write's error. Reads like a base::Result<Bytes>.
class SentPayload {
 public:
  SentPayload(Bytes data) : data_(std::move(data)) {}  // NOLINT(google-explicit-constructor): a success
  SentPayload(Bytes data, base::Error err) : data_(std::move(data)), err_(std::move(err)) {}
  SentPayload(std::unexpected<base::Error> err) : err_(std::move(err).error()) {}  // NOLINT: nothing was encoded

  bool has_value() const { return !err_.has_value(); }
  explicit operator bool() const { return has_value(); }
  const base::Error& error() const { return *err_; }
  // The payload, on success and on a failed write alike; empty when encoding never took place.
  Bytes& operator*() { return data_; }
  const Bytes& operator*() const { return data_; }
  Bytes* operator->() { return &data_; }

 private:
  Bytes data_;
  std::optional<base::Error> err_;
};

class Core {
 public:
  // Runs on the client's handler worker, one node at a time, with the event context of the connection. What it
  // returns is the node's one answer, which the client sends once the handler is done (delivery/answer.h): no feature
  // answers a node itself.
  using NodeHandler = std::function<delivery::Answer(const base::Context&, const binary::Node&)>;

  virtual ~Core() = default;

  // The one path every outgoing node takes; the sent payload is returned by the second form.
  virtual base::Status sendNode(const base::Context& ctx, const binary::Node& node) = 0;
  virtual SentPayload sendNodeAndGetData(const base::Context& ctx, const binary::Node& node) = 0;
  // Sends an info query and waits for its answer (or the time-out, or a disconnect without a resend).
  virtual base::Result<binary::Node> sendIQ(const base::Context& ctx, infoQuery query) = 0;

  // Sends an info query and returns the queue its answer (or the stream-end node) arrives on.
  virtual base::Result<base::Chan<binary::Node>> sendIQAsync(const base::Context& ctx, infoQuery query) = 0;
  // The client's unique prefix followed by the next value of its request counter.
  virtual std::string generateRequestID() = 0;
  // Sends a node that carries an "id" and waits for the answer ("iq" or "ack") with that id, the stream-end node when
  // the connection drops first, ErrIQTimedOut after the time-out (0: the default), or the end of the context.
  virtual base::Result<binary::Node> sendNodeAndWaitResponse(const base::Context& ctx, const binary::Node& node,
                                                             std::chrono::milliseconds timeout) = 0;
  // Sends the session telemetry node; failures are only logged.
  virtual void sendUnifiedSession() = 0;
  // One-time pre-key bundles of the given devices, fetched from the service.
  virtual base::Result<PreKeyResponses> fetchPreKeys(const base::Context& ctx, const std::vector<types::JID>& users) = 0;
  // The same, failures only logged: the devices that got a bundle (none when the request failed or the list is empty).
  virtual std::optional<std::unordered_map<types::JID, std::optional<PreKeyBundle>, types::JIDHash>>
  fetchPreKeysNoError(const base::Context& ctx, const std::vector<types::JID>& users) = 0;
  // Message sends: the ack waiter of an id, registered before the stanza is written and dropped on every way out;
  // and the one resend of an encoded stanza after a disconnect (waits for the reconnect, then for the answer up to
  // the time-out, 0 meaning none besides ctx).
  virtual base::Chan<binary::Node> waitResponse(const std::string& id) = 0;
  virtual void cancelResponse(const std::string& id, const base::Chan<binary::Node>& ch) = 0;
  virtual base::Result<binary::Node> retryFrame(const base::Context& ctx, const std::string& action,
                                                const std::string& id, const binary::Node& interrupted,
                                                std::chrono::milliseconds timeout, const Bytes& data) = 0;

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

  // Whether delivery receipts go out as active: 0 inactive, 1 active after the presence "available", 2 forced.
  virtual std::atomic<uint32_t>& sendActiveReceipts() = 0;

  // Notifications by their "type": an inline handler runs before the next node is handled, an own-task handler on a
  // task of its own; either returns true when an event handler failed, which withholds the notification's ack. Only
  // while the client is being built, like node handlers.
  using NotificationHandler = std::function<bool(const base::Context&, const binary::Node&)>;
  enum class Run { kInline, kOwnTask };
  virtual bool registerNotificationHandler(std::string type, Run run, NotificationHandler handler) = 0;

  // The chat, sender and related addresses of a received stanza; fails with ErrNotLoggedIn before pairing.
  virtual base::Result<types::MessageSource> parseMessageSource(const binary::Node& node,
                                                                bool require_participant) = 0;

  virtual store::Device& device() = 0;
  // Every read-modify-write of Signal sessions, sender keys and identities goes through it.
  virtual SignalState& signalState() = 0;
  virtual const log::LoggerPtr& logger() const = 0;
  virtual const Timings& timings() const = 0;
  // The HTTP client of media transfers (it follows the proxy settings).
  virtual std::shared_ptr<http::Client> mediaHTTPClient() const = 0;
  virtual bool loggedIn() const = 0;

  // Pairing (pair/): the connection state that linking a device moves.
  virtual void setPaired(bool paired) = 0;
  // Server time minus local time.
  virtual void setServerTimeOffset(std::chrono::nanoseconds offset) = 0;
  // The coming end of the stream is expected: it raises no Disconnected event and starts no automatic reconnect.
  virtual void expectDisconnect() = 0;
  // Closed once a disconnect is expected.
  virtual base::Chan<std::monostate> expectedDisconnectWait() const = 0;
  virtual void disconnect() = 0;
  // Records a LID and phone-number pair (in either order); failures are only logged.
  virtual void storeLIDPNMapping(const base::Context& ctx, const types::JID& first, const types::JID& second) = 0;
};

}  // namespace pellix
