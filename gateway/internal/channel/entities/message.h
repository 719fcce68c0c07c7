// The message entity: one message of a chat, with the rules for editing and soft deletion.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json/raw.h"
#include "base/time.h"
#include "base/uuid.h"
#include "gateway/contracts/enums.h"
#include "gateway/core/entities/base_entity.h"

namespace tolm::gateway::channel::entities {

struct ReconstructMessageParams {
  base::Uuid ID{};
  base::Uuid ChannelID{};
  std::string RemoteID{};
  std::string PlatformMessageID{};
  contracts::Direction Direction{};
  base::json::RawJson Content{};
  std::string OwnerID{};
  base::Time OccurredAt{};
  std::optional<base::Time> EditedAt{};
  std::optional<base::Time> DeletedAt{};
  base::Time CreatedAt{};
  base::Time UpdatedAt{};
  int64_t Version = 0;
  std::string SenderRemoteID{};
  contracts::ChannelKind Platform{};
  contracts::MessageType MessageType{};
};

class Message : public core::BaseEntity {
 public:
  const base::Uuid& ChannelID() const { return channelID_; }
  const std::string& RemoteID() const { return remoteID_; }
  const std::string& PlatformMessageID() const { return platformMessageID_; }
  const contracts::Direction& Direction() const { return direction_; }
  const base::json::RawJson& Content() const { return content_; }
  const std::string& OwnerID() const { return ownerID_; }
  const base::Time& OccurredAt() const { return occurredAt_; }
  const std::optional<base::Time>& EditedAt() const { return editedAt_; }
  const std::optional<base::Time>& DeletedAt() const { return deletedAt_; }
  const contracts::ChannelKind& Platform() const { return platform_; }
  const contracts::MessageType& MessageType() const { return messageType_; }

  // MESSAGE_DELETED on a deleted message; else new content and edit time, one version, "channel.message_edited".
  base::Status Edit(base::json::RawJson newContent, base::Time at);
  // MESSAGE_ALREADY_DELETED on a deleted message; else deletion time, one version, "channel.message_deleted".
  base::Status SoftDelete(base::Time at);

 private:
  friend Message ReconstructMessage(const ReconstructMessageParams& params);

  base::Uuid channelID_{};
  std::string remoteID_{};
  std::string platformMessageID_{};
  contracts::Direction direction_{};
  base::json::RawJson content_{};
  std::string ownerID_{};
  base::Time occurredAt_{};
  std::optional<base::Time> editedAt_{};
  std::optional<base::Time> deletedAt_{};
  std::string senderRemoteID_{};  // read by the edit event only
  contracts::ChannelKind platform_{};
  contracts::MessageType messageType_{};
};

// A stored message: no pending events, nothing recorded.
Message ReconstructMessage(const ReconstructMessageParams& params);

}  // namespace tolm::gateway::channel::entities
