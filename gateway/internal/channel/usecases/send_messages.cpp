/*
 * Turns each send request into one outgoing message and pushes it through a single shared path. A
 * handler supplies a builder that maps its input to a destination, a message type, a content
 * struct and a failure text, and sendThrough does the rest: channel check, build, send, error
 * mapping and result. List-based handlers validate their lists before entering that path, while
 * location validates inside its builder, after the channel check. No handler keeps state between
 * calls.
 */
#include "gateway/internal/channel/usecases/send_messages.h"

#include <utility>

#include "base/time.h"
#include "gateway/core/errors/app_error.h"
#include "gateway/internal/channel/errors/codes.h"
#include "gateway/internal/channel/services/gateway/errors.h"
#include "pellix/types/jid.h"

namespace tolm::gateway::channel::usecases {

namespace {

using gateway::MessageContent;

// What a builder hands to sendThrough. The handlers fill it by position, so reordering the fields
// means changing every builder below.
struct OutgoingMessage {
  // Usually the request's RemoteID; a status goes to the fixed broadcast address instead.
  std::string to;
  contracts::MessageType type;
  MessageContent content;
  // A view, not a copy: the handlers pass string literals, which outlive the call. Text built at
  // run time would dangle here.
  std::string_view failure;      // the MESSAGE_SEND_FAILED text; empty: other errors pass unchanged
  // Set by the five builders whose content has a MediaPath: image, video, audio, file and media.
  // It is passed on to MapSendError.
  bool acceptsMediaPath = false;
};

// Channel check, one send, error mapping, timestamp fallback. `build` runs after the check (location tests its
// coordinates there) and makes what is sent.
template <class Out, class Build>
base::Result<Out> sendThrough(const base::Context& ctx, ChannelRepository& repo, ChannelPool& pool,
                              const std::string& channelID, const std::string& callerOwnerID, Build&& build) {
  // A refused channel wins over a bad message: a location with latitude 91 on a channel that fails
  // this check reports the channel error, not the coordinates.
  auto channel = CheckMessagingChannel(ctx, repo, pool, channelID, callerOwnerID);
  if (!channel) return base::Fail(channel.error());
  // A builder can fail too, and then nothing is sent.
  base::Result<OutgoingMessage> outgoing = build();
  if (!outgoing) return base::Fail(outgoing.error());
  // Only the content is moved out. The failure text and the media path flag must stay intact,
  // because the error branch below still reads them.
  auto sent = channel->live->SendMessage(
      ctx, gateway::SendMessageParams{.To = outgoing->to, .MessageType = outgoing->type, .Content = std::move(outgoing->content)});
  if (!sent) {
    const base::Error& err = sent.error();
    // Without a failure text there is nothing to wrap a general error in, so only the two errors
    // about the request itself, a bad remote ID and a forbidden media path, are mapped. Any other
    // error goes back unchanged.
    if (outgoing->failure.empty()) {
      if (err.Is(gateway::ErrInvalidRemoteID) || err.Is(gateway::ErrMediaPathNotAllowed)) {
        // The flag is fixed to true, which matches SendMedia, the only handler that leaves the
        // failure text empty.
        return base::Fail(MapSendError(err, "", true));
      }
      return base::Fail(err);
    }
    return base::Fail(MapSendError(err, outgoing->failure, outgoing->acceptsMediaPath));
  }
  Out out;
  out.MessageID = sent->MessageID;
  // A zero timestamp means the send reported none, so the current time in Unix seconds takes its
  // place and callers do not see 0.
  out.Timestamp = sent->Timestamp != 0 ? sent->Timestamp : base::Time::Now().Unix();
  return out;
}

// Also builds the coordinates error in SendLocation, so it is not limited to lists.
base::Error listError(const char* code, const char* message) { return core::NewBaseError(code, message); }

}  // namespace

base::Result<SendTextOutput> SendTextHandler::Execute(const base::Context& ctx, const SendTextInput& in) const {
  // The lambda captures `in` by reference, which holds because sendThrough calls it before
  // returning and never stores it. The other handlers rely on the same thing.
  return sendThrough<SendTextOutput>(ctx, *integrationRepo_, *pool_, in.ChannelID, in.CallerOwnerID,
                          [&]() -> base::Result<OutgoingMessage> {
  return OutgoingMessage{in.RemoteID, contracts::MessageTypeText,
                  gateway::SendTextContent{.Text = in.Text, .QuotedMessageID = in.QuotedMessageID},
                  "failed to send text message"};
  });
}

base::Result<SendLinkOutput> SendLinkHandler::Execute(const base::Context& ctx, const SendLinkInput& in) const {
  return sendThrough<SendLinkOutput>(ctx, *integrationRepo_, *pool_, in.ChannelID, in.CallerOwnerID,
                          [&]() -> base::Result<OutgoingMessage> {
  // A link is a text message whose body is the URL, with the preview switched on. The quoted ID is
  // empty because the link input has no such field.
  return OutgoingMessage{in.RemoteID, contracts::MessageTypeText,
                  gateway::SendTextContent{.Text = in.URL,
                                           .QuotedMessageID = "",
                                           .LinkPreview = true,
                                           .Title = in.Title,
                                           .Description = in.Description,
                                           .ThumbnailURL = in.ThumbnailURL},
                  "failed to send link message"};
  });
}

base::Result<SendImageOutput> SendImageHandler::Execute(const base::Context& ctx, const SendImageInput& in) const {
  return sendThrough<SendImageOutput>(ctx, *integrationRepo_, *pool_, in.ChannelID, in.CallerOwnerID,
                          [&]() -> base::Result<OutgoingMessage> {
  // URL and path are both handed over as given; the handler neither chooses between them nor
  // requires one. The trailing true marks the content as able to carry a path.
  return OutgoingMessage{in.RemoteID, contracts::MessageTypeImage,
                  gateway::SendImageContent{.MediaURL = in.MediaURL, .MediaPath = in.MediaPath,
                                            .Caption = in.Caption, .Mentioned = in.Mentioned},
                  "failed to send image message", true};
  });
}

base::Result<SendVideoOutput> SendVideoHandler::Execute(const base::Context& ctx, const SendVideoInput& in) const {
  return sendThrough<SendVideoOutput>(ctx, *integrationRepo_, *pool_, in.ChannelID, in.CallerOwnerID,
                          [&]() -> base::Result<OutgoingMessage> {
  // Same shape as an image, but without mentions.
  return OutgoingMessage{in.RemoteID, contracts::MessageTypeVideo,
                  gateway::SendVideoContent{.MediaURL = in.MediaURL, .MediaPath = in.MediaPath, .Caption = in.Caption},
                  "failed to send video message", true};
  });
}

base::Result<SendAudioOutput> SendAudioHandler::Execute(const base::Context& ctx, const SendAudioInput& in) const {
  return sendThrough<SendAudioOutput>(ctx, *integrationRepo_, *pool_, in.ChannelID, in.CallerOwnerID,
                          [&]() -> base::Result<OutgoingMessage> {
  // The input calls it AudioURL, while the content struct uses the common MediaURL.
  return OutgoingMessage{in.RemoteID, contracts::MessageTypeAudio,
                  gateway::SendAudioContent{.MediaURL = in.AudioURL, .MediaPath = in.MediaPath},
                  "failed to send audio message", true};
  });
}

base::Result<SendFileOutput> SendFileHandler::Execute(const base::Context& ctx, const SendFileInput& in) const {
  return sendThrough<SendFileOutput>(ctx, *integrationRepo_, *pool_, in.ChannelID, in.CallerOwnerID,
                          [&]() -> base::Result<OutgoingMessage> {
  // "File" in the request becomes the document type on the platform side. File name and MIME type
  // come from the caller and are not derived from the media.
  return OutgoingMessage{in.RemoteID, contracts::MessageTypeDocument,
                  gateway::SendDocumentContent{.MediaURL = in.MediaURL, .MediaPath = in.MediaPath,
                                               .FileName = in.FileName, .Mimetype = in.MimeType},
                  "failed to send file message", true};
  });
}

base::Result<SendMediaOutput> SendMediaHandler::Execute(const base::Context& ctx, const SendMediaInput& in) const {
  return sendThrough<SendMediaOutput>(ctx, *integrationRepo_, *pool_, in.ChannelID, in.CallerOwnerID,
                          [&]() -> base::Result<OutgoingMessage> {
  // The only builder that takes its message type from the request. The empty failure text selects
  // the branch in sendThrough that lets general errors through unwrapped.
  return OutgoingMessage{in.RemoteID, in.MediaType,
                  gateway::SendMediaContent{.MediaURL = in.MediaURL, .MediaPath = in.MediaPath,
                                            .Caption = in.Caption, .FileName = in.FileName},
                  "", true};
  });
}

base::Result<SendStickerOutput> SendStickerHandler::Execute(const base::Context& ctx, const SendStickerInput& in) const {
  return sendThrough<SendStickerOutput>(ctx, *integrationRepo_, *pool_, in.ChannelID, in.CallerOwnerID,
                          [&]() -> base::Result<OutgoingMessage> {
  // Stickers come by URL only, so the media path flag stays at its default of false.
  return OutgoingMessage{in.RemoteID, contracts::MessageTypeSticker, gateway::SendStickerContent{.MediaURL = in.StickerURL},
                  "failed to send sticker message"};
  });
}

base::Result<SendLocationOutput> SendLocationHandler::Execute(const base::Context& ctx, const SendLocationInput& in) const {
  return sendThrough<SendLocationOutput>(ctx, *integrationRepo_, *pool_, in.ChannelID, in.CallerOwnerID,
                          [&]() -> base::Result<OutgoingMessage> {
  // The limits themselves are valid: latitude 90 and longitude -180 pass, while latitude 90.5 is
  // refused. Being inside the builder, this test runs only once the channel check has passed.
  if (in.Latitude < -90 || in.Latitude > 90 || in.Longitude < -180 || in.Longitude > 180) {
    return base::Fail(listError(
        errors::CodeInvalidCoordinates,
        "invalid coordinates: latitude must be between -90 and 90, longitude between -180 and 180"));
  }
  return OutgoingMessage{in.RemoteID, contracts::MessageTypeLocation,
                  gateway::SendLocationContent{.Latitude = in.Latitude, .Longitude = in.Longitude,
                                               .Name = in.Name, .Address = in.Address},
                  "failed to send location message"};
  });
}

base::Result<SendStatusOutput> SendStatusHandler::Execute(const base::Context& ctx, const SendStatusInput& in) const {
  return sendThrough<SendStatusOutput>(ctx, *integrationRepo_, *pool_, in.ChannelID, in.CallerOwnerID,
                          [&]() -> base::Result<OutgoingMessage> {
  // The destination is the status broadcast address, since a status has no single recipient and
  // its input has no RemoteID. The message type is fixed too; the caller's StatusType travels
  // inside the content.
  return OutgoingMessage{pellix::types::StatusBroadcastJID.String(), contracts::MessageTypeStatus,
                  gateway::SendStatusContent{.Type = in.StatusType, .Content = in.Content, .Caption = in.Caption,
                                             .BackgroundColor = in.BackgroundColor, .Font = in.Font},
                  "failed to send status message"};
  });
}

base::Result<ForwardMessageOutput> ForwardMessageHandler::Execute(const base::Context& ctx, const ForwardMessageInput& in) const {
  return sendThrough<ForwardMessageOutput>(ctx, *integrationRepo_, *pool_, in.ChannelID, in.CallerOwnerID,
                          [&]() -> base::Result<OutgoingMessage> {
  // Two chats are involved: RemoteID is the destination and SourceRemoteID is where the original
  // message lives. The type stays text, so it is the content struct that marks this as a forward.
  return OutgoingMessage{in.RemoteID, contracts::MessageTypeText,
                  gateway::SendForwardContent{.RemoteID = in.SourceRemoteID, .MessageID = in.MessageID},
                  "failed to forward message"};
  });
}

// The list checks come before the channel is read.

base::Result<SendContactOutput> SendContactHandler::Execute(const base::Context& ctx,
                                                            const SendContactInput& in) const {
  // Missing and empty lists are refused alike, which also makes the dereference inside the builder
  // valid.
  if (!in.Contacts || in.Contacts->empty()) {
    return base::Fail(listError(errors::CodeEmptyContactList, "contacts list cannot be empty"));
  }
  return sendThrough<SendContactOutput>(ctx, *integrationRepo_, *pool_, in.ChannelID, in.CallerOwnerID,
                                        [&]() -> base::Result<OutgoingMessage> {
    gateway::SendContactContent content;
    // Converts the request's contact type into the gateway's, one by one and in the same order.
    for (const auto& c : *in.Contacts) {
      content.Contacts.push_back({.FullName = c.FullName, .PhoneNumber = c.PhoneNumber,
                                  .Organization = c.Organization, .Email = c.Email});
    }
    return OutgoingMessage{in.RemoteID, contracts::MessageTypeContact, std::move(content), "failed to send contact message"};
  });
}

base::Result<SendPollOutput> SendPollHandler::Execute(const base::Context& ctx, const SendPollInput& in) const {
  // A missing list counts as zero options, so it falls under the "too few" error. Counts 2 to 12
  // pass; 1 and 13 are refused.
  const size_t n = in.Options ? in.Options->size() : 0;
  if (n < 2) return base::Fail(listError(errors::CodeTooFewPollOptions, "poll must have at least 2 options"));
  if (n > 12) return base::Fail(listError(errors::CodeTooManyPollOptions, "poll cannot have more than 12 options"));
  return sendThrough<SendPollOutput>(ctx, *integrationRepo_, *pool_, in.ChannelID, in.CallerOwnerID,
                                     [&]() -> base::Result<OutgoingMessage> {
    gateway::SendPollContent content{.Name = in.PollName, .Options = {}, .SelectableCount = in.SelectableCount};
    // Options is present here, because an absent list gave n = 0 and returned above.
    for (const auto& o : *in.Options) content.Options.push_back({.OptionName = o.OptionName});
    return OutgoingMessage{in.RemoteID, contracts::MessageTypePoll, std::move(content), "failed to send poll message"};
  });
}

base::Result<SendListOutput> SendListHandler::Execute(const base::Context& ctx, const SendListInput& in) const {
  // Only the sections list itself is tested; the rows inside a section are not counted.
  if (!in.Sections || in.Sections->empty()) {
    return base::Fail(listError(errors::CodeEmptySections, "sections list cannot be empty"));
  }
  return sendThrough<SendListOutput>(ctx, *integrationRepo_, *pool_, in.ChannelID, in.CallerOwnerID,
                                     [&]() -> base::Result<OutgoingMessage> {
    gateway::SendListContent content{.Title = in.Title, .Description = in.Description, .ButtonText = in.ButtonText,
                                     .FooterText = in.FooterText, .Sections = {}};
    for (const auto& s : *in.Sections) {
      gateway::SendListSection section{.Title = s.Title, .Rows = {}};
      // A section without rows is kept and sent with an empty row list, so the number of sections
      // never changes.
      if (s.Rows) {
        for (const auto& r : *s.Rows) {
          section.Rows.push_back({.Title = r.Title, .Description = r.Description, .RowID = r.RowID});
        }
      }
      // The section is moved, not copied, as it is rebuilt on each pass of the loop.
      content.Sections.push_back(std::move(section));
    }
    return OutgoingMessage{in.RemoteID, contracts::MessageTypeList, std::move(content), "failed to send list message"};
  });
}

base::Result<SendButtonOutput> SendButtonHandler::Execute(const base::Context& ctx, const SendButtonInput& in) const {
  // Only the upper limit is enforced: 3 buttons pass and 4 are refused. Unlike contacts or
  // sections, a missing or empty list is allowed.
  if (in.Buttons && in.Buttons->size() > 3) {
    return base::Fail(listError(errors::CodeTooManyButtons, "buttons cannot exceed 3 items"));
  }
  return sendThrough<SendButtonOutput>(ctx, *integrationRepo_, *pool_, in.ChannelID, in.CallerOwnerID,
                                       [&]() -> base::Result<OutgoingMessage> {
    gateway::SendButtonContent content{.Title = in.Title, .Description = in.Description, .Footer = in.Footer,
                                       .Buttons = {}};
    // With no list given, the message goes out with its texts and an empty button list.
    if (in.Buttons) {
      for (const auto& b : *in.Buttons) content.Buttons.push_back({.ButtonID = b.ButtonID, .DisplayText = b.DisplayText});
    }
    return OutgoingMessage{in.RemoteID, contracts::MessageTypeButton, std::move(content), "failed to send button message"};
  });
}

}  // namespace tolm::gateway::channel::usecases
