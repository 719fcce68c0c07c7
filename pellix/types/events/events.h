// The events the client hands to its user, one record type per kind. Field order follows the protocol's records.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "base/time.h"
#include "pellix/proto/message_application_sub.h"
#include "pellix/types/call.h"
#include "pellix/types/events/event.h"
#include "pellix/types/group.h"
#include "pellix/types/jid.h"
#include "pellix/types/json_forms.h"
#include "pellix/types/message.h"
#include "pellix/types/newsletter.h"
#include "pellix/types/passkey.h"
#include "pellix/types/presence.h"
#include "pellix/types/string_enum.h"
#include "pellix/types/user.h"
#include "instamadilloTransportPayload/InstamadilloTransportPayload.pb.h"
#include "waCompanionReg/WACompanionReg.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "waMsgApplication/WAMsgApplication.pb.h"
#include "waMsgTransport/WAMsgTransport.pb.h"
#include "waSyncAction/WAWebProtobufSyncAction.pb.h"
#include "waWeb/WAWebProtobufsWeb.pb.h"

namespace pellix::binary {
// Declared only, which is enough for a shared_ptr member. Code that looks inside a node has to
// include the node's own header.
struct Node;  // a binary XML node; events only carry references to whole nodes
}

namespace pellix::events {

using types::JID;
using NodePtr = std::shared_ptr<binary::Node>;

// ---- Reasons ----

// Why a login failed.
struct ConnectFailureReason {
  // Kept as the plain number, so a code that has no constant below still reaches the user
  // unchanged.
  int64_t code = 0;

