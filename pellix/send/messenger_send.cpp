// SendFBMessage: the application record and its franking tag, then under the send lock the recent-message entry,
// the ack waiter, the send path by destination and the wait for the server's ack.
#include <chrono>

#include "pellix/errors.h"
#include "pellix/proto/proto_util.h"
#include "pellix/send/messenger_sender.h"
#include "pellix/store/device.h"

namespace pellix::send {

using base::Error;
using base::Fail;
using types::JID;
using Clock = std::chrono::steady_clock;

// Builds and tags the application record before taking the send lock, so a refused record costs no
// other sender any waiting. The lock is then held until return, covering the recent-message entry,
// the send and the wait for the ack, so messages leave one at a time. A filled response can come
// with an error: the id is kept once chosen, and an error ack still passes its fields on.
std::pair<SendResponse, base::Status> MessengerSender::SendFBMessage(const base::Context& ctx, JID to,
                                                                     const google::protobuf::Message& message,
                                                                     fbtransport::Metadata* metadata,
                                                                     std::span<const SendRequestExtra> extra) {
  SendResponse resp;
  // Copies resp when called, so failures after the id is set still report that id.
  auto fail = [&resp](Error e) { return std::pair<SendResponse, base::Status>{resp, Fail(std::move(e))}; };
  if (extra.size() > 1) return fail(Error::New("only one extra parameter may be provided to SendMessage"));
  SendRequestExtra req = extra.empty() ? SendRequestExtra{} : extra.front();

  // Takes the franking fields when the caller passes no metadata; otherwise the caller's own
  // object receives them.
  fbtransport::Metadata fresh;
  auto app = buildMessageApplication(message, metadata != nullptr ? *metadata : fresh);
  if (!app) return fail(app.error());
  const messageAttrs msgAttrs = getAttrsFromFBMessage(message);
  auto encoded = proto::Encode(*app);
  if (!encoded) return fail(Error::Wrap("failed to marshal message application", encoded.error()));
  // The tag covers the exact bytes passed to the send path below; a second encoding need not be
  // identical.
  const Bytes tag = frankingTag(AsBytes(app->metadata().frankingkey()), AsBytes(*encoded));

  if (to.Device != 0 && !req.Peer) return fail(ErrRecipientADJID);
  const JID ownID = core_.device().GetJID();
  if (ownID.IsEmpty()) return fail(ErrNotLoggedIn);
  if (req.Timeout.count() == 0) req.Timeout = core_.timings().MessageSendTimeout;
  if (req.ID.empty()) req.ID = sender_.GenerateMessageID();
  resp.ID = req.ID;
  MessageDebugTimings& timings = resp.DebugTimings;

  auto queued = Clock::now();
  std::lock_guard sendLock(sender_.messageSendLock);
  timings.Queue = Clock::now() - queued;

  // The entry is stored before sending, and a failure to store it stops the send.
  if (!req.Peer) {
    auto s = recent_.addRecentMessage(ctx, to, req.ID, nullptr,
                                      std::make_shared<const fbtransport::MessageApplication>(*app));
    if (!s) return fail(s.error());
  }

  // Registered before anything is sent, so that a fast ack finds its waiter.
  auto waiter = core_.waitResponse(req.ID);
  // Each branch below assigns sent, so this initial error never reaches the caller.
  base::Result<SentStanza> sent = Fail(Error::New(""));
  if (to.Server == types::GroupServer) {
    sent = sendGroupV3(ctx, to, ownID, req.ID, AsBytes(*encoded), msgAttrs, tag, timings);
  } else if (to.Server == types::MessengerServer || to.Server == types::DefaultUserServer) {
    if (req.Peer) {
      sent = Fail(Error::New("peer messages to fb are not yet supported"));
    } else {
      sent = sendDMV3(ctx, to, ownID, req.ID, AsBytes(*encoded), msgAttrs, tag, timings);
    }
  } else {
    sent = Fail(Error::WithCause(std::string(ErrUnknownServer.Text()) + " " + to.Server, ErrUnknownServer));
  }
  if (!sent) {
    // No ack will come for a message that was not sent, so the waiter is withdrawn here.
    core_.cancelResponse(req.ID, waiter);
    return fail(sent.error());
  }

  auto ack = sender_.awaitAck(ctx, req.ID, waiter, sent->data, req.Timeout, timings);
  if (!ack) return fail(ack.error());

  base::Status result = Sender::readAck(*ack, resp);
  auto ag = ack->AttrGetter();
  // An ack without a phash is not a mismatch.
  if (const std::string phash = ag.OptionalString("phash"); !phash.empty() && phash != sent->phash) {
    core_.logger()->Warnf("Server returned different participant list hash when sending to {}. Some devices may not "
                          "have received the message.",
                          to.String());
    sender_.neighbours()->ForgetGroup(to);
  }
  return {resp, result};
}

}  // namespace pellix::send
