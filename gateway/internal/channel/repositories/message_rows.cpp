#include "gateway/internal/channel/repositories/message_rows.h"

#include <optional>
#include <string>

namespace tolm::gateway::channel::repositories::detail {

void appendMessageValues(std::vector<base::sqlite::Value>& out, const projections::Message& m,
                         int64_t observedAtMs) {
  using base::sqlite::ToValue;
  std::optional<std::string> type;
  if (!m.MessageType.empty()) type = m.MessageType;
  for (auto&& v : {ToValue(m.ID), ToValue(m.ChannelID), ToValue(m.RemoteID), ToValue(m.PlatformMessageID),
                   ToValue(m.Direction), ToValue(m.Platform), ToValue(m.SenderRemoteID), ToValue(type),
                   ToValue(m.Content.text), ToValue(base::Millis(m.OccurredAt)), ToValue(observedAtMs),
                   ToValue(base::NullMillis(m.DeliveredAt)), ToValue(base::NullMillis(m.SeenAt)),
                   ToValue(base::NullMillis(m.EditedAt)), ToValue(base::NullMillis(m.DeletedAt)),
                   ToValue(m.Version)}) {
    out.push_back(v);
  }
}

projections::Message messageFromRow(const shared::sqlite::gen::GatewayMessage& row) {
  return projections::Message{.ID = row.ID,
                              .ChannelID = row.ChannelID,
                              .RemoteID = row.RemoteID,
                              .PlatformMessageID = row.PlatformMessageID,
                              .Direction = row.Direction,
                              .Platform = row.Platform,
                              .SenderRemoteID = row.SenderRemoteID,
                              .MessageType = row.MessageType.value_or(""),
                              .Content = {row.Content},
                              .OccurredAt = base::TimeFromMillis(row.OccurredAt),
                              .ObservedAt = base::TimeFromMillis(row.ObservedAt),
                              .DeliveredAt = base::TimePtrFromMillis(row.DeliveredAt),
                              .SeenAt = base::TimePtrFromMillis(row.SeenAt),
                              .EditedAt = base::TimePtrFromMillis(row.EditedAt),
                              .DeletedAt = base::TimePtrFromMillis(row.DeletedAt),
                              .Version = row.Version};
}

}  // namespace tolm::gateway::channel::repositories::detail
