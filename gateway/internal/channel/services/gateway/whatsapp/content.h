// The stored content of a message: one JSON object with one top-level key per message kind, carried in message
// events, history rows and the message table. These typed records are the sent side's form (keys in field order,
// empty values left out as marked); the received side writes the same keys from a map (mapper/content.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/raw.h"
#include "base/json/record.h"
#include "pellix/types/json_forms.h"

namespace tolm::gateway::channel::whatsapp {

namespace content_detail {
using base::json::Field;
using base::json::Omit;
// Marks a field whose key is left out while its value is empty, zero or false. Readers therefore
// cannot tell such a value from a missing one and must treat both alike.
constexpr Omit kOmit = Omit::kEmpty;
}  // namespace content_detail

using ContentBytes = pellix::types::StdBase64Bytes;

// Details of a text with a link. Any of the three may be missing; with all of them empty the
// object has no keys.
struct ExtendedTextData {
  std::string Text;
  std::string MatchedText;
  std::string Title;

  // Describes the record to the JSON layer, as in every record below. The order of the tuple is
  // the order of the keys in the output, key is the name in the JSON, and name is the member's
  // name. A new member is not written until it is listed here.
  static constexpr auto Fields() {
    using namespace content_detail;
    using R = ExtendedTextData;
    return std::tuple{
        Field{.name = "Text", .key = "text", .member = &R::Text, .omit = kOmit},
        Field{.name = "MatchedText", .key = "matchedText", .member = &R::MatchedText, .omit = kOmit},
        Field{.name = "Title", .key = "title", .member = &R::Title, .omit = kOmit},
    };
  }
};

// The message a text replies to. Nothing in the gateway fills QuotedSenderName; readers may.
struct WhatsAppContextInfo {
  // With Participant this identifies the quoted message: its ID and who sent it.
  std::string StanzaID;
  std::string Participant;
  std::string QuotedMessageType;
  // Held as raw JSON because its shape depends on the kind in QuotedMessageType, so no single
  // record could describe it.
  base::json::RawJson QuotedMessageContent;
  std::string QuotedSenderName;

  static constexpr auto Fields() {
    using namespace content_detail;
    using R = WhatsAppContextInfo;
    return std::tuple{
        Field{.name = "StanzaID", .key = "stanzaId", .member = &R::StanzaID, .omit = kOmit},
        Field{.name = "Participant", .key = "participant", .member = &R::Participant, .omit = kOmit},
        Field{.name = "QuotedMessageType", .key = "quotedMessageType", .member = &R::QuotedMessageType, .omit = kOmit},
        Field{.name = "QuotedMessageContent", .key = "quotedMessageContent", .member = &R::QuotedMessageContent,
              .omit = kOmit},
        Field{.name = "QuotedSenderName", .key = "quotedSenderName", .member = &R::QuotedSenderName, .omit = kOmit},
    };
  }
};

// Forward, RemoteID and MessageID are written by the sent side only, for a forward.
struct WhatsAppTextContent {
  // Written even when empty, unlike the text inside ExtendedTextData, so a text content always has
  // its top-level key.
  std::string Text;
  // Absent for a plain text; the key then does not appear at all.
  std::optional<ExtendedTextData> ExtendedTextMessage;
  std::optional<WhatsAppContextInfo> ContextInfo;
  // False leaves the key out, so readers take a missing forward as an ordinary message.
  bool Forward = false;
  std::string RemoteID;
  std::string MessageID;

