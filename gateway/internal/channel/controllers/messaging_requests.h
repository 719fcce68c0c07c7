// The request records of the messaging routes: every field from the JSON body, with the rules it must meet.
#pragma once

#include <tuple>

#include "base/json/record.h"
#include "gateway/internal/channel/usecases/message_actions.h"
#include "gateway/internal/channel/usecases/send_messages.h"

namespace tolm::gateway::channel::controllers {

namespace detail {
using base::json::Field;
// Refuses an empty or malformed channel id during validation, so the use case is not run with one.
inline constexpr char kChannel[] = "required,uuid";
// Exactly one of a URL and a path: each required when the other is empty and refused when the other is set.
inline constexpr char kMediaURL[] = "required_without=MediaPath,excluded_with=MediaPath,omitempty,url";
// The rules refer to the other field by its `.name`, not its JSON key, so renaming MediaURL in a
// field row means changing it here too. With only a path given, the `omitempty` in the URL's rules
// ends its checks before `url`, which would otherwise refuse the empty string.
inline constexpr char kMediaPath[] = "required_without=MediaURL,excluded_with=MediaURL";
// Sets an upper limit only; without `required`, a missing or empty caption passes.
inline constexpr char kCaption[] = "max=1024";
}  // namespace detail

// Builds a record that inherits the use case's input and adds nothing but the Input alias and the
// field table, so decoding fills the input's own members and the controller can move the record
// out as its base. The alias R lets the rows read alike for every input, and the tuple holds rows
// for members of different types. The variadic part is needed because the commas inside each Field
// would otherwise split it into separate macro arguments. CallerOwnerID needs no row: where an
// input has it, Handle overwrites it after decoding.
#define TOLM_REQUEST(Name, In, ...)            \
  struct Name : usecases::In {                 \
    using Input = usecases::In;                \
    static constexpr auto Fields() {           \
      using namespace detail;                  \
      using R = usecases::In;                  \
      return std::tuple{__VA_ARGS__};          \
    }                                          \
  }

// QuotedMessageID has no rules, so a plain message may leave it out. The text must hold at least
// one character.
TOLM_REQUEST(SendTextRequest, SendTextInput,
             Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID, .rules = kChannel},
             Field{.name = "RemoteID", .key = "remoteId", .member = &R::RemoteID, .rules = "required"},
             Field{.name = "Text", .key = "text", .member = &R::Text, .rules = "required,min=1"},
             Field{.name = "QuotedMessageID", .key = "quotedMessageId", .member = &R::QuotedMessageID});

// Only the link itself is required. ThumbnailURL may be empty thanks to `omitempty`, but once
// given it must be a URL, while title and description are just capped in length.
TOLM_REQUEST(SendLinkRequest, SendLinkInput,
             Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID, .rules = kChannel},
             Field{.name = "RemoteID", .key = "remoteId", .member = &R::RemoteID, .rules = "required"},
             Field{.name = "URL", .key = "url", .member = &R::URL, .rules = "required,url"},
             Field{.name = "Title", .key = "title", .member = &R::Title, .rules = "max=255"},
             Field{.name = "Description", .key = "description", .member = &R::Description, .rules = "max=1024"},
             Field{.name = "ThumbnailURL", .key = "thumbnailUrl", .member = &R::ThumbnailURL, .rules = "omitempty,url"});

// Exactly one image source must be given: a body with both mediaUrl and mediaPath is refused, and
// so is one with neither. Mentioned is optional and its entries are not checked by these rules.
TOLM_REQUEST(SendImageRequest, SendImageInput,
             Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID, .rules = kChannel},
             Field{.name = "RemoteID", .key = "remoteId", .member = &R::RemoteID, .rules = "required"},
             Field{.name = "MediaURL", .key = "mediaUrl", .member = &R::MediaURL, .rules = kMediaURL},
             Field{.name = "MediaPath", .key = "mediaPath", .member = &R::MediaPath, .rules = kMediaPath},
             Field{.name = "Caption", .key = "caption", .member = &R::Caption, .rules = kCaption},
             Field{.name = "Mentioned", .key = "mentioned", .member = &R::Mentioned});

// Has the same source and caption rules as the image request, through the shared constants, so a
// change to those constants reaches both.
TOLM_REQUEST(SendVideoRequest, SendVideoInput,
             Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID, .rules = kChannel},
             Field{.name = "RemoteID", .key = "remoteId", .member = &R::RemoteID, .rules = "required"},
             Field{.name = "MediaURL", .key = "mediaUrl", .member = &R::MediaURL, .rules = kMediaURL},
             Field{.name = "MediaPath", .key = "mediaPath", .member = &R::MediaPath, .rules = kMediaPath},
             Field{.name = "Caption", .key = "caption", .member = &R::Caption, .rules = kCaption});

