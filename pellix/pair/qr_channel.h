// The QR channel: the pairing events of an unpaired client turned into one ordered queue of items for the caller:
// each QR text with how long to show it, passkey steps, then exactly one outcome, after which the queue closes.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "pellix/core.h"
#include "pellix/pair/qr_channel_item.h"
#include "pellix/types/events/events.h"

namespace pellix::pair {

class Pairing;

// How long a code is shown: the first of the usual six lasts longer, while the user finds the phone.
std::chrono::milliseconds qrCodeTimeout(size_t remaining, const Timings& timings);

class qrChannel : public std::enable_shared_from_this<qrChannel> {
 public:
  // `removeHandler` takes the channel's event handler off the client; it is called on a task of its own.
  qrChannel(Core& core, Pairing& pairing, base::TaskGroup& emitters, base::Context ctx,
            std::function<void(uint32_t)> removeHandler);
  // The client lets go of its channel only when it goes away itself (or when its handler was taken off): no outcome
  // can come after that, so a queue still open closes here with the outcome of a lost connection.
  ~qrChannel();
  qrChannel(const qrChannel&) = delete;
  qrChannel& operator=(const qrChannel&) = delete;

  base::Chan<QRChannelItem> Output() const { return output; }
  void SetHandlerID(uint32_t id) { handlerID = id; }
  void handleEvent(const events::Event& evt);

 private:
  void emitQRs(const base::Context& group_ctx, std::vector<std::string> codes);
  // Raises the stop signal, then sends the outcome and closes the queue unless someone closed it first.
  void finish(QRChannelItem outcome);
  // Closes the queue when nobody did yet (with a last item when one is given, sent under send_ctx); true when this
  // call closed it.
  bool closeOnce(std::optional<QRChannelItem> last, const base::Context& send_ctx);
  void removeHandlerSoon();
  void send(QRChannelItem item, const base::Context& send_ctx);

  Core& cli;
  Pairing& pairing;
  base::TaskGroup& emitters;  // where emitQRs runs; the feature stops it before it goes
  const log::LoggerPtr log;
  const base::Context ctx;
  const std::function<void(uint32_t)> removeHandler;
  std::atomic<uint32_t> handlerID{0};
  std::atomic<bool> closed{false};
  const base::Chan<QRChannelItem> output{8};
  const base::Chan<std::monostate> stopQRs{0};  // closed once to stop the emitters
  const base::Chan<events::RotateADVSecret> rotateAdv{4};
};

}  // namespace pellix::pair
