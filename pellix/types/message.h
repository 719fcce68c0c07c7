// Who sent a message in which chat, with its id, time and the metadata the service announces outside the
// encrypted content.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "pellix/types/jid.h"
#include "pellix/types/string_enum.h"
#include "waVnameCert/WAWebProtobufsVnameCert.pb.h"

namespace pellix::types {

// Which address space the sender and participants are given in.
using AddressingMode = StringEnum<struct AddressingModeTag>;
inline const AddressingMode AddressingModePN{"pn"};
inline const AddressingMode AddressingModeLID{"lid"};

// One recipient of a broadcast-list message, in both address spaces.
struct BroadcastRecipient {
  JID LID;
  JID PN;
};

struct MessageSource {
  JID Chat;
  JID Sender;
  bool IsFromMe = false;
  bool IsGroup = false;
  types::AddressingMode AddressingMode;
  JID SenderAlt;
  // SenderAlt came from the device's LID map, not from the node: a later handling of the same node may find it
  // filled in or not, as the map knows it then.
  bool SenderAltFromMap = false;
  JID RecipientAlt;
  JID BroadcastListOwner;
  std::vector<BroadcastRecipient> BroadcastRecipients;

  // A broadcast-list message that someone else sent, or one that names its list owner.
  bool IsIncomingBroadcast() const;
  // For log lines: the chat alone when the sender is the chat, else "<sender> in <chat>".
  std::string SourceString() const;
};

// What kind of edit or revocation a message is (the "edit" attribute).
using EditAttribute = StringEnum<struct EditAttributeTag>;
inline const EditAttribute EditAttributeEmpty{""};
inline const EditAttribute EditAttributeMessageEdit{"1"};
inline const EditAttribute EditAttributePinInChat{"2"};
inline const EditAttribute EditAttributeSenderRevoke{"7"};
inline const EditAttribute EditAttributeAdminRevoke{"8"};

using BotEditType = StringEnum<struct BotEditTypeTag>;
inline const BotEditType EditTypeInner{"inner"};
inline const BotEditType EditTypeLast{"last"};
inline const BotEditType EditTypeFull{"full"};

struct MsgBotInfo {
  BotEditType EditType;
  std::string EditTargetID;
  base::Time EditSenderTimestampMS;
  std::string ClientThreadID;
};

// Attributes of the "meta" child naming the message this one refers to or belongs to.
struct MsgMetaInfo {
  std::string TargetID;
  JID TargetSender;
  JID TargetChat;
  std::optional<bool> DeprecatedLIDSession;
  std::string ThreadMessageID;
  JID ThreadMessageSenderJID;
};

// Set when another device of the own account sent the message.
struct DeviceSentMeta {
  std::string DestinationJID;
  std::string Phash;
};

// A business's verified-name certificate with its decoded details and the attributes of its node.
struct VerifiedName {
  std::shared_ptr<WAWebProtobufsVnameCert::VerifiedNameCertificate> Certificate;
  std::shared_ptr<WAWebProtobufsVnameCert::VerifiedNameCertificate_Details> Details;
  std::string VerifiedLevel;
  int64_t Version = 0;
  int64_t HostStorage = 0;
  int64_t ActualActors = 0;
  base::Time PrivacyModeTS;
};

struct MessageInfo : MessageSource {
  std::string ID;
  int64_t ServerID = 0;
  std::string Type;
  std::string PushName;
  base::Time Timestamp;
  std::string Category;
  bool Multicast = false;
  std::string MediaType;
  EditAttribute Edit;
  types::MsgBotInfo MsgBotInfo;
  types::MsgMetaInfo MsgMetaInfo;
  bool IsNewsletterStatus = false;
  std::shared_ptr<types::VerifiedName> VerifiedName;
  std::shared_ptr<types::DeviceSentMeta> DeviceSentMeta;
};

}  // namespace pellix::types
