// The content records of an outgoing message: a closed set, one record per kind. Implementations choose what to
// send by the record's kind, not by the message type passed beside it. Where one is written as JSON (the scripted
// gateway keeps it as the stored content), the keys are the field names.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "base/json/record.h"

namespace tolm::gateway::channel::gateway {

// Text, or a link with its preview (the last four fields).
struct SendTextContent {
  // As this record is the first alternative of MessageContent, a default-constructed
  // MessageContent holds it with empty text; an unset content therefore looks like an empty text
  // message.
  std::string Text{};
  std::string QuotedMessageID{};
  // Independent of the fields below: filling in Title or ThumbnailURL does not turn it on, and the
  // record does not check that they agree.
  bool LinkPreview = false;
  std::string Title{};
  std::string Description{};
  std::string ThumbnailURL{};

  // Lists the members for the JSON codec at compile time; a member added above also needs an entry
  // here to be written. The mock gateway derives its message ids from the written JSON, so a
  // changed key also changes the ids it gives for the same message.
  static constexpr auto Fields() {
    using R = SendTextContent;
    using base::json::Field;
    // Each entry holds a pointer to a member, not a value, so one table serves every instance of
    // the record.
    return std::tuple{
        Field{.name = "Text", .key = "Text", .member = &R::Text},
        Field{.name = "QuotedMessageID", .key = "QuotedMessageID", .member = &R::QuotedMessageID},
        Field{.name = "LinkPreview", .key = "LinkPreview", .member = &R::LinkPreview},
        Field{.name = "Title", .key = "Title", .member = &R::Title},
        Field{.name = "Description", .key = "Description", .member = &R::Description},
        Field{.name = "ThumbnailURL", .key = "ThumbnailURL", .member = &R::ThumbnailURL},
    };
  }
};

struct SendImageContent {
  // The `{}` defaults let a caller name only what it has, as in SendImageContent{.MediaURL = u,
  // .Caption = c}. Designated initialisers must follow declaration order, so reordering the
  // members can break such callers.
  std::string MediaURL{};
  // Subject to the port's media directory rule: a path that is not allowed is refused with
  // ErrMediaPathNotAllowed as the cause. The same goes for MediaPath in the records below.
  std::string MediaPath{};
  std::string Caption{};
  std::vector<std::string> Mentioned{};

  static constexpr auto Fields() {
    using R = SendImageContent;
    using base::json::Field;
    return std::tuple{
        Field{.name = "MediaURL", .key = "MediaURL", .member = &R::MediaURL},
        Field{.name = "MediaPath", .key = "MediaPath", .member = &R::MediaPath},
        Field{.name = "Caption", .key = "Caption", .member = &R::Caption},
        Field{.name = "Mentioned", .key = "Mentioned", .member = &R::Mentioned},
    };
  }
};

// The JSON carries no mark of its kind: MediaURL, MediaPath and Caption are keys of the image
// record too. Whoever stores it has to keep the message type beside it to know that it was a
// video.
struct SendVideoContent {
  std::string MediaURL{};
  std::string MediaPath{};
  std::string Caption{};

  static constexpr auto Fields() {
    using R = SendVideoContent;
    using base::json::Field;
    return std::tuple{
        Field{.name = "MediaURL", .key = "MediaURL", .member = &R::MediaURL},
        Field{.name = "MediaPath", .key = "MediaPath", .member = &R::MediaPath},
        Field{.name = "Caption", .key = "Caption", .member = &R::Caption},
    };
  }
};

// There is no Caption here, so code written for all the media records cannot count on that member.
struct SendAudioContent {
  std::string MediaURL{};
  std::string MediaPath{};

  static constexpr auto Fields() {
    using R = SendAudioContent;
    using base::json::Field;
    return std::tuple{
        Field{.name = "MediaURL", .key = "MediaURL", .member = &R::MediaURL},
        Field{.name = "MediaPath", .key = "MediaPath", .member = &R::MediaPath},
    };
  }
};

struct SendDocumentContent {
  std::string MediaURL{};
  std::string MediaPath{};
  // Neither this nor Mimetype is derived from the media location: with only MediaPath set to
  // "a.pdf", both stay empty in the record.
  std::string FileName{};
  std::string Mimetype{};

  static constexpr auto Fields() {
    using R = SendDocumentContent;
    using base::json::Field;
    return std::tuple{
        Field{.name = "MediaURL", .key = "MediaURL", .member = &R::MediaURL},
        Field{.name = "MediaPath", .key = "MediaPath", .member = &R::MediaPath},
        Field{.name = "FileName", .key = "FileName", .member = &R::FileName},
        Field{.name = "Mimetype", .key = "Mimetype", .member = &R::Mimetype},
    };
  }
};

// A sticker is given by URL only; it is the one media record without a MediaPath.
struct SendStickerContent {
  std::string MediaURL{};

