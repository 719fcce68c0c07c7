/*
 * Builds the protobuf messages for actions on messages and chats. The revoke, the reaction and the
 * resend request take the key of the message they refer to from BuildMessageKey, while an edit
 * writes its own key and the history and timer messages carry none. Nothing is kept between calls:
 * own addresses and times come in as arguments, so the same input gives the same message.
 */
#include "pellix/send/builders.h"

#include <chrono>

namespace pellix::send {

using types::JID;

WACommon::MessageKey BuildMessageKey(const OwnIdentity& own, const JID& chat, const JID& sender,
                                     const std::string& id) {
  WACommon::MessageKey key;
  key.set_remotejid(chat.String());
  // Only the user parts are compared, so a message sent from another device of the account counts
  // as own, under either address. An empty sender also means "me".
  const bool fromMe = sender.IsEmpty() || sender.User == own.JID.User || sender.User == own.LID.User;
  key.set_fromme(fromMe);
  key.set_id(id);
  if (!fromMe && chat.Server != types::DefaultUserServer && chat.Server != types::HiddenUserServer &&
      chat.Server != types::MessengerServer) {
    key.set_participant(sender.ToNonAD().String());
  }
  return key;
}

e2e::Message BuildRevoke(const OwnIdentity& own, const JID& chat, const JID& sender, const std::string& id) {
  e2e::Message m;
  auto* pm = m.mutable_protocolmessage();
  pm->set_type(e2e::ProtocolMessage::REVOKE);
  *pm->mutable_key() = BuildMessageKey(own, chat, sender, id);
  return m;
}

e2e::Message BuildReaction(const OwnIdentity& own, const JID& chat, const JID& sender, const std::string& id,
                           const std::string& reaction, int64_t nowMillis) {
  e2e::Message m;
  auto* r = m.mutable_reactionmessage();
  *r->mutable_key() = BuildMessageKey(own, chat, sender, id);
  r->set_text(reaction);
  r->set_sendertimestampms(nowMillis);
  return m;
}

e2e::Message BuildEdit(const JID& chat, const std::string& id, const e2e::Message& newContent, int64_t nowMillis) {
  e2e::Message m;
  auto* pm = m.mutable_editedmessage()->mutable_message()->mutable_protocolmessage();
  // The key is always marked as own and has no participant, so the account's addresses are not
  // needed here.
  pm->mutable_key()->set_fromme(true);
  pm->mutable_key()->set_id(id);
  pm->mutable_key()->set_remotejid(chat.String());
  pm->set_type(e2e::ProtocolMessage::MESSAGE_EDIT);
  *pm->mutable_editedmessage() = newContent;
  pm->set_timestampms(nowMillis);
  return m;
}

e2e::Message BuildUnavailableMessageRequest(const OwnIdentity& own, const JID& chat, const JID& sender,
                                            const std::string& id) {
  e2e::Message m;
  auto* pm = m.mutable_protocolmessage();
  pm->set_type(e2e::ProtocolMessage::PEER_DATA_OPERATION_REQUEST_MESSAGE);
  auto* req = pm->mutable_peerdataoperationrequestmessage();
  req->set_peerdataoperationrequesttype(e2e::PLACEHOLDER_MESSAGE_RESEND);
  *req->add_placeholdermessageresendrequest()->mutable_messagekey() = BuildMessageKey(own, chat, sender, id);
  return m;
}

e2e::Message BuildHistorySyncRequest(const types::MessageInfo& info, int count) {
  e2e::Message m;
  auto* pm = m.mutable_protocolmessage();
  pm->set_type(e2e::ProtocolMessage::PEER_DATA_OPERATION_REQUEST_MESSAGE);
  auto* req = pm->mutable_peerdataoperationrequestmessage();
  req->set_peerdataoperationrequesttype(e2e::HISTORY_SYNC_ON_DEMAND);
  auto* h = req->mutable_historysyncondemandrequest();
  h->set_chatjid(info.Chat.String());
  h->set_oldestmsgid(info.ID);
  h->set_oldestmsgfromme(info.IsFromMe);
  h->set_ondemandmsgcount(count);
  // Seconds, as the primary device reads this field, despite its name.
  h->set_oldestmsgtimestampms(info.Timestamp.Unix());
  return m;
}

e2e::Message BuildEphemeralSetting(std::chrono::nanoseconds timer, base::Time settingTS) {
  e2e::Message m;
  auto* pm = m.mutable_protocolmessage();
  pm->set_type(e2e::ProtocolMessage::EPHEMERAL_SETTING);
  // The cast drops fractions of a second: 1900 ms is sent as 1.
  pm->set_ephemeralexpiration(
      static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(timer).count()));
  pm->set_ephemeralsettingtimestamp(settingTS.Unix());
  return m;
}

}  // namespace pellix::send
