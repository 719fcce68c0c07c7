/*
 * Maps application content to a fixed set of stanza attributes. getAttrsFromFBMessage picks the
 * rule by the record's runtime type; consumer records go on to getAttrsFromFBConsumerMessage,
 * which looks at the payload and passes real content to fromContent. Anything unrecognised at any
 * level ends as plain text with the other fields empty, so there is no error path. Results depend
 * on the message alone.
 */
#include "pellix/send/messenger_attrs.h"

#include "waArmadilloApplication/WAArmadilloApplication.pb.h"

namespace pellix::send {

namespace {

using Consumer = WAConsumerApplication::ConsumerApplication;

messageAttrs media(std::string mediaType) { return {"media", std::move(mediaType), "", "", ""}; }
messageAttrs text() { return {"text", "", "", "", ""}; }

messageAttrs fromContent(const Consumer::Content& content) {
  // The content is a oneof, so at most one case is set and the order of the cases carries no
  // priority.
  switch (content.content_case()) {
    case Consumer::Content::kImageMessage:
      return media("image");
    case Consumer::Content::kVideoMessage:
      return media("video");
    case Consumer::Content::kAudioMessage:
      return media(content.audiomessage().ptt() ? "ptt" : "audio");
    case Consumer::Content::kDocumentMessage:
      return media("document");
    case Consumer::Content::kStickerMessage:
      return media("sticker");
    case Consumer::Content::kLocationMessage:
    case Consumer::Content::kLiveLocationMessage:
      return media("location");
    case Consumer::Content::kContactMessage:
      return media("vcard");
    case Consumer::Content::kContactsArrayMessage:
      return media("contact_array");
    // The view-once wrapper is typed by what it holds; an empty one has no media to name and
    // counts as text.
    case Consumer::Content::kViewOnceMessage: {
      const auto& once = content.viewoncemessage();
      if (once.has_imagemessage()) return media("image");
      if (once.has_videomessage()) return media("video");
      return text();
    }
    case Consumer::Content::kReactionMessage:
      // Reactions, edits, poll votes and revokes act on an earlier message and carry "hide"; a
      // poll creation stands on its own and does not.
      return {"reaction", "", "", "hide", ""};
    case Consumer::Content::kEditMessage:
      return {"text", "", "1", "hide", ""};
    case Consumer::Content::kPollCreationMessage:
      return {"poll", "", "", "", "creation"};
    case Consumer::Content::kPollUpdateMessage:
      return {"poll", "", "", "hide", "vote"};
    // Takes in message text, extended text and group invites, as well as content in which no case
    // is set.
    default:
      return text();
  }
}

}  // namespace

messageAttrs getAttrsFromFBConsumerMessage(const Consumer& msg) {
  if (!msg.has_payload()) return text();
  const auto& payload = msg.payload();
  if (payload.has_content()) return fromContent(payload.content());
  if (payload.has_applicationdata() && payload.applicationdata().has_revoke()) {
    // A revoke without a key reads fromMe as false and is therefore marked "8", like one of
    // another's message.
    const bool own = payload.applicationdata().revoke().key().fromme();
    return {"text", "", own ? "7" : "8", "hide", ""};
  }
  return text();
}

messageAttrs getAttrsFromFBMessage(const google::protobuf::Message& msg) {
  // The pointer form of dynamic_cast gives null for another type, so the next check can follow
  // without an exception.
  if (const auto* consumer = dynamic_cast<const Consumer*>(&msg)) return getAttrsFromFBConsumerMessage(*consumer);
  // Just the record type matters; the armadillo content is not looked at.
  if (dynamic_cast<const WAArmadilloApplication::Armadillo*>(&msg) != nullptr) return media("document");
  return text();
}

}  // namespace pellix::send