  // A forward of "hi" with remote ID "r1" and message ID "m1" gives
  // {"text":"hi","forward":true,"remoteId":"r1","messageId":"m1"}; an empty text gives just
  // {"text":""}.
  static constexpr auto Fields() {
    using namespace content_detail;
    using R = WhatsAppTextContent;
    return std::tuple{
        Field{.name = "Text", .key = "text", .member = &R::Text},
        Field{.name = "ExtendedTextMessage", .key = "extendedTextMessage", .member = &R::ExtendedTextMessage,
              .omit = kOmit},
        Field{.name = "ContextInfo", .key = "contextInfo", .member = &R::ContextInfo, .omit = kOmit},
        Field{.name = "Forward", .key = "forward", .member = &R::Forward, .omit = kOmit},
        Field{.name = "RemoteID", .key = "remoteId", .member = &R::RemoteID, .omit = kOmit},
        Field{.name = "MessageID", .key = "messageId", .member = &R::MessageID, .omit = kOmit},
    };
  }
};

// Every field is optional in the output, so an image about which nothing is known becomes an empty
// object under its wrapper's key.
struct ImageMessageData {
  std::string URL;
  std::string Caption;
  std::string Mimetype;
  // Raw bytes in memory, standard base64 text in the JSON, which is about a third longer.
  ContentBytes JPEGThumbnail;
  // 64 bits wide and written as a number. Readers that keep numbers as doubles are exact up to 2
  // to the power of 53, far above real file sizes.
  uint64_t FileLength = 0;
  // Height comes before width in the output as well.
  uint32_t Height = 0;
  uint32_t Width = 0;
  std::string MediaPath;

  static constexpr auto Fields() {
    using namespace content_detail;
    using R = ImageMessageData;
    return std::tuple{
        Field{.name = "URL", .key = "url", .member = &R::URL, .omit = kOmit},
        Field{.name = "Caption", .key = "caption", .member = &R::Caption, .omit = kOmit},
        Field{.name = "Mimetype", .key = "mimetype", .member = &R::Mimetype, .omit = kOmit},
        Field{.name = "JPEGThumbnail", .key = "jpegThumbnail", .member = &R::JPEGThumbnail, .omit = kOmit},
        Field{.name = "FileLength", .key = "fileLength", .member = &R::FileLength, .omit = kOmit},
        Field{.name = "Height", .key = "height", .member = &R::Height, .omit = kOmit},
        Field{.name = "Width", .key = "width", .member = &R::Width, .omit = kOmit},
        Field{.name = "MediaPath", .key = "mediaPath", .member = &R::MediaPath, .omit = kOmit},
    };
  }
};

// Like the image record but with a duration in place of the dimensions.
struct VideoMessageData {
  std::string URL;
  std::string Caption;
  std::string Mimetype;
  ContentBytes JPEGThumbnail;
  // Whole seconds. A value of 0 is left out, so a missing key means no known duration or one that
  // was stored as 0.
  uint32_t Seconds = 0;
  uint64_t FileLength = 0;
  std::string MediaPath;

  static constexpr auto Fields() {
    using namespace content_detail;
    using R = VideoMessageData;
    return std::tuple{
        Field{.name = "URL", .key = "url", .member = &R::URL, .omit = kOmit},
        Field{.name = "Caption", .key = "caption", .member = &R::Caption, .omit = kOmit},
        Field{.name = "Mimetype", .key = "mimetype", .member = &R::Mimetype, .omit = kOmit},
        Field{.name = "JPEGThumbnail", .key = "jpegThumbnail", .member = &R::JPEGThumbnail, .omit = kOmit},
        Field{.name = "Seconds", .key = "seconds", .member = &R::Seconds, .omit = kOmit},
        Field{.name = "FileLength", .key = "fileLength", .member = &R::FileLength, .omit = kOmit},
        Field{.name = "MediaPath", .key = "mediaPath", .member = &R::MediaPath, .omit = kOmit},
    };
  }
};

// Has neither a caption nor a thumbnail, so code that handles all media kinds alike cannot count
// on those keys.
struct AudioMessageData {
  std::string URL;
  std::string Mimetype;
  // Left out when false; a missing key must be read as false.
  bool PTT = false;
  uint32_t Seconds = 0;
  uint64_t FileLength = 0;
  std::string MediaPath;

