// Users, contacts, business profiles and privacy settings.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/record.h"
#include "base/time.h"
#include "pellix/types/jid.h"
#include "pellix/types/json_forms.h"
#include "pellix/types/message.h"
#include "pellix/types/string_enum.h"

namespace pellix::types {

// A row of the contact store; Found is false when nothing is stored.
struct ContactInfo {
  bool Found = false;
  std::string FirstName;
  std::string FullName;
  std::string PushName;
  std::string BusinessName;
  std::string RedactedPhone;
  // Compares every member, Found included, so a stored row whose names are all empty still differs
  // from a missing row.
  friend bool operator==(const ContactInfo&, const ContactInfo&) = default;
};

// A row of the chat-settings store; Found is false and everything zero when nothing is stored.
struct LocalChatSettings {
  bool Found = false;
  base::Time MutedUntil;
  bool Pinned = false;
  bool Archived = false;
};

struct UserInfo {
  // The type is written with its namespace because the member has the same name and would
  // otherwise hide it. The pointer is null until a verified name is set.
  std::shared_ptr<types::VerifiedName> VerifiedName;
  std::string Status;
  std::string PictureID;
  std::vector<JID> Devices;
  // Users::UpdateBlocklist reads this when the store has no LID for a phone number, and treats an
  // empty value as "none known".
  JID LID;
};

struct IsOnWhatsAppResponse {
  std::string Query;
  // Once a member is called JID, the plain name no longer means the type inside this struct, so
  // PhoneNumber also has to say types::JID.
  types::JID JID;
  bool IsIn = false;
  types::JID PhoneNumber;
  std::shared_ptr<types::VerifiedName> VerifiedName;
};

struct ProfilePictureInfo {
  std::string URL;
  std::string ID;
  std::string Type;
  std::string DirectPath;
  // Raw bytes in memory, padded standard base64 in the JSON.
  StdBase64Bytes Hash;

  // The path key here is "direct_path" with an underscore, while the sticker records use
  // "direct-path"; the two tables cannot share key names.
  static constexpr auto Fields() {
    using base::json::Field;
    using P = ProfilePictureInfo;
    return std::tuple{Field{.name = "URL", .key = "url", .member = &P::URL},
                      Field{.name = "ID", .key = "id", .member = &P::ID},
                      Field{.name = "Type", .key = "type", .member = &P::Type},
                      Field{.name = "DirectPath", .key = "direct_path", .member = &P::DirectPath},
                      Field{.name = "Hash", .key = "hash", .member = &P::Hash}};
  }
};

struct Category {
  std::string ID;
  std::string Name;
};

// Day, mode and times are all kept as text and are not checked or converted here. The time zone
// they belong to sits in BusinessProfile.
struct BusinessHoursConfig {
  std::string DayOfWeek;
  std::string Mode;
  std::string OpenTime;
  std::string CloseTime;
};

struct BusinessProfile {
  types::JID JID;
  std::string Address;
  std::string Email;
  std::vector<Category> Categories;
  // A map holds one value for each option name and iterates in name order, so the order in which
  // the options were added is lost.
  std::map<std::string, std::string> ProfileOptions;
  std::string BusinessHoursTimeZone;
  std::vector<BusinessHoursConfig> BusinessHours;
};

struct BusinessMessageLinkTarget {
  types::JID JID;
  std::string PushName;
  std::string VerifiedName;
  bool IsSigned = false;
  std::string VerifiedLevel;
  std::string Message;
};

struct ContactQRLinkTarget {
  types::JID JID;
  std::string Type;
  std::string PushName;
};

// The answer to reading or changing the blocklist. JIDs follows the order of the reply but leaves
// out entries whose address could not be read, so it can be shorter than the service's own list.
struct Blocklist {
  std::string DHash;
  std::vector<JID> JIDs;
};

// The category names of the privacy settings.
using PrivacySettingType = StringEnum<struct PrivacySettingTypeTag>;
inline const PrivacySettingType PrivacySettingTypeGroupAdd{"groupadd"};
// The text differs from the constant's name: the category is "last", not "lastseen". Matching is
// by exact text, so use the constants rather than deriving the strings.
inline const PrivacySettingType PrivacySettingTypeLastSeen{"last"};
inline const PrivacySettingType PrivacySettingTypeStatus{"status"};
inline const PrivacySettingType PrivacySettingTypeProfile{"profile"};
inline const PrivacySettingType PrivacySettingTypeReadReceipts{"readreceipts"};
inline const PrivacySettingType PrivacySettingTypeOnline{"online"};
inline const PrivacySettingType PrivacySettingTypeCallAdd{"calladd"};
inline const PrivacySettingType PrivacySettingTypeMessages{"messages"};
inline const PrivacySettingType PrivacySettingTypeDefense{"defense"};
inline const PrivacySettingType PrivacySettingTypeStickers{"stickers"};

// A setting's value, as the service's "value" attribute gives it.
using PrivacySetting = StringEnum<struct PrivacySettingTag>;

// One value for each category above. CallAdd comes before Online here but after it among the
// constants, so filling this struct by position must follow the members' order.
struct PrivacySettings {
  PrivacySetting GroupAdd;
  PrivacySetting LastSeen;
  PrivacySetting Status;
  PrivacySetting Profile;
  PrivacySetting ReadReceipts;
  PrivacySetting CallAdd;
  PrivacySetting Online;
  PrivacySetting Messages;
  PrivacySetting Defense;
  PrivacySetting Stickers;
};

using StatusPrivacyType = StringEnum<struct StatusPrivacyTypeTag>;
inline const StatusPrivacyType StatusPrivacyTypeContacts{"contacts"};
inline const StatusPrivacyType StatusPrivacyTypeBlacklist{"blacklist"};
inline const StatusPrivacyType StatusPrivacyTypeWhitelist{"whitelist"};

struct StatusPrivacy {
  StatusPrivacyType Type;
  std::vector<JID> List;
  bool IsDefault = false;
};

// A record of its own because the request nests it: the emoji "x" is sent as {"content":"x"}, not
// as a bare string.
struct SetStatusEmoji {
  std::string Content;
  static constexpr auto Fields() {
    return std::tuple{base::json::Field{.name = "Content", .key = "content", .member = &SetStatusEmoji::Content}};
  }
};

// The request body of a status-text update; Duration is whole seconds.
struct SetStatusInput {
  // No omit rule applies, so an unset text is sent as "text":null. An empty string is a different
  // value from an unset one.
  std::optional<std::string> Text;
  // Left out of the body entirely when unset, through the kEmpty rule below; only Emoji has that
  // rule.
  std::optional<SetStatusEmoji> Emoji;
  // A plain number that is written even when it is 0; 3600 means one hour.
  int64_t Duration = 0;

  static constexpr auto Fields() {
    using base::json::Field;
    using S = SetStatusInput;
    return std::tuple{Field{.name = "Text", .key = "text", .member = &S::Text},
                      Field{.name = "Emoji", .key = "emoji", .member = &S::Emoji, .omit = base::json::Omit::kEmpty},
                      Field{.name = "Duration", .key = "ephemeral_duration_sec", .member = &S::Duration}};
  }
};

}  // namespace pellix::types
