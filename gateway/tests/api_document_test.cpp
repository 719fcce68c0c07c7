// The API document the program serves, checked against the wire contract it describes: every figure and name
// below is written from the contract (routes, enumerations, records, event names, event payloads), not from the
// document.
#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/sqlite/test_temp_dir.h"
#include "gateway/tests/gateway_process.h"
#include "testkit/http_client.h"

namespace tolm::gateway::testing {
namespace {

namespace json = boost::json;
using base::sqlite::testing::TempDir;

// The strings of a JSON array, in the document's order, so comparing the result with a vector also
// checks order. A value that is no array, or an element that is no string, throws and fails the
// test instead of being skipped.
std::vector<std::string> Texts(const json::value& v) {
  std::vector<std::string> out;
  for (const auto& e : v.as_array()) out.emplace_back(e.as_string());
  return out;
}

// Ref("") yields the bare prefix, which the tests use both to recognise a reference and to cut it
// down to the schema's name.
std::string Ref(const std::string& name) { return "#/components/schemas/" + name; }
// The same as a JSON value, to compare with the document's.
json::value RefValue(const std::string& name) { return json::value(Ref(name)); }

// Every "$ref" anywhere in the document.
void CollectRefs(const json::value& v, std::vector<std::string>& out) {
  // Walks the tree depth first and follows no reference, so schemas that refer to each other
  // cannot make it loop. Duplicates are kept, and a "$ref" that is not a string throws. The
  // recursive call on the reference's own string ends at once, as a string is neither object nor
  // array.
  if (v.is_object()) {
    for (const auto& [k, child] : v.as_object()) {
      if (k == "$ref") out.emplace_back(child.as_string());
      CollectRefs(child, out);
    }
  } else if (v.is_array()) {
    for (const auto& child : v.as_array()) CollectRefs(child, out);
  }
}

// Starts one gateway for the whole suite, fetches its document once and shares the parsed tree
// with every test. The tests only read it, so their order does not matter.
class APIDocumentTest : public ::testing::Test {
 protected:
  // The temporary directory and the process live only inside this function; the tests work on the
  // parsed copy and need no running gateway. The directory is declared first, so it is destroyed
  // after the process that was given it.
  static void SetUpTestSuite() {
    TempDir dir;
    GatewayProcess gw(dir);
    const int port = gw.WaitServing();
    std::string output;
    // Collected before the first assertion, so that a gateway that never began to serve, or
    // answered with another status, shows its own output in the failure message.
    for (const auto& line : gw.Lines()) output += line + "\n";
    // A fatal assertion returns from this function and leaves doc_ null, which SetUp then reports
    // for each test that still runs.
    ASSERT_GT(port, 0) << output;
    auto r = testkit::HttpDo(port, "GET", "/api/openapi.json");
    ASSERT_EQ(r.status, 200) << output;
    // The fixture owns this allocation until TearDownTestSuite. A body that is not valid JSON
    // throws before the assignment, so doc_ is either null or a complete document.
    doc_ = new json::value(json::parse(r.body));
  }
  // Runs after a failed setup too: deleting a null pointer does nothing. Clearing the pointer
  // keeps a dangling one from passing the check in SetUp.
  static void TearDownTestSuite() {
    delete doc_;
    doc_ = nullptr;
  }
  // A fatal failure here makes GoogleTest skip the test body, which is why the tests dereference
  // doc_ without checking it.
  void SetUp() override { ASSERT_NE(doc_, nullptr) << "the document could not be read"; }
  // Each at() throws when its key is missing, so a document without this section fails the test
  // that asked for it.
  const json::object& Schemas() const { return doc_->at("components").at("schemas").as_object(); }
  // Throws for an unknown name. Tests that want a readable failure first assert that Schemas()
  // contains it.
  const json::object& Schema(const std::string& name) const { return Schemas().at(name).as_object(); }