// Spells out its rules instead of using the shared constants because its URL field is called
// AudioURL, and the shared ones name MediaURL, which this record does not have. The two rows must
// stay in step: each names the other.
TOLM_REQUEST(SendAudioRequest, SendAudioInput,
             Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID, .rules = kChannel},
             Field{.name = "RemoteID", .key = "remoteId", .member = &R::RemoteID, .rules = "required"},
             Field{.name = "AudioURL", .key = "audioUrl", .member = &R::AudioURL,
                   .rules = "required_without=MediaPath,excluded_with=MediaPath,omitempty,url"},
             Field{.name = "MediaPath", .key = "mediaPath", .member = &R::MediaPath,
                   .rules = "required_without=AudioURL,excluded_with=AudioURL"});

// FileName and MimeType are limited in length but optional, so the use case must expect either to
// be empty.
TOLM_REQUEST(SendFileRequest, SendFileInput,
             Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID, .rules = kChannel},
             Field{.name = "RemoteID", .key = "remoteId", .member = &R::RemoteID, .rules = "required"},
             Field{.name = "MediaURL", .key = "mediaUrl", .member = &R::MediaURL, .rules = kMediaURL},
             Field{.name = "MediaPath", .key = "mediaPath", .member = &R::MediaPath, .rules = kMediaPath},
             Field{.name = "FileName", .key = "fileName", .member = &R::FileName, .rules = "max=255"},
             Field{.name = "MimeType", .key = "mimeType", .member = &R::MimeType, .rules = "max=127"});

// The kind must be one of the three upper-case words, so IMAGE passes while AUDIO is refused.
// FileName is accepted for each kind, not just DOCUMENT, as no rule ties the two fields together.
TOLM_REQUEST(SendMediaRequest, SendMediaInput,
             Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID, .rules = kChannel},
             Field{.name = "RemoteID", .key = "remoteId", .member = &R::RemoteID, .rules = "required"},
             Field{.name = "MediaType", .key = "mediaType", .member = &R::MediaType,
                   .rules = "required,oneof=IMAGE VIDEO DOCUMENT"},
             Field{.name = "MediaURL", .key = "mediaUrl", .member = &R::MediaURL, .rules = kMediaURL},
             Field{.name = "MediaPath", .key = "mediaPath", .member = &R::MediaPath, .rules = kMediaPath},
             Field{.name = "Caption", .key = "caption", .member = &R::Caption, .rules = kCaption},
             Field{.name = "FileName", .key = "fileName", .member = &R::FileName, .rules = "max=255"});

// Has no path field, so the sticker can come from a URL only, and plain `required` takes the place
// of the either-or rules.
TOLM_REQUEST(SendStickerRequest, SendStickerInput,
             Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID, .rules = kChannel},
             Field{.name = "RemoteID", .key = "remoteId", .member = &R::RemoteID, .rules = "required"},
             Field{.name = "StickerURL", .key = "stickerUrl", .member = &R::StickerURL, .rules = "required,url"});

// `min=1` counts the list's entries, so an empty list is refused; `dive` then carries validation
// into each contact.
TOLM_REQUEST(SendContactRequest, SendContactInput,
             Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID, .rules = kChannel},
             Field{.name = "RemoteID", .key = "remoteId", .member = &R::RemoteID, .rules = "required"},
             Field{.name = "Contacts", .key = "contacts", .member = &R::Contacts, .rules = "required,min=1,dive"});

// The coordinates carry no rule on purpose of their values: 0 is a real latitude and longitude,
// and `required` treats a zero value as missing.
TOLM_REQUEST(SendLocationRequest, SendLocationInput,
             Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID, .rules = kChannel},
             Field{.name = "RemoteID", .key = "remoteId", .member = &R::RemoteID, .rules = "required"},
             Field{.name = "Latitude", .key = "latitude", .member = &R::Latitude},
             Field{.name = "Longitude", .key = "longitude", .member = &R::Longitude},
             Field{.name = "Name", .key = "name", .member = &R::Name, .rules = "max=255"},
             Field{.name = "Address", .key = "address", .member = &R::Address, .rules = "max=500"});

// The limits on Options count entries: 1 option is refused, 2 to 12 pass, 13 is refused.
// SelectableCount may be 0, which is why it has `min=0` and not `required`; a negative count is
// refused.
TOLM_REQUEST(SendPollRequest, SendPollInput,
             Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID, .rules = kChannel},
             Field{.name = "RemoteID", .key = "remoteId", .member = &R::RemoteID, .rules = "required"},
             Field{.name = "PollName", .key = "pollName", .member = &R::PollName, .rules = "required,max=255"},
             Field{.name = "Options", .key = "options", .member = &R::Options, .rules = "required,min=2,max=12,dive"},
             Field{.name = "SelectableCount", .key = "selectableCount", .member = &R::SelectableCount,
                   .rules = "min=0"});

// Everything but the footer is required. ButtonText has the tightest limit, 20, and there must be
// at least one section, each of which is validated in turn through `dive`.
TOLM_REQUEST(SendListRequest, SendListInput,
             Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID, .rules = kChannel},
             Field{.name = "RemoteID", .key = "remoteId", .member = &R::RemoteID, .rules = "required"},
             Field{.name = "Title", .key = "title", .member = &R::Title, .rules = "required,max=255"},
             Field{.name = "Description", .key = "description", .member = &R::Description,
                   .rules = "required,max=1024"},
             Field{.name = "ButtonText", .key = "buttonText", .member = &R::ButtonText, .rules = "required,max=20"},
             Field{.name = "FooterText", .key = "footerText", .member = &R::FooterText, .rules = "max=60"},
             Field{.name = "Sections", .key = "sections", .member = &R::Sections, .rules = "required,min=1,dive"});

