/*
 * Builds the hand-listed parts of the API document: the contract's text enumerations, the error
 * codes and the events of the stream. Entries start as constants that a macro turns into a pair of
 * identifier and value; one helper splits such pairs into two matching lists, the other joins a
 * pair with the record of its payload type. The functions share no state and can be called in any
 * order, and their results keep the order written here. Each function defines its short macros for
 * its own namespaces and drops them again, so the same letters can be reused further down.
 */
#include <string>
#include <utility>
#include <vector>

#include "gateway/contracts/enums.h"
#include "gateway/core/errors/codes.h"
#include "gateway/contracts/payloads.h"
#include "gateway/internal/channel/errors/codes.h"
#include "gateway/internal/channel/events/payloads.h"
#include "gateway/internal/channel/handlers/integration_names.h"
#include "gateway/tools/openapi/routes.h"

namespace tolm::gateway::tools {

namespace {

using Constant = std::pair<std::string, std::string>;  // the constant's name, its value

// The constant's name and value, so that the document cannot name a constant the code does not have.
#define TOLM_CONSTANT(ns, name) \
  Constant { #name, ns::name }

// Splits the pairs into two parallel lists: varnames[i] is the identifier behind values[i]. For
// Direction, position 0 holds the value of DirectionSent in one list and the text "DirectionSent"
// in the other. Nothing is sorted or deduplicated, and an empty list gives an enumeration without
// values.
core::EnumDoc Enum(std::string name, const std::vector<Constant>& constants) {
  core::EnumDoc doc{.name = std::move(name), .values = {}, .varnames = {}};
  // Both lists grow in the same pass, which is what keeps their positions matched.
  for (const auto& [varname, value] : constants) {
    doc.values.push_back(value);
    doc.varnames.push_back(varname);
  }
  return doc;
}

// Joins an event name with its payload record. IntegrationChannelConnected becomes the schema
// "IntegrationChannelConnectedEvent", keeps its identifier as varname, and gives its value as the
// name. Payload cannot be deduced from the argument, so callers must spell it out, and the
// compiler does not check that it belongs to that name.
template <class Payload>
core::EventDoc Event(const Constant& name) {
  return core::EventDoc{
      .schema = name.first + "Event", .name = name.second, .varname = name.first, .payload = core::DocOf<Payload>()};
}

}  // namespace

// Lists ten enumerations by constant and then slips in an eleventh built from an array of values.
// A new entry placed before OutboxSource shifts the position used by the insert at the end.
std::vector<core::EnumDoc> ContractEnums() {
// A misspelt identifier does not compile, because the macro uses it both as text and as a member
// of the namespace.
#define C(name) TOLM_CONSTANT(contracts, name)
  std::vector<core::EnumDoc> enums{
      Enum("ChannelKind", {C(PlatformWhatsApp), C(PlatformInternal)}),
      Enum("ChannelStatus", {C(ChannelStatusCreated), C(ChannelStatusConnecting), C(ChannelStatusConnected),
                             C(ChannelStatusDisconnected), C(ChannelStatusDeleted)}),
      Enum("Direction", {C(DirectionSent), C(DirectionReceived)}),
      Enum("MessageType",
           {C(MessageTypeText), C(MessageTypeImage), C(MessageTypeVideo), C(MessageTypeAudio), C(MessageTypeDocument),
            C(MessageTypeSticker), C(MessageTypeLocation), C(MessageTypeContact), C(MessageTypePoll),
            C(MessageTypeList), C(MessageTypeButton), C(MessageTypeReaction), C(MessageTypeStatus)}),
      Enum("MessageAuthor", {C(MessageAuthorHuman), C(MessageAuthorSystem)}),
      Enum("ContactKind", {C(RemoteTypeUser), C(RemoteTypeGroup), C(RemoteTypeBroadcast)}),
      Enum("PresenceType", {C(PresenceTypeAvailable), C(PresenceTypeUnavailable), C(PresenceTypeComposing),
                            C(PresenceTypeRecording), C(PresenceTypePaused)}),
      Enum("ChatPresenceType", {C(ChatPresenceTypeComposing), C(ChatPresenceTypeRecording), C(ChatPresenceTypePaused)}),
      Enum("HistorySyncType", {C(HistorySyncTypeInitial), C(HistorySyncTypeRecent)}),
      Enum("OutboxSource", {C(OutboxSourceapi), C(OutboxSourcegateway), C(OutboxSourceintegration)}),
  };
#undef C
  // Its one value has no constant of its own.
  core::EnumDoc special{.name = "SpecialPlatformEventType", .values = {}, .varnames = {}};
  // Only values are filled here, so varnames stays empty and the two lists differ in length. Code
  // that reads an EnumDoc cannot assume a name for every value.
  for (auto v : contracts::SpecialPlatformEventTypeValues) special.values.emplace_back(v);
  // Position 9 lies between HistorySyncType, at 8, and OutboxSource, which moves from 9 to 10.
  enums.insert(enums.begin() + 9, std::move(special));
  return enums;
}

// The generator's main compares these values with the registered codes and stops with exit status
// 1 when the sets differ, so a code added or removed in one place must change in the other too.
// Since sets are compared, that check notices neither the order nor a duplicate.
core::EnumDoc ErrorCodes() {
#define CH(name) TOLM_CONSTANT(channel::errors, name)
#define CO(name) TOLM_CONSTANT(core, name)
  // The channel group, the messaging group, then the kernel's own codes.
  return Enum("ErrorCode",
              {CH(CodeChannelNotFound),
               CH(CodeChannelNotConnected),
               CH(CodeChannelNameAlreadyExists),
               CH(CodeChannelAlreadyConnected),
               CH(CodeInvalidPlatform),
               CH(CodeInvalidPresenceType),
               CH(CodeProxyHostRequired),
               CH(CodeProxyPortRequired),
               CH(CodeInvalidOwnerId),
               CH(CodeInvalidImage),
               CH(CodeChannelDeviceInvalidated),
               CH(CodeRemoteInvalidParams),
               CH(CodeRemoteDeleted),
               CH(CodeRemoteAlreadyPinned),
               CH(CodeRemoteNotPinned),
               CH(CodeRemoteAlreadyArchived),
               CH(CodeRemoteNotArchived),
               CH(CodeRemoteAlreadyDeleted),
               CH(CodeMessageDeleted),
               CH(CodeMessageAlreadyDeleted),
               CH(CodeInvalidNumber),
               CH(CodeMessageTooLong),
               CH(CodeInvalidMediaURL),
               CH(CodeMediaTooLarge),
               CH(CodeUnsupportedMediaType),
               CH(CodeMessageNotFound),
               CH(CodeTooFewPollOptions),
               CH(CodeTooManyPollOptions),
               CH(CodeTooManyButtons),
               CH(CodeCannotEditOthers),
               CH(CodeEmptyContactList),
               CH(CodeEmptySections),
               CH(CodeEmptyNumberList),
               CH(CodeInvalidAudioURL),
               CH(CodeAudioConversionFailed),
               CH(CodeInvalidStickerSource),
               CH(CodeInvalidCoordinates),
               CH(CodeInvalidStatusType),
               CH(CodeInvalidRemoteID),
               CH(CodeMessageSendFailed),
               CH(CodeMediaPathNotAllowed),
               CO(CodeInvalidID),
               CO(CodeBusinessRuleViolation),
               CO(CodeInvalidEntity),
               CO(CodeNotFound),
               CO(CodeEntityConflict),
               CO(CodeValidationFailed),
               CO(CodeUnauthorized),
               CO(CodeForbidden),
               CO(CodeBadRequest),
               CO(CodeMethodNotAllowed),
               CO(CodeDatabaseError),
               CO(CodeExternalServiceError),
               CO(CodeMissingEnvironmentVariable),
               CO(CodeOptimisticLockConflict),
               CO(CodeServiceUnavailable)});
#undef CO
#undef CH
}

// Pairs each integration event name with the type sent under it. Most payloads come from
// contracts; the two for created and updated remotes come from the channel's own events namespace,
// hence the ev prefix.
std::vector<core::EventDoc> ServerEvents() {
#define N(name) TOLM_CONSTANT(channel::handlers, name)
  using namespace contracts;
  namespace ev = channel::events;
  // The pairing is made by hand, and the names do not always mirror each other:
  // ChannelSpecialPlatformEventReceivedPayload goes with IntegrationSpecialPlatformEvent.
  return {
      Event<ChannelConnectedPayload>(N(IntegrationChannelConnected)),
      Event<ChannelDisconnectedPayload>(N(IntegrationChannelDisconnected)),
      Event<ChannelLoggedOutPayload>(N(IntegrationChannelLoggedOut)),
      Event<ChannelChatPresenceUpdatedPayload>(N(IntegrationChatPresenceUpdated)),
      Event<ChannelPresenceUpdatedPayload>(N(IntegrationPresenceUpdated)),
      Event<ChannelMembershipAddedPayload>(N(IntegrationMembershipAdded)),
      Event<ChannelMembershipRemovedPayload>(N(IntegrationMembershipRemoved)),
      Event<ChannelMessagesSyncedPayload>(N(IntegrationMessagesSynced)),
      Event<ChannelRemoteDeletedPayload>(N(IntegrationRemoteDeleted)),
      Event<ChannelRemotesSyncedPayload>(N(IntegrationRemotesSynced)),
      Event<ChannelSyncStartedPayload>(N(IntegrationSyncStarted)),
      Event<ChannelSyncProgressPayload>(N(IntegrationSyncProgress)),
      Event<ChannelSyncCompletedPayload>(N(IntegrationSyncCompleted)),
      Event<ChannelMessageReceivedPayload>(N(IntegrationMessageReceived)),
      Event<ChannelMessageDeliveredPayload>(N(IntegrationMessageDelivered)),
      Event<ChannelMessageSeenPayload>(N(IntegrationMessageSeen)),
      Event<ChannelSpecialPlatformEventReceivedPayload>(N(IntegrationSpecialPlatformEvent)),
      Event<ev::ChannelRemoteCreatedPayload>(N(IntegrationRemoteCreated)),
      Event<ev::ChannelRemoteUpdatedPayload>(N(IntegrationRemoteUpdated)),
  };
#undef N
}

#undef TOLM_CONSTANT

}  // namespace tolm::gateway::tools
