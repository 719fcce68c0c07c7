/*
 * Pairs each application error code of the channel service with an HTTP status and feeds the pairs
 * into the core error mapper. Two function-local tables, one for channel errors and one for
 * messaging errors, are the single source of the statuses. Each public Register function passes
 * its table through one shared helper, which rebuilds it as a map and hands it to core. A code
 * reaches the mapper from here only after its group's Register function has run.
 */
#include "gateway/internal/channel/errors/codes.h"

#include <string>

#include "gateway/core/errors/mapper.h"

namespace tolm::gateway::channel::errors {

const CodeTable& ChannelErrorCodes() {
  // Built on first call and then shared by every caller, so the returned reference stays valid.
  // The string_views point at the constexpr arrays in the header, which have static storage.
  static const CodeTable codes = {
      {CodeChannelNotFound, 404},
      {CodeChannelNotConnected, 400},
      {CodeChannelNameAlreadyExists, 409},
      {CodeChannelAlreadyConnected, 409},
      {CodeInvalidPlatform, 400},
      {CodeInvalidPresenceType, 400},
      {CodeProxyHostRequired, 400},
      {CodeProxyPortRequired, 400},
      {CodeInvalidOwnerId, 400},
      {CodeInvalidImage, 400},
      {CodeChannelDeviceInvalidated, 410},
      {CodeRemoteInvalidParams, 400},
      {CodeRemoteDeleted, 422},
      {CodeRemoteAlreadyPinned, 409},
      {CodeRemoteNotPinned, 400},
      {CodeRemoteAlreadyArchived, 409},
      {CodeRemoteNotArchived, 400},
      {CodeRemoteAlreadyDeleted, 409},
      {CodeMessageDeleted, 422},
      {CodeMessageAlreadyDeleted, 409},
  };
  return codes;
}

const CodeTable& MessagingErrorCodes() {
  // Holds the only two 5xx statuses of both groups: 500 for a failed audio conversion and 502 for
  // a failed send.
  static const CodeTable codes = {
      {CodeInvalidNumber, 400},
      {CodeMessageTooLong, 422},
      {CodeInvalidMediaURL, 400},
      {CodeMediaTooLarge, 400},
      {CodeUnsupportedMediaType, 400},
      {CodeMessageNotFound, 404},
      {CodeTooFewPollOptions, 422},
      {CodeTooManyPollOptions, 422},
      {CodeTooManyButtons, 422},
      {CodeCannotEditOthers, 403},
      {CodeEmptyContactList, 400},
      {CodeEmptySections, 400},
      {CodeEmptyNumberList, 400},
      {CodeInvalidAudioURL, 400},
      {CodeAudioConversionFailed, 500},
      {CodeInvalidStickerSource, 400},
      {CodeInvalidCoordinates, 422},
      {CodeInvalidStatusType, 400},
      {CodeInvalidRemoteID, 422},
      {CodeMessageSendFailed, 502},
      {CodeMediaPathNotAllowed, 400},
  };
  return codes;
}

namespace {
void registerTable(const CodeTable& table) {
  std::map<core::ErrorCode, int, std::less<>> codes;
  // A string_view does not convert implicitly to std::string, hence the explicit copy. With
  // emplace, the first entry would win if a table listed a code twice.
  for (const auto& [code, status] : table) codes.emplace(std::string(code), status);
  core::RegisterErrorCodes(codes);
}
}  // namespace

void RegisterChannelErrorCodes() { registerTable(ChannelErrorCodes()); }
void RegisterMessagingErrorCodes() { registerTable(MessagingErrorCodes()); }

}  // namespace tolm::gateway::channel::errors