  static constexpr auto Fields() {
    using namespace content_detail;
    using R = AudioMessageData;
    return std::tuple{
        Field{.name = "URL", .key = "url", .member = &R::URL, .omit = kOmit},
        Field{.name = "Mimetype", .key = "mimetype", .member = &R::Mimetype, .omit = kOmit},
        Field{.name = "PTT", .key = "ptt", .member = &R::PTT, .omit = kOmit},
        Field{.name = "Seconds", .key = "seconds", .member = &R::Seconds, .omit = kOmit},
        Field{.name = "FileLength", .key = "fileLength", .member = &R::FileLength, .omit = kOmit},
        Field{.name = "MediaPath", .key = "mediaPath", .member = &R::MediaPath, .omit = kOmit},
    };
  }
};

// The one media record with a file name, kept apart from the caption because either may be present
// without the other.
struct DocumentMessageData {
  std::string URL;
  std::string Caption;
  std::string Mimetype;
  // Placed after the mimetype in the output, as in Fields.
  std::string FileName;
  ContentBytes JPEGThumbnail;
  uint64_t FileLength = 0;
  std::string MediaPath;

  static constexpr auto Fields() {
    using namespace content_detail;
    using R = DocumentMessageData;
    return std::tuple{
        Field{.name = "URL", .key = "url", .member = &R::URL, .omit = kOmit},
        Field{.name = "Caption", .key = "caption", .member = &R::Caption, .omit = kOmit},
        Field{.name = "Mimetype", .key = "mimetype", .member = &R::Mimetype, .omit = kOmit},
        Field{.name = "FileName", .key = "fileName", .member = &R::FileName, .omit = kOmit},
        Field{.name = "JPEGThumbnail", .key = "jpegThumbnail", .member = &R::JPEGThumbnail, .omit = kOmit},
        Field{.name = "FileLength", .key = "fileLength", .member = &R::FileLength, .omit = kOmit},
        Field{.name = "MediaPath", .key = "mediaPath", .member = &R::MediaPath, .omit = kOmit},
    };
  }
};

// Carries no caption, and its thumbnail has a key of its own.
struct StickerMessageData {
  std::string URL;
  std::string Mimetype;
  // Left out when false, so a still sticker simply lacks the key.
  bool IsAnimated = false;
  // The key is pngThumbnail, where the other kinds use jpegThumbnail. A reader looking for one
  // common thumbnail key would miss it.
  ContentBytes PNGThumbnail;
  uint64_t FileLength = 0;
  std::string MediaPath;

  static constexpr auto Fields() {
    using namespace content_detail;
    using R = StickerMessageData;
    return std::tuple{
        Field{.name = "URL", .key = "url", .member = &R::URL, .omit = kOmit},
        Field{.name = "Mimetype", .key = "mimetype", .member = &R::Mimetype, .omit = kOmit},
        Field{.name = "IsAnimated", .key = "isAnimated", .member = &R::IsAnimated, .omit = kOmit},
        Field{.name = "PNGThumbnail", .key = "pngThumbnail", .member = &R::PNGThumbnail, .omit = kOmit},
        Field{.name = "FileLength", .key = "fileLength", .member = &R::FileLength, .omit = kOmit},
        Field{.name = "MediaPath", .key = "mediaPath", .member = &R::MediaPath, .omit = kOmit},
    };
  }
};

// A coordinate of exactly 0 counts as empty: latitude 0 with longitude 32.5 is written as
// {"degreesLongitude":32.5}. Readers must take a missing coordinate as 0, not as an unknown place.
struct LocationMessageData {
  double DegreesLatitude = 0;
  double DegreesLongitude = 0;
  std::string Name;
  std::string Address;
  // A preview picture, encoded in base64 like the other thumbnails.
  ContentBytes JPEGThumbnail;

  static constexpr auto Fields() {
    using namespace content_detail;
    using R = LocationMessageData;
    return std::tuple{
        Field{.name = "DegreesLatitude", .key = "degreesLatitude", .member = &R::DegreesLatitude, .omit = kOmit},
        Field{.name = "DegreesLongitude", .key = "degreesLongitude", .member = &R::DegreesLongitude, .omit = kOmit},
        Field{.name = "Name", .key = "name", .member = &R::Name, .omit = kOmit},
        Field{.name = "Address", .key = "address", .member = &R::Address, .omit = kOmit},
        Field{.name = "JPEGThumbnail", .key = "jpegThumbnail", .member = &R::JPEGThumbnail, .omit = kOmit},
    };
  }
};

// Options is always written, an empty list as [].
struct PollMessageData {
  // Written even when empty, so readers can rely on both keys: an empty poll is
  // {"question":"","options":[]}.
  std::string Question;
  // The order of the list is the order in the JSON array.
  std::vector<std::string> Options;

