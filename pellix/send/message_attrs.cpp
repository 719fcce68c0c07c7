/*
 * Derives stanza attributes purely from which fields of a message are set; the functions share no
 * state and can be called in any order. The type, media type and button functions first look
 * through wrapper messages by calling themselves on the inner one, so nesting of any depth is
 * resolved before a rule applies. After that the first matching rule wins, which makes the order
 * of the checks part of the behaviour. An empty string or map means that no attribute of that kind
 * applies.
 */
#include "pellix/send/message_attrs.h"

#include "pellix/proto/proto_util.h"

namespace pellix::send {

namespace {

// The inner message of the first wrapper (of the six that hide the real content) that carries one.
const e2e::Message* unwrapSix(const e2e::Message& msg) {
  // The list order is the priority when several wrappers are set. Unset ones enter as null and are
  // skipped.
  for (const e2e::FutureProofMessage* w :
       {msg.has_viewoncemessage() ? &msg.viewoncemessage() : nullptr,
        msg.has_viewoncemessagev2() ? &msg.viewoncemessagev2() : nullptr,
        msg.has_viewoncemessagev2extension() ? &msg.viewoncemessagev2extension() : nullptr,
        msg.has_lottiestickermessage() ? &msg.lottiestickermessage() : nullptr,
        msg.has_ephemeralmessage() ? &msg.ephemeralmessage() : nullptr,
        msg.has_documentwithcaptionmessage() ? &msg.documentwithcaptionmessage() : nullptr}) {
    // A wrapper that is set but has no inner message is passed over, so a later wrapper or the
    // message's own fields still count. The pointer refers into msg and is valid only as long as
    // msg is.
    if (w != nullptr && w->has_message()) return &w->message();
  }
  return nullptr;
}

// The same for the three wrappers that the button rules look through.
const e2e::Message* unwrapThree(const e2e::Message& msg) {
  // Fewer wrappers are opened here than in unwrapSix: a list inside a document-with-caption
  // wrapper has the media type "list" but no button type.
  for (const e2e::FutureProofMessage* w : {msg.has_viewoncemessage() ? &msg.viewoncemessage() : nullptr,
                                           msg.has_viewoncemessagev2() ? &msg.viewoncemessagev2() : nullptr,
                                           msg.has_ephemeralmessage() ? &msg.ephemeralmessage() : nullptr}) {
    if (w != nullptr && w->has_message()) return &w->message();
  }
  return nullptr;
}

}  // namespace

int protocolMessageType(const e2e::ProtocolMessage& pm) {
  // Looks the field up by its number, 2, and yields the raw number. A message without a type
  // therefore follows the REVOKE path in getEditAttribute.
  return proto::FindRawEnum(pm, *e2e::ProtocolMessage::descriptor()->FindFieldByNumber(2)).value_or(0);
}

std::string getTypeFromMessage(const e2e::Message& msg) {
  if (const auto* inner = unwrapSix(msg)) return getTypeFromMessage(*inner);
  // Reactions and polls are tested before media, so they keep their own type whatever else is set.
  if (msg.has_reactionmessage() || msg.has_encreactionmessage()) return "reaction";
  if (msg.has_pollcreationmessage() || msg.has_pollupdatemessage()) return "poll";
  // Reuses the media type rules, so content added there becomes "media" here as well. A view-once
  // image is unwrapped, gives "image" and so "media"; a message with no media type falls through
  // to "text".
  if (!getMediaTypeFromMessage(msg).empty()) return "media";
  return "text";
}

std::string getMediaTypeFromMessage(const e2e::Message& msg) {
  if (const auto* inner = unwrapSix(msg)) return getMediaTypeFromMessage(*inner);
  // Text counts as a link only when a title is present. Presence is what is tested, so a title set
  // to an empty string also gives "url".
  if (msg.has_extendedtextmessage() && msg.extendedtextmessage().has_title()) return "url";
  if (msg.has_imagemessage()) return "image";
  if (msg.has_stickermessage()) return "sticker";
  if (msg.has_documentmessage()) return "document";
  // An unset flag reads as false, so a bare audio message is "audio"; the video line below works
  // the same way.
  if (msg.has_audiomessage()) return msg.audiomessage().ptt() ? "ptt" : "audio";
  if (msg.has_videomessage()) return msg.videomessage().gifplayback() ? "gif" : "video";
  if (msg.has_contactmessage()) return "vcard";
  if (msg.has_contactsarraymessage()) return "contact_array";
  if (msg.has_listmessage()) return "list";
  if (msg.has_listresponsemessage()) return "list_response";
  if (msg.has_buttonsresponsemessage()) return "buttons_response";
  if (msg.has_ordermessage()) return "order";
  if (msg.has_productmessage()) return "product";
  // The same content is called "interactive_response" by getButtonTypeFromMessage; the two strings
  // belong to different attributes and must not be unified.
  if (msg.has_interactiveresponsemessage()) return "native_flow_response";
  return "";
}

std::string getButtonTypeFromMessage(const e2e::Message& msg) {
  if (const auto* inner = unwrapThree(msg)) return getButtonTypeFromMessage(*inner);
  if (msg.has_buttonsmessage()) return "buttons";
  if (msg.has_buttonsresponsemessage()) return "buttons_response";
  if (msg.has_listmessage()) return "list";
  if (msg.has_listresponsemessage()) return "list_response";
  if (msg.has_interactiveresponsemessage()) return "interactive_response";
  return "";
}

binary::AttrMap getButtonAttributes(const e2e::Message& msg) {
  if (const auto* inner = unwrapThree(msg)) return getButtonAttributes(*inner);
  // Tested before the list, so a message with both yields no attributes.
  if (msg.has_templatemessage()) return {};
  if (msg.has_listmessage()) {
    const int type = proto::RawEnum(msg.listmessage(), *e2e::ListMessage::descriptor()->FindFieldByName("listType"));
    std::string name;
    // A number the enum does not know has no descriptor entry; the name then stays empty and
    // "type" is still sent, with an empty value.
    if (const auto* v = e2e::ListMessage_ListType_descriptor()->FindValueByNumber(type)) {
      name = v->name();
      // The enum name is lower-cased, SINGLE_SELECT becoming "single_select". The cast to unsigned
      // char matters because tolower is undefined for negative values.
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return {{"v", std::string("2")}, {"type", name}};
  }
  return {};
}

std::string getEditAttribute(const e2e::Message& msg) {
  // Unlike the other functions, this one opens just the editedMessage wrapper, again recursively.
  if (msg.has_editedmessage() && msg.editedmessage().has_message()) {
    return getEditAttribute(msg.editedmessage().message());
  }
  // A protocol message with a key is decided entirely in this block: a type other than revoke or
  // edit returns empty and the later rules are not reached.
  if (msg.has_protocolmessage() && msg.protocolmessage().has_key()) {
    const auto& pm = msg.protocolmessage();
    const int type = protocolMessageType(pm);
    // Revoking one's own message gives "7", revoking someone else's gives "8". A key without the
    // flag reads as someone else's.
    if (type == e2e::ProtocolMessage::REVOKE) return pm.key().fromme() ? "7" : "8";
    if (type == e2e::ProtocolMessage::MESSAGE_EDIT && pm.has_editedmessage()) return "1";
    return "";
  }
  // An empty reaction text means the reaction is being removed, which is marked like a revoke of
  // one's own message.
  if (msg.has_reactionmessage() && msg.reactionmessage().text().empty()) return "7";
  // Both conditions are needed: undoing a keep counts only for a message whose key is marked as
  // one's own.
  if (msg.has_keepinchatmessage() && msg.keepinchatmessage().key().fromme() &&
      proto::RawEnum(msg.keepinchatmessage(), 2) == e2e::UNDO_KEEP_FOR_ALL) {
    return "7";
  }
  if (msg.has_pininchatmessage()) return "2";
  return "";
}

}  // namespace pellix::send
