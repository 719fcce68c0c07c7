/*
 * Pairing events come in through handleEvent and leave as items of a bounded output queue. A QR
 * event starts emitQRs on a task of its own, which offers one code at a time and then waits for
 * its time to run out, a secret rotation or a reason to stop. The outcome events go through
 * finish, which stops that task and queues the last item. Event handler, emitter and destructor
 * may all want to close the queue, so each first exchanges the shared `closed` flag, and the one
 * that finds it false does the closing.
 */
#include "pellix/pair/qr_channel.h"

#include "base/select.h"
#include "base/timer.h"
#include "pellix/pair/pairing.h"

namespace pellix::pair {

std::string QRChannelItem::String() const {
  std::string out = "{Event:" + Event + " Error:" + (Error ? Error->Text() : "<nil>");
  out += " Timeout:" + std::to_string(Timeout.count()) + "ms";
  if (PasskeyRequest) out += " PasskeyRequest:<set>";
  if (PasskeyConfirmation) out += " PasskeyConfirmation:<set>";
  return out + "}";
}

// `remaining` counts the code about to be shown. With six codes the first gets the long time; with
// eight it is the third (8 - 2 = 6), and with five none does.
std::chrono::milliseconds qrCodeTimeout(size_t remaining, const Timings& timings) {
  return remaining == 6 ? timings.QRFirstCodeTimeout : timings.QRCodeTimeout;
}

qrChannel::qrChannel(Core& core, Pairing& pairing, base::TaskGroup& emitters, base::Context ctx,
                     std::function<void(uint32_t)> removeHandler)
    : cli(core),
      pairing(pairing),
      emitters(emitters),
      log(core.logger()->Sub("QRChannel")),
      ctx(std::move(ctx)),
      removeHandler(std::move(removeHandler)) {}

qrChannel::~qrChannel() {
  // The exchange claims the closing: a queue that was closed earlier already has its ending and is
  // left alone.
  if (closed.exchange(true)) return;
  log->Debugf("Closing channel with status {}", QRChannelTimeout.String());
  // Going away must not wait for a reader: the outcome goes in only when there is room for it.
  (void)output.TrySend(QRChannelTimeout);
  output.Close();
}

void qrChannel::removeHandlerSoon() {
  // The task gets copies of the function and the id rather than `this`, so it can run after the
  // channel is gone.
  cli.runTask([remove = removeHandler, id = handlerID.load()](Core&) { remove(id); });
}

void qrChannel::send(QRChannelItem item, const base::Context& send_ctx) {
  // This waits for room until send_ctx ends. A failure is just logged, so the callers still go on
  // to close the queue.
  if (auto s = output.Send(send_ctx, std::move(item)); !s)
    log->Debugf("Failed to send item to QR channel: {}", s.error().Text());
}

bool qrChannel::closeOnce(std::optional<QRChannelItem> last, const base::Context& send_ctx) {
  // The flag goes up before the last item is sent, so events that arrive while that send waits for
  // room are dropped and cannot queue behind the outcome.
  if (closed.exchange(true)) return false;
  if (last) send(std::move(*last), send_ctx);
  output.Close();
  removeHandlerSoon();
  return true;
}

void qrChannel::finish(QRChannelItem outcome) {
  // The stop signal comes before the send, which may wait for a reader; the emitter wakes at once
  // and does not sit out the time of its code.
  stopQRs.Close();
  if (closed.exchange(true)) {
    log->Debugf("Got status {}, but channel is already closed", outcome.String());
    return;
  }
  log->Debugf("Closing channel with status {}", outcome.String());
  send(std::move(outcome), ctx);
  output.Close();
  removeHandlerSoon();
}

void qrChannel::handleEvent(const events::Event& evt) {
  if (closed.load()) {
    log->Debugf("Dropping event of type {}, channel is closed", evt.TypeName());
    return;
  }
  if (const auto* qr = evt.As<events::QR>()) {
    log->Debugf("Received QR code event, starting to emit codes to channel");
    auto codes = qr->Codes;
    // The captured shared_ptr keeps the channel alive while the emitter runs, so the destructor
    // cannot run under it. The codes are copied because the event is just borrowed for this call.
    emitters.Go("qr emitter", [self = shared_from_this(), codes = std::move(codes)](const base::Context& group_ctx) {
      self->emitQRs(group_ctx, codes);
    });
  } else if (evt.Is<events::PairSuccess>()) {
    finish(QRChannelSuccess);
  } else if (const auto* err = evt.As<events::PairError>()) {
    finish(QRChannelItem{.Event = std::string(QRChannelEventError), .Error = err->Error});
  } else if (evt.Is<events::Disconnected>()) {
    finish(QRChannelTimeout);
  } else if (evt.Is<events::Connected>() || evt.Is<events::LoggedOut>() || evt.Is<events::TemporaryBan>() ||
             evt.Is<events::ConnectFailure>()) {
    finish(QRChannelErrUnexpectedEvent);
  } else if (evt.Is<events::ClientOutdated>()) {
    finish(QRChannelClientOutdated);
  } else if (evt.Is<events::QRScannedWithoutMultidevice>()) {
    log->Debugf("QR code scanned without multidevice enabled");
    // Sent without touching `closed`, so the codes go on and a pairing can still follow.
    send(QRChannelScannedWithoutMultidevice, ctx);
  } else if (const auto* rotate = evt.As<events::RotateADVSecret>()) {
    if (!rotateAdv.TrySend(*rotate)) log->Warnf("Rotate ADV channel didn't accept event");
  } else if (const auto* req = evt.As<events::PairPasskeyRequest>()) {
    send(QRChannelItem{.Event = std::string(QRChannelEventPasskeyRequest),
                       .PasskeyRequest = std::make_shared<events::PairPasskeyRequest>(*req)},
         ctx);
  } else if (const auto* conf = evt.As<events::PairPasskeyConfirmation>()) {
    if (conf->SkipHandoffUX) {
      log->Debugf("Sending automatic passkey confirmation");
      // Nothing is queued when this succeeds; the caller hears of the automatic step through an
      // item when it fails.
      if (auto s = pairing.SendPasskeyConfirmation(ctx); !s) {
        send(QRChannelItem{.Event = std::string(QRChannelEventError),
                           .Error = base::Error::Wrap("failed to send passkey confirmation automatically", s.error())},
             ctx);
      }
    } else {
      send(QRChannelItem{.Event = std::string(QRChannelEventPasskeyConfirmation),
                         .PasskeyConfirmation = std::make_shared<events::PairPasskeyConfirmation>(*conf)},
           ctx);
    }
  } else if (const auto* perr = evt.As<events::PairPasskeyError>()) {
    send(QRChannelItem{.Event = std::string(QRChannelEventError), .Error = perr->Error}, ctx);
  }
}

void qrChannel::emitQRs(const base::Context& group_ctx, std::vector<std::string> codes) {
  // The caller's context ending is one of the things the emitter waits for; the group's ending (the client going
  // away) stops it quietly.
  base::Chan<std::monostate> ctx_done(0);
  // Select waits on channels, so the end of the caller's context is turned into the closing of
  // one. The lambda holds its own handle to it.
  base::DoneRegistration reg = ctx.OnDone([ctx_done] { ctx_done.Close(); });
  // The last "timeout" item waits for room, but not past the client going away.
  auto [send_ctx, cancel_send] = ctx.WithCancel();
  base::DoneRegistration send_reg = group_ctx.OnDone(cancel_send);
  // Cancels the derived context on each way out of the function, the early returns included.
  struct CancelAtExit {
    base::CancelFunc cancel;
    ~CancelAtExit() { cancel(); }
  } release_send_ctx{cancel_send};
  const auto& timings = cli.timings();
  size_t next = 0;
  while (next < codes.size()) {
    if (closed.load()) {
      log->Debugf("QR code channel is closed, exiting QR emitter");
      return;
    }
    const auto timeout = qrCodeTimeout(codes.size() - next, timings);
    // TrySend does not wait: a caller who stops reading fills the eight places, and the ninth item
    // ends the emitter. The queue then closes without an outcome, as there is no room for one.
    if (!output.TrySend(
            QRChannelItem{.Event = std::string(QRChannelEventCode), .Code = codes[next], .Timeout = timeout})) {
      log->Warnf("Output channel didn't accept code, exiting QR emitter");
      if (closeOnce(std::nullopt, send_ctx)) cli.disconnect();
      return;
    }
    base::Timer timer(timeout);
    base::RecvCase<std::monostate> ctx_case(ctx_done);
    base::RecvCase<events::RotateADVSecret> rotate_case(rotateAdv);
    base::RecvCase<std::monostate> expected_case(cli.expectedDisconnectWait());
    base::RecvCase<std::monostate> stop_case(stopQRs);
    base::RecvCase<base::SteadyTime> timer_case(timer.C());
    // The result is the position of the case in this argument list, which the switch below relies
    // on: 0 is the context, 1 a rotation, 2 an expected disconnect, 3 the stop signal and 4 the
    // timer. No value means that group_ctx ended.
    auto which = base::Select(group_ctx, ctx_case, rotate_case, expected_case, stop_case, timer_case);
    if (!which) return;
    switch (*which) {
      case 0:
        log->Debugf("Context is done, stopping QR emitter");
        if (closeOnce(std::nullopt, send_ctx)) cli.disconnect();
        return;
      case 1: {
        const auto& rotation = *rotate_case.value;
        log->Infof("Rotating ADV secrets in remaining QR codes");
        // Starts at the code now shown, and `continue` skips the ++next, so that code is offered
        // again with its full time. With six codes and next = 2, codes 2 to 5 are rewritten and
        // code 2 goes out a second time.
        for (size_t i = next; i < codes.size(); ++i) {
          auto pos = codes[i].find(rotation.OldSecret);
          if (pos != std::string::npos) codes[i].replace(pos, rotation.OldSecret.size(), rotation.NewSecret);
        }
        continue;
      }
      case 2:
        log->Debugf("Client is expected to disconnect, stopping QR emitter");
        return;
      case 3:
        log->Debugf("Got signal to stop QR emitter");
        return;
      default:
        ++next;
        break;
    }
  }
  if (closed.load()) {
    log->Debugf("Ran out of QR codes, but channel is already closed");
    return;
  }
  log->Infof("Ran out of QR codes, closing channel with status {} and disconnecting client", QRChannelTimeout.Event);
  // An empty code list skips the loop and comes straight here. The return value decides on the
  // disconnect, because finish may have closed the queue since the check above.
  if (closeOnce(QRChannelTimeout, send_ctx)) cli.disconnect();
}

}  // namespace pellix::pair