  static constexpr auto Fields() {
    using namespace content_detail;
    using R = PollMessageData;
    return std::tuple{
        Field{.name = "Question", .key = "question", .member = &R::Question},
        Field{.name = "Options", .key = "options", .member = &R::Options},
    };
  }
};

// One contact card as received: a name to show, and the card itself as text.
struct ContactMessageData {
  std::string DisplayName;
  // The key is all lower case, vcard, and does not follow the camel case of the other keys.
  std::string VCard;

  static constexpr auto Fields() {
    using namespace content_detail;
    using R = ContactMessageData;
    return std::tuple{
        Field{.name = "DisplayName", .key = "displayName", .member = &R::DisplayName, .omit = kOmit},
        Field{.name = "VCard", .key = "vcard", .member = &R::VCard, .omit = kOmit},
    };
  }
};

// One contact as sent, in separate fields instead of a card. Name and number are written even when
// empty; organization and email appear only with a value.
struct ContactData {
  std::string FullName;
  std::string PhoneNumber;
  std::string Organization;
  std::string Email;

  static constexpr auto Fields() {
    using namespace content_detail;
    using R = ContactData;
    return std::tuple{
        Field{.name = "FullName", .key = "fullName", .member = &R::FullName},
        Field{.name = "PhoneNumber", .key = "phoneNumber", .member = &R::PhoneNumber},
        Field{.name = "Organization", .key = "organization", .member = &R::Organization, .omit = kOmit},
        Field{.name = "Email", .key = "email", .member = &R::Email, .omit = kOmit},
    };
  }
};

// The received side writes only ContactMessage, the sent side only Contacts.
struct WhatsAppContactContent {
  // Absent on the sent side, which leaves the key out.
  std::optional<ContactMessageData> ContactMessage;
  // An empty list is left out here, unlike a poll's options, so a content with neither form is an
  // empty object. Readers that handle both directions have to look for both keys.
  std::vector<ContactData> Contacts;

  static constexpr auto Fields() {
    using namespace content_detail;
    using R = WhatsAppContactContent;
    return std::tuple{
        Field{.name = "ContactMessage", .key = "contactMessage", .member = &R::ContactMessage, .omit = kOmit},
        Field{.name = "Contacts", .key = "contacts", .member = &R::Contacts, .omit = kOmit},
    };
  }
};

// Points to the message that the reaction belongs to.
struct ReactionKeyData {
  std::string ID;
  std::string RemoteID;
  // Tells whether the message reacted to was the account's own. False is left out, so a missing
  // key means someone else's message.
  bool FromMe = false;

  static constexpr auto Fields() {
    using namespace content_detail;
    using R = ReactionKeyData;
    return std::tuple{
        Field{.name = "ID", .key = "id", .member = &R::ID, .omit = kOmit},
        Field{.name = "RemoteID", .key = "remoteId", .member = &R::RemoteID, .omit = kOmit},
        Field{.name = "FromMe", .key = "fromMe", .member = &R::FromMe, .omit = kOmit},
    };
  }
};

// An empty Text removes a reaction.
struct ReactionMessageData {
  // Not marked for omission because the empty text has a meaning of its own: leaving it out would
  // make a removal look like a reaction without data.
  std::string Text;
  // Without a key the object holds the text alone.
  std::optional<ReactionKeyData> Key;

  static constexpr auto Fields() {
    using namespace content_detail;
    using R = ReactionMessageData;
    return std::tuple{
        Field{.name = "Text", .key = "text", .member = &R::Text},
        Field{.name = "Key", .key = "key", .member = &R::Key, .omit = kOmit},
    };
  }
};

// The nested reaction is always written, while the text beside it follows the usual rule. A
// removal without a key is therefore {"reactionMessage":{"text":""}}, with no second text.
struct WhatsAppReactionContent {
  ReactionMessageData ReactionMessage;
  // Readers should rely on the nested text, since this one is missing for a removal.
  std::string Text;