  // "<code>: <text>", "unknown error" for a code without a text.
  std::string String() const;
  std::string NumberString() const { return std::to_string(code); }
  // 401, 403 and 406: the device is no longer linked.
  bool IsLoggedOut() const { return code == 401 || code == 403 || code == 406; }
  friend bool operator==(const ConnectFailureReason&, const ConnectFailureReason&) = default;
};
// These constants name some codes; the record may hold others. They are compared as whole records,
// by code alone.
inline constexpr ConnectFailureReason ConnectFailureLoggedOut{401};
// IsLoggedOut is false for this one: a ban does not unlink the device.
inline constexpr ConnectFailureReason ConnectFailureTempBanned{402};
inline constexpr ConnectFailureReason ConnectFailureMainDeviceGone{403};
inline constexpr ConnectFailureReason ConnectFailureClientOutdated{405};
inline constexpr ConnectFailureReason ConnectFailureUnknownLogout{406};
inline constexpr ConnectFailureReason ConnectFailureBadUserAgent{409};
inline constexpr ConnectFailureReason ConnectFailureCATExpired{413};
inline constexpr ConnectFailureReason ConnectFailureCATInvalid{414};
inline constexpr ConnectFailureReason ConnectFailureInternalServerError{500};
inline constexpr ConnectFailureReason ConnectFailureServiceUnavailable{503};

// Why the account was temporarily banned.
struct TempBanReason {
  // A numbering of its own, such as 102, unrelated to the login failure codes; the separate type
  // keeps the two from being compared by mistake.
  int64_t code = 0;
  // "<code>: <text>", with a generic text for codes without one.
  std::string String() const;
  friend bool operator==(const TempBanReason&, const TempBanReason&) = default;
};

// ---- Connection and login ----

struct Connected {};
// Connected and Disconnected go through one queue and arrive in the order they happened, also
// across quick reconnects. A handler that is slow with this event therefore holds back the next
// Connected. The client may be disconnected from inside the handler.
struct Disconnected {};
struct KeepAliveTimeout {
  int64_t ErrorCount = 0;
  base::Time LastSuccess;
};
struct KeepAliveRestored {};
struct StreamReplaced {
  // Callers reach this method, and its namesakes in the records below, through the free function
  // PermanentDisconnectDescription, which tests for each type by name. The method alone does not
  // make an event count as permanent.
  std::string PermanentDisconnectDescription() const { return "stream replaced"; }
};
// Has no description of a permanent end, so PermanentDisconnectDescription gives nullopt for it.
struct StreamError {
  std::string Code;
  NodePtr Raw;
};
struct ManualLoginReconnect {};
struct LoggedOut {
  bool OnConnect = false;
  ConnectFailureReason Reason;
  // Only the reason, without a prefix: code 401 gives "401: logged out from another device".
  std::string PermanentDisconnectDescription() const { return Reason.String(); }
};
struct ConnectFailure {
  ConnectFailureReason Reason;
  // Not part of the description below, so whoever wants it in a log has to add it.
  std::string Message;
  NodePtr Raw;
  // Code 503 gives "connect failure: 503: unknown error".
  std::string PermanentDisconnectDescription() const { return "connect failure: " + Reason.String(); }
};
struct TemporaryBan {
  TempBanReason Code;
  // Zero stands for no known expiry, and String then leaves out the sentence about it. 24 hours
  // read "The ban expires in 24h0m0s".
  base::Duration Expire{0};
  // The long form names the time left; without an expiry only the reason.
  std::string String() const;
  // String brings its own opening, so code 102 without an expiry reads "temporarily banned: You've
  // been temporarily banned: 102: too many people blocked you".
  std::string PermanentDisconnectDescription() const { return "temporarily banned: " + String(); }
};
struct ClientOutdated {
  std::string PermanentDisconnectDescription() const { return "client outdated"; }
};
struct CATRefreshError {
  std::optional<base::Error> Error;
  // A fixed text; the cause is found only in Error, which may be empty.
  std::string PermanentDisconnectDescription() const { return "CAT refresh failed"; }
};
struct OfflineSyncPreview {
  int64_t Total = 0;
  int64_t AppDataChanges = 0;
  int64_t Messages = 0;
  int64_t Notifications = 0;
  int64_t Receipts = 0;
};
struct OfflineSyncCompleted {
  // Taken from the count attribute of the service's offline node: count="7" arrives as 7. The
  // event is dispatched inline by a node handler, so a handler that blocks on it also holds up the
  // nodes behind it.
  int64_t Count = 0;
};

// The description of an event after which the client will not reconnect by itself, or nullopt for any other event.
std::optional<std::string> PermanentDisconnectDescription(const Event& event);

// ---- Pairing ----

struct QR {
  std::vector<std::string> Codes;
};
struct PairSuccess {
  JID ID;
  JID LID;
  std::string BusinessName;
  std::string Platform;
  std::shared_ptr<WACompanionReg::ClientPairingProps> Props;
};
// Carries what PairSuccess carries, plus the error. Because Event::Is and Event::As compare exact
// types, a handler that asks for PairSuccess does not get this event, despite the inheritance.
struct PairError : PairSuccess {
  std::optional<base::Error> Error;
};
struct QRScannedWithoutMultidevice {};
struct PairPasskeyRequest {
  std::shared_ptr<types::WebAuthnPublicKey> PublicKey;
};
struct PairPasskeyConfirmation {
  std::string Code;
  bool SkipHandoffUX = false;
};
struct PairPasskeyError {
  std::optional<base::Error> Error;
  bool Continuation = false;
};
// Both secrets in standard base64.
struct RotateADVSecret {
  std::string OldSecret;
  std::string NewSecret;
};

// ---- Messages ----

using UnavailableType = types::StringEnum<struct UnavailableTypeTag>;
inline const UnavailableType UnavailableTypeUnknown{""};

using DecryptFailMode = types::StringEnum<struct DecryptFailModeTag>;
inline const DecryptFailMode DecryptFailShow{""};
inline const DecryptFailMode DecryptFailHide{"hide"};

struct NewsletterMessageMeta {
  base::Time EditTS;
  base::Time OriginalTS;
};

// Whoever builds the record fills RawMessage and then calls UnwrapRaw, which derives Message and
// the flags from it. The class must not declare a constructor: C++ allows a data member with the
// class's own name only without one. That is also why the type is spelled events::Message inside
// it.
struct Message {
  types::MessageInfo Info;
  // After unwrapping it usually points into the tree of RawMessage and shares its ownership, so it
  // stays valid by itself, and a change made through it shows in RawMessage too.
  std::shared_ptr<WAWebProtobufsE2E::Message> Message;  // the content after UnwrapRaw
  bool IsEphemeral = false;
  // Set for all three view-once wrappers, so this one flag answers whether a message is view-once.
  // The v2 wrapper also sets IsViewOnceV2, and the v2 extension sets all three flags.
  bool IsViewOnce = false;
  bool IsViewOnceV2 = false;
  bool IsViewOnceV2Extension = false;
  bool IsDocumentWithCaption = false;
  bool IsLottieSticker = false;
  bool IsBotInvoke = false;
  bool IsEdit = false;
  std::shared_ptr<WAWebProtobufsWeb::WebMessageInfo> SourceWebMsg;
  std::string UnavailableRequestID;
  int64_t RetryCount = 0;
  std::shared_ptr<events::NewsletterMessageMeta> NewsletterMeta;
  // UnwrapRaw never replaces it, but may copy its context info into the inner content that Message
  // points to, which is part of this same tree.
  std::shared_ptr<WAWebProtobufsE2E::Message> RawMessage;  // the content as decrypted

