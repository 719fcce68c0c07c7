/*
 * Ties each channel and messaging use case to its HTTP route. A constructor hands two things to
 * its UseCaseController base: the handler that does the work, and a route description that RouteOf
 * builds from the request type, the output type, an operation name, a group, the method, the path,
 * the success status, a summary and the error codes. The New... functions build the controller and
 * return it as a core::Controller, so callers can hold all routes in the same way. No logic or
 * shared state lives here, so the route description is where the controllers differ.
 */
#include "gateway/internal/channel/controllers/controllers.h"

namespace tolm::gateway::channel::controllers {

// The platform is part of the path, and CreateWhatsAppChannelRequest::ToInput sets it to match, so
// the body needs only a name. This is the one route here that lists
// INTEGRATION_NAME_ALREADY_EXISTS, and it answers 201 because a channel has been made.
CreateWhatsAppChannelController::CreateWhatsAppChannelController(std::shared_ptr<usecases::CreateChannelHandler> handler)
    : UseCaseController(std::move(handler),
                        RouteOf<CreateWhatsAppChannelRequest, usecases::CreateChannelOutput>("CreateWhatsAppChannel", "channel", "POST", "/channels/whatsapp", 201,
                                                             "Create a new WhatsApp channel",
                                                             {"INTEGRATION_NAME_ALREADY_EXISTS", "VALIDATION_FAILED"})) {}
// Returns the base pointer, which hides the concrete type from the caller. make_shared still
// records how to destroy the concrete controller, so the last owner can release it through
// core::Controller.
std::shared_ptr<core::Controller> NewCreateWhatsAppChannelController(std::shared_ptr<usecases::CreateChannelHandler> handler) {
  // The handler arrives by value and is moved on at each step, here and in the constructor, so
  // handing it over costs no extra reference count change. A null handler is not caught on the
  // way.
  return std::make_shared<CreateWhatsAppChannelController>(std::move(handler));
}

// Shares the plain /channels path with no other route in this file. Paging comes from the query
// and the owner from the header, and VALIDATION_FAILED is the only listed error, since no single
// channel is looked up by id.
ListChannelsController::ListChannelsController(std::shared_ptr<usecases::ListChannelsHandler> handler)
    : UseCaseController(std::move(handler),
                        RouteOf<ListChannelsRequest, usecases::ListChannelsOutput>("ListChannels", "channel", "GET", "/channels", 200,
                                                             "List channels",
                                                             {"VALIDATION_FAILED"})) {}
std::shared_ptr<core::Controller> NewListChannelsController(std::shared_ptr<usecases::ListChannelsHandler> handler) {
  return std::make_shared<ListChannelsController>(std::move(handler));
}

// The {id} in the path has to keep the same name as the key "id" that ChannelIDRequest reads with
// .from = "param"; renaming one without the other would leave the required ID empty.
GetChannelController::GetChannelController(std::shared_ptr<usecases::GetChannelHandler> handler)
    : UseCaseController(std::move(handler),
                        RouteOf<GetChannelRequest, usecases::GetChannelOutput>("GetChannel", "channel", "GET", "/channels/{id}", 200,
                                                             "Get channel by ID",
                                                             {"INTEGRATION_NOT_FOUND", "VALIDATION_FAILED"})) {}
std::shared_ptr<core::Controller> NewGetChannelController(std::shared_ptr<usecases::GetChannelHandler> handler) {
  return std::make_shared<GetChannelController>(std::move(handler));
}

// Has the same path as GetChannel, so only the DELETE method tells the two apart. It answers 200
// and not 204, and it does not list INTEGRATION_NOT_CONNECTED, unlike LogoutChannel.
DeleteChannelController::DeleteChannelController(std::shared_ptr<usecases::DeleteChannelHandler> handler)
    : UseCaseController(std::move(handler),
                        RouteOf<DeleteChannelRequest, usecases::DeleteChannelOutput>("DeleteChannel", "channel", "DELETE", "/channels/{id}", 200,
                                                             "Delete a channel",
                                                             {"INTEGRATION_NOT_FOUND", "VALIDATION_FAILED"})) {}
std::shared_ptr<core::Controller> NewDeleteChannelController(std::shared_ptr<usecases::DeleteChannelHandler> handler) {
  return std::make_shared<DeleteChannelController>(std::move(handler));
}

// A POST on an action below the channel; the id in the path is its only input. Together with
// RestartChannel it is one of the two routes that list CHANNEL_DEVICE_INVALIDATED, which a client
// should expect here besides an unknown channel.
ConnectChannelController::ConnectChannelController(std::shared_ptr<usecases::ConnectChannelHandler> handler)
    : UseCaseController(std::move(handler),
                        RouteOf<ConnectChannelRequest, usecases::ConnectChannelOutput>("ConnectChannel", "channel", "POST", "/channels/{id}/connect", 200,
                                                             "Connect channel (returns QR code)",
                                                             {"INTEGRATION_NOT_FOUND", "VALIDATION_FAILED", "CHANNEL_DEVICE_INVALIDATED"})) {}
std::shared_ptr<core::Controller> NewConnectChannelController(std::shared_ptr<usecases::ConnectChannelHandler> handler) {
  return std::make_shared<ConnectChannelController>(std::move(handler));
}

// Takes the same input and lists the same three errors as ConnectChannel, but has its own handler
// and output type. INTEGRATION_NOT_CONNECTED is not among them, so the route does not announce a
// live connection as a condition.
RestartChannelController::RestartChannelController(std::shared_ptr<usecases::RestartChannelHandler> handler)
    : UseCaseController(std::move(handler),
                        RouteOf<RestartChannelRequest, usecases::RestartChannelOutput>("RestartChannel", "channel", "POST", "/channels/{id}/restart", 200,
                                                             "Restart channel connection",
                                                             {"INTEGRATION_NOT_FOUND", "VALIDATION_FAILED", "CHANNEL_DEVICE_INVALIDATED"})) {}
std::shared_ptr<core::Controller> NewRestartChannelController(std::shared_ptr<usecases::RestartChannelHandler> handler) {
  return std::make_shared<RestartChannelController>(std::move(handler));
}

// Uses DELETE like DeleteChannel, so the /logout suffix is what separates the two: without it,
// this request would address the channel itself. INTEGRATION_NOT_CONNECTED is listed here.
LogoutChannelController::LogoutChannelController(std::shared_ptr<usecases::LogoutChannelHandler> handler)
    : UseCaseController(std::move(handler),
                        RouteOf<LogoutChannelRequest, usecases::LogoutChannelOutput>("LogoutChannel", "channel", "DELETE", "/channels/{id}/logout", 200,
                                                             "Logout channel",
                                                             {"INTEGRATION_NOT_FOUND", "INTEGRATION_NOT_CONNECTED", "VALIDATION_FAILED"})) {}
std::shared_ptr<core::Controller> NewLogoutChannelController(std::shared_ptr<usecases::LogoutChannelHandler> handler) {
  return std::make_shared<LogoutChannelController>(std::move(handler));
}

// Answers 204, which in HTTP carries no body, though an output type is still named because RouteOf
// is given a request and an output for every route. This sets the presence of the channel; the
// indicator for a chat is SendChatPresence, under /messages/presence.
SetPresenceController::SetPresenceController(std::shared_ptr<usecases::SetPresenceHandler> handler)
    : UseCaseController(std::move(handler),
                        RouteOf<SetPresenceRequest, usecases::SetPresenceOutput>("SetPresence", "channel", "PUT", "/channels/{id}/presence", 204,
                                                             "Set channel presence",
                                                             {"INTEGRATION_NOT_FOUND", "INTEGRATION_NOT_CONNECTED", "VALIDATION_FAILED"})) {}
std::shared_ptr<core::Controller> NewSetPresenceController(std::shared_ptr<usecases::SetPresenceHandler> handler) {
  return std::make_shared<SetPresenceController>(std::move(handler));
}

// This path has the same shape as GET /channels/{id}. The literal path must win when routes are
// matched: taken as an id, "resolve" would fail the uuid rule of GetChannel and this handler would
// not be reached. The declared status is 200 in either case, so a client cannot tell from it
// whether the channel was found or created.
GetOrCreateChannelController::GetOrCreateChannelController(std::shared_ptr<usecases::GetOrCreateChannelHandler> handler)
    : UseCaseController(std::move(handler),
                        RouteOf<GetOrCreateChannelRequest, usecases::GetOrCreateChannelOutput>("GetOrCreateChannel", "channel", "GET", "/channels/resolve", 200,
                                                             "Get or create channel for current tenant and platform",
                                                             {"VALIDATION_FAILED"})) {}
std::shared_ptr<core::Controller> NewGetOrCreateChannelController(std::shared_ptr<usecases::GetOrCreateChannelHandler> handler) {
  return std::make_shared<GetOrCreateChannelController>(std::move(handler));
}

// The first of the routes in the "messaging" group, which all sit under /messages. No path there
// has a placeholder, so the channel has to be named elsewhere in the request. The two INTEGRATION_
// codes and VALIDATION_FAILED listed here are common to the whole group; later routes add codes of
// their own.
SendTextController::SendTextController(std::shared_ptr<usecases::SendTextHandler> handler)
    : UseCaseController(std::move(handler),
                        RouteOf<SendTextRequest, usecases::SendTextOutput>("SendText", "messaging", "POST", "/messages/text", 201,
                                                             "Send a text message",
                                                             {"INTEGRATION_NOT_FOUND", "INTEGRATION_NOT_CONNECTED", "VALIDATION_FAILED"})) {}
std::shared_ptr<core::Controller> NewSendTextController(std::shared_ptr<usecases::SendTextHandler> handler) {
  return std::make_shared<SendTextController>(std::move(handler));
}

// Adds MEDIA_PATH_NOT_ALLOWED to the common three codes. The image, video, file and audio routes
// list it too, so a change to how that error is reported concerns five routes.
SendMediaController::SendMediaController(std::shared_ptr<usecases::SendMediaHandler> handler)
    : UseCaseController(std::move(handler),
                        RouteOf<SendMediaRequest, usecases::SendMediaOutput>("SendMedia", "messaging", "POST", "/messages/media", 201,
                                                             "Send a media message",
                                                             {"INTEGRATION_NOT_FOUND", "INTEGRATION_NOT_CONNECTED", "MEDIA_PATH_NOT_ALLOWED", "VALIDATION_FAILED"})) {}
std::shared_ptr<core::Controller> NewSendMediaController(std::shared_ptr<usecases::SendMediaHandler> handler) {
  return std::make_shared<SendMediaController>(std::move(handler));
}

// Asks a question and creates nothing, hence 200, although it is a POST. The path says
// check-number while the operation is called CheckIsOnPlatform, so search for both when tracing a
// call. An empty list has its own code, EMPTY_NUMBER_LIST, apart from VALIDATION_FAILED.
CheckIsOnPlatformController::CheckIsOnPlatformController(std::shared_ptr<usecases::CheckIsOnPlatformHandler> handler)
    : UseCaseController(std::move(handler),
                        RouteOf<CheckIsOnPlatformRequest, usecases::CheckIsOnPlatformOutput>("CheckIsOnPlatform", "messaging", "POST", "/messages/check-number", 200,
                                                             "Check if identifiers are on the platform",
                                                             {"INTEGRATION_NOT_FOUND", "INTEGRATION_NOT_CONNECTED", "EMPTY_NUMBER_LIST", "VALIDATION_FAILED"})) {}
std::shared_ptr<core::Controller> NewCheckIsOnPlatformController(std::shared_ptr<usecases::CheckIsOnPlatformHandler> handler) {
  return std::make_shared<CheckIsOnPlatformController>(std::move(handler));
}

// The path ends in a fixed word and holds no message id, unlike DELETE /channels/{id}, so the
// message to delete has to be identified by the other fields of the request.
DeleteMessageController::DeleteMessageController(std::shared_ptr<usecases::DeleteMessageHandler> handler)
    : UseCaseController(std::move(handler),
                        RouteOf<DeleteMessageRequest, usecases::DeleteMessageOutput>("DeleteMessage", "messaging", "DELETE", "/messages/delete", 200,
                                                             "Delete a message",
                                                             {"INTEGRATION_NOT_FOUND", "INTEGRATION_NOT_CONNECTED", "VALIDATION_FAILED"})) {}
std::shared_ptr<core::Controller> NewDeleteMessageController(std::shared_ptr<usecases::DeleteMessageHandler> handler) {
  return std::make_shared<DeleteMessageController>(std::move(handler));
}

// Has its own request, handler and output types beside those of SendMedia, so a change to the
// general media route does not alter this description. The status and the error list are the same
// in both.
SendImageController::SendImageController(std::shared_ptr<usecases::SendImageHandler> handler)
    : UseCaseController(std::move(handler),
                        RouteOf<SendImageRequest, usecases::SendImageOutput>("SendImage", "messaging", "POST", "/messages/image", 201,
                                                             "Send an image message",
                                                             {"INTEGRATION_NOT_FOUND", "INTEGRATION_NOT_CONNECTED", "MEDIA_PATH_NOT_ALLOWED", "VALIDATION_FAILED"})) {}
std::shared_ptr<core::Controller> NewSendImageController(std::shared_ptr<usecases::SendImageHandler> handler) {
  return std::make_shared<SendImageController>(std::move(handler));
}

// Matches SendImage in method, status and errors. The handler type, the request type and the
// output type must be changed together, since the three describe one use case.
SendVideoController::SendVideoController(std::shared_ptr<usecases::SendVideoHandler> handler)
    : UseCaseController(std::move(handler),
                        RouteOf<SendVideoRequest, usecases::SendVideoOutput>("SendVideo", "messaging", "POST", "/messages/video", 201,
                                                             "Send a video message",
                                                             {"INTEGRATION_NOT_FOUND", "INTEGRATION_NOT_CONNECTED", "MEDIA_PATH_NOT_ALLOWED", "VALIDATION_FAILED"})) {}
std::shared_ptr<core::Controller> NewSendVideoController(std::shared_ptr<usecases::SendVideoHandler> handler) {
  return std::make_shared<SendVideoController>(std::move(handler));
}

// The path says file while the summary also says document: both kinds of wording lead to this one
// route. It lists the media path error like the other routes that send media.
SendFileController::SendFileController(std::shared_ptr<usecases::SendFileHandler> handler)
    : UseCaseController(std::move(handler),
                        RouteOf<SendFileRequest, usecases::SendFileOutput>("SendFile", "messaging", "POST", "/messages/file", 201,
                                                             "Send a file/document message",
                                                             {"INTEGRATION_NOT_FOUND", "INTEGRATION_NOT_CONNECTED", "MEDIA_PATH_NOT_ALLOWED", "VALIDATION_FAILED"})) {}
std::shared_ptr<core::Controller> NewSendFileController(std::shared_ptr<usecases::SendFileHandler> handler) {
  return std::make_shared<SendFileController>(std::move(handler));
}

// The last of the five routes that list MEDIA_PATH_NOT_ALLOWED. Audio has a single route here,
// with no separate one for voice recordings.
SendAudioController::SendAudioController(std::shared_ptr<usecases::SendAudioHandler> handler)
    : UseCaseController(std::move(handler),
                        RouteOf<SendAudioRequest, usecases::SendAudioOutput>("SendAudio", "messaging", "POST", "/messages/audio", 201,
                                                             "Send an audio message",
                                                             {"INTEGRATION_NOT_FOUND", "INTEGRATION_NOT_CONNECTED", "MEDIA_PATH_NOT_ALLOWED", "VALIDATION_FAILED"})) {}
std::shared_ptr<core::Controller> NewSendAudioController(std::shared_ptr<usecases::SendAudioHandler> handler) {
  return std::make_shared<SendAudioController>(std::move(handler));
}

// Unlike image, video, file and audio, the sticker route does not list MEDIA_PATH_NOT_ALLOWED; it
// declares just the three codes common to the group.
SendStickerController::SendStickerController(std::shared_ptr<usecases::SendStickerHandler> handler)
    : UseCaseController(std::move(handler),
                        RouteOf<SendStickerRequest, usecases::SendStickerOutput>("SendSticker", "messaging", "POST", "/messages/sticker", 201,
                                                             "Send a sticker message",
                                                             {"INTEGRATION_NOT_FOUND", "INTEGRATION_NOT_CONNECTED", "VALIDATION_FAILED"})) {}
std::shared_ptr<core::Controller> NewSendStickerController(std::shared_ptr<usecases::SendStickerHandler> handler) {
  return std::make_shared<SendStickerController>(std::move(handler));
}

// Kept apart from SendText, with a request type of its own, because the message goes out with a
// preview. The declared errors are the same as for plain text.
SendLinkController::SendLinkController(std::shared_ptr<usecases::SendLinkHandler> handler)
    : UseCaseController(std::move(handler),
                        RouteOf<SendLinkRequest, usecases::SendLinkOutput>("SendLink", "messaging", "POST", "/messages/link", 201,
                                                             "Send a link with preview",
                                                             {"INTEGRATION_NOT_FOUND", "INTEGRATION_NOT_CONNECTED", "VALIDATION_FAILED"})) {}
std::shared_ptr<core::Controller> NewSendLinkController(std::shared_ptr<usecases::SendLinkHandler> handler) {
  return std::make_shared<SendLinkController>(std::move(handler));
}

// INVALID_COORDINATES is listed next to VALIDATION_FAILED, so a client has to handle both: a
// position can be refused under its own code.
SendLocationController::SendLocationController(std::shared_ptr<usecases::SendLocationHandler> handler)
    : UseCaseController(std::move(handler),
                        RouteOf<SendLocationRequest, usecases::SendLocationOutput>("SendLocation", "messaging", "POST", "/messages/location", 201,
                                                             "Send a location message",
                                                             {"INTEGRATION_NOT_FOUND", "INTEGRATION_NOT_CONNECTED", "INVALID_COORDINATES", "VALIDATION_FAILED"})) {}
std::shared_ptr<core::Controller> NewSendLocationController(std::shared_ptr<usecases::SendLocationHandler> handler) {
  return std::make_shared<SendLocationController>(std::move(handler));
}

// EMPTY_CONTACT_LIST shows that the request carries a list, though the operation name and the path
// are singular. A client should expect that code when it sends no contacts.
SendContactController::SendContactController(std::shared_ptr<usecases::SendContactHandler> handler)
    : UseCaseController(std::move(handler),
                        RouteOf<SendContactRequest, usecases::SendContactOutput>("SendContact", "messaging", "POST", "/messages/contact", 201,
                                                             "Send a contact card message",
                                                             {"INTEGRATION_NOT_FOUND", "INTEGRATION_NOT_CONNECTED", "EMPTY_CONTACT_LIST", "VALIDATION_FAILED"})) {}
std::shared_ptr<core::Controller> NewSendContactController(std::shared_ptr<usecases::SendContactHandler> handler) {
  return std::make_shared<SendContactController>(std::move(handler));
}

// Declares 200 where most of the sending routes declare 201: a reaction attaches to a message that
// already exists. Clients that compare with the exact status must treat this route differently.
SendReactionController::SendReactionController(std::shared_ptr<usecases::SendReactionHandler> handler)
    : UseCaseController(std::move(handler),
                        RouteOf<SendReactionRequest, usecases::SendReactionOutput>("SendReaction", "messaging", "POST", "/messages/reaction", 200,
                                                             "Send a reaction to a message",
                                                             {"INTEGRATION_NOT_FOUND", "INTEGRATION_NOT_CONNECTED", "VALIDATION_FAILED"})) {}
std::shared_ptr<core::Controller> NewSendReactionController(std::shared_ptr<usecases::SendReactionHandler> handler) {
  return std::make_shared<SendReactionController>(std::move(handler));
}

// The number of options is bounded on both sides, and each side has its own code, so a client can
// tell a poll with too few options from one with too many. The limits themselves are not set in
// this file.
SendPollController::SendPollController(std::shared_ptr<usecases::SendPollHandler> handler)
    : UseCaseController(std::move(handler),
                        RouteOf<SendPollRequest, usecases::SendPollOutput>("SendPoll", "messaging", "POST", "/messages/poll", 201,
                                                             "Send a poll message",
                                                             {"INTEGRATION_NOT_FOUND", "INTEGRATION_NOT_CONNECTED", "TOO_FEW_POLL_OPTIONS", "TOO_MANY_POLL_OPTIONS", "VALIDATION_FAILED"})) {}
std::shared_ptr<core::Controller> NewSendPollController(std::shared_ptr<usecases::SendPollHandler> handler) {
  return std::make_shared<SendPollController>(std::move(handler));
}

// SendList sends a message made of sections and is unrelated to ListChannels, despite the similar
// name. Sending no sections is reported as EMPTY_SECTIONS.
SendListController::SendListController(std::shared_ptr<usecases::SendListHandler> handler)
    : UseCaseController(std::move(handler),
                        RouteOf<SendListRequest, usecases::SendListOutput>("SendList", "messaging", "POST", "/messages/list", 201,
                                                             "Send a list message",
                                                             {"INTEGRATION_NOT_FOUND", "INTEGRATION_NOT_CONNECTED", "EMPTY_SECTIONS", "VALIDATION_FAILED"})) {}
std::shared_ptr<core::Controller> NewSendListController(std::shared_ptr<usecases::SendListHandler> handler) {
  return std::make_shared<SendListController>(std::move(handler));
}

// Only an upper bound on the buttons has a code of its own, TOO_MANY_BUTTONS; compare SendPoll,
// which lists one for each side.
SendButtonController::SendButtonController(std::shared_ptr<usecases::SendButtonHandler> handler)
    : UseCaseController(std::move(handler),
                        RouteOf<SendButtonRequest, usecases::SendButtonOutput>("SendButton", "messaging", "POST", "/messages/button", 201,
                                                             "Send a button message",
                                                             {"INTEGRATION_NOT_FOUND", "INTEGRATION_NOT_CONNECTED", "TOO_MANY_BUTTONS", "VALIDATION_FAILED"})) {}
std::shared_ptr<core::Controller> NewSendButtonController(std::shared_ptr<usecases::SendButtonHandler> handler) {
  return std::make_shared<SendButtonController>(std::move(handler));
}

// Here "status" means the story kind of update, not the state of a channel or the delivery state
// of a message. It sits in the messaging group and answers 201 like the other new messages.
SendStatusController::SendStatusController(std::shared_ptr<usecases::SendStatusHandler> handler)
    : UseCaseController(std::move(handler),
                        RouteOf<SendStatusRequest, usecases::SendStatusOutput>("SendStatus", "messaging", "POST", "/messages/status", 201,
                                                             "Send a status/story update",
                                                             {"INTEGRATION_NOT_FOUND", "INTEGRATION_NOT_CONNECTED", "VALIDATION_FAILED"})) {}
std::shared_ptr<core::Controller> NewSendStatusController(std::shared_ptr<usecases::SendStatusHandler> handler) {
  return std::make_shared<SendStatusController>(std::move(handler));
}

// PUT and 200 fit a change to an existing message, where sending a new one is POST and 201. As
// with DeleteMessage, the path has no id, so the target is named by the request fields.
EditMessageController::EditMessageController(std::shared_ptr<usecases::EditMessageHandler> handler)
    : UseCaseController(std::move(handler),
                        RouteOf<EditMessageRequest, usecases::EditMessageOutput>("EditMessage", "messaging", "PUT", "/messages/edit", 200,
                                                             "Edit an existing message",
                                                             {"INTEGRATION_NOT_FOUND", "INTEGRATION_NOT_CONNECTED", "VALIDATION_FAILED"})) {}
std::shared_ptr<core::Controller> NewEditMessageController(std::shared_ptr<usecases::EditMessageHandler> handler) {
  return std::make_shared<EditMessageController>(std::move(handler));
}

// Answers 201 because forwarding puts a new message in the other chat, while EditMessage and
// SendReaction, which act on an existing one, answer 200.
ForwardMessageController::ForwardMessageController(std::shared_ptr<usecases::ForwardMessageHandler> handler)
    : UseCaseController(std::move(handler),
                        RouteOf<ForwardMessageRequest, usecases::ForwardMessageOutput>("ForwardMessage", "messaging", "POST", "/messages/forward", 201,
                                                             "Forward a message to another chat",
                                                             {"INTEGRATION_NOT_FOUND", "INTEGRATION_NOT_CONNECTED", "VALIDATION_FAILED"})) {}
std::shared_ptr<core::Controller> NewForwardMessageController(std::shared_ptr<usecases::ForwardMessageHandler> handler) {
  return std::make_shared<ForwardMessageController>(std::move(handler));
}

// The counterpart of SetPresence for a chat. The two differ in group, method and status: this one
// is messaging, POST and 200, that one is channel, PUT and 204.
SendChatPresenceController::SendChatPresenceController(std::shared_ptr<usecases::SendChatPresenceHandler> handler)
    : UseCaseController(std::move(handler),
                        RouteOf<SendChatPresenceRequest, usecases::SendChatPresenceOutput>("SendChatPresence", "messaging", "POST", "/messages/presence", 200,
                                                             "Send chat presence indicator",
                                                             {"INTEGRATION_NOT_FOUND", "INTEGRATION_NOT_CONNECTED", "VALIDATION_FAILED"})) {}
std::shared_ptr<core::Controller> NewSendChatPresenceController(std::shared_ptr<usecases::SendChatPresenceHandler> handler) {
  return std::make_shared<SendChatPresenceController>(std::move(handler));
}

// The first of eight chat operations under /remotes. They belong to the "channel" group, not
// "messaging", are all POST, and answer 204 with no body. The chat is not in the path: channelId
// and remoteId come from the body and the owner from the X-Owner-Id header.
PinRemoteController::PinRemoteController(std::shared_ptr<usecases::PinRemoteHandler> handler)
    : UseCaseController(std::move(handler),
                        RouteOf<PinRemoteRequest, usecases::PinRemoteOutput>("PinRemote", "channel", "POST", "/remotes/pin", 204,
                                                             "Pin a remote chat on the connected platform",
                                                             {"INTEGRATION_NOT_FOUND", "INTEGRATION_NOT_CONNECTED"})) {}
std::shared_ptr<core::Controller> NewPinRemoteController(std::shared_ptr<usecases::PinRemoteHandler> handler) {
  return std::make_shared<PinRemoteController>(std::move(handler));
}

// Undoing a pin is a separate POST route rather than a DELETE on /remotes/pin, and the same
// pattern holds for archive and mute. The request has the same fields as PinRemote but a type of
// its own.
UnpinRemoteController::UnpinRemoteController(std::shared_ptr<usecases::UnpinRemoteHandler> handler)
    : UseCaseController(std::move(handler),
                        RouteOf<UnpinRemoteRequest, usecases::UnpinRemoteOutput>("UnpinRemote", "channel", "POST", "/remotes/unpin", 204,
                                                             "Unpin a remote chat on the connected platform",
                                                             {"INTEGRATION_NOT_FOUND", "INTEGRATION_NOT_CONNECTED"})) {}
std::shared_ptr<core::Controller> NewUnpinRemoteController(std::shared_ptr<usecases::UnpinRemoteHandler> handler) {
  return std::make_shared<UnpinRemoteController>(std::move(handler));
}

// PinRemoteRequest and ArchiveRemoteRequest have identical fields, so a mix-up would not show in
// the request body; the handler and the types named here are what make this route archive.
ArchiveRemoteController::ArchiveRemoteController(std::shared_ptr<usecases::ArchiveRemoteHandler> handler)
    : UseCaseController(std::move(handler),
                        RouteOf<ArchiveRemoteRequest, usecases::ArchiveRemoteOutput>("ArchiveRemote", "channel", "POST", "/remotes/archive", 204,
                                                             "Archive a remote chat on the connected platform",
                                                             {"INTEGRATION_NOT_FOUND", "INTEGRATION_NOT_CONNECTED"})) {}
std::shared_ptr<core::Controller> NewArchiveRemoteController(std::shared_ptr<usecases::ArchiveRemoteHandler> handler) {
  return std::make_shared<ArchiveRemoteController>(std::move(handler));
}

// Takes the same three fields as ArchiveRemote, with no flag to choose the direction: the path
// alone decides whether the chat is archived or brought back.
UnarchiveRemoteController::UnarchiveRemoteController(std::shared_ptr<usecases::UnarchiveRemoteHandler> handler)
    : UseCaseController(std::move(handler),
                        RouteOf<UnarchiveRemoteRequest, usecases::UnarchiveRemoteOutput>("UnarchiveRemote", "channel", "POST", "/remotes/unarchive", 204,
                                                             "Unarchive a remote chat on the connected platform",
                                                             {"INTEGRATION_NOT_FOUND", "INTEGRATION_NOT_CONNECTED"})) {}
std::shared_ptr<core::Controller> NewUnarchiveRemoteController(std::shared_ptr<usecases::UnarchiveRemoteHandler> handler) {
  return std::make_shared<UnarchiveRemoteController>(std::move(handler));
}

// The one /remotes route with an extra body field, muteExpiration. MuteRemoteRequest refuses an
// end later than the last instant of the year 9999, while 0 or less stands for a mute without end.
MuteRemoteController::MuteRemoteController(std::shared_ptr<usecases::MuteRemoteHandler> handler)
    : UseCaseController(std::move(handler),
                        RouteOf<MuteRemoteRequest, usecases::MuteRemoteOutput>("MuteRemote", "channel", "POST", "/remotes/mute", 204,
                                                             "Mute a remote chat on the connected platform",
                                                             {"INTEGRATION_NOT_FOUND", "INTEGRATION_NOT_CONNECTED"})) {}
std::shared_ptr<core::Controller> NewMuteRemoteController(std::shared_ptr<usecases::MuteRemoteHandler> handler) {
  return std::make_shared<MuteRemoteController>(std::move(handler));
}

// Uses the plain chat fields, without muteExpiration. Sending 0 to /remotes/mute does not do this
// job, since there it means a mute without end.
UnmuteRemoteController::UnmuteRemoteController(std::shared_ptr<usecases::UnmuteRemoteHandler> handler)
    : UseCaseController(std::move(handler),
                        RouteOf<UnmuteRemoteRequest, usecases::UnmuteRemoteOutput>("UnmuteRemote", "channel", "POST", "/remotes/unmute", 204,
                                                             "Unmute a remote chat on the connected platform",
                                                             {"INTEGRATION_NOT_FOUND", "INTEGRATION_NOT_CONNECTED"})) {}
std::shared_ptr<core::Controller> NewUnmuteRemoteController(std::shared_ptr<usecases::UnmuteRemoteHandler> handler) {
  return std::make_shared<UnmuteRemoteController>(std::move(handler));
}

// Works on the chat as a whole: the request names a channel and a chat but no message. Its
// opposite is MarkRemoteAsSeen, so the pair is unread and seen, not unread and read.
MarkRemoteAsUnreadController::MarkRemoteAsUnreadController(std::shared_ptr<usecases::MarkRemoteAsUnreadHandler> handler)
    : UseCaseController(std::move(handler),
                        RouteOf<MarkRemoteAsUnreadRequest, usecases::MarkRemoteAsUnreadOutput>("MarkRemoteAsUnread", "channel", "POST", "/remotes/mark-as-unread", 204,
                                                             "Mark a remote chat as unread on the connected platform",
                                                             {"INTEGRATION_NOT_FOUND", "INTEGRATION_NOT_CONNECTED"})) {}
std::shared_ptr<core::Controller> NewMarkRemoteAsUnreadController(std::shared_ptr<usecases::MarkRemoteAsUnreadHandler> handler) {
  return std::make_shared<MarkRemoteAsUnreadController>(std::move(handler));
}

// Like its opposite, it takes no message id, so a client cannot use it to mark just part of a chat
// as seen.
MarkRemoteAsSeenController::MarkRemoteAsSeenController(std::shared_ptr<usecases::MarkRemoteAsSeenHandler> handler)
    : UseCaseController(std::move(handler),
                        RouteOf<MarkRemoteAsSeenRequest, usecases::MarkRemoteAsSeenOutput>("MarkRemoteAsSeen", "channel", "POST", "/remotes/mark-as-seen", 204,
                                                             "Mark a remote chat as seen on the connected platform",
                                                             {"INTEGRATION_NOT_FOUND", "INTEGRATION_NOT_CONNECTED"})) {}
// As with the other New... functions, each call builds a separate controller, but controllers
// built from copies of one handler pointer share that handler.
std::shared_ptr<core::Controller> NewMarkRemoteAsSeenController(std::shared_ptr<usecases::MarkRemoteAsSeenHandler> handler) {
  return std::make_shared<MarkRemoteAsSeenController>(std::move(handler));
}

}  // namespace tolm::gateway::channel::controllers