  static constexpr auto Fields() {
    using namespace content_detail;
    using R = WhatsAppReactionContent;
    return std::tuple{
        Field{.name = "ReactionMessage", .key = "reactionMessage", .member = &R::ReactionMessage},
        Field{.name = "Text", .key = "text", .member = &R::Text, .omit = kOmit},
    };
  }
};

// Documented with the event payloads; nothing builds it.
struct WhatsAppCredentials {
  std::string PhoneNumber;
  std::string OwnerJID;
  std::string DeviceJID;

  // All three are left out when empty, so an unfilled record is an empty object. In the keys JID
  // is written as Jid.
  static constexpr auto Fields() {
    using namespace content_detail;
    using R = WhatsAppCredentials;
    return std::tuple{
        Field{.name = "PhoneNumber", .key = "phoneNumber", .member = &R::PhoneNumber, .omit = kOmit},
        Field{.name = "OwnerJID", .key = "ownerJid", .member = &R::OwnerJID, .omit = kOmit},
        Field{.name = "DeviceJID", .key = "deviceJid", .member = &R::DeviceJID, .omit = kOmit},
    };
  }
};

// One wrapper per media kind, location and poll: the single key is always written. Name is the record's name in
// documents.
template <class Data, const char* Key, const char* Name>
struct KindContent {
  // Taken from the template argument, since the aliases below are all the same template and have
  // no type name of their own to show.
  static constexpr std::string_view kTypeName = Name;
  // Carries no omission mark, so the kind stays recognizable even when nothing else is known: an
  // empty image is {"imageMessage":{}}.
  Data Value;

  // A poll "Lunch?" with the options A and B becomes
  // {"pollMessage":{"question":"Lunch?","options":["A","B"]}}. The member's own name, Value, is
  // not a key in the JSON.
  static constexpr auto Fields() {
    using namespace content_detail;
    return std::tuple{Field{.name = "Value", .key = Key, .member = &KindContent::Value}};
  }
};

namespace content_keys {
// Arrays and not literals, because a string literal cannot be a template argument. They are inline
// so that every source file shares the same object: the address is part of the type, and without
// it each file would have its own WhatsAppImageContent. Contents already stored use these keys,
// and so does the received side, so a changed key has to change there too.
inline constexpr char kImage[] = "imageMessage";
inline constexpr char kVideo[] = "videoMessage";
inline constexpr char kAudio[] = "audioMessage";
inline constexpr char kDocument[] = "documentMessage";
inline constexpr char kSticker[] = "stickerMessage";
inline constexpr char kLocation[] = "locationMessage";
inline constexpr char kPoll[] = "pollMessage";

// Names for documents only. They do not appear in stored contents, so changing one does not affect
// existing rows.
inline constexpr char kImageName[] = "WhatsAppImageContent";
inline constexpr char kVideoName[] = "WhatsAppVideoContent";
inline constexpr char kAudioName[] = "WhatsAppAudioContent";
inline constexpr char kDocumentName[] = "WhatsAppDocumentContent";
inline constexpr char kStickerName[] = "WhatsAppStickerContent";
inline constexpr char kLocationName[] = "WhatsAppLocationContent";
inline constexpr char kPollName[] = "WhatsAppPollContent";
}  // namespace content_keys

using WhatsAppImageContent = KindContent<ImageMessageData, content_keys::kImage, content_keys::kImageName>;
using WhatsAppVideoContent = KindContent<VideoMessageData, content_keys::kVideo, content_keys::kVideoName>;
using WhatsAppAudioContent = KindContent<AudioMessageData, content_keys::kAudio, content_keys::kAudioName>;
using WhatsAppDocumentContent =
    KindContent<DocumentMessageData, content_keys::kDocument, content_keys::kDocumentName>;
using WhatsAppStickerContent = KindContent<StickerMessageData, content_keys::kSticker, content_keys::kStickerName>;
using WhatsAppLocationContent =
    KindContent<LocationMessageData, content_keys::kLocation, content_keys::kLocationName>;
using WhatsAppPollContent = KindContent<PollMessageData, content_keys::kPoll, content_keys::kPollName>;

}  // namespace tolm::gateway::channel::whatsapp