  // Peels the wrapper messages off RawMessage into Message, setting the matching flags.
  events::Message& UnwrapRaw();
};

struct FBMessage {
  types::MessageInfo Info;
  // Empty until a decoded message is stored; it then holds exactly one kind, so at most one of the
  // two accessors below returns a pointer.
  std::optional<proto::MessageApplicationSub> Message;
  int64_t RetryCount = 0;
  std::shared_ptr<WAMsgTransport::MessageTransport> Transport;
  std::shared_ptr<WAMsgApplication::MessageApplication> FBApplication;
  std::shared_ptr<InstamadilloTransportPayload::TransportPayload> IGTransport;

  // The pointer stays valid as long as the record lives and Message is not assigned again. A
  // handler that keeps it has to keep the Event as well.
  const WAConsumerApplication::ConsumerApplication* GetConsumerApplication() const;
  const WAArmadilloApplication::Armadillo* GetArmadillo() const;
};

struct UndecryptableMessage {
  types::MessageInfo Info;
  bool IsUnavailable = false;
  // The type carries its namespace because the member takes the same name; the same goes for the
  // next field.
  events::UnavailableType UnavailableType;
  events::DecryptFailMode DecryptFailMode;
};

struct HistorySync {
  std::shared_ptr<WAWebProtobufsHistorySync::HistorySync> Data;
  std::shared_ptr<WAWebProtobufsE2E::HistorySyncNotification> Notification;
};

struct MediaRetryError {
  int64_t Code = 0;
};

struct MediaRetry {
  std::string Ciphertext;
  std::string IV;
  // A pointer, so that null (no error) differs from an error whose Code is 0.
  std::shared_ptr<MediaRetryError> Error;
  base::Time Timestamp;
  std::string MessageID;
  JID ChatID;
  JID SenderID;
  bool FromMe = false;
};

// ---- Receipts and presence ----

struct Receipt : types::MessageSource {
  // A list, because one receipt can cover several messages; handle each entry, not just the first.
  std::vector<std::string> MessageIDs;
  base::Time Timestamp;
  types::ReceiptType Type;
  JID MessageSender;
};

// Shares its short name with types::ChatPresence, the state it carries. Without the namespace, the
// name in this record would mean the event itself.
struct ChatPresence : types::MessageSource {
  types::ChatPresence State;
  types::ChatPresenceMedia Media;
};

struct Presence {
  JID From;
  bool Unavailable = false;
  base::Time LastSeen;
};

// ---- Contacts, profile and privacy ----

struct PushName {
  types::JID JID;
  types::JID JIDAlt;
  std::shared_ptr<types::MessageInfo> Message;
  std::string OldPushName;
  std::string NewPushName;
};

struct BusinessName {
  types::JID JID;
  std::shared_ptr<types::MessageInfo> Message;
  std::string OldBusinessName;
  std::string NewBusinessName;
};

struct Picture {
  types::JID JID;
  types::JID Author;
  base::Time Timestamp;
  bool Remove = false;
  std::string PictureID;
};

struct UserAbout {
  types::JID JID;
  std::string Status;
  base::Time Timestamp;
};

struct IdentityChange {
  types::JID JID;
  base::Time Timestamp;
  bool Implicit = false;
};

struct PrivacySettings {
  // The settings themselves; the flags after it are all false by default and say which of them the
  // change touched.
  types::PrivacySettings NewSettings;
  bool GroupAddChanged = false;
  bool LastSeenChanged = false;
  bool StatusChanged = false;
  bool ProfileChanged = false;
  bool ReadReceiptsChanged = false;
  bool OnlineChanged = false;
  bool CallAddChanged = false;
  bool MessagesChanged = false;
  bool DefenseChanged = false;
  bool StickersChanged = false;
};

using BlocklistAction = types::StringEnum<struct BlocklistActionTag>;

using BlocklistChangeAction = types::StringEnum<struct BlocklistChangeActionTag>;
// The two action types have different tags and so are different types: an action of a single
// change cannot be assigned to the Action of the whole Blocklist.
inline const BlocklistChangeAction BlocklistChangeActionBlock{"block"};
inline const BlocklistChangeAction BlocklistChangeActionUnblock{"unblock"};

struct BlocklistChange {
  types::JID JID;
  BlocklistChangeAction Action;
};

// Action belongs to the list as a whole, while each entry of Changes has an action of its own,
// block or unblock.
struct Blocklist {
  BlocklistAction Action;
  std::string DHash;
  std::string PrevDHash;
  std::vector<BlocklistChange> Changes;
};

// ---- Groups ----

struct GroupInfo {
  types::JID JID;
  std::string Notify;
  std::shared_ptr<types::JID> Sender;
  std::shared_ptr<types::JID> SenderPN;
  base::Time Timestamp;
  // From here to NewInviteLink, a null pointer means that the event says nothing about that
  // property, which differs from a property that is present but false or empty. Test each pointer
  // before use; more than one may be set.
  std::shared_ptr<types::GroupName> Name;
  std::shared_ptr<types::GroupTopic> Topic;
  std::shared_ptr<types::GroupLocked> Locked;
  std::shared_ptr<types::GroupAnnounce> Announce;
  std::shared_ptr<types::GroupEphemeral> Ephemeral;
  std::shared_ptr<types::GroupMembershipApprovalMode> MembershipApprovalMode;
  std::shared_ptr<types::GroupDelete> Delete;
  std::shared_ptr<types::GroupLinkChange> Link;
  std::shared_ptr<types::GroupLinkChange> Unlink;
  std::shared_ptr<std::string> NewInviteLink;
  std::string PrevParticipantVersionID;
  std::string ParticipantVersionID;
  std::string JoinReason;
  // Unlike the pointers above, these lists are simply empty when nobody joined, left or changed
  // rank.
  std::vector<types::JID> Join;
  std::vector<types::JID> Leave;
  std::vector<types::JID> Promote;
  std::vector<types::JID> Demote;
  bool Suspended = false;
  bool Unsuspended = false;
  // Whole nodes, so that a change without a field of its own is still handed to the user.
  std::vector<NodePtr> UnknownChanges;
};

// The own account was added to a group or created one; the full group metadata is embedded.
struct JoinedGroup : types::GroupInfo {
  // The base is the metadata record types::GroupInfo, not the event GroupInfo above, so a handler
  // looking for that event does not see this one.
  std::string Reason;
  std::string Type;
  std::string CreateKey;
  std::shared_ptr<types::JID> Sender;
  std::shared_ptr<types::JID> SenderPN;
  std::string Notify;
};

// ---- Newsletters and account notices ----

struct MexNotificationData {
  base::Time Timestamp;
  std::string OpName;
};

// JSON: the embedded metadata's keys (Mex is not in JSON).
struct NewsletterJoin : types::NewsletterMetadata {
  MexNotificationData Mex;
};

struct NewsletterLeave {
  MexNotificationData Mex;
  types::JID ID;
  types::NewsletterRole Role;
  // Names the members that take part in the JSON form, with their keys. Mex is not listed and so
  // stays out of it; a new member has to be added here to appear. The tuple is needed because
  // entries for members of different types may differ in type themselves.
  static constexpr auto Fields() {
    using base::json::Field;
    return std::tuple{Field{.name = "ID", .key = "id", .member = &NewsletterLeave::ID},
                      Field{.name = "Role", .key = "role", .member = &NewsletterLeave::Role}};
  }
};

struct NewsletterMuteChange {
  MexNotificationData Mex;
  types::JID ID;
  types::NewsletterMuteState Mute;
  // Same pattern as NewsletterLeave: ID and Mute are listed, Mex is not.
  static constexpr auto Fields() {
    using base::json::Field;
    return std::tuple{Field{.name = "ID", .key = "id", .member = &NewsletterMuteChange::ID},
                      Field{.name = "Mute", .key = "mute", .member = &NewsletterMuteChange::Mute}};
  }
};

struct NewsletterLiveUpdate {
  types::JID JID;
  base::Time Time;
  std::vector<std::shared_ptr<types::NewsletterMessage>> Messages;
};

struct NotifyAccountReachoutTimelock {
  MexNotificationData Mex;
  std::string EnforcementType;
  bool IsActive = false;
  types::UnixTimeString TimeEnforcementEnds;
  static constexpr auto Fields() {
    using base::json::Field;
    using base::json::Omit;
    using N = NotifyAccountReachoutTimelock;
    // All three entries ask for empty values to be omitted, which the entries of the two
    // newsletter records above do not. A reader of the JSON therefore has to take a missing
    // is_active as false.
    return std::tuple{
        Field{.name = "EnforcementType", .key = "enforcement_type", .member = &N::EnforcementType, .omit = Omit::kEmpty},
        Field{.name = "IsActive", .key = "is_active", .member = &N::IsActive, .omit = Omit::kEmpty},
        Field{.name = "TimeEnforcementEnds", .key = "time_enforcement_ends", .member = &N::TimeEnforcementEnds,
              .omit = Omit::kEmpty}};
  }
};

// ---- Calls ----

struct CallOffer : types::BasicCallMeta, types::CallRemoteMeta {
  // The node the metadata was filled from. The call records inherit that metadata, but Event::As
  // finds only the exact record type, so asking an event for types::BasicCallMeta gives null; each
  // call type has to be asked for by itself.
  NodePtr Data;
};
struct CallAccept : types::BasicCallMeta, types::CallRemoteMeta {
  NodePtr Data;
};
struct CallPreAccept : types::BasicCallMeta, types::CallRemoteMeta {
  NodePtr Data;
};
struct CallTransport : types::BasicCallMeta, types::CallRemoteMeta {
  NodePtr Data;
};
// Without CallRemoteMeta, as are the call records after it: they have no remote platform or
// version.
struct CallOfferNotice : types::BasicCallMeta {
  std::string Media;
  std::string Type;
  NodePtr Data;
};
struct CallRelayLatency : types::BasicCallMeta {
  NodePtr Data;
};
struct CallTerminate : types::BasicCallMeta {
  std::string Reason;
  NodePtr Data;
};
struct CallReject : types::BasicCallMeta {
  NodePtr Data;
};
// Has no call metadata at all, not even a call ID; everything there is to know must be read from
// the node.
struct UnknownCallEvent {
  NodePtr Node;
};

// ---- App state ----

// One set mutation of an app-state patch. The value's accessors are reached through SyncActionValue.
struct AppState {
  std::vector<std::string> Index;
  std::shared_ptr<WAWebProtobufSyncAction::SyncActionValue> SyncActionValue;