  static constexpr auto Fields() {
    using R = SendStickerContent;
    using base::json::Field;
    return std::tuple{
        Field{.name = "MediaURL", .key = "MediaURL", .member = &R::MediaURL},
    };
  }
};

// A part of SendContactContent and not an alternative of MessageContent, so a single contact is
// sent as a list of one.
struct SendContactInfo {
  std::string FullName{};
  std::string PhoneNumber{};
  std::string Organization{};
  std::string Email{};

  static constexpr auto Fields() {
    using R = SendContactInfo;
    using base::json::Field;
    return std::tuple{
        Field{.name = "FullName", .key = "FullName", .member = &R::FullName},
        Field{.name = "PhoneNumber", .key = "PhoneNumber", .member = &R::PhoneNumber},
        Field{.name = "Organization", .key = "Organization", .member = &R::Organization},
        Field{.name = "Email", .key = "Email", .member = &R::Email},
    };
  }
};

struct SendContactContent {
  std::vector<SendContactInfo> Contacts{};

  static constexpr auto Fields() {
    using R = SendContactContent;
    using base::json::Field;
    // One entry covers the whole list. The elements are records with their own table, so a
    // contact's keys are changed in SendContactInfo::Fields, not here.
    return std::tuple{
        Field{.name = "Contacts", .key = "Contacts", .member = &R::Contacts},
    };
  }
};

struct SendLocationContent {
  // Both coordinates start at 0, which is itself a real position: a record where neither was set
  // cannot be told from one for latitude 0, longitude 0.
  double Latitude = 0;
  double Longitude = 0;
  std::string Name{};
  std::string Address{};

  static constexpr auto Fields() {
    using R = SendLocationContent;
    using base::json::Field;
    return std::tuple{
        Field{.name = "Latitude", .key = "Latitude", .member = &R::Latitude},
        Field{.name = "Longitude", .key = "Longitude", .member = &R::Longitude},
        Field{.name = "Name", .key = "Name", .member = &R::Name},
        Field{.name = "Address", .key = "Address", .member = &R::Address},
    };
  }
};

// Wrapping the one string in a record makes an option an object in the JSON, {"OptionName":"Yes"}
// and not just "Yes".
struct SendPollOption {
  std::string OptionName{};

  static constexpr auto Fields() {
    using R = SendPollOption;
    using base::json::Field;
    return std::tuple{
        Field{.name = "OptionName", .key = "OptionName", .member = &R::OptionName},
    };
  }
};

struct SendPollContent {
  std::string Name{};
  // Options have no id of their own, so two with the same name differ only by their place in this
  // list.
  std::vector<SendPollOption> Options{};
  // Kept as given and not tied to the size of Options: the record can hold three options with a
  // count of 5, and the count is 0 when the caller sets nothing.
  int64_t SelectableCount = 0;

  static constexpr auto Fields() {
    using R = SendPollContent;
    using base::json::Field;
    return std::tuple{
        Field{.name = "Name", .key = "Name", .member = &R::Name},
        Field{.name = "Options", .key = "Options", .member = &R::Options},
        Field{.name = "SelectableCount", .key = "SelectableCount", .member = &R::SelectableCount},
    };
  }
};

struct SendListRow {
  std::string Title{};
  std::string Description{};
  // The record does not check that this is filled in or differs between rows, even across
  // sections.
  std::string RowID{};

  static constexpr auto Fields() {
    using R = SendListRow;
    using base::json::Field;
    return std::tuple{
        Field{.name = "Title", .key = "Title", .member = &R::Title},
        Field{.name = "Description", .key = "Description", .member = &R::Description},
        Field{.name = "RowID", .key = "RowID", .member = &R::RowID},
    };
  }
};

// The middle level of a list message: SendListContent holds sections and each section holds rows,
// so two sections of three rows make six rows in two separate arrays.
struct SendListSection {
  std::string Title{};
  std::vector<SendListRow> Rows{};

  static constexpr auto Fields() {
    using R = SendListSection;
    using base::json::Field;
    return std::tuple{
        Field{.name = "Title", .key = "Title", .member = &R::Title},
        Field{.name = "Rows", .key = "Rows", .member = &R::Rows},
    };
  }
};

struct SendListContent {
  std::string Title{};
  std::string Description{};
  std::string ButtonText{};
  std::string FooterText{};
  std::vector<SendListSection> Sections{};

  static constexpr auto Fields() {
    using R = SendListContent;
    using base::json::Field;
    // Only the top level is listed; the inner levels come from SendListSection::Fields and
    // SendListRow::Fields.
    return std::tuple{
        Field{.name = "Title", .key = "Title", .member = &R::Title},
        Field{.name = "Description", .key = "Description", .member = &R::Description},
        Field{.name = "ButtonText", .key = "ButtonText", .member = &R::ButtonText},
        Field{.name = "FooterText", .key = "FooterText", .member = &R::FooterText},
        Field{.name = "Sections", .key = "Sections", .member = &R::Sections},
    };
  }
};

// Like SendContactInfo, a part and not a message: it is sent only inside the Buttons of a
// SendButtonContent.
struct SendButtonItem {
  std::string ButtonID{};
  std::string DisplayText{};

