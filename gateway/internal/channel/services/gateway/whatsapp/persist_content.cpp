/*
 * Reduces a send request to the JSON record the gateway keeps of it. The request's content is a
 * variant: a visitor picks the branch for the held alternative, copies the kept fields into the
 * matching stored record and passes it to MarshalContent. The message type is consulted only for
 * the generic media request, whose alternative alone does not say what kind of media it is.
 * Alternatives without a branch of their own are encoded as they came.
 */
#include "gateway/internal/channel/services/gateway/whatsapp/persist_content.h"

#include <string>
#include <type_traits>
#include <variant>

#include "gateway/internal/channel/services/gateway/whatsapp/content.h"
#include "gateway/internal/channel/services/gateway/whatsapp/helpers.h"

namespace tolm::gateway::channel::whatsapp {
namespace {

namespace port = gateway;

// Designated initialisers would have to name every field of the stored records; these fill only what is kept.
template <class Kind>
std::string Media(const std::string& url, const std::string& caption) {
  Kind stored;
  stored.Value.URL = url;
  // Decided at compile time: for a record whose Value has no Caption the argument is ignored,
  // which lets one template serve kinds with and without captions.
  if constexpr (requires { stored.Value.Caption; }) stored.Value.Caption = caption;
  return MarshalContent(stored);
}

// The forward fields keep their defaults, which are left out of the JSON, so "hi" is stored as
// {"text":"hi"}.
std::string Text(const std::string& text) {
  WhatsAppTextContent stored;
  stored.Text = text;
  return MarshalContent(stored);
}

std::string Document(const std::string& url, const std::string& mimetype, const std::string& fileName) {
  WhatsAppDocumentContent stored;
  stored.Value.URL = url;
  stored.Value.Mimetype = mimetype;
  stored.Value.FileName = fileName;
  return MarshalContent(stored);
}

std::string ForMedia(const contracts::MessageType& type, const port::SendMediaContent& c) {
  if (type == contracts::MessageTypeImage) return Media<WhatsAppImageContent>(c.MediaURL, c.Caption);
  if (type == contracts::MessageTypeVideo) return Media<WhatsAppVideoContent>(c.MediaURL, c.Caption);
  // The generic request has no MIME type to pass on, and a document keeps no caption: URL "u",
  // caption "c" and file name "f" give only url "u" and fileName "f".
  if (type == contracts::MessageTypeDocument) return Document(c.MediaURL, "", c.FileName);
  // AUDIO ends here, for instance: the request itself is encoded, and this record does include
  // MediaPath.
  return MarshalContent(c);
}

std::string Stored(const contracts::MessageType& type, const port::MessageContent& content) {
  return std::visit(
      [&](const auto& c) -> std::string {
        using C = std::decay_t<decltype(c)>;
        // C has lost the const and the reference that decltype(c) carries; without the decay no
        // comparison would match and each alternative would fall through to the last branch.
        if constexpr (std::is_same_v<C, port::SendTextContent>) {
          return Text(c.Text);
        } else if constexpr (std::is_same_v<C, port::SendStatusContent>) {
          // Type and caption are dropped. For a media status Content is the media's URL, so the
          // URL is what ends up as the text.
          return Text(c.Content);
        } else if constexpr (std::is_same_v<C, port::SendForwardContent>) {
          WhatsAppTextContent stored;
          // Text is left empty, yet it is still written as "text":"" beside the origin.
          stored.Forward = true;
          stored.RemoteID = c.RemoteID;
          stored.MessageID = c.MessageID;
          return MarshalContent(stored);
        } else if constexpr (std::is_same_v<C, port::SendImageContent>) {
          return Media<WhatsAppImageContent>(c.MediaURL, c.Caption);
        } else if constexpr (std::is_same_v<C, port::SendVideoContent>) {
          return Media<WhatsAppVideoContent>(c.MediaURL, c.Caption);
        } else if constexpr (std::is_same_v<C, port::SendAudioContent>) {
          return Media<WhatsAppAudioContent>(c.MediaURL, "");
        } else if constexpr (std::is_same_v<C, port::SendDocumentContent>) {
          return Document(c.MediaURL, c.Mimetype, c.FileName);
        } else if constexpr (std::is_same_v<C, port::SendStickerContent>) {
          return Media<WhatsAppStickerContent>(c.MediaURL, "");
        } else if constexpr (std::is_same_v<C, port::SendMediaContent>) {
          return ForMedia(type, c);
        } else if constexpr (std::is_same_v<C, port::SendLocationContent>) {
          WhatsAppLocationContent stored;
          stored.Value.DegreesLatitude = c.Latitude;
          stored.Value.DegreesLongitude = c.Longitude;
          stored.Value.Name = c.Name;
          stored.Value.Address = c.Address;
          return MarshalContent(stored);
        } else if constexpr (std::is_same_v<C, port::SendContactContent>) {
          WhatsAppContactContent stored;
          stored.Contacts.reserve(c.Contacts.size());
          for (const auto& contact : c.Contacts) {
            stored.Contacts.push_back({.FullName = contact.FullName,
                                       .PhoneNumber = contact.PhoneNumber,
                                       .Organization = contact.Organization,
                                       .Email = contact.Email});
          }
          return MarshalContent(stored);
        } else if constexpr (std::is_same_v<C, port::SendPollContent>) {
          WhatsAppPollContent stored;
          stored.Value.Question = c.Name;
          // Only the option names are kept, in request order; the selectable count is not.
          for (const auto& option : c.Options) stored.Value.Options.push_back(option.OptionName);
          return MarshalContent(stored);
        } else if constexpr (std::is_same_v<C, port::SendReactionContent>) {
          WhatsAppReactionContent stored;
          // The reaction is stored twice, nested and at the top level. When it is empty, meaning a
          // removal, the nested text stays as "" while the top-level key disappears.
          stored.ReactionMessage.Text = c.Reaction;
          stored.Text = c.Reaction;
          return MarshalContent(stored);
        } else {
          return MarshalContent(c);
        }
      },
      content);
}

}  // namespace

base::json::RawJson buildPersistContent(const gateway::SendMessageParams& params) {
  return {.text = Stored(params.MessageType, params.Content)};
}

}  // namespace tolm::gateway::channel::whatsapp
