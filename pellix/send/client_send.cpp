// The Client's sending operations, forwarding to the send feature and the builders.
#include <chrono>

#include "pellix/client.h"
#include "pellix/errors.h"
#include "pellix/send/builders.h"
#include "pellix/send/message_id.h"
#include "pellix/send/sender.h"

namespace pellix {

namespace {

// Wall-clock time since the epoch in milliseconds, used to stamp reactions and edits. It follows
// changes of the system clock, so later calls can give smaller values.
int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The message is taken by non-const reference, so callers need a named, modifiable object and
// cannot pass a builder's result directly.
std::pair<SendResponse, base::Status> Client::SendMessage(const base::Context& ctx, const types::JID& to,
                                                          WAWebProtobufsE2E::Message& message,
                                                          std::vector<SendRequestExtra> extra) {
  return sender_->SendMessage(ctx, to, message, extra);
}

std::string Client::GenerateMessageID() { return sender_->GenerateMessageID(); }

int64_t Client::GenerateFacebookMessageID() { return send::GenerateFacebookMessageID(); }

base::Result<std::vector<types::StatusPrivacy>> Client::GetStatusPrivacy(const base::Context& ctx) {
  return sender_->GetStatusPrivacy(ctx);
}

// The own addresses are read from Store on each call, so the key reflects the login state at that
// moment. The braces fill OwnIdentity by position: JID first, then LID. Both have the same type,
// so swapping them would still compile.
WACommon::MessageKey Client::BuildMessageKey(const types::JID& chat, const types::JID& sender,
                                             const std::string& id) const {
  return send::BuildMessageKey({Store->GetJID(), Store->GetLID()}, chat, sender, id);
}

WAWebProtobufsE2E::Message Client::BuildRevoke(const types::JID& chat, const types::JID& sender,
                                               const std::string& id) const {
  return send::BuildRevoke({Store->GetJID(), Store->GetLID()}, chat, sender, id);
}

WAWebProtobufsE2E::Message Client::BuildReaction(const types::JID& chat, const types::JID& sender,
                                                 const std::string& id, const std::string& reaction) const {
  return send::BuildReaction({Store->GetJID(), Store->GetLID()}, chat, sender, id, reaction, nowMillis());
}

WAWebProtobufsE2E::Message Client::BuildEdit(const types::JID& chat, const std::string& id,
                                             const WAWebProtobufsE2E::Message& newContent) const {
  return send::BuildEdit(chat, id, newContent, nowMillis());
}

WAWebProtobufsE2E::Message Client::BuildUnavailableMessageRequest(const types::JID& chat, const types::JID& sender,
                                                                  const std::string& id) const {
  return send::BuildUnavailableMessageRequest({Store->GetJID(), Store->GetLID()}, chat, sender, id);
}

WAWebProtobufsE2E::Message Client::BuildHistorySyncRequest(const types::MessageInfo& lastKnownMessageInfo,
                                                           int count) const {
  return send::BuildHistorySyncRequest(lastKnownMessageInfo, count);
}

// Revokes one of the account's own messages: the empty sender makes BuildMessageKey set fromMe and
// leave out the participant. For someone else's message, use BuildRevoke with its sender and send
// the result.
std::pair<SendResponse, base::Status> Client::RevokeMessage(const base::Context& ctx, const types::JID& chat,
                                                            const std::string& id) {
  auto message = BuildRevoke(chat, types::EmptyJID, id);
  return SendMessage(ctx, chat, message);
}

std::pair<SendResponse, base::Status> Client::SendPeerMessage(const base::Context& ctx,
                                                              WAWebProtobufsE2E::Message message) {
  // The device part is dropped, so the message is addressed to the account and not to this one
  // device. An empty address means there is no login, and the call fails before anything is sent.
  const types::JID own = Store->GetJID().ToNonAD();
  if (own.IsEmpty()) return {SendResponse{}, base::Fail(ErrNotLoggedIn)};
  SendRequestExtra peer;
  peer.Peer = true;
  return SendMessage(ctx, own, message, {std::move(peer)});
}

// The chat's server picks the path: a one-to-one chat gets an ordinary message carrying the
// setting, a group gets an IQ request, and any other server fails without sending anything.
base::Status Client::SetDisappearingTimer(const base::Context& ctx, const types::JID& chat,
                                          std::chrono::nanoseconds timer, base::Time settingTS) {
  if (chat.Server == types::DefaultUserServer || chat.Server == types::HiddenUserServer) {
    // A zero time means "now". Only this branch uses settingTS; the group request carries no
    // timestamp.
    if (settingTS.IsZero()) settingTS = base::Time::Now();
    auto message = send::BuildEphemeralSetting(timer, settingTS);
    return SendMessage(ctx, chat, message).second;
  }
  if (chat.Server == types::GroupServer) {
    // A zero timer turns the feature off with "not_ephemeral". Otherwise the node is replaced by
    // "ephemeral" with the time in seconds, so 24 hours gives expiration "86400".
    binary::Node child{"not_ephemeral", {}, {}};
    if (timer.count() != 0) {
      child = binary::Node{
          "ephemeral",
          {{"expiration", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timer).count())}},
          {}};
    }
    auto resp = sendIQ(ctx, infoQuery{.Namespace = "w:g2", .Type = "set", .To = chat, .Content = binary::NodeList{child}});
    if (!resp) {
      // A bad request is reported as an invalid timer only when a timer was being set. When
      // turning it off there is no duration to blame, so the error comes back unchanged.
      if (timer.count() != 0 && IsIQError(resp.error(), ErrIQBadRequest)) {
        return base::Fail(MakeWrappedIQError(ErrInvalidDisappearingTimer, resp.error()));
      }
      return base::Fail(resp.error());
    }
    return base::Ok();
  }
  return base::Fail(base::Error::New("can't set disappearing time in a " + chat.Server + " chat"));
}

}  // namespace pellix
