// SendMessage: argument checks, the message id, the identity the message is addressed with, then under the send
// lock the recent-message entry, the ack waiter, the send path and the wait for the server's ack.
#include <chrono>

#include "pellix/errors.h"
#include "pellix/send/message_attrs.h"
#include "pellix/send/message_id.h"
#include "pellix/send/sender.h"
#include "pellix/store/device.h"
#include "pellix/util/hkdfutil/hkdfutil.h"

namespace pellix::send {

using base::Error;
using base::Fail;
using binary::Node;
using types::JID;
using Clock = std::chrono::steady_clock;

namespace {

// "xmlstreamend" is also the tag awaitAck gives to the node it makes up when the waiter is closed,
// so both ways of losing the stream lead to the resend.
bool isStreamEnd(const Node& n) { return n.Tag == "xmlstreamend" || n.Tag == "stream:error"; }

// HiddenUserServer has to be included: SendMessage swaps a phone-number recipient for its LID
// before it chooses the send path.
bool isDMServer(std::string_view server) {
  return server == types::DefaultUserServer || server == types::BotServer || server == types::HiddenUserServer;
}

}  // namespace

Sender::Sender(Core& core, std::function<Settings()> settings, std::shared_ptr<Neighbours> neighbours)
    : core_(core), settings_(std::move(settings)), neighbours_(std::move(neighbours)) {}

void Sender::SetNeighbours(std::shared_ptr<Neighbours> neighbours) {
  std::lock_guard g(neighboursLock);
  neighbours_ = std::move(neighbours);
}

// Hands out a copy of the pointer, so the object a caller is using stays alive even if
// SetNeighbours replaces it in the middle of a call.
std::shared_ptr<Neighbours> Sender::neighbours() const {
  std::lock_guard g(neighboursLock);
  return neighbours_;
}

std::string Sender::GenerateMessageID() const {
  // The settings are asked for on every call, so a change of mode applies from the next id
  // onwards.
  if (settings_().Messenger) return std::to_string(GenerateFacebookMessageID());
  return send::GenerateMessageID(core_.device().GetID());
}

// Server id and timestamp are filled in before the error is looked at, so a refused message still
// reports them. A zero or absent "t" leaves the timestamp as it was, and a zero or absent "error"
// means success.
base::Status Sender::readAck(const Node& ack, SendResponse& resp) {
  auto ag = ack.AttrGetter();
  resp.ServerID = ag.OptionalInt("server_id");
  if (const int64_t t = ag.OptionalInt("t"); t != 0) resp.Timestamp = base::Time::Unix(t);
  if (const int64_t code = ag.OptionalInt("error"); code != 0) {
    return Fail(Error::WithCause(std::string(ErrServerReturnedError.Text()) + " " + std::to_string(code),
                                 ErrServerReturnedError));
  }
  return base::Ok();
}

// Expects the waiter to have been registered before the stanza went out, and data to hold that
// stanza's encoding for the resend. A timeout of zero or less means no limit apart from ctx
// itself.
base::Result<Node> Sender::awaitAck(const base::Context& ctx, const std::string& id,
                                    const base::Chan<Node>& waiter, const Bytes& data,
                                    std::chrono::nanoseconds timeout, MessageDebugTimings& timings) {
  // The whole wait, the one resend included, ends at the send's time-out.
  auto [wctx, cancel] = timeout.count() > 0
                            ? ctx.WithTimeout(std::chrono::duration_cast<Clock::duration>(timeout))
                            : ctx.WithCancel();
  // wctx also ends when ctx does, so ctx is checked first: a caller who cancelled gets their own
  // error and not a time-out.
  auto timedOut = [&, &wctx = wctx]() -> std::optional<Error> {
    if (ctx.Done()) return *ctx.Err();
    if (wctx.Done()) return ErrMessageTimedOut;
    return std::nullopt;
  };
  auto start = Clock::now();
  auto got = waiter.Recv(wctx);
  timings.Resp = Clock::now() - start;
  if (!got) {
    // Without this the waiter would stay registered under the id after nobody is listening.
    core_.cancelResponse(id, waiter);
    cancel();
    return Fail(timedOut().value_or(got.error()));
  }
  // A receive that succeeds without a value means the channel was closed; it is treated like the
  // end of the stream.
  Node resp = got->has_value() ? std::move(**got) : Node{"xmlstreamend", {}, {}};
  if (isStreamEnd(resp)) {
    start = Clock::now();
    auto retried = core_.retryFrame(wctx, "message send", id, resp, std::chrono::milliseconds(0), data);
    timings.Retry = Clock::now() - start;
    if (!retried) {
      auto err = retried.error();
      // The resend registers its own waiter under the id and leaves it when its wait fails: drop it here.
      core_.cancelResponse(id, waiter);
      cancel();
      // The caller's own cancellation comes first again. The two forms a time-out can take in the
      // resend are then folded into ErrMessageTimedOut, so callers have one error to test for;
      // other errors pass through.
      if (ctx.Done()) return Fail(*ctx.Err());
      if (err.Is(ErrIQTimedOut) || (err.Is(base::kDeadlineExceeded) && !ctx.Done())) return Fail(ErrMessageTimedOut);
      return Fail(err);
    }
    resp = std::move(*retried);
  }
  cancel();
  return resp;
}

// Changes message in place: it may gain a secret and bot metadata, and with an inline bot it is
// replaced by a wrapper. The destination is taken by value because it may be rewritten to a LID.
// The response is returned on failure as well, filled in as far as the send got.
std::pair<SendResponse, base::Status> Sender::SendMessage(const base::Context& ctx, JID to, e2e::Message& message,
                                                          std::span<const SendRequestExtra> extra) {
  SendResponse resp;
  // Copies resp at the moment of failure, so the id and the timings recorded up to then reach the
  // caller.
  auto fail = [&resp](Error e) { return std::pair<SendResponse, base::Status>{resp, Fail(std::move(e))}; };
  if (extra.size() > 1) return fail(Error::New("only one extra parameter may be provided to SendMessage"));
  SendRequestExtra req = extra.empty() ? SendRequestExtra{} : extra.front();
  if (to.Device != 0 && !req.Peer) return fail(ErrRecipientADJID);
  JID ownID = core_.device().GetJID();
  if (ownID.IsEmpty()) return fail(ErrNotLoggedIn);
  const JID ownLID = core_.device().GetLID();
  const auto& log = core_.logger();

  // Zero stands for "not set" and takes the configured default. A negative value passes through
  // and makes awaitAck wait without a limit.
  if (req.Timeout.count() == 0) req.Timeout = core_.timings().MessageSendTimeout;
  if (req.ID.empty()) req.ID = GenerateMessageID();
  // On this server an edit, or a protocol message of type 0, goes out under the id of the message
  // it refers to, replacing even an id the caller supplied. This must happen before resp.ID is
  // set, as the ack waiter uses the same id.
  if (to.Server == types::NewsletterServer) {
    if (message.has_editedmessage()) {
      req.ID = message.editedmessage().message().protocolmessage().key().id();
    } else if (message.has_protocolmessage() && protocolMessageType(message.protocolmessage()) == 0) {
      req.ID = message.protocolmessage().key().id();
    }
  }
  resp.ID = req.ID;

  bool inlineBot = false;
  if (!req.InlineBotJID.IsEmpty()) {
    if (!req.InlineBotJID.IsBot()) return fail(ErrInvalidInlineBotID);
    inlineBot = true;
  }
  const bool botMode = inlineBot || to.IsBot();
  const bool needSecret = botMode || reportingTokenWanted(settings_().SendReportingTokens, message);
  // A secret already in the message is kept, so callers can bring their own; the bot metadata
  // below is treated likewise.
  if (needSecret && !message.messagecontextinfo().has_messagesecret()) {
    const Bytes secret = RandomBytes(32);
    message.mutable_messagecontextinfo()->set_messagesecret(std::string(secret.begin(), secret.end()));
  }
  if (botMode && !message.messagecontextinfo().has_botmetadata()) {
    message.mutable_messagecontextinfo()->mutable_botmetadata()->set_personaid(
        to == types::MuseJID ? "1807055946647697$1" : "867051314767696$760019659443059");
  }

  nodeExtraParams extraParams;
  MessageDebugTimings& timings = resp.DebugTimings;
  // Two wrappers are built around the same inner message. The one for the chat carries the full
  // context info with the message secret; the one for the bot carries only the metadata and a
  // secret derived through HKDF, from which the original cannot be computed.
  if (inlineBot) {
    const std::string secret = message.messagecontextinfo().messagesecret();
    e2e::Message invoked;
    auto* inner = invoked.mutable_botinvokemessage()->mutable_message();
    if (message.has_extendedtextmessage()) *inner->mutable_extendedtextmessage() = message.extendedtextmessage();
    *inner->mutable_messagecontextinfo()->mutable_botmetadata() = message.messagecontextinfo().botmetadata();
    *invoked.mutable_messagecontextinfo() = message.messagecontextinfo();
    e2e::Message botCopy;
    *botCopy.mutable_botinvokemessage() = invoked.botinvokemessage();
    *botCopy.mutable_messagecontextinfo()->mutable_botmetadata() = message.messagecontextinfo().botmetadata();
    const Bytes botSecret = hkdfutil::SHA256(AsBytes(secret), {}, AsBytes("Bot Message"), 32);
    botCopy.mutable_messagecontextinfo()->set_botmessagesecret(std::string(botSecret.begin(), botSecret.end()));
    // From here on the wrapper is the message. It took over the whole context info, so the secret
    // is still found when it is stored further down.
    message = std::move(invoked);
    auto encoded = marshalMessage(req.InlineBotJID, &botCopy);
    if (!encoded) return fail(encoded.error());
    // Encrypted for the bot alone; the resulting nodes travel inside the chat's stanza under
    // "bot".
    auto fanOut = encryptMessageForDevices(ctx, {req.InlineBotJID}, req.ID, encoded->plaintext, {}, {});
    if (!fanOut) return fail(fanOut.error());
    extraParams.botNode = Node{"bot", {}, std::move(fanOut->toNodes)};
  }

  std::vector<JID> participants;
  if (to.Server == types::GroupServer || to.Server == types::BroadcastServer) {
    auto start = Clock::now();
    if (to.Server == types::GroupServer) {
      auto group = neighbours()->getCachedGroupData(ctx, to);
      if (!group) return fail(Error::Wrap("failed to get group members", group.error()));
      participants = group->Members;
      // A group addressed by LID needs the account's own LID as sender too. An announcement group
      // of a community sent to with Meta also uses the LID as sender, but keeps "pn" as its
      // addressing mode.
      if (group->AddressingMode == "lid") {
        ownID = ownLID;
        extraParams.addressingMode = "lid";
      } else if (group->CommunityAnnouncementGroup && req.Meta) {
        ownID = ownLID;
        extraParams.addressingMode = "pn";
      }
    } else {
      auto list = getBroadcastListParticipants(ctx, to);
      if (!list) return fail(Error::Wrap("failed to get broadcast list members", list.error()));
      participants = std::move(*list);
    }
    timings.GetParticipants = Clock::now() - start;
  } else if (to.Server == types::HiddenUserServer) {
    ownID = ownLID;
    // The phone number is only extra information here, so failing to find it is logged and the
    // send goes on. In the branch below the LID becomes the destination itself, so the same kind
    // of failure ends the send.
    auto pn = core_.device().LIDs->GetPNForLID(ctx, to);
    if (!pn) {
      log->Warnf("Failed to get peer recipient PN for {}: {}", to.String(), pn.error().Text());
    } else {
      extraParams.peerRecipientPN = *pn;
    }
  } else if (to.Server == types::DefaultUserServer && !req.Peer) {
    auto start = Clock::now();
    auto lid = core_.device().LIDs->GetLIDForPN(ctx, to);
    if (!lid) return fail(Error::Wrap("failed to get LID for PN " + to.String(), lid.error()));
    JID toLID = *lid;
    // An empty result without an error means the store does not know the mapping. The server is
    // asked next, and an empty answer from there is final.
    if (toLID.IsEmpty()) {
      log->Debugf("LID for {} not found, fetching user info", to.String());
      auto fetched = neighbours()->GetUserInfoLID(ctx, to);
      if (!fetched) {
        return fail(Error::Wrap("failed to get user info for " + to.String() + " to fill LID cache", fetched.error()));
      }
      toLID = *fetched;
      if (toLID.IsEmpty()) return fail(Error::New("no LID found for " + to.String() + " from server"));
    }
    timings.LIDFetch = Clock::now() - start;
    log->Debugf("Replacing SendMessage destination with LID {} -> {}", to.String(), toLID.String());
    // Has to be set before the next line overwrites the phone number.
    extraParams.peerRecipientPN = to;
    to = toLID;
    ownID = ownLID;
  }

  if (req.Meta) {
    // The thread's sender is added only along with a thread id. The node itself is attached
    // whenever Meta is given, even with no attributes.
    binary::AttrMap metaAttrs;
    if (req.Meta->DeprecatedLIDSession) metaAttrs["deprecated_lid_session"] = *req.Meta->DeprecatedLIDSession;
    if (!req.Meta->ThreadMessageID.empty()) {
      metaAttrs["thread_msg_id"] = req.Meta->ThreadMessageID;
      metaAttrs["thread_msg_sender_jid"] = req.Meta->ThreadMessageSenderJID;
    }
    extraParams.metaNode = Node{"meta", std::move(metaAttrs), {}};
  }
  extraParams.additionalNodes = req.AdditionalNodes;
  // Taken after the identity is settled, so Sender and Chat can hold LIDs although the caller
  // passed a phone number.
  resp.Sender = ownID;
  resp.Chat = to;

  auto queued = Clock::now();
  // Held until the function returns, the wait for the ack included, so messages of this Sender go
  // out strictly one after another. The lookups and the encryption for an inline bot are done
  // before it, and Queue measures only the wait for the lock.
  std::lock_guard sendLock(messageSendLock);
  timings.Queue = Clock::now() - queued;

  if (!req.Peer) {
    // Done before the stanza is sent, and an error here stops the send.
    if (auto s = neighbours()->addRecentMessage(ctx, to, req.ID, message, participants); !s) return fail(s.error());
  }
  if (message.messagecontextinfo().has_messagesecret()) {
    const auto& secret = message.messagecontextinfo().messagesecret();
    // Stored under the final chat and sender, the LIDs where they were swapped in. A failure is
    // only logged and does not hold back the message.
    auto s = core_.device().MsgSecrets->PutMessageSecret(ctx, to, ownID, req.ID, Bytes(secret.begin(), secret.end()));
    if (!s) {
      log->Warnf("Failed to store message secret key for outgoing message {}: {}", req.ID, s.error().Text());
    } else {
      log->Debugf("Stored message secret key for outgoing message {}", req.ID);
    }
  }

  // Registered before sending, since the ack can arrive before the send call has returned.
  auto waiter = core_.waitResponse(req.ID);
  // A placeholder; each branch below overwrites it.
  base::Result<SentStanza> sent = Fail(Error::New(""));
  if (to.Server == types::GroupServer || to.Server == types::BroadcastServer) {
    sent = sendGroup(ctx, ownID, to, participants, req.ID, message, timings, extraParams);
  } else if (isDMServer(to.Server) && req.Peer) {
    sent = sendPeerMessage(ctx, to, req.ID, message, timings);
  } else if (isDMServer(to.Server)) {
    sent = sendDM(ctx, ownID, to, req.ID, message, timings, extraParams);
  } else if (to.Server == types::NewsletterServer) {
    sent = sendNewsletter(ctx, to, req.ID, message, req.MediaHandle, timings);
  } else {
    sent = Fail(Error::WithCause(std::string(ErrUnknownServer.Text()) + " " + to.Server, ErrUnknownServer));
  }
  if (!sent) {
    // The stanza failed, so no ack is awaited and the waiter is removed here. Once awaitAck has
    // been called, it does the removal itself.
    core_.cancelResponse(req.ID, waiter);
    return fail(sent.error());
  }

  auto ack = awaitAck(ctx, req.ID, waiter, sent->data, req.Timeout, timings);
  if (!ack) return fail(ack.error());

  // Kept instead of returned at once, so a differing participant hash is acted on even when the
  // ack reports an error.
  base::Status result = readAck(*ack, resp);
  auto ag = ack->AttrGetter();
  // An ack without a hash says nothing about the list and is passed over.
  if (const std::string phash = ag.OptionalString("phash"); !phash.empty() && phash != sent->phash) {
    log->Warnf("Server returned different participant list hash ({} != {}) when sending to {}. Some devices may not "
               "have received the message.",
               sent->phash, phash, to.String());
    // Dropping the cached list makes the next send look it up afresh. For a direct message "to" is
    // by now the LID, so the devices are forgotten under that address; for a broadcast nothing is
    // dropped.
    if (to.Server == types::GroupServer) {
      neighbours()->ForgetGroup(to);
    } else if (to.Server != types::BroadcastServer) {
      neighbours()->ForgetUserDevices(to);
    }
  }
  return {resp, result};
}

}  // namespace pellix::send