  static constexpr auto Fields() {
    using R = SendButtonItem;
    using base::json::Field;
    return std::tuple{
        Field{.name = "ButtonID", .key = "ButtonID", .member = &R::ButtonID},
        Field{.name = "DisplayText", .key = "DisplayText", .member = &R::DisplayText},
    };
  }
};

struct SendButtonContent {
  std::string Title{};
  std::string Description{};
  // The list record calls its counterpart FooterText, and the JSON keys differ in the same way, so
  // the two cannot be read by one name.
  std::string Footer{};
  std::vector<SendButtonItem> Buttons{};

  static constexpr auto Fields() {
    using R = SendButtonContent;
    using base::json::Field;
    return std::tuple{
        Field{.name = "Title", .key = "Title", .member = &R::Title},
        Field{.name = "Description", .key = "Description", .member = &R::Description},
        Field{.name = "Footer", .key = "Footer", .member = &R::Footer},
        Field{.name = "Buttons", .key = "Buttons", .member = &R::Buttons},
    };
  }
};

// `ID` is the reacted message's platform id.
struct SendReactionKey {
  std::string RemoteID{};
  // False unless set, so a caller reacting to a message of its own account has to say so.
  bool FromMe = false;
  std::string ID{};
  std::string SenderID{};

  static constexpr auto Fields() {
    using R = SendReactionKey;
    using base::json::Field;
    return std::tuple{
        Field{.name = "RemoteID", .key = "RemoteID", .member = &R::RemoteID},
        Field{.name = "FromMe", .key = "FromMe", .member = &R::FromMe},
        Field{.name = "ID", .key = "ID", .member = &R::ID},
        Field{.name = "SenderID", .key = "SenderID", .member = &R::SenderID},
    };
  }
};

// An empty `Reaction` removes the reaction.
struct SendReactionContent {
  // Written as a nested object, so the address of the reacted message lies one level down, at
  // Key.RemoteID and Key.ID.
  SendReactionKey Key{};
  std::string Reaction{};

  static constexpr auto Fields() {
    using R = SendReactionContent;
    using base::json::Field;
    return std::tuple{
        Field{.name = "Key", .key = "Key", .member = &R::Key},
        Field{.name = "Reaction", .key = "Reaction", .member = &R::Reaction},
    };
  }
};

struct SendStatusContent {
  // Plain text inside the record: the MessageContent alternative stays SendStatusContent whatever
  // this says, so code that visits the variant has to look at it separately.
  std::string Type{};
  std::string Content{};
  std::string Caption{};
  std::string BackgroundColor{};
  std::string Font{};

  static constexpr auto Fields() {
    using R = SendStatusContent;
    using base::json::Field;
    return std::tuple{
        Field{.name = "Type", .key = "Type", .member = &R::Type},
        Field{.name = "Content", .key = "Content", .member = &R::Content},
        Field{.name = "Caption", .key = "Caption", .member = &R::Caption},
        Field{.name = "BackgroundColor", .key = "BackgroundColor", .member = &R::BackgroundColor},
        Field{.name = "Font", .key = "Font", .member = &R::Font},
    };
  }
};

// A type of its own although its keys also occur in the image and document records; a visitor of
// MessageContent must accept it as well as those.
struct SendMediaContent {
  std::string MediaURL{};
  std::string MediaPath{};
  std::string Caption{};
  std::string FileName{};

  static constexpr auto Fields() {
    using R = SendMediaContent;
    using base::json::Field;
    return std::tuple{
        Field{.name = "MediaURL", .key = "MediaURL", .member = &R::MediaURL},
        Field{.name = "MediaPath", .key = "MediaPath", .member = &R::MediaPath},
        Field{.name = "Caption", .key = "Caption", .member = &R::Caption},
        Field{.name = "FileName", .key = "FileName", .member = &R::FileName},
    };
  }
};

// The message to forward: its chat and platform id.
struct SendForwardContent {
  // The record only points at the message and carries none of its text or media, so the sender has
  // to find the message by these two values.
  std::string RemoteID{};
  std::string MessageID{};

  static constexpr auto Fields() {
    using R = SendForwardContent;
    using base::json::Field;
    return std::tuple{
        Field{.name = "RemoteID", .key = "RemoteID", .member = &R::RemoteID},
        Field{.name = "MessageID", .key = "MessageID", .member = &R::MessageID},
    };
  }
};
using MessageContent =
    std::variant<SendTextContent, SendImageContent, SendVideoContent, SendAudioContent, SendDocumentContent,
                 SendStickerContent, SendContactContent, SendLocationContent, SendPollContent, SendListContent,
                 SendButtonContent, SendReactionContent, SendStatusContent, SendMediaContent, SendForwardContent>;

}  // namespace tolm::gateway::channel::gateway
