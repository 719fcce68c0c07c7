/*
 * Turns the content of one send request into the protobuf message for WhatsApp. buildMessage is
 * the dispatcher: it visits the content variant and hands the active alternative to its builder.
 * Text, location, contact, list and button content is copied field by field. Image, video, audio,
 * document and sticker content takes three ordered steps: obtain the bytes, upload them through
 * client_, then fill the message from the upload response. Polls and reactions are assembled by
 * client_ itself. The builders return the message without sending it, and failures come back as
 * error results.
 */
#include "gateway/internal/channel/services/gateway/whatsapp/message_builder.h"

#include <fmt/format.h>

#include <climits>
#include <type_traits>
#include <variant>

#include "base/mime_sniff.h"
#include "gateway/internal/channel/services/gateway/errors.h"
#include "gateway/internal/channel/services/gateway/whatsapp/helpers.h"
#include "gateway/internal/channel/services/gateway/whatsapp/media_download.h"
#include "gateway/internal/channel/services/gateway/whatsapp/pellix_channel.h"
#include "gateway/internal/channel/services/gateway/whatsapp/status_style.h"
#include "gateway/internal/channel/services/gateway/whatsapp/vcard.h"
#include "pellix/media/media_type.h"

namespace tolm::gateway::channel::whatsapp {

namespace wa = WAWebProtobufsE2E;

// The quoted id decides the shape, because only the extended form has a context info to hold it.
// Title, description, thumbnail and the link preview flag of the content are not copied in either
// form.
wa::Message buildTextMessage(const gateway::SendTextContent& content) {
  wa::Message msg;
  if (content.QuotedMessageID.empty()) {
    msg.set_conversation(content.Text);
    return msg;
  }
  auto* text = msg.mutable_extendedtextmessage();
  text->set_text(content.Text);
  text->mutable_contextinfo()->set_stanzaid(content.QuotedMessageID);
  return msg;
}

wa::Message buildForwardMessage() {
  wa::Message msg;
  // Setting even an empty string marks the field as present, so the result differs from a message
  // with no content field at all.
  msg.set_conversation("");
  return msg;
}

wa::Message buildLocationMessage(const gateway::SendLocationContent& content) {
  wa::Message msg;
  auto* loc = msg.mutable_locationmessage();
  // Coordinates are written unconditionally, so 0/0 goes out as an explicit position, while an
  // empty name or address leaves its field absent.
  loc->set_degreeslatitude(content.Latitude);
  loc->set_degreeslongitude(content.Longitude);
  if (!content.Name.empty()) loc->set_name(content.Name);
  if (!content.Address.empty()) loc->set_address(content.Address);
  return msg;
}

base::Result<wa::Message> buildContactMessage(const std::vector<gateway::SendContactInfo>& contacts) {
  if (contacts.empty()) return base::Fail(base::Error::New("no contacts provided"));
  // Shared by both shapes below, so a contact gets the same display name and vCard whether it goes
  // out alone or inside an array.
  auto fill = [](wa::ContactMessage* out, const gateway::SendContactInfo& contact) {
    out->set_displayname(contact.FullName);
    out->set_vcard(buildVCardFromInfo(contact));
  };
  wa::Message msg;
  if (contacts.size() == 1) {
    fill(msg.mutable_contactmessage(), contacts.front());
    return msg;
  }
  auto* array = msg.mutable_contactsarraymessage();
  // The array needs a display name of its own, built from the count: two contacts give "2
  // contacts".
  array->set_displayname(fmt::format("{} contacts", contacts.size()));
  for (const auto& contact : contacts) fill(array->add_contacts(), contact);
  return msg;
}

// Reduces the options to the plain strings buildPollMessage takes. Duplicates and empty names pass
// through unfiltered, so the result has exactly as many entries as the request.
std::vector<std::string> pollOptionNames(const gateway::SendPollContent& content) {
  std::vector<std::string> names;
  names.reserve(content.Options.size());
  for (const auto& option : content.Options) names.push_back(option.OptionName);
  return names;
}

wa::Message buildListMessage(const std::string& title, const std::string& description, const std::string& buttonText,
                             const std::string& footerText, const std::vector<gateway::SendListSection>& sections) {
  wa::Message msg;
  auto* list = msg.mutable_listmessage();
  // Title, description and button text are set even when empty and so are present as "", whereas
  // an empty footer or row description is left out.
  list->set_title(title);
  list->set_description(description);
  list->set_buttontext(buttonText);
  list->set_listtype(wa::ListMessage::SINGLE_SELECT);
  if (!footerText.empty()) list->set_footertext(footerText);
  // Sections and rows keep request order. A section without rows is still added, with its title
  // alone.
  for (const auto& section : sections) {
    auto* out = list->add_sections();
    out->set_title(section.Title);
    for (const auto& row : section.Rows) {
      auto* r = out->add_rows();
      r->set_rowid(row.RowID);
      r->set_title(row.Title);
      if (!row.Description.empty()) r->set_description(row.Description);
    }
  }
  return msg;
}

wa::Message buildButtonMessage(const std::string& title, const std::string& description, const std::string& footer,
                               const std::vector<gateway::SendButtonItem>& buttons) {
  wa::Message msg;
  auto* b = msg.mutable_buttonsmessage();
  // The description becomes the body (contentText) and the title goes to the text field. The
  // header type stays TEXT even when the title is empty and its field is left unset.
  b->set_contenttext(description);
  b->set_headertype(wa::ButtonsMessage::TEXT);
  if (!title.empty()) b->set_text(title);
  if (!footer.empty()) b->set_footertext(footer);
  for (const auto& button : buttons) {
    auto* out = b->add_buttons();
    out->set_buttonid(button.ButtonID);
    out->mutable_buttontext()->set_displaytext(button.DisplayText);
    out->set_type(wa::ButtonsMessage::Button::RESPONSE);
  }
  return msg;
}

// Takes only the text, colour and font from the content; its type and caption have no place in
// this message.
wa::Message buildStatusTextMessage(const gateway::SendStatusContent& content) {
  wa::Message msg;
  auto* text = msg.mutable_extendedtextmessage();
  text->set_text(content.Content);
  // An empty colour is handled here and does not reach the parser. A given one is parsed to a
  // single ARGB number, for example "#112233" becomes 0xFF112233.
  text->set_backgroundargb(content.BackgroundColor.empty() ? kDefaultStatusColor
                                                           : parseColorToARGB(content.BackgroundColor));
  text->set_font(StatusFont(content.Font));
  return msg;
}

namespace {

constexpr char kOctetStream[] = "application/octet-stream";

// Media fetched from a URL are held whole in memory, so they get the cap of the media store's files.
const MediaDownloadLimits kSendDownloadLimits{.max_bytes = kMaxMediaBytes};

// Passes the string's own buffer with an explicit length, so zero bytes inside binary media do not
// cut it short. The cast is needed because the string stores char and the view takes uint8_t.
pellix::ByteView View(const std::string& bytes) {
  return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

// Protobuf bytes fields are set from std::string in C++, hence this copy for keys and hashes.
std::string AsString(const pellix::Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// The six fields every media message takes from its upload.
template <class M>
void FillUpload(M* media, const pellix::media::UploadResponse& up) {
  // All values come from one response, so the location, key, hashes and length describe the same
  // upload. Any message type with these six setters can be filled.
  media->set_url(up.URL);
  media->set_directpath(up.DirectPath);
  media->set_mediakey(AsString(up.MediaKey));
  media->set_fileencsha256(AsString(up.FileEncSHA256));
  media->set_filesha256(AsString(up.FileSHA256));
  media->set_filelength(up.FileLength);
}

// The generic octet-stream type means sniffing recognised nothing, so the caller's fallback
// replaces it. For instance, a video that sniffs as application/octet-stream is labelled
// video/mp4, while a recognised type is kept.
std::string SniffedOr(const std::string& bytes, const char* fallback) {
  std::string sniffed = base::DetectContentType(bytes);
  return sniffed == kOctetStream ? std::string(fallback) : sniffed;
}

}  // namespace

// Picks the source of the bytes. A non-empty path wins even if a URL is given too, and a failed
// path is not retried through the URL.
base::Result<std::string> PellixChannel::resolveMediaBytes(const base::Context& ctx, const std::string& mediaURL,
                                                           const std::string& mediaPath) {
  if (!mediaPath.empty()) {
    // A channel without a media store refuses paths outright, and this check also guards the
    // dereference below.
    if (!mediaStore_) return base::Fail(gateway::ErrMediaPathNotAllowed);
    return mediaStore_->Read(mediaPath);
  }
  return downloadMediaFromURL(ctx, mediaURL, kSendDownloadLimits);
}

// Common upload step of the media builders. The kind appears only in the error text; the media
// type is what the client receives.
base::Result<pellix::media::UploadResponse> PellixChannel::uploadMedia(const base::Context& ctx,
                                                                       const std::string& bytes,
                                                                       const pellix::media::MediaType& mediaType,
                                                                       std::string_view kind) {
  auto up = client_->Upload(ctx, View(bytes), mediaType);
  if (!up) return base::Fail(base::Error::Wrap(fmt::format("failed to upload {}", kind), up.error()));
  return up;
}

// Resolves, uploads and only then builds, so a failure at either step returns before a message
// exists. The other media builders follow the same order.
base::Result<wa::Message> PellixChannel::buildImageMessage(const base::Context& ctx, const std::string& mediaURL,
                                                           const std::string& mediaPath, const std::string& caption,
                                                           const std::vector<std::string>& mentionedJIDs) {
  auto bytes = resolveMediaBytes(ctx, mediaURL, mediaPath);
  if (!bytes) return base::Fail(base::Error::Wrap("failed to resolve image", bytes.error()));
  auto up = uploadMedia(ctx, *bytes, pellix::media::MediaImage, "image");
  // Passed on unwrapped, since uploadMedia has already added "failed to upload image".
  if (!up) return base::Fail(up.error());
  wa::Message msg;
  auto* image = msg.mutable_imagemessage();
  FillUpload(image, *up);
  // Sniffed from the bytes with no fallback, unlike video and audio, so an unrecognised image
  // keeps whatever generic type the sniffer reports.
  image->set_mimetype(base::DetectContentType(*bytes));
  if (!caption.empty()) image->set_caption(caption);
  // Calling mutable_contextinfo creates the submessage, so it is reached only with at least one
  // mention; otherwise the image carries no context info.
  if (!mentionedJIDs.empty()) {
    for (const auto& jid : mentionedJIDs) image->mutable_contextinfo()->add_mentionedjid(jid);
  }
  return msg;
}

base::Result<wa::Message> PellixChannel::buildVideoMessage(const base::Context& ctx, const std::string& mediaURL,
                                                           const std::string& mediaPath, const std::string& caption) {
  auto bytes = resolveMediaBytes(ctx, mediaURL, mediaPath);
  if (!bytes) return base::Fail(base::Error::Wrap("failed to resolve video", bytes.error()));
  auto up = uploadMedia(ctx, *bytes, pellix::media::MediaVideo, "video");
  if (!up) return base::Fail(up.error());
  wa::Message msg;
  auto* video = msg.mutable_videomessage();
  FillUpload(video, *up);
  // Sniffing decides first; video/mp4 is used only when the bytes are not recognised.
  video->set_mimetype(SniffedOr(*bytes, "video/mp4"));
  if (!caption.empty()) video->set_caption(caption);
  return msg;
}

base::Result<wa::Message> PellixChannel::buildAudioMessage(const base::Context& ctx, const std::string& mediaURL,
                                                           const std::string& mediaPath) {
  auto bytes = resolveMediaBytes(ctx, mediaURL, mediaPath);
  if (!bytes) return base::Fail(base::Error::Wrap("failed to resolve audio", bytes.error()));
  auto up = uploadMedia(ctx, *bytes, pellix::media::MediaAudio, "audio");
  if (!up) return base::Fail(up.error());
  wa::Message msg;
  auto* audio = msg.mutable_audiomessage();
  FillUpload(audio, *up);
  // The fallback also names the codec, which a sniffed type replaces as a whole.
  audio->set_mimetype(SniffedOr(*bytes, "audio/ogg; codecs=opus"));
  audio->set_ptt(false);  // an audio file, not a voice note
  return msg;
}

base::Result<wa::Message> PellixChannel::buildDocumentMessage(const base::Context& ctx, const std::string& mediaURL,
                                                              const std::string& mediaPath,
                                                              const std::string& fileName,
                                                              const std::string& mimeType) {
  auto bytes = resolveMediaBytes(ctx, mediaURL, mediaPath);
  if (!bytes) return base::Fail(base::Error::Wrap("failed to resolve document", bytes.error()));
  auto up = uploadMedia(ctx, *bytes, pellix::media::MediaDocument, "document");
  if (!up) return base::Fail(up.error());
  wa::Message msg;
  auto* doc = msg.mutable_documentmessage();
  FillUpload(doc, *up);
  // A type given by the caller wins over sniffing. Requests that come through buildMediaMessage
  // pass an empty one and so get the sniffed type.
  doc->set_mimetype(mimeType.empty() ? base::DetectContentType(*bytes) : mimeType);
  if (!fileName.empty()) doc->set_filename(fileName);
  return msg;
}

// Stickers have no path variant, so the bytes come straight from the URL without
// resolveMediaBytes. They are uploaded under the image media type, and "sticker" serves only the
// error text.
base::Result<wa::Message> PellixChannel::buildStickerMessage(const base::Context& ctx, const std::string& mediaURL) {
  auto bytes = downloadMediaFromURL(ctx, mediaURL, kSendDownloadLimits);
  if (!bytes) return base::Fail(base::Error::Wrap("failed to download sticker", bytes.error()));
  auto up = uploadMedia(ctx, *bytes, pellix::media::MediaImage, "sticker");
  if (!up) return base::Fail(up.error());
  wa::Message msg;
  auto* sticker = msg.mutable_stickermessage();
  FillUpload(sticker, *up);
  // Fixed rather than sniffed: the downloaded bytes are neither inspected nor converted here.
  sticker->set_mimetype("image/webp");
  return msg;
}

// Serves the generic media content, whose kind is known only from the request's message type.
// Image, video and document are accepted; audio and the rest end in the error. The caption reaches
// images and videos, the file name only documents.
base::Result<wa::Message> PellixChannel::buildMediaMessage(const base::Context& ctx,
                                                           const contracts::MessageType& messageType,
                                                           const std::string& mediaURL, const std::string& mediaPath,
                                                           const std::string& caption, const std::string& fileName) {
  if (messageType == contracts::MessageTypeImage) return buildImageMessage(ctx, mediaURL, mediaPath, caption, {});
  if (messageType == contracts::MessageTypeVideo) return buildVideoMessage(ctx, mediaURL, mediaPath, caption);
  if (messageType == contracts::MessageTypeDocument) {
    return buildDocumentMessage(ctx, mediaURL, mediaPath, fileName, "");
  }
  return base::Fail(base::Error::New(fmt::format("unsupported media type: {}", messageType)));
}

// The content has two meanings: the text itself for TEXT, the media URL for the other types. Type
// names are compared exactly, so "text" in lower case is unsupported.
base::Result<wa::Message> PellixChannel::buildStatusMessage(const base::Context& ctx, const std::string& statusType,
                                                            const std::string& content, const std::string& caption,
                                                            const std::string& backgroundColor,
                                                            const std::string& font) {
  if (statusType == "TEXT") {
    return buildStatusTextMessage(
        {.Type = statusType, .Content = content, .Caption = caption, .BackgroundColor = backgroundColor, .Font = font});
  }
  // The empty path makes resolveMediaBytes take the URL branch, so a status does not read from the
  // media store.
  if (statusType == "IMAGE") return buildImageMessage(ctx, content, "", caption, {});
  if (statusType == "VIDEO") return buildVideoMessage(ctx, content, "", caption);
  if (statusType == "AUDIO") return buildAudioMessage(ctx, content, "");
  return base::Fail(base::Error::New(fmt::format("unsupported status type: {}", statusType)));
}

// Clamps the 64-bit count before narrowing it. A plain cast would wrap 4294967297 to 1, a
// valid-looking count; here it becomes INT_MAX, and -5 becomes -1.
base::Result<wa::Message> PellixChannel::buildPollMessage(const std::string& name,
                                                          const std::vector<std::string>& optionNames,
                                                          int64_t selectableCount) {
  // Out-of-range counts stay out of range after narrowing, so the client still turns them into 0.
  const int count = selectableCount < 0 ? -1 : selectableCount > INT_MAX ? INT_MAX : static_cast<int>(selectableCount);
  return client_->BuildPollCreation(name, optionNames, count);
}

// A reaction must name the author of the message it refers to. The author is this device for own
// messages, otherwise the given sender, and otherwise the chat itself, which fits a direct chat
// where the other party is the chat.
base::Result<wa::Message> PellixChannel::buildReactionMessage(const std::string& chatRemoteID, bool fromMe,
                                                              const std::string& messageID,
                                                              const std::string& senderID,
                                                              const std::string& reaction) {
  auto chat = parseOrBuildJID(chatRemoteID);
  if (!chat) return base::Fail(base::Error::Wrap("invalid chat JID for reaction", chat.error()));
  pellix::types::JID sender = *chat;
  // Stays empty if the device has no ID yet, in which case an own message falls through to the
  // sender or chat rule below.
  std::optional<pellix::types::JID> own = fromMe ? device_->GetID() : std::nullopt;
  if (own) {
    sender = *own;
  } else if (!senderID.empty()) {
    // Parsed only when it is used, so a malformed sender ID does not fail a reaction to an own
    // message whose device ID is known.
    auto parsed = parseOrBuildJID(senderID);
    if (!parsed) return base::Fail(base::Error::Wrap("invalid sender JID for reaction", parsed.error()));
    sender = *parsed;
  }
  return client_->BuildReaction(*chat, sender, messageID, reaction);
}

base::Result<wa::Message> PellixChannel::buildMessage(const base::Context& ctx,
                                                      const gateway::SendMessageParams& params) {
  // std::visit throws on a variant left without a value, so that state is turned into an ordinary
  // error first.
  if (params.Content.valueless_by_exception()) {
    return base::Fail(base::Error::New("unsupported content type: <nil>"));
  }
  // The explicit return type is needed because some builders return a bare message and others a
  // result, while a visitor must return one type for every alternative. With if constexpr, each
  // branch may use fields that exist only in its own content type.
  return std::visit(
      [&](const auto& c) -> base::Result<wa::Message> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, gateway::SendTextContent>) {
          return buildTextMessage(c);
        } else if constexpr (std::is_same_v<C, gateway::SendForwardContent>) {
          return buildForwardMessage();
        } else if constexpr (std::is_same_v<C, gateway::SendLocationContent>) {
          return buildLocationMessage(c);
        } else if constexpr (std::is_same_v<C, gateway::SendImageContent>) {
          return buildImageMessage(ctx, c.MediaURL, c.MediaPath, c.Caption, c.Mentioned);
        } else if constexpr (std::is_same_v<C, gateway::SendVideoContent>) {
          return buildVideoMessage(ctx, c.MediaURL, c.MediaPath, c.Caption);
        } else if constexpr (std::is_same_v<C, gateway::SendAudioContent>) {
          return buildAudioMessage(ctx, c.MediaURL, c.MediaPath);
        } else if constexpr (std::is_same_v<C, gateway::SendDocumentContent>) {
          return buildDocumentMessage(ctx, c.MediaURL, c.MediaPath, c.FileName, c.Mimetype);
        } else if constexpr (std::is_same_v<C, gateway::SendStickerContent>) {
          return buildStickerMessage(ctx, c.MediaURL);
        } else if constexpr (std::is_same_v<C, gateway::SendMediaContent>) {
          // The one branch that also reads the request's message type, since this content does not
          // say which kind of media it holds.
          return buildMediaMessage(ctx, params.MessageType, c.MediaURL, c.MediaPath, c.Caption, c.FileName);
        } else if constexpr (std::is_same_v<C, gateway::SendContactContent>) {
          return buildContactMessage(c.Contacts);
        } else if constexpr (std::is_same_v<C, gateway::SendPollContent>) {
          return buildPollMessage(c.Name, pollOptionNames(c), c.SelectableCount);
        } else if constexpr (std::is_same_v<C, gateway::SendListContent>) {
          return buildListMessage(c.Title, c.Description, c.ButtonText, c.FooterText, c.Sections);
        } else if constexpr (std::is_same_v<C, gateway::SendButtonContent>) {
          return buildButtonMessage(c.Title, c.Description, c.Footer, c.Buttons);
        } else if constexpr (std::is_same_v<C, gateway::SendReactionContent>) {
          return buildReactionMessage(c.Key.RemoteID, c.Key.FromMe, c.Key.ID, c.Key.SenderID, c.Reaction);
        } else {
          // Depends on C, so it is checked only for types that reach this branch. Adding an
          // alternative to the variant without a branch above stops the build here instead of
          // treating it as a status.
          static_assert(std::is_same_v<C, gateway::SendStatusContent>, "every content record has a builder");
          return buildStatusMessage(ctx, c.Type, c.Content, c.Caption, c.BackgroundColor, c.Font);
        }
      },
      params.Content);
}

}  // namespace tolm::gateway::channel::whatsapp
