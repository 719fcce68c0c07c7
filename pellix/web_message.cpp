// Stored web message records (history sync, placeholder resends) turned into the same message event as live ones.
#include "pellix/client.h"

namespace pellix {

using base::Error;
using base::Fail;

// A chat given by the caller wins over the remote JID in the record's key. A record whose chat or
// sender cannot be determined is an error, not a partly filled event.
base::Result<events::Message> Client::ParseWebMessage(const types::JID& chat,
                                                     const WAWebProtobufsWeb::WebMessageInfo& web_msg) {
  events::Message evt;
  auto& info = evt.Info;
  const auto& key = web_msg.key();
  info.Chat = chat;
  if (chat.IsEmpty()) {
    auto parsed = types::ParseJID(key.remotejid());
    if (!parsed) return Fail(Error::Wrap("no chat JID provided and failed to parse remote JID", parsed.error()));
    info.Chat = *parsed;
  }
  info.IsFromMe = key.fromme();
  info.IsGroup = info.Chat.Server == types::GroupServer;
  info.ID = key.id();
  info.PushName = web_msg.pushname();
  info.Timestamp = base::Time::Unix(static_cast<int64_t>(web_msg.messagetimestamp()));

  // Quotes info.ID in its error, so the ID has to be set before the first call.
  auto parse_sender = [&](const std::string& text) -> base::Status {
    auto parsed = types::ParseJID(text);
    if (!parsed) {
      return Fail(Error::WithCause("failed to parse sender of message " + info.ID + ": " + parsed.error().Text(),
                                   parsed.error()));
    }
    info.Sender = *parsed;
    return base::Ok();
  };
  if (info.IsFromMe) {
    if (!web_msg.originalselfauthoruserjidstring().empty()) {
      if (auto s = parse_sender(web_msg.originalselfauthoruserjidstring()); !s) return Fail(s.error());
    } else {
      // Our own identity follows the chat's addressing: the LID in a hidden-user chat, the
      // ordinary JID elsewhere, without the device part.
      info.Sender = (info.Chat.Server == types::HiddenUserServer ? Store->GetLID() : Store->GetJID()).ToNonAD();
      if (info.Sender.IsEmpty()) return Fail(ErrNotLoggedIn);
    }
  } else if (info.Chat.Server == types::DefaultUserServer || info.Chat.Server == types::HiddenUserServer ||
             info.Chat.Server == types::NewsletterServer) {
    // In these chats the other side is the chat itself.
    info.Sender = info.Chat;
  } else if (!web_msg.participant().empty()) {
    if (auto s = parse_sender(web_msg.participant()); !s) return Fail(s.error());
  } else if (!key.participant().empty()) {
    if (auto s = parse_sender(key.participant()); !s) return Fail(s.error());
  } else {
    return Fail(Error::New("couldn't find sender of message " + info.ID));
  }

  if (web_msg.commentmetadata().has_commentparentkey()) {
    const auto& parent = web_msg.commentmetadata().commentparentkey();
    info.MsgMetaInfo.ThreadMessageID = parent.id();
    // An unreadable parent sender is tolerated; the event keeps the thread's message ID.
    if (auto p = types::ParseJID(parent.participant())) info.MsgMetaInfo.ThreadMessageSenderJID = *p;
  }
  evt.RawMessage = std::make_shared<WAWebProtobufsE2E::Message>(web_msg.message());
  evt.SourceWebMsg = std::make_shared<WAWebProtobufsWeb::WebMessageInfo>(web_msg);
  // Runs after RawMessage is set, and the edit check below reads the Message it leaves.
  evt.UnwrapRaw();
  if (evt.Message && evt.Message->has_protocolmessage() &&
      evt.Message->protocolmessage().type() == WAWebProtobufsE2E::ProtocolMessage_Type_MESSAGE_EDIT) {
    // An edit takes the ID of the message it changes: record B editing A gives ID A with A's new
    // content, while SourceWebMsg keeps B's key. The ID is read first because pm points into the
    // message being replaced.
    const auto& pm = evt.Message->protocolmessage();
    info.ID = pm.key().id();
    evt.Message = std::make_shared<WAWebProtobufsE2E::Message>(pm.editedmessage());
  }
  return evt;
}

}  // namespace pellix