// Allows one to three buttons, so a fourth makes the whole request fail. The footer limit of 60
// matches the list request's, though its key is footer here and footerText there.
TOLM_REQUEST(SendButtonRequest, SendButtonInput,
             Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID, .rules = kChannel},
             Field{.name = "RemoteID", .key = "remoteId", .member = &R::RemoteID, .rules = "required"},
             Field{.name = "Title", .key = "title", .member = &R::Title, .rules = "required,max=255"},
             Field{.name = "Description", .key = "description", .member = &R::Description,
                   .rules = "required,max=1024"},
             Field{.name = "Footer", .key = "footer", .member = &R::Footer, .rules = "max=60"},
             Field{.name = "Buttons", .key = "buttons", .member = &R::Buttons, .rules = "required,min=1,max=3,dive"});

// Content is required for each type but has no `url` rule, since one field serves TEXT as well as
// the media types. DOCUMENT, which the media request allows, is refused here.
TOLM_REQUEST(SendStatusRequest, SendStatusInput,
             Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID, .rules = kChannel},
             Field{.name = "StatusType", .key = "statusType", .member = &R::StatusType,
                   .rules = "required,oneof=TEXT IMAGE VIDEO AUDIO"},
             Field{.name = "Content", .key = "content", .member = &R::Content, .rules = "required"},
             Field{.name = "Caption", .key = "caption", .member = &R::Caption, .rules = kCaption},
             Field{.name = "BackgroundColor", .key = "backgroundColor", .member = &R::BackgroundColor},
             Field{.name = "Font", .key = "font", .member = &R::Font});

// Both remote ids are required and neither falls back to the other, so a caller whose two remotes
// are the same must still send the id twice.
TOLM_REQUEST(ForwardMessageRequest, ForwardMessageInput,
             Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID, .rules = kChannel},
             Field{.name = "RemoteID", .key = "remoteId", .member = &R::RemoteID, .rules = "required"},
             Field{.name = "SourceRemoteID", .key = "sourceRemoteId", .member = &R::SourceRemoteID,
                   .rules = "required"},
             Field{.name = "MessageID", .key = "messageId", .member = &R::MessageID, .rules = "required"});

// FromMe has no rule because false is a meaningful value that `required` would refuse as zero.
// SenderID may be left empty.
TOLM_REQUEST(SendReactionRequest, SendReactionInput,
             Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID, .rules = kChannel},
             Field{.name = "RemoteID", .key = "remoteId", .member = &R::RemoteID, .rules = "required"},
             Field{.name = "MessageID", .key = "messageId", .member = &R::MessageID, .rules = "required"},
             Field{.name = "FromMe", .key = "fromMe", .member = &R::FromMe},
             Field{.name = "SenderID", .key = "senderId", .member = &R::SenderID},
             Field{.name = "Reaction", .key = "reaction", .member = &R::Reaction, .rules = "required"});

// The words are lower case here, unlike the upper-case media and status types, so "paused" passes
// and "PAUSED" does not.
TOLM_REQUEST(SendChatPresenceRequest, SendChatPresenceInput,
             Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID, .rules = kChannel},
             Field{.name = "RemoteID", .key = "remoteId", .member = &R::RemoteID, .rules = "required"},
             Field{.name = "Presence", .key = "presence", .member = &R::Presence,
                   .rules = "required,oneof=composing recording paused"});

// The new text has the same rules as in the text request, but there is no field for a quoted
// message.
TOLM_REQUEST(EditMessageRequest, EditMessageInput,
             Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID, .rules = kChannel},
             Field{.name = "RemoteID", .key = "remoteId", .member = &R::RemoteID, .rules = "required"},
             Field{.name = "MessageID", .key = "messageId", .member = &R::MessageID, .rules = "required"},
             Field{.name = "Text", .key = "text", .member = &R::Text, .rules = "required,min=1"});

// Validation covers presence only for the remote and message ids; just the channel id is checked
// for its form.
TOLM_REQUEST(DeleteMessageRequest, DeleteMessageInput,
             Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID, .rules = kChannel},
             Field{.name = "RemoteID", .key = "remoteId", .member = &R::RemoteID, .rules = "required"},
             Field{.name = "MessageID", .key = "messageId", .member = &R::MessageID, .rules = "required"});

// The list must have at least one entry. Without `dive`, the entries themselves are not checked by
// these rules, and no upper limit is set.
TOLM_REQUEST(CheckIsOnPlatformRequest, CheckIsOnPlatformInput,
             Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID, .rules = kChannel},
             Field{.name = "Identifiers", .key = "identifiers", .member = &R::Identifiers, .rules = "required,min=1"});

#undef TOLM_REQUEST

}  // namespace tolm::gateway::channel::controllers
