// Records that the gateway port takes and returns, besides the message contents.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/raw.h"
#include "base/json/record.h"
#include "gateway/contracts/enums.h"
#include "gateway/internal/channel/services/gateway/content.h"

namespace tolm::gateway::channel::gateway {

// What an instance reports of its connection. Callers only tell "CONNECTED" (usable), "CONNECTING" (a connect is
// under way) and anything else apart.
using ConnectionStatus = std::string;
inline constexpr char StatusDisconnected[] = "DISCONNECTED";
inline constexpr char StatusConnecting[] = "CONNECTING";
inline constexpr char StatusConnected[] = "CONNECTED";

// Input of the factory. `OwnerRemoteID` is the linked account's stored address, empty for a channel never linked.
struct ChannelConfig {
  std::string ProxyURL{};  // every caller passes it empty
  std::string OwnerRemoteID{};
  std::string OwnerID{};
};

// One pairing code to show as a QR image.
struct QRCodeData {
  std::string Code{};
};

struct SendMessageParams {
  std::string To{};  // the recipient chat's address
  contracts::MessageType MessageType{};
  MessageContent Content{};
};

struct SendMessageResult {
  std::string MessageID{};
  int64_t Timestamp = 0;  // Unix seconds; 0 when the platform gave none
  base::json::RawJson PersistContent{};
};

struct ContactValidation {
  std::string Identifier{};  // as asked
  bool IsOnPlatform = false;
  std::string PlatformID{};  // the account's address when it exists
};

struct MemberSnapshot {
  std::string RemoteID{};
  bool IsAdmin = false;
};

struct ContactSnapshot {
  std::string RemoteID{};
  std::string RemoteType{};  // "USER" or "GROUP"
  std::string Name{};
  std::vector<MemberSnapshot> Members{};  // groups only
};

// `AvatarURL` is empty when the chat has no picture.
struct AvatarUpdate {
  std::string RemoteID{};
  std::string AvatarURL{};
};

struct ParticipantInfo {
  std::string ID{};
  std::string Name{};
  bool IsAdmin = false;
  bool IsSuperAdmin = false;
};

struct GroupInfo {
  std::string ID{};
  std::string OwnerJID{};  // the group's creator
  std::string Name{};
  std::string Description{};
  std::vector<ParticipantInfo> Participants{};
};

struct IndividualContactInfo {
  std::string JID{};  // as asked
  std::string FirstName{};
  std::string FullName{};
  std::string PushName{};
  std::string BusinessName{};

  // The first non-empty of PushName, FullName and BusinessName, else FirstName (which may be empty).
  std::string DisplayName() const;
};

// Text content of a message on an INTERNAL channel; listed in the API document, built by nothing.
struct InternalTextContent {
  std::string Text{};

  static constexpr auto Fields() {
    using base::json::Field;
    return std::tuple{Field{.name = "Text", .key = "text", .member = &InternalTextContent::Text}};
  }
};

}  // namespace tolm::gateway::channel::gateway