  // Never fails on a null SyncActionValue: it returns protobuf's shared default instance, in which
  // no field is set. The reference must not outlive this record, whose pointer may own the value.
  const WAWebProtobufSyncAction::SyncActionValue& Value() const {
    return SyncActionValue ? *SyncActionValue : WAWebProtobufSyncAction::SyncActionValue::default_instance();
  }
  // Lets the value's accessors be called directly on an AppState. Through the pointer that
  // Event::As returns, it takes (*state)->, because a plain state-> reaches the members of
  // AppState.
  const WAWebProtobufSyncAction::SyncActionValue* operator->() const { return &Value(); }
};

struct AppStateSyncComplete {
  std::string Name;
  uint64_t Version = 0;
  bool Recovery = false;
};

struct AppStateSyncError {
  std::string Name;
  // Optional, like the errors of the other records, so check it before reading.
  std::optional<base::Error> Error;
  bool FullSync = false;
};

namespace sa = WAWebProtobufSyncAction;

// The records from here on share a pattern: Timestamp, the protobuf action and FromFullSync,
// preceded or followed by what the action applies to. Action is null unless it was set, so test it
// before use.
struct Mute {
  types::JID JID;
  base::Time Timestamp;
  std::shared_ptr<sa::MuteAction> Action;
  bool FromFullSync = false;
};
struct Pin {
  types::JID JID;
  base::Time Timestamp;
  std::shared_ptr<sa::PinAction> Action;
  bool FromFullSync = false;
};
struct Archive {
  types::JID JID;
  base::Time Timestamp;
  std::shared_ptr<sa::ArchiveChatAction> Action;
  bool FromFullSync = false;
};
struct Contact {
  types::JID JID;
  base::Time Timestamp;
  std::shared_ptr<sa::ContactAction> Action;
  bool FromFullSync = false;
};
struct MarkChatAsRead {
  types::JID JID;
  base::Time Timestamp;
  std::shared_ptr<sa::MarkChatAsReadAction> Action;
  bool FromFullSync = false;
};
struct UserStatusMute {
  types::JID JID;
  base::Time Timestamp;
  std::shared_ptr<sa::UserStatusMuteAction> Action;
  bool FromFullSync = false;
};
struct ClearChat {
  types::JID JID;
  base::Time Timestamp;
  std::shared_ptr<sa::ClearChatAction> Action;
  bool FromFullSync = false;
  // Stands beside Action, not inside it, so a handler that passes on only Action loses it.
  // DeleteChat has the same field.
  bool DeleteMedia = false;
};
struct DeleteChat {
  types::JID JID;
  base::Time Timestamp;
  std::shared_ptr<sa::DeleteChatAction> Action;
  bool FromFullSync = false;
  bool DeleteMedia = false;
};
// Chat, sender, direction and message ID together identify the message; the ID alone is not enough
// to carry over. DeleteForMe uses the same four.
struct Star {
  types::JID ChatJID;
  types::JID SenderJID;
  bool IsFromMe = false;
  std::string MessageID;
  base::Time Timestamp;
  std::shared_ptr<sa::StarAction> Action;
  bool FromFullSync = false;
};
struct DeleteForMe {
  types::JID ChatJID;
  types::JID SenderJID;
  bool IsFromMe = false;
  std::string MessageID;
  base::Time Timestamp;
  std::shared_ptr<sa::DeleteMessageForMeAction> Action;
  bool FromFullSync = false;
};
// Concerns the label itself and so names no chat; the two association records below tie a label to
// a chat or to one message.
struct LabelEdit {
  base::Time Timestamp;
  std::string LabelID;
  std::shared_ptr<sa::LabelEditAction> Action;
  bool FromFullSync = false;
};
struct LabelAssociationChat {
  types::JID JID;
  base::Time Timestamp;
  std::string LabelID;
  std::shared_ptr<sa::LabelAssociationAction> Action;
  bool FromFullSync = false;
};
// Differs from LabelAssociationChat by MessageID while using the same action type, so the event
// type, not the action, tells the two apart.
struct LabelAssociationMessage {
  types::JID JID;
  base::Time Timestamp;
  std::string LabelID;
  std::string MessageID;
  std::shared_ptr<sa::LabelAssociationAction> Action;
  bool FromFullSync = false;
};
struct PushNameSetting {
  base::Time Timestamp;
  // The sa:: prefix is needed: without it the name would mean this event record. The same holds
  // for UnarchiveChatsSetting.
  std::shared_ptr<sa::PushNameSetting> Action;
  bool FromFullSync = false;
};
// Names no chat, because the setting applies to the account as a whole.
struct UnarchiveChatsSetting {
  base::Time Timestamp;
  std::shared_ptr<sa::UnarchiveChatsSetting> Action;
  bool FromFullSync = false;
};

}  // namespace pellix::events
