// Newsletters (channels) as the service's query interface describes them in JSON.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "base/json/record.h"
#include "base/time.h"
#include "pellix/types/jid.h"
#include "pellix/types/json_forms.h"
#include "pellix/types/string_enum.h"
#include "pellix/types/user.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace pellix::types {

using NewsletterState = LowerStringEnum<struct NewsletterStateTag>;
using NewsletterMuteState = LowerStringEnum<struct NewsletterMuteStateTag>;
using NewsletterRole = LowerStringEnum<struct NewsletterRoleTag>;
using NewsletterVerificationState = LowerStringEnum<struct NewsletterVerificationStateTag>;
using NewsletterReactionsMode = StringEnum<struct NewsletterReactionsModeTag>;

// How a newsletter is looked up.
using NewsletterKeyType = StringEnum<struct NewsletterKeyTypeTag>;
// The strings are the lookup values themselves, in upper case, so their spelling matters.
inline const NewsletterKeyType NewsletterKeyTypeJID{"JID"};
inline const NewsletterKeyType NewsletterKeyTypeInvite{"INVITE"};

// The state sits inside an object of its own, {"type": ...}, so it cannot be a plain field of the
// metadata.
struct WrappedNewsletterState {
  NewsletterState Type;
  // Pairs the member with its JSON key for the record code; the key is the wire name and may
  // differ from the member's.
  static constexpr auto Fields() {
    return std::tuple{base::json::Field{.name = "Type", .key = "type", .member = &WrappedNewsletterState::Type}};
  }
};

// A name or description together with its own id and time of change.
struct NewsletterText {
  std::string Text;
  std::string ID;
  // Counted in microseconds, whereas CreationTime below counts seconds. Swapping the two types
  // would still compile but put times off by a factor of a million.
  UnixMicroTimeString UpdateTime;
  static constexpr auto Fields() {
    using base::json::Field;
    using N = NewsletterText;
    return std::tuple{Field{.name = "Text", .key = "text", .member = &N::Text},
                      Field{.name = "ID", .key = "id", .member = &N::ID},
                      Field{.name = "UpdateTime", .key = "update_time", .member = &N::UpdateTime}};
  }
};

// One of two nested levels: the reactions mode is found at "reaction_codes", then "value".
struct NewsletterReactionSettings {
  NewsletterReactionsMode Value;
  static constexpr auto Fields() {
    return std::tuple{base::json::Field{.name = "Value", .key = "value", .member = &NewsletterReactionSettings::Value}};
  }
};

struct NewsletterSettings {
  NewsletterReactionSettings ReactionCodes;
  static constexpr auto Fields() {
    return std::tuple{
        base::json::Field{.name = "ReactionCodes", .key = "reaction_codes", .member = &NewsletterSettings::ReactionCodes}};
  }
};

// What the newsletter shows about itself, the same for whoever looks; the viewer's own role and
// mute state are kept in NewsletterViewerMetadata.
struct NewsletterThreadMetadata {
  // Unix seconds in a quoted string, such as "1700000000"; "" and "0" both give the zero time.
  UnixTimeString CreationTime;
  // Its JSON key is "invite", not a form of the member's name; "verification" for
  // VerificationState is shortened likewise.
  std::string InviteCode;
  NewsletterText Name;
  NewsletterText Description;
  // Expects a quoted number such as "1500"; a bare 1500 is a type mismatch and fails the read.
  StringInt64 SubscriberCount;
  NewsletterVerificationState VerificationState;
  // Optional, so check it before use. Preview is a plain value and exists even when nothing was
  // read into it.
  std::optional<ProfilePictureInfo> Picture;
  ProfilePictureInfo Preview;
  NewsletterSettings Settings;

  static constexpr auto Fields() {
    using base::json::Field;
    using N = NewsletterThreadMetadata;
    return std::tuple{Field{.name = "CreationTime", .key = "creation_time", .member = &N::CreationTime},
                      Field{.name = "InviteCode", .key = "invite", .member = &N::InviteCode},
                      Field{.name = "Name", .key = "name", .member = &N::Name},
                      Field{.name = "Description", .key = "description", .member = &N::Description},
                      Field{.name = "SubscriberCount", .key = "subscribers_count", .member = &N::SubscriberCount},
                      Field{.name = "VerificationState", .key = "verification", .member = &N::VerificationState},
                      Field{.name = "Picture", .key = "picture", .member = &N::Picture},
                      Field{.name = "Preview", .key = "preview", .member = &N::Preview},
                      Field{.name = "Settings", .key = "settings", .member = &N::Settings}};
  }
};

// How the account that asked relates to the newsletter: its mute setting and its role.
struct NewsletterViewerMetadata {
  NewsletterMuteState Mute;
  NewsletterRole Role;
  static constexpr auto Fields() {
    using base::json::Field;
    return std::tuple{Field{.name = "Mute", .key = "mute", .member = &NewsletterViewerMetadata::Mute},
                      Field{.name = "Role", .key = "role", .member = &NewsletterViewerMetadata::Role}};
  }
};

struct NewsletterMetadata {
  // Read through the JID codec: "" gives the empty address, and malformed text is an error.
  JID ID;
  WrappedNewsletterState State;
  NewsletterThreadMetadata ThreadMeta;
  // Has no value until one is set, which keeps missing viewer data apart from a viewer with empty
  // mute and role.
  std::optional<NewsletterViewerMetadata> ViewerMeta;

  static constexpr auto Fields() {
    using base::json::Field;
    using N = NewsletterMetadata;
    return std::tuple{Field{.name = "ID", .key = "id", .member = &N::ID},
                      Field{.name = "State", .key = "state", .member = &N::State},
                      Field{.name = "ThreadMeta", .key = "thread_metadata", .member = &N::ThreadMeta},
                      Field{.name = "ViewerMeta", .key = "viewer_metadata", .member = &N::ViewerMeta}};
  }
};

// One message of a newsletter.
struct NewsletterMessage {
  // A number, separate from the textual MessageID below; 0 until it is set.
  int64_t MessageServerID = 0;
  std::string MessageID;
  std::string Type;
  base::Time Timestamp;
  int64_t ViewsCount = 0;
  // An empty map is a different value from an absent one, so test has_value() before reading
  // counts.
  std::optional<std::map<std::string, int64_t>> ReactionCounts;  // absent when the message came without reactions
  // Null until set. Copies of this struct share the one message, so a change through one copy is
  // seen in the others.
  std::shared_ptr<WAWebProtobufsE2E::Message> Message;
};

}  // namespace pellix::types
