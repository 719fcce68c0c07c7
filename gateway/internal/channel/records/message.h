// The read-model message: one row of gateway_messages, with the rules for receipts, edits and soft deletion.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/raw.h"
#include "base/time.h"
#include "gateway/contracts/enums.h"

namespace tolm::gateway::channel::records {

// The operations change the record in place; none touches Version (the repository keeps it).
struct Message {
  std::string ID{};         // internal id, canonical UUID text
  std::string ChannelID{};  // canonical UUID text
  std::string RemoteID{};   // the chat
  std::string PlatformMessageID{};  // unique together with ChannelID
  contracts::Direction Direction{};
  contracts::ChannelKind Platform{};
  std::string SenderRemoteID{};
  contracts::MessageType MessageType{};  // empty: not classified (stored as NULL)
  base::json::RawJson Content{};         // kept byte for byte
  base::Time OccurredAt{};
  base::Time ObservedAt{};
  std::optional<base::Time> DeliveredAt{};
  std::optional<base::Time> SeenAt{};
  std::optional<base::Time> EditedAt{};
  std::optional<base::Time> DeletedAt{};  // deleted rows stay in the table
  int64_t Version = 0;

  // Receipts only move forward: a time replaces the stored one only when strictly later.
  void ApplyDelivered(base::Time at);
  void ApplySeen(base::Time at);
  // The last edit applied wins.
  void ApplyEdited(base::json::RawJson newContent, base::Time at);
  // Applying it again moves the time.
  void ApplySoftDelete(base::Time at);
};

}  // namespace tolm::gateway::channel::records

namespace tolm::gateway::channel {
// The repositories name the records after the read model they serve.
namespace projections = records;
}  // namespace tolm::gateway::channel
