// The channel service's application error codes, in two groups with their HTTP statuses.
#pragma once

#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/core/errors/app_error.h"

namespace tolm::gateway::channel::errors {

// Channel group. The first four codes start with "INTEGRATION_": the texts are part of the contract with the daemon.
inline constexpr char CodeChannelNotFound[] = "INTEGRATION_NOT_FOUND";
inline constexpr char CodeChannelNotConnected[] = "INTEGRATION_NOT_CONNECTED";
inline constexpr char CodeChannelNameAlreadyExists[] = "INTEGRATION_NAME_ALREADY_EXISTS";
inline constexpr char CodeChannelAlreadyConnected[] = "INTEGRATION_ALREADY_CONNECTED";
inline constexpr char CodeInvalidPlatform[] = "INVALID_PLATFORM";
inline constexpr char CodeInvalidPresenceType[] = "INVALID_PRESENCE_TYPE";
inline constexpr char CodeProxyHostRequired[] = "PROXY_HOST_REQUIRED_WHEN_ENABLED";
inline constexpr char CodeProxyPortRequired[] = "PROXY_PORT_REQUIRED_WHEN_ENABLED";
inline constexpr char CodeInvalidOwnerId[] = "INVALID_OWNER_ID";
inline constexpr char CodeInvalidImage[] = "INVALID_IMAGE";
inline constexpr char CodeChannelDeviceInvalidated[] = "CHANNEL_DEVICE_INVALIDATED";
inline constexpr char CodeRemoteInvalidParams[] = "REMOTE_INVALID_PARAMS";
inline constexpr char CodeRemoteDeleted[] = "REMOTE_DELETED";
inline constexpr char CodeRemoteAlreadyPinned[] = "REMOTE_ALREADY_PINNED";
inline constexpr char CodeRemoteNotPinned[] = "REMOTE_NOT_PINNED";
inline constexpr char CodeRemoteAlreadyArchived[] = "REMOTE_ALREADY_ARCHIVED";
inline constexpr char CodeRemoteNotArchived[] = "REMOTE_NOT_ARCHIVED";
inline constexpr char CodeRemoteAlreadyDeleted[] = "REMOTE_ALREADY_DELETED";
inline constexpr char CodeMessageDeleted[] = "MESSAGE_DELETED";
inline constexpr char CodeMessageAlreadyDeleted[] = "MESSAGE_ALREADY_DELETED";

// Messaging group.
inline constexpr char CodeInvalidNumber[] = "INVALID_NUMBER";
inline constexpr char CodeMessageTooLong[] = "MESSAGE_TOO_LONG";
inline constexpr char CodeInvalidMediaURL[] = "INVALID_MEDIA_URL";
inline constexpr char CodeMediaTooLarge[] = "MEDIA_TOO_LARGE";
inline constexpr char CodeUnsupportedMediaType[] = "UNSUPPORTED_MEDIA_TYPE";
inline constexpr char CodeMessageNotFound[] = "MESSAGE_NOT_FOUND";
inline constexpr char CodeTooFewPollOptions[] = "TOO_FEW_POLL_OPTIONS";
inline constexpr char CodeTooManyPollOptions[] = "TOO_MANY_POLL_OPTIONS";
inline constexpr char CodeTooManyButtons[] = "TOO_MANY_BUTTONS";
inline constexpr char CodeCannotEditOthers[] = "CANNOT_EDIT_OTHERS_MESSAGE";
inline constexpr char CodeEmptyContactList[] = "EMPTY_CONTACT_LIST";
inline constexpr char CodeEmptySections[] = "EMPTY_SECTIONS";
inline constexpr char CodeEmptyNumberList[] = "EMPTY_NUMBER_LIST";
inline constexpr char CodeInvalidAudioURL[] = "INVALID_AUDIO_URL";
inline constexpr char CodeAudioConversionFailed[] = "AUDIO_CONVERSION_FAILED";
inline constexpr char CodeInvalidStickerSource[] = "INVALID_STICKER_SOURCE";
inline constexpr char CodeInvalidCoordinates[] = "INVALID_COORDINATES";
inline constexpr char CodeInvalidStatusType[] = "INVALID_STATUS_TYPE";
inline constexpr char CodeInvalidRemoteID[] = "INVALID_REMOTE_ID";
inline constexpr char CodeMessageSendFailed[] = "MESSAGE_SEND_FAILED";
inline constexpr char CodeMediaPathNotAllowed[] = "MEDIA_PATH_NOT_ALLOWED";

using CodeTable = std::vector<std::pair<std::string_view, int>>;

// The 20 channel codes and the 21 messaging codes with their statuses, in the order the API document lists them.
const CodeTable& ChannelErrorCodes();
const CodeTable& MessagingErrorCodes();

// Hand each group once to the process-wide status table; run at start, before the HTTP server accepts requests.
void RegisterChannelErrorCodes();
void RegisterMessagingErrorCodes();

}  // namespace tolm::gateway::channel::errors