  // Static because GoogleTest builds a new fixture object for each test, while the document has to
  // survive from one to the next.
  static json::value* doc_;
};

json::value* APIDocumentTest::doc_ = nullptr;

// Counts paths and operations, then checks that no reference in the document points at a schema
// that is not there.
TEST_F(APIDocumentTest, HasEveryRouteAndEveryReferenceResolves) {
  const auto& paths = doc_->at("paths").as_object();
  size_t operations = 0;
  // Each member of a path's object counts as one operation. A path with two methods therefore adds
  // 1 to the paths and 2 to the operations, which is why the two figures differ by one.
  for (const auto& [_, ops] : paths) operations += ops.as_object().size();
  // 37 channel routes, health and the event stream; two of the channel routes share a path.
  EXPECT_EQ(paths.size(), 38u);
  // 37 channel routes + health + the event stream = 39. A new route changes this figure, and the
  // one above as well unless it reuses a path.
  EXPECT_EQ(operations, 39u);
  std::vector<std::string> refs;
  CollectRefs(*doc_, refs);
  for (const auto& ref : refs) {
    // The prefix must be confirmed before it is cut off: substr throws on a text shorter than the
    // prefix, and any other text would leave a meaningless name. "#/components/schemas/ErrorCode"
    // passes and leaves "ErrorCode".
    ASSERT_TRUE(ref.starts_with(Ref(""))) << ref;
    EXPECT_TRUE(Schemas().contains(ref.substr(Ref("").size()))) << ref;
  }
}

// Compares the names of the document's schemas with the contract's in both directions, so a schema
// that was forgotten and one that was added without being defined here both fail.
TEST_F(APIDocumentTest, ListsEveryRecordTheContractDefinesAndNoOther) {
  // The event variants of ServerEvent are left out here; their names are read from the union
  // further down. The groups only help the reader, since the comparison works on sets.
  const std::vector<std::string> defined = {
      // The error body.
      "ErrorResponse", "ErrorCode",
      // The routes' success bodies and the records inside them.
      "CreateChannelOutput", "ListChannelsOutput", "ListChannelsItem", "GetChannelOutput", "DeleteChannelOutput",
      "ConnectChannelOutput", "RestartChannelOutput", "LogoutChannelOutput", "GetOrCreateChannelOutput",
      "CheckIsOnPlatformOutput", "ContactCheck", "SendTextOutput", "SendMediaOutput", "SendImageOutput",
      "SendVideoOutput", "SendFileOutput", "SendAudioOutput", "SendStickerOutput", "SendLinkOutput",
      "SendLocationOutput", "SendContactOutput", "SendPollOutput", "SendListOutput", "SendButtonOutput",
      "SendStatusOutput", "ForwardMessageOutput", "DeleteMessageOutput", "SendReactionOutput", "EditMessageOutput",
      "SendChatPresenceOutput", "HealthOutput", "HealthComponent",
      // The empty outputs of the routes that answer 204.
      "SetPresenceOutput", "PinRemoteOutput", "UnpinRemoteOutput", "ArchiveRemoteOutput", "UnarchiveRemoteOutput",
      "MuteRemoteOutput", "UnmuteRemoteOutput", "MarkRemoteAsUnreadOutput", "MarkRemoteAsSeenOutput",
      // Records inside request bodies.
      "ContactInfo", "ListSection", "ListRow", "PollOption", "ButtonItem",
      // The wire contract: its enumerations, then its payloads.
      "ChannelKind", "ChannelStatus", "Direction", "MessageType", "MessageAuthor", "ContactKind", "PresenceType",
      "ChatPresenceType", "HistorySyncType", "SpecialPlatformEventType", "OutboxSource",
      "ChannelSyncStartedPayload", "ChannelSyncProgressPayload", "ChannelSyncCompletedPayload",
      "ChannelConnectedPayload", "ChannelDisconnectedPayload", "ChannelLoggedOutPayload",
      "ChannelMessagesSyncedPayload", "ChannelRemotesSyncedPayload", "ChannelRemoteDeletedPayload",
      "ChannelPresenceUpdatedPayload", "ChannelChatPresenceUpdatedPayload", "ChannelMembershipAddedPayload",
      "ChannelMembershipRemovedPayload", "ChannelSpecialPlatformEventReceivedPayload",
      "ChannelMessageDeliveredPayload", "ChannelMessageSeenPayload", "ChannelMessageReceivedPayload",
      // The event stream: the union, its names, and the record that names every payload.
      "ServerEvent", "ServerEventName", "EventPayloads",
      // The channel events' payloads and platform data that EventPayloads names.
      "ChannelEvent", "ChannelMessageSentPayload", "ChannelMessageEditedPayload", "ChannelMessageDeletedPayload",
      "ChannelRemotePinnedPayload", "ChannelRemoteUnpinnedPayload", "ChannelRemoteArchivedPayload",
      "ChannelRemoteUnarchivedPayload", "ChannelRemoteMutedPayload", "ChannelRemoteUnmutedPayload",
      "ChannelRemoteMarkedAsUnreadPayload", "ChannelRemoteChatSeenPayload", "ChannelRemoteCreatedPayload",
      "ChannelRemoteUpdatedPayload", "WhatsAppChannelMessageReceivedPlatformData",
      "InternalChannelMessageReceivedPlatformData", "WhatsAppChannelMessageSentPlatformData",
      "InternalChannelMessageSentPlatformData", "InternalTextContent",
      // The WhatsApp adapter's pairing code, credentials and stored message contents, with the records inside them.
      "WhatsAppQRCodeUpdated", "WhatsAppCredentials", "WhatsAppTextContent", "WhatsAppImageContent",
      "WhatsAppVideoContent", "WhatsAppAudioContent", "WhatsAppDocumentContent", "WhatsAppStickerContent",
      "WhatsAppLocationContent", "WhatsAppContactContent", "WhatsAppPollContent", "WhatsAppReactionContent",
      "ExtendedTextData", "WhatsAppContextInfo", "ImageMessageData", "VideoMessageData", "AudioMessageData",
      "DocumentMessageData", "StickerMessageData", "LocationMessageData", "ContactMessageData", "ContactData",
      "PollMessageData", "ReactionMessageData", "ReactionKeyData",
  };
  // Guards the list itself against an accidental edit. A new record has to be added above and
  // counted here.
  EXPECT_EQ(defined.size(), 123u);
  std::set<std::string> expected(defined.begin(), defined.end());
  // The set drops repeated names, so a smaller set than list means a duplicate. Without this check
  // a repeated name could hide a missing one while the count above still held.
  EXPECT_EQ(expected.size(), defined.size()) << "a name is listed twice";
  // Besides these, one schema per integration event, each a variant of the union.
  for (const auto& variant : Schema("ServerEvent").at("oneOf").as_array()) {
    // These names come from the document, so this test vouches only for their number; the event
    // stream test checks what the schemas hold. A variant written inline, without "$ref", throws
    // here.
    expected.insert(std::string(variant.at("$ref").as_string()).substr(Ref("").size()));
  }
  // With 123 names listed, the set must reach 123 + 19 = 142. A variant that appears twice, or
  // that bears a name already listed, does not enlarge the set and so fails here. The 19 must
  // follow the event table of the event stream test.
  EXPECT_EQ(expected.size(), defined.size() + 19);
  std::set<std::string> listed;
  for (const auto& [name, _] : Schemas()) listed.emplace(name);
  std::vector<std::string> missing, extra;
  // set_difference needs both ranges sorted by the same order, which std::set provides. The first
  // call keeps what the contract has and the document lacks, the second the reverse; printing the
  // two apart tells at once which side to look at.
  std::ranges::set_difference(expected, listed, std::back_inserter(missing));
  std::ranges::set_difference(listed, expected, std::back_inserter(extra));
  EXPECT_TRUE(missing.empty()) << "missing: " << ::testing::PrintToString(missing);
  EXPECT_TRUE(extra.empty()) << "not defined: " << ::testing::PrintToString(extra);
}

// Checks each enumeration's values together with the constant names that the "x-enum-varnames"
// extension gives them.
TEST_F(APIDocumentTest, ListsTheWireContractsEnumerationsWithTheirConstantNames) {
  // The two lists are parallel: varnames[i] names the constant for values[i]. An empty varnames
  // means that the document must not carry the extension at all.
  struct Enum {
    std::string name;
    std::vector<std::string> values, varnames;
  };
  // Spelling and case are part of the contract: PresenceType has "COMPOSING" where
  // ChatPresenceType has "composing". Constant names are written out because they do not follow
  // from the schema's name, as with ContactKind, whose constants begin with RemoteType.
  const Enum enums[] = {
      {"ChannelKind", {"WHATSAPP", "INTERNAL"}, {"PlatformWhatsApp", "PlatformInternal"}},
      {"ChannelStatus",
       {"CREATED", "CONNECTING", "CONNECTED", "DISCONNECTED", "DELETED"},
       {"ChannelStatusCreated", "ChannelStatusConnecting", "ChannelStatusConnected", "ChannelStatusDisconnected",
        "ChannelStatusDeleted"}},
      {"Direction", {"SENT", "RECEIVED"}, {"DirectionSent", "DirectionReceived"}},
      {"MessageType",
       {"TEXT", "IMAGE", "VIDEO", "AUDIO", "DOCUMENT", "STICKER", "LOCATION", "CONTACT", "POLL", "LIST", "BUTTON",
        "REACTION", "STATUS"},
       {"MessageTypeText", "MessageTypeImage", "MessageTypeVideo", "MessageTypeAudio", "MessageTypeDocument",
        "MessageTypeSticker", "MessageTypeLocation", "MessageTypeContact", "MessageTypePoll", "MessageTypeList",
        "MessageTypeButton", "MessageTypeReaction", "MessageTypeStatus"}},
      {"MessageAuthor", {"HUMAN", "SYSTEM"}, {"MessageAuthorHuman", "MessageAuthorSystem"}},
      {"ContactKind", {"USER", "GROUP", "BROADCAST"}, {"RemoteTypeUser", "RemoteTypeGroup", "RemoteTypeBroadcast"}},
      {"PresenceType",
       {"AVAILABLE", "UNAVAILABLE", "COMPOSING", "RECORDING", "PAUSED"},
       {"PresenceTypeAvailable", "PresenceTypeUnavailable", "PresenceTypeComposing", "PresenceTypeRecording",
        "PresenceTypePaused"}},
      {"ChatPresenceType",
       {"composing", "recording", "paused"},
       {"ChatPresenceTypeComposing", "ChatPresenceTypeRecording", "ChatPresenceTypePaused"}},
      {"HistorySyncType", {"initial", "recent"}, {"HistorySyncTypeInitial", "HistorySyncTypeRecent"}},
      {"SpecialPlatformEventType", {"qr_code_updated"}, {}},  // the contract names no constant for it
      {"OutboxSource",
       {"api", "gateway", "integration"},
       {"OutboxSourceapi", "OutboxSourcegateway", "OutboxSourceintegration"}},
  };
  for (const Enum& e : enums) {
    // Fatal, because the lookup on the next line would throw without saying which enumeration was
    // missing. It also ends the test, so later enumerations go unchecked until this one is
    // present.
    ASSERT_TRUE(Schemas().contains(e.name)) << e.name;
    const auto& s = Schema(e.name);
    EXPECT_EQ(s.at("type"), "string") << e.name;
    // Whole vectors are compared, so order counts. If values and names were each compared as sets,
    // a swap in one list would pass although it gave two constants the wrong values.
    EXPECT_EQ(Texts(s.at("enum")), e.values) << e.name;
    // A missing extension and an empty array are different things here: with no constant names the
    // key itself has to be absent.
    if (e.varnames.empty()) {
      EXPECT_FALSE(s.contains("x-enum-varnames")) << e.name;
    } else {
      EXPECT_EQ(Texts(s.at("x-enum-varnames")), e.varnames) << e.name;
    }
  }
}

// The test of all schema names shows only that these names exist; this one shows that each is an
// object without fields.
TEST_F(APIDocumentTest, ListsTheEmptyOutputsOfTheRoutesThatAnswerNoContent) {
  for (const char* output : {"SetPresenceOutput", "PinRemoteOutput", "UnpinRemoteOutput", "ArchiveRemoteOutput",
                             "UnarchiveRemoteOutput", "MuteRemoteOutput", "UnmuteRemoteOutput",
                             "MarkRemoteAsUnreadOutput", "MarkRemoteAsSeenOutput"}) {
    ASSERT_TRUE(Schemas().contains(output)) << output;
    EXPECT_EQ(Schema(output).at("type"), "object") << output;
    // "properties" has to be present and empty. If it were left out, at() would throw, so an
    // output that merely omits its fields does not pass.
    EXPECT_TRUE(Schema(output).at("properties").as_object().empty()) << output;
  }
}

// Checks the error codes, their constant names and the order of both. The order is fixed by the
// table: a code added to the document must be inserted at the same place here, not just appended.
TEST_F(APIDocumentTest, ListsEveryErrorCodeUnderItsConstantsNameChannelGroupsFirst) {
  // Code and constant stand side by side because neither can be derived from the other:
  // "INTEGRATION_NOT_FOUND" belongs to CodeChannelNotFound, while "NOT_FOUND" belongs to
  // CodeNotFound.
  const std::vector<std::pair<std::string, std::string>> codes = {
      // The channel group.
      {"INTEGRATION_NOT_FOUND", "CodeChannelNotFound"},
      {"INTEGRATION_NOT_CONNECTED", "CodeChannelNotConnected"},
      {"INTEGRATION_NAME_ALREADY_EXISTS", "CodeChannelNameAlreadyExists"},
      {"INTEGRATION_ALREADY_CONNECTED", "CodeChannelAlreadyConnected"},
      {"INVALID_PLATFORM", "CodeInvalidPlatform"},
      {"INVALID_PRESENCE_TYPE", "CodeInvalidPresenceType"},
      {"PROXY_HOST_REQUIRED_WHEN_ENABLED", "CodeProxyHostRequired"},
      {"PROXY_PORT_REQUIRED_WHEN_ENABLED", "CodeProxyPortRequired"},
      {"INVALID_OWNER_ID", "CodeInvalidOwnerId"},
      {"INVALID_IMAGE", "CodeInvalidImage"},
      {"CHANNEL_DEVICE_INVALIDATED", "CodeChannelDeviceInvalidated"},
      {"REMOTE_INVALID_PARAMS", "CodeRemoteInvalidParams"},
      {"REMOTE_DELETED", "CodeRemoteDeleted"},
      {"REMOTE_ALREADY_PINNED", "CodeRemoteAlreadyPinned"},
      {"REMOTE_NOT_PINNED", "CodeRemoteNotPinned"},
      {"REMOTE_ALREADY_ARCHIVED", "CodeRemoteAlreadyArchived"},
      {"REMOTE_NOT_ARCHIVED", "CodeRemoteNotArchived"},
      {"REMOTE_ALREADY_DELETED", "CodeRemoteAlreadyDeleted"},
      {"MESSAGE_DELETED", "CodeMessageDeleted"},
      {"MESSAGE_ALREADY_DELETED", "CodeMessageAlreadyDeleted"},
      // The messaging group.
      {"INVALID_NUMBER", "CodeInvalidNumber"},
      {"MESSAGE_TOO_LONG", "CodeMessageTooLong"},
      {"INVALID_MEDIA_URL", "CodeInvalidMediaURL"},
      {"MEDIA_TOO_LARGE", "CodeMediaTooLarge"},
      {"UNSUPPORTED_MEDIA_TYPE", "CodeUnsupportedMediaType"},
      {"MESSAGE_NOT_FOUND", "CodeMessageNotFound"},
      {"TOO_FEW_POLL_OPTIONS", "CodeTooFewPollOptions"},
      {"TOO_MANY_POLL_OPTIONS", "CodeTooManyPollOptions"},
      {"TOO_MANY_BUTTONS", "CodeTooManyButtons"},
      {"CANNOT_EDIT_OTHERS_MESSAGE", "CodeCannotEditOthers"},
      {"EMPTY_CONTACT_LIST", "CodeEmptyContactList"},
      {"EMPTY_SECTIONS", "CodeEmptySections"},
      {"EMPTY_NUMBER_LIST", "CodeEmptyNumberList"},
      {"INVALID_AUDIO_URL", "CodeInvalidAudioURL"},
      {"AUDIO_CONVERSION_FAILED", "CodeAudioConversionFailed"},
      {"INVALID_STICKER_SOURCE", "CodeInvalidStickerSource"},
      {"INVALID_COORDINATES", "CodeInvalidCoordinates"},
      {"INVALID_STATUS_TYPE", "CodeInvalidStatusType"},
      {"INVALID_REMOTE_ID", "CodeInvalidRemoteID"},
      {"MESSAGE_SEND_FAILED", "CodeMessageSendFailed"},
      {"MEDIA_PATH_NOT_ALLOWED", "CodeMediaPathNotAllowed"},
      // The core codes.
      {"INVALID_ID", "CodeInvalidID"},
      {"BUSINESS_RULE_VIOLATION", "CodeBusinessRuleViolation"},
      {"INVALID_ENTITY", "CodeInvalidEntity"},
      {"NOT_FOUND", "CodeNotFound"},
      {"ENTITY_CONFLICT", "CodeEntityConflict"},
      {"VALIDATION_FAILED", "CodeValidationFailed"},
      {"UNAUTHORIZED", "CodeUnauthorized"},
      {"FORBIDDEN", "CodeForbidden"},
      {"BAD_REQUEST", "CodeBadRequest"},
      {"METHOD_NOT_ALLOWED", "CodeMethodNotAllowed"},
      {"DATABASE_ERROR", "CodeDatabaseError"},
      {"EXTERNAL_SERVICE_ERROR", "CodeExternalServiceError"},
      {"MISSING_ENVIRONMENT_VARIABLE", "CodeMissingEnvironmentVariable"},
      {"OPTIMISTIC_LOCK_CONFLICT", "CodeOptimisticLockConflict"},
      // Beside the kernel's codes: the answer to a request that ended before it was served.
      {"SERVICE_UNAVAILABLE", "CodeServiceUnavailable"},
  };
  // 20 channel codes + 21 messaging codes + 14 core codes + 1 for the unserved request = 56.
  EXPECT_EQ(codes.size(), 56u);
  // The document keeps values and names in two separate arrays, so the pairs are split the same
  // way, index for index. The table's form ensures that no code can lack a name.
  std::vector<std::string> values, varnames;
  for (const auto& [code, name] : codes) {
    values.push_back(code);
    varnames.push_back(name);
  }
  const auto& schema = Schema("ErrorCode");
  EXPECT_EQ(schema.at("type"), "string");
  EXPECT_EQ(Texts(schema.at("enum")), values);
  EXPECT_EQ(Texts(schema.at("x-enum-varnames")), varnames);
}

// One row of the table of payload records. The lists times and raw work both ways: a field named
// there must carry the matching mark, and a field not named there must not.
struct Record {
  std::string name;
  std::vector<std::string> keys;      // in the contract's order
  std::vector<std::string> required;  // the fields with the rule "required"
  std::vector<std::string> times;     // points in time
  std::vector<std::string> raw;       // raw JSON
};

TEST_F(APIDocumentTest, ListsTheWireContractsRecordsWithTheirFormats) {
  // The connected and disconnected payloads have the same four fields. In both, platformData is a
  // key but not a required one, so the required list is written out separately.
  const std::vector<std::string> kCP = {"channelId", "platform", "platformData", "ownerId"};
  // A field that is in the keys but not among the required ones may be absent from an event, such
  // as "self" in the seen payload or "isAdmin" in the membership payload.
  const Record records[] = {
      {"ChannelSyncStartedPayload",
       {"channelId", "ownerId", "startedAt"},
       {"channelId", "ownerId", "startedAt"},
       {"startedAt"},
       {}},
      {"ChannelSyncProgressPayload",
       {"channelId", "ownerId", "historySyncType", "percent"},
       {"channelId", "ownerId", "historySyncType", "percent"},
       {},
       {}},
      {"ChannelSyncCompletedPayload",
       {"channelId", "ownerId", "completedAt"},
       {"channelId", "ownerId", "completedAt"},
       {"completedAt"},
       {}},
      {"ChannelConnectedPayload", kCP, {"channelId", "platform", "ownerId"}, {}, {"platformData"}},
      {"ChannelDisconnectedPayload", kCP, {"channelId", "platform", "ownerId"}, {}, {"platformData"}},
      {"ChannelLoggedOutPayload",
       {"channelId", "reason", "platform", "platformData", "ownerId"},
       {"channelId", "reason", "platform", "ownerId"},
       {},
       {"platformData"}},
      {"ChannelMessagesSyncedPayload",
       {"channelId", "ownerId", "total", "inserted"},
       {"channelId", "ownerId", "total", "inserted"},
       {},
       {}},
      {"ChannelRemotesSyncedPayload",
       {"channelId", "ownerId", "total", "inserted"},
       {"channelId", "ownerId", "total", "inserted"},
       {},
       {}},
      {"ChannelRemoteDeletedPayload",
       {"channelId", "remoteId", "at", "ownerId"},
       {"channelId", "remoteId", "at", "ownerId"},
       {"at"},
       {}},
      {"ChannelPresenceUpdatedPayload",
       {"channelId", "remoteId", "unavailable", "lastSeen", "observedAt", "ownerId"},
       {"channelId", "remoteId", "observedAt", "ownerId"},
       {"observedAt"},
       {}},
      {"ChannelChatPresenceUpdatedPayload",
       {"channelId", "chatId", "senderId", "state", "observedAt", "ownerId"},
       {"channelId", "chatId", "senderId", "state", "observedAt", "ownerId"},
       {"observedAt"},
       {}},
      {"ChannelMembershipAddedPayload",
       {"channelId", "groupId", "memberId", "isAdmin", "joinedAt", "ownerId"},
       {"channelId", "groupId", "memberId", "joinedAt", "ownerId"},
       {"joinedAt"},
       {}},
      {"ChannelMembershipRemovedPayload",
       {"channelId", "groupId", "memberId", "removedAt", "ownerId"},
       {"channelId", "groupId", "memberId", "removedAt", "ownerId"},
       {"removedAt"},
       {}},
      {"ChannelSpecialPlatformEventReceivedPayload",
       {"channelId", "eventName", "eventType", "platform", "payload", "ownerId"},
       {"channelId", "eventName", "eventType", "platform", "payload", "ownerId"},
       {},
       {"payload"}},
      {"ChannelMessageDeliveredPayload",
       {"channelId", "remoteId", "senderId", "messageIds", "timestamp", "platform", "ownerId"},
       {"channelId", "remoteId", "senderId", "messageIds", "timestamp", "platform", "ownerId"},
       {},
       {}},
      {"ChannelMessageSeenPayload",
       {"channelId", "remoteId", "senderId", "messageIds", "timestamp", "self", "platform", "ownerId"},
       {"channelId", "remoteId", "senderId", "messageIds", "timestamp", "platform", "ownerId"},
       {},
       {}},
      {"ChannelMessageReceivedPayload",
       {"channelId", "messageId", "internalMessageId", "remoteId", "senderId", "fromMe", "author", "isGroup",
        "timestamp", "occurredAt", "observedAt", "messageType", "content", "platform", "platformData", "ownerId"},
       {"channelId", "messageId", "internalMessageId", "remoteId", "senderId", "author", "timestamp", "occurredAt",
        "observedAt", "messageType", "platform", "ownerId"},
       {"occurredAt", "observedAt"},
       {"content", "platformData"}},
  };
  // These are the payloads listed under the wire contract; the created and updated remote
  // payloads, which the event stream also uses, have no row here.
  EXPECT_EQ(std::size(records), 17u);
  // Takes its argument by value, so the table's rows and the fresh lists can both be passed
  // without being changed. Sorting makes the comparisons ignore order yet still notice a repeated
  // or missing entry.
  auto sorted = [](std::vector<std::string> v) {
    std::ranges::sort(v);
    return v;
  };
  for (const Record& r : records) {
    ASSERT_TRUE(Schemas().contains(r.name)) << r.name;
    const auto& s = Schema(r.name);
    const auto& props = s.at("properties").as_object();
    std::vector<std::string> keys;
    for (const auto& [k, _] : props) keys.emplace_back(k);
    // Equality of the full lists means that an extra property fails as surely as a missing one.
    // The order in which the document lists the properties is not checked.
    EXPECT_EQ(sorted(keys), sorted(r.keys)) << r.name;
    // Every row has at least one required field, so the "required" array must exist; at() throws
    // if it does not.
    EXPECT_EQ(sorted(Texts(s.at("required"))), sorted(r.required)) << r.name;
    for (const auto& [k, p] : props) {
      const auto& prop = p.as_object();
      // Times are recognised by the row and not by the field's name. "timestamp" in the message
      // payloads and "lastSeen" in the presence payload are in no times list, so they must carry
      // no format.
      const bool time = std::ranges::count(r.times, k) != 0;
      // UUIDs are recognised by name, the same in all records. Other identifiers, such as
      // remoteId, senderId, messageId and ownerId, fall to the branch that forbids a format. A new
      // UUID field has to be added to this condition.
      const bool uuid = k == "channelId" || k == "internalMessageId";
      if (time || uuid) {
        EXPECT_EQ(prop.at("type"), "string") << r.name << "." << k;
        // In ChannelMessageReceivedPayload this expects "uuid" for channelId and internalMessageId
        // and "date-time" for occurredAt and observedAt. No field in the table is both a time and
        // a UUID, so the choice is never ambiguous.
        EXPECT_EQ(prop.at("format"), time ? "date-time" : "uuid") << r.name << "." << k;
      } else {
        EXPECT_FALSE(prop.contains("format")) << r.name << "." << k;
      }
      // Comparing two booleans tests both directions at once: the mark must be on "platformData"
      // and "content" where the row lists them as raw, and on nothing else. Only its presence is
      // checked, not its value.
      EXPECT_EQ(prop.contains("x-unknown"), std::ranges::count(r.raw, k) != 0) << r.name << "." << k;
    }
  }
  // Times kept as text are times all the same.
  for (const char* output :
       {"CreateChannelOutput", "GetOrCreateChannelOutput", "GetChannelOutput", "ListChannelsItem"}) {
    // These route outputs have no row in the table above, so only the format of their creation
    // time is checked here.
    EXPECT_EQ(Schema(output).at("properties").at("createdAt").at("format"), "date-time") << output;
  }
}

// Follows the chain from the route to the union, from the union's mapping to each event's schema,
// and from there to the payload record. A break at any link means that a client generated from the
// document could not tell the type of an event it received.
TEST_F(APIDocumentTest, TheEventStreamAnswersWithTheUnionOfTheIntegrationEvents) {
  // Every integration event name with its payload record.
  const std::vector<std::pair<std::string, std::string>> events = {
      {"integration.channel.connected", "ChannelConnectedPayload"},
      {"integration.channel.disconnected", "ChannelDisconnectedPayload"},
      {"integration.channel.logged_out", "ChannelLoggedOutPayload"},
      {"integration.channel.chat_presence_updated", "ChannelChatPresenceUpdatedPayload"},
      {"integration.channel.presence_updated", "ChannelPresenceUpdatedPayload"},
      {"integration.channel.membership_added", "ChannelMembershipAddedPayload"},
      {"integration.channel.membership_removed", "ChannelMembershipRemovedPayload"},
      {"integration.channel.messages_synced", "ChannelMessagesSyncedPayload"},
      {"integration.channel.remote_deleted", "ChannelRemoteDeletedPayload"},
      {"integration.channel.remotes_synced", "ChannelRemotesSyncedPayload"},
      {"integration.channel.sync_started", "ChannelSyncStartedPayload"},
      {"integration.channel.sync_progress", "ChannelSyncProgressPayload"},
      {"integration.channel.sync_completed", "ChannelSyncCompletedPayload"},
      {"integration.channel_message.received", "ChannelMessageReceivedPayload"},
      {"integration.channel_message.delivered", "ChannelMessageDeliveredPayload"},
      {"integration.channel_message.seen", "ChannelMessageSeenPayload"},
      {"integration.channel_special_platform_event.received", "ChannelSpecialPlatformEventReceivedPayload"},
      {"integration.channel.remote_created", "ChannelRemoteCreatedPayload"},
      {"integration.channel.remote_updated", "ChannelRemoteUpdatedPayload"},
  };
  // The path is written without the prefix seen in the document's own address; at() throws if the
  // route, the method or the 200 answer is missing.
  const auto& stream = doc_->at("paths").at("/events").at("get").at("responses").at("200");
  // A stream of server-sent events, as the route answers.
  ASSERT_EQ(stream.at("content").as_object().size(), 1u) << json::serialize(stream);
  // Together with the single content type asserted above, this rules out a second description of
  // the stream, for instance as plain JSON.
  EXPECT_EQ(stream.at("content").at("text/event-stream").at("schema").at("$ref"), RefValue("ServerEvent"));

  const auto& union_schema = Schema("ServerEvent");
  const auto& variants = union_schema.at("oneOf").as_array();
  const auto& discriminator = union_schema.at("discriminator").as_object();
  // The discriminator tells a reader of the document which field selects the variant. It has to be
  // the field whose enumeration is checked for each event below.
  EXPECT_EQ(discriminator.at("propertyName"), "name");
  const auto& mapping = discriminator.at("mapping").as_object();
  // Equal sizes close the gap left by the loop, which only looks for the table's events: with 19
  // entries on each side and every one of them found, there is no room for an event that the table
  // lacks.
  EXPECT_EQ(variants.size(), events.size());
  EXPECT_EQ(mapping.size(), events.size());
  std::vector<std::string> names;
  for (const auto& [name, payload] : events) {
    names.push_back(name);
    ASSERT_TRUE(mapping.contains(name)) << name;
    const std::string ref(mapping.at(name).as_string());
    // The mapping and the list of variants are separate parts of the document, so an event could
    // be mapped to a schema that the union does not include. This ties the two together.
    EXPECT_TRUE(std::ranges::any_of(variants, [&](const json::value& v) { return v.at("$ref") == json::value(ref); }))
        << name;
    // The mapped value is a full reference, so the prefix is cut off to find the schema: what
    // follows "#/components/schemas/" is its name.
    const auto& event = Schema(ref.substr(Ref("").size()));
    const auto& props = event.at("properties").as_object();
    // An enumeration of exactly one value makes the name a tag, so each variant admits its own
    // event name and no other. It also keeps two events from sharing one schema.
    EXPECT_EQ(Texts(props.at("name").at("enum")), std::vector<std::string>{name});
    EXPECT_EQ(props.at("payload").at("$ref"), RefValue(payload)) << name;
    EXPECT_EQ(props.at("id").at("format"), "uuid");
    EXPECT_EQ(props.at("time").at("format"), "date-time");
    EXPECT_EQ(props.at("ownerId").at("type"), "string");
    // Kept in a variable because Texts returns a new vector on each call; begin and end taken from
    // two separate calls would not belong to the same range.
    const std::vector<std::string> required = Texts(event.at("required"));
    // Compared as sets, since the order of required fields has no meaning. All five fields are
    // required, so a variant with an optional one fails.
    EXPECT_EQ(std::set<std::string>(required.begin(), required.end()),
              (std::set<std::string>{"id", "ownerId", "time", "name", "payload"}));
  }
  const auto& event_names = Schema("ServerEventName");
  // Here order does count: the names were gathered in the order of the event table, so the table
  // has to keep the document's order even though the checks on the mapping would accept another.
  EXPECT_EQ(Texts(event_names.at("enum")), names);
  // Only the number of constant names is checked, one for each event name, not their spelling.
  EXPECT_EQ(event_names.at("x-enum-varnames").as_array().size(), names.size());
}

// EventPayloads serves to name records, including ones that no event of the union refers to. The
// test pins down which key leads to which record.
TEST_F(APIDocumentTest, EventPayloadsNamesEveryPayloadRecordUnderItsKey) {
  // The keys follow no single rule and so are written out: "remoteMarkedUnread" stands for
  // ChannelRemoteMarkedAsUnreadPayload, and the platform data records and InternalTextContent keep
  // their own names, capital included.
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"channelConnected", "ChannelConnectedPayload"},
      {"channelDisconnected", "ChannelDisconnectedPayload"},
      {"channelLoggedOut", "ChannelLoggedOutPayload"},
      {"messageReceived", "ChannelMessageReceivedPayload"},
      {"messageDelivered", "ChannelMessageDeliveredPayload"},
      {"messageSeen", "ChannelMessageSeenPayload"},
      {"specialPlatformEvent", "ChannelSpecialPlatformEventReceivedPayload"},
      {"presenceUpdated", "ChannelPresenceUpdatedPayload"},
      {"chatPresenceUpdated", "ChannelChatPresenceUpdatedPayload"},
      {"remoteUpdated", "ChannelRemoteUpdatedPayload"},
      {"syncStarted", "ChannelSyncStartedPayload"},
      {"syncProgress", "ChannelSyncProgressPayload"},
      {"syncCompleted", "ChannelSyncCompletedPayload"},
      {"channelEvent", "ChannelEvent"},
      {"messageSent", "ChannelMessageSentPayload"},
      {"messageEdited", "ChannelMessageEditedPayload"},
      {"messageDeleted", "ChannelMessageDeletedPayload"},
      {"remotePinned", "ChannelRemotePinnedPayload"},
      {"remoteUnpinned", "ChannelRemoteUnpinnedPayload"},
      {"remoteArchived", "ChannelRemoteArchivedPayload"},
      {"remoteUnarchived", "ChannelRemoteUnarchivedPayload"},
      {"remoteMuted", "ChannelRemoteMutedPayload"},
      {"remoteUnmuted", "ChannelRemoteUnmutedPayload"},
      {"remoteMarkedUnread", "ChannelRemoteMarkedAsUnreadPayload"},
      {"remoteChatSeen", "ChannelRemoteChatSeenPayload"},
      {"remoteCreated", "ChannelRemoteCreatedPayload"},
      {"remoteDeleted", "ChannelRemoteDeletedPayload"},
      {"remotesSynced", "ChannelRemotesSyncedPayload"},
      {"messagesSynced", "ChannelMessagesSyncedPayload"},
      {"membershipAdded", "ChannelMembershipAddedPayload"},
      {"membershipRemoved", "ChannelMembershipRemovedPayload"},
      {"WhatsAppChannelMessageReceivedPlatformData", "WhatsAppChannelMessageReceivedPlatformData"},
      {"InternalChannelMessageReceivedPlatformData", "InternalChannelMessageReceivedPlatformData"},
      {"WhatsAppChannelMessageSentPlatformData", "WhatsAppChannelMessageSentPlatformData"},
      {"InternalChannelMessageSentPlatformData", "InternalChannelMessageSentPlatformData"},
      {"whatsAppQRCodeUpdated", "WhatsAppQRCodeUpdated"},
      {"whatsAppCredentials", "WhatsAppCredentials"},
      {"whatsAppTextContent", "WhatsAppTextContent"},
      {"whatsAppImageContent", "WhatsAppImageContent"},
      {"whatsAppVideoContent", "WhatsAppVideoContent"},
      {"whatsAppAudioContent", "WhatsAppAudioContent"},
      {"whatsAppDocumentContent", "WhatsAppDocumentContent"},
      {"whatsAppStickerContent", "WhatsAppStickerContent"},
      {"whatsAppLocationContent", "WhatsAppLocationContent"},
      {"whatsAppContactContent", "WhatsAppContactContent"},
      {"whatsAppPollContent", "WhatsAppPollContent"},
      {"whatsAppReactionContent", "WhatsAppReactionContent"},
      {"InternalTextContent", "InternalTextContent"},
  };
  EXPECT_EQ(entries.size(), 48u);
  const auto& props = Schema("EventPayloads").at("properties").as_object();
  // With equal sizes and every key of the table found below, the record can have no further
  // property.
  EXPECT_EQ(props.size(), entries.size());
  for (const auto& [key, record] : entries) {
    // Fatal, so that a missing key is reported by name and not as an exception from the lookups
    // that follow.
    ASSERT_TRUE(props.contains(key)) << key;
    // An optional reference: the one record, nullable.
    EXPECT_EQ(props.at(key).at("allOf").at(0).at("$ref"), RefValue(record)) << key;
    // The reference sits inside "allOf" because OpenAPI 3.0 ignores whatever stands beside a bare
    // "$ref"; written next to one, "nullable" would have no effect.
    EXPECT_EQ(props.at(key).at("nullable"), true) << key;
  }
  // The content wrappers keep their single key; the pairing code its one required member.
  EXPECT_EQ(Schema("WhatsAppImageContent").at("properties").at("imageMessage").at("$ref"),
            RefValue("ImageMessageData"));
  // Here the property is the bare reference, without the "allOf" wrapper of the entries above.
  EXPECT_EQ(Schema("WhatsAppPollContent").at("properties").at("pollMessage").at("$ref"), RefValue("PollMessageData"));
  // An exact comparison: a second required member would fail as well as a missing "code".
  EXPECT_EQ(Texts(Schema("WhatsAppQRCodeUpdated").at("required")), std::vector<std::string>{"code"});
}

}  // namespace
}  // namespace tolm::gateway::testing
