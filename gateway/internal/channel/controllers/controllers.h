// The 37 controllers of the channel and messaging routes, one per use case, each with its constant route record.
#pragma once

#include <memory>

#include "gateway/internal/channel/controllers/channel_requests.h"
#include "gateway/internal/channel/controllers/messaging_requests.h"
#include "gateway/internal/channel/controllers/use_case_controller.h"

namespace tolm::gateway::channel::controllers {

// The pairing works through the input type, not the name: Handle turns the decoded
// CreateWhatsAppChannelRequest into that record's Input and passes it to
// CreateChannelHandler::Execute, so the two template arguments must agree on that type or Handle
// does not compile.
class CreateWhatsAppChannelController final : public UseCaseController<CreateWhatsAppChannelRequest, usecases::CreateChannelHandler> {
 public:
  // The base has no default constructor and wants the route metadata beside the handler, so the
  // definition must pass both. The answer status is resolved from that metadata once, at
  // construction.
  explicit CreateWhatsAppChannelController(std::shared_ptr<usecases::CreateChannelHandler> handler);
};
// Hands the controller out as core::Controller, so callers reach it through Handle and Metadata.
// The handler must not be null, because Handle dereferences it without a check; the controller
// shares ownership, which keeps the handler alive at least as long as itself.
std::shared_ptr<core::Controller> NewCreateWhatsAppChannelController(std::shared_ptr<usecases::CreateChannelHandler> handler);

// Whether a success carries a body is settled at compile time by what ListChannelsHandler::Execute
// yields: a JSON record is written out, any other type is answered with the status alone.
class ListChannelsController final : public UseCaseController<ListChannelsRequest, usecases::ListChannelsHandler> {
 public:
  explicit ListChannelsController(std::shared_ptr<usecases::ListChannelsHandler> handler);
};
std::shared_ptr<core::Controller> NewListChannelsController(std::shared_ptr<usecases::ListChannelsHandler> handler);

// If the use case's input has a CallerOwnerID member, Handle fills it from the X-Owner-Id header.
// The test is an `if constexpr`, so renaming that member would drop the assignment without a
// compile error.
class GetChannelController final : public UseCaseController<GetChannelRequest, usecases::GetChannelHandler> {
 public:
  explicit GetChannelController(std::shared_ptr<usecases::GetChannelHandler> handler);
};
std::shared_ptr<core::Controller> NewGetChannelController(std::shared_ptr<usecases::GetChannelHandler> handler);

// The route status also decides about the body: with 200 a record output is written as JSON, with
// 204 the same output is dropped and the status is sent alone.
class DeleteChannelController final : public UseCaseController<DeleteChannelRequest, usecases::DeleteChannelHandler> {
 public:
  explicit DeleteChannelController(std::shared_ptr<usecases::DeleteChannelHandler> handler);
};
std::shared_ptr<core::Controller> NewDeleteChannelController(std::shared_ptr<usecases::DeleteChannelHandler> handler);

// Handle changes no member of the controller, so one instance can serve request after request.
// State added to this class would be shared between them.
class ConnectChannelController final : public UseCaseController<ConnectChannelRequest, usecases::ConnectChannelHandler> {
 public:
  explicit ConnectChannelController(std::shared_ptr<usecases::ConnectChannelHandler> handler);
};
std::shared_ptr<core::Controller> NewConnectChannelController(std::shared_ptr<usecases::ConnectChannelHandler> handler);

// A request that fails decoding or validation is answered at once with that error, so
// RestartChannelHandler does not run for it.
class RestartChannelController final : public UseCaseController<RestartChannelRequest, usecases::RestartChannelHandler> {
 public:
  explicit RestartChannelController(std::shared_ptr<usecases::RestartChannelHandler> handler);
};
std::shared_ptr<core::Controller> NewRestartChannelController(std::shared_ptr<usecases::RestartChannelHandler> handler);

class LogoutChannelController final : public UseCaseController<LogoutChannelRequest, usecases::LogoutChannelHandler> {
 public:
  explicit LogoutChannelController(std::shared_ptr<usecases::LogoutChannelHandler> handler);
};
std::shared_ptr<core::Controller> NewLogoutChannelController(std::shared_ptr<usecases::LogoutChannelHandler> handler);

// Not to be confused with SendChatPresenceController further down, whose request must name a
// remote as well as a channel.
class SetPresenceController final : public UseCaseController<SetPresenceRequest, usecases::SetPresenceHandler> {
 public:
  explicit SetPresenceController(std::shared_ptr<usecases::SetPresenceHandler> handler);
};
std::shared_ptr<core::Controller> NewSetPresenceController(std::shared_ptr<usecases::SetPresenceHandler> handler);

// The success status is fixed when the controller is built, so Handle answers with the same status
// whether the use case found a channel or created one.
class GetOrCreateChannelController final : public UseCaseController<GetOrCreateChannelRequest, usecases::GetOrCreateChannelHandler> {
 public:
  explicit GetOrCreateChannelController(std::shared_ptr<usecases::GetOrCreateChannelHandler> handler);
};
std::shared_ptr<core::Controller> NewGetOrCreateChannelController(std::shared_ptr<usecases::GetOrCreateChannelHandler> handler);

// Handle empties the request body once it is decoded, so the use case can take the text from its
// input only, not from the raw request.
class SendTextController final : public UseCaseController<SendTextRequest, usecases::SendTextHandler> {
 public:
  explicit SendTextController(std::shared_ptr<usecases::SendTextHandler> handler);
};
std::shared_ptr<core::Controller> NewSendTextController(std::shared_ptr<usecases::SendTextHandler> handler);

// Serves three kinds of media through one use case, told apart by a field in the body. Audio and
// stickers have controllers of their own, since this request refuses any other kind.
class SendMediaController final : public UseCaseController<SendMediaRequest, usecases::SendMediaHandler> {
 public:
  explicit SendMediaController(std::shared_ptr<usecases::SendMediaHandler> handler);
};
std::shared_ptr<core::Controller> NewSendMediaController(std::shared_ptr<usecases::SendMediaHandler> handler);

// Works on a list of identifiers in one call to Execute, so the whole list shares a single answer
// or a single error.
class CheckIsOnPlatformController final : public UseCaseController<CheckIsOnPlatformRequest, usecases::CheckIsOnPlatformHandler> {
 public:
  explicit CheckIsOnPlatformController(std::shared_ptr<usecases::CheckIsOnPlatformHandler> handler);
};
std::shared_ptr<core::Controller> NewCheckIsOnPlatformController(std::shared_ptr<usecases::CheckIsOnPlatformHandler> handler);

// The message is addressed by channel, remote and message id together; a body with the message id
// alone is refused before the use case runs.
class DeleteMessageController final : public UseCaseController<DeleteMessageRequest, usecases::DeleteMessageHandler> {
 public:
  explicit DeleteMessageController(std::shared_ptr<usecases::DeleteMessageHandler> handler);
};
std::shared_ptr<core::Controller> NewDeleteMessageController(std::shared_ptr<usecases::DeleteMessageHandler> handler);

// Overlaps with SendMediaController for images, but its request can also carry a mentioned list,
// which the general media request has no field for.
class SendImageController final : public UseCaseController<SendImageRequest, usecases::SendImageHandler> {
 public:
  explicit SendImageController(std::shared_ptr<usecases::SendImageHandler> handler);
};
std::shared_ptr<core::Controller> NewSendImageController(std::shared_ptr<usecases::SendImageHandler> handler);

class SendVideoController final : public UseCaseController<SendVideoRequest, usecases::SendVideoHandler> {
 public:
  explicit SendVideoController(std::shared_ptr<usecases::SendVideoHandler> handler);
};
std::shared_ptr<core::Controller> NewSendVideoController(std::shared_ptr<usecases::SendVideoHandler> handler);

// Its request has a MIME type but no caption. A document with a caption goes through
// SendMediaController instead, which in turn takes no MIME type.
class SendFileController final : public UseCaseController<SendFileRequest, usecases::SendFileHandler> {
 public:
  explicit SendFileController(std::shared_ptr<usecases::SendFileHandler> handler);
};
std::shared_ptr<core::Controller> NewSendFileController(std::shared_ptr<usecases::SendFileHandler> handler);

// A body written for the image route does not fit here: the URL has another key, so with no path
// given the request is refused.
class SendAudioController final : public UseCaseController<SendAudioRequest, usecases::SendAudioHandler> {
 public:
  explicit SendAudioController(std::shared_ptr<usecases::SendAudioHandler> handler);
};
std::shared_ptr<core::Controller> NewSendAudioController(std::shared_ptr<usecases::SendAudioHandler> handler);

class SendStickerController final : public UseCaseController<SendStickerRequest, usecases::SendStickerHandler> {
 public:
  explicit SendStickerController(std::shared_ptr<usecases::SendStickerHandler> handler);
};
std::shared_ptr<core::Controller> NewSendStickerController(std::shared_ptr<usecases::SendStickerHandler> handler);

class SendLinkController final : public UseCaseController<SendLinkRequest, usecases::SendLinkHandler> {
 public:
  explicit SendLinkController(std::shared_ptr<usecases::SendLinkHandler> handler);
};
std::shared_ptr<core::Controller> NewSendLinkController(std::shared_ptr<usecases::SendLinkHandler> handler);

class SendLocationController final : public UseCaseController<SendLocationRequest, usecases::SendLocationHandler> {
 public:
  explicit SendLocationController(std::shared_ptr<usecases::SendLocationHandler> handler);
};
std::shared_ptr<core::Controller> NewSendLocationController(std::shared_ptr<usecases::SendLocationHandler> handler);

// Several contacts can go in one request, yet Execute runs once for all of them, so a failure is
// reported for the request and not per contact.
class SendContactController final : public UseCaseController<SendContactRequest, usecases::SendContactHandler> {
 public:
  explicit SendContactController(std::shared_ptr<usecases::SendContactHandler> handler);
};
std::shared_ptr<core::Controller> NewSendContactController(std::shared_ptr<usecases::SendContactHandler> handler);

// The request refuses an empty reaction, so SendReactionHandler is not given one through this
// route.
class SendReactionController final : public UseCaseController<SendReactionRequest, usecases::SendReactionHandler> {
 public:
  explicit SendReactionController(std::shared_ptr<usecases::SendReactionHandler> handler);
};
std::shared_ptr<core::Controller> NewSendReactionController(std::shared_ptr<usecases::SendReactionHandler> handler);

class SendPollController final : public UseCaseController<SendPollRequest, usecases::SendPollHandler> {
 public:
  explicit SendPollController(std::shared_ptr<usecases::SendPollHandler> handler);
};
std::shared_ptr<core::Controller> NewSendPollController(std::shared_ptr<usecases::SendPollHandler> handler);

class SendListController final : public UseCaseController<SendListRequest, usecases::SendListHandler> {
 public:
  explicit SendListController(std::shared_ptr<usecases::SendListHandler> handler);
};
std::shared_ptr<core::Controller> NewSendListController(std::shared_ptr<usecases::SendListHandler> handler);

class SendButtonController final : public UseCaseController<SendButtonRequest, usecases::SendButtonHandler> {
 public:
  explicit SendButtonController(std::shared_ptr<usecases::SendButtonHandler> handler);
};
std::shared_ptr<core::Controller> NewSendButtonController(std::shared_ptr<usecases::SendButtonHandler> handler);

// The one sending route here whose request names no remote: a status is addressed by its channel
// alone.
class SendStatusController final : public UseCaseController<SendStatusRequest, usecases::SendStatusHandler> {
 public:
  explicit SendStatusController(std::shared_ptr<usecases::SendStatusHandler> handler);
};
std::shared_ptr<core::Controller> NewSendStatusController(std::shared_ptr<usecases::SendStatusHandler> handler);

// Takes the same three ids as a deletion plus the new text, which may not be empty, so a message
// cannot be blanked through an edit.
class EditMessageController final : public UseCaseController<EditMessageRequest, usecases::EditMessageHandler> {
 public:
  explicit EditMessageController(std::shared_ptr<usecases::EditMessageHandler> handler);
};
std::shared_ptr<core::Controller> NewEditMessageController(std::shared_ptr<usecases::EditMessageHandler> handler);

class ForwardMessageController final : public UseCaseController<ForwardMessageRequest, usecases::ForwardMessageHandler> {
 public:
  explicit ForwardMessageController(std::shared_ptr<usecases::ForwardMessageHandler> handler);
};
std::shared_ptr<core::Controller> NewForwardMessageController(std::shared_ptr<usecases::ForwardMessageHandler> handler);

class SendChatPresenceController final : public UseCaseController<SendChatPresenceRequest, usecases::SendChatPresenceHandler> {
 public:
  explicit SendChatPresenceController(std::shared_ptr<usecases::SendChatPresenceHandler> handler);
};
std::shared_ptr<core::Controller> NewSendChatPresenceController(std::shared_ptr<usecases::SendChatPresenceHandler> handler);

// Pinning and unpinning are two controllers bound to two handler types, and each constructor asks
// for its own, so they have to be built and registered separately.
class PinRemoteController final : public UseCaseController<PinRemoteRequest, usecases::PinRemoteHandler> {
 public:
  explicit PinRemoteController(std::shared_ptr<usecases::PinRemoteHandler> handler);
};
std::shared_ptr<core::Controller> NewPinRemoteController(std::shared_ptr<usecases::PinRemoteHandler> handler);

class UnpinRemoteController final : public UseCaseController<UnpinRemoteRequest, usecases::UnpinRemoteHandler> {
 public:
  explicit UnpinRemoteController(std::shared_ptr<usecases::UnpinRemoteHandler> handler);
};
std::shared_ptr<core::Controller> NewUnpinRemoteController(std::shared_ptr<usecases::UnpinRemoteHandler> handler);

class ArchiveRemoteController final : public UseCaseController<ArchiveRemoteRequest, usecases::ArchiveRemoteHandler> {
 public:
  explicit ArchiveRemoteController(std::shared_ptr<usecases::ArchiveRemoteHandler> handler);
};
std::shared_ptr<core::Controller> NewArchiveRemoteController(std::shared_ptr<usecases::ArchiveRemoteHandler> handler);

class UnarchiveRemoteController final : public UseCaseController<UnarchiveRemoteRequest, usecases::UnarchiveRemoteHandler> {
 public:
  explicit UnarchiveRemoteController(std::shared_ptr<usecases::UnarchiveRemoteHandler> handler);
};
std::shared_ptr<core::Controller> NewUnarchiveRemoteController(std::shared_ptr<usecases::UnarchiveRemoteHandler> handler);

// Follows the pattern of the other paired actions: muting and unmuting share no code beyond the
// base template, so a change to one route's request leaves the other as it was.
class MuteRemoteController final : public UseCaseController<MuteRemoteRequest, usecases::MuteRemoteHandler> {
 public:
  explicit MuteRemoteController(std::shared_ptr<usecases::MuteRemoteHandler> handler);
};
std::shared_ptr<core::Controller> NewMuteRemoteController(std::shared_ptr<usecases::MuteRemoteHandler> handler);

class UnmuteRemoteController final : public UseCaseController<UnmuteRemoteRequest, usecases::UnmuteRemoteHandler> {
 public:
  explicit UnmuteRemoteController(std::shared_ptr<usecases::UnmuteRemoteHandler> handler);
};
std::shared_ptr<core::Controller> NewUnmuteRemoteController(std::shared_ptr<usecases::UnmuteRemoteHandler> handler);

class MarkRemoteAsUnreadController final : public UseCaseController<MarkRemoteAsUnreadRequest, usecases::MarkRemoteAsUnreadHandler> {
 public:
  explicit MarkRemoteAsUnreadController(std::shared_ptr<usecases::MarkRemoteAsUnreadHandler> handler);
};
std::shared_ptr<core::Controller> NewMarkRemoteAsUnreadController(std::shared_ptr<usecases::MarkRemoteAsUnreadHandler> handler);

// The counterpart of MarkRemoteAsUnreadController, with its own request and handler types.
class MarkRemoteAsSeenController final : public UseCaseController<MarkRemoteAsSeenRequest, usecases::MarkRemoteAsSeenHandler> {
 public:
  explicit MarkRemoteAsSeenController(std::shared_ptr<usecases::MarkRemoteAsSeenHandler> handler);
};
// A further controller needs the same three parts: a class naming its request and handler, a
// constructor that gives the base its route record, and a factory returning the base pointer.
std::shared_ptr<core::Controller> NewMarkRemoteAsSeenController(std::shared_ptr<usecases::MarkRemoteAsSeenHandler> handler);

}  // namespace tolm::gateway::channel::controllers
