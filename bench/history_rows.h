// History batches as the adapter builds them, for the ingest benchmarks: n read-model messages of one channel.
#pragma once

#include <string>
#include <vector>

#include "base/time.h"
#include "base/uuid.h"
#include "gateway/internal/channel/repositories/message_projection_repository.h"

namespace bench {

// Apart from the fresh ID, a row depends only on the arguments and its index, so a second call for
// the same channel repeats the platform message ids under new row ids. Remote ids wrap after 300
// contacts, and indexes 0, 3, 6 are sent while the others are received. n must not be negative, as
// reserve would take it for a huge size.
inline std::vector<tolm::gateway::channel::projections::Message> HistoryRows(const std::string& channelID, int n,
                                                                             bool receipts) {
  using tolm::gateway::channel::projections::Message;
  std::vector<Message> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    Message m{.ID = base::Uuid::NewV4().String(),
              .ChannelID = channelID,
              .RemoteID = "55119" + std::to_string(i % 300) + "@s.whatsapp.net",
              .PlatformMessageID = "3EB0" + std::to_string(i),
              .Direction = i % 3 == 0 ? "SENT" : "RECEIVED",
              .Platform = "WHATSAPP",
              .SenderRemoteID = "5511999990000@s.whatsapp.net",
              .MessageType = "TEXT",
              .Content = {R"({"text":"Olá! Segue o orçamento de hoje, com os anexos."})"},
              .OccurredAt = base::TimeFromMillis(1700000000000 + int64_t{i} * 1000)};
    if (receipts) {
      // Both receipts fall before the next message, which is 1,000 ms later. Widening the index to
      // 64 bits keeps the product from overflowing int once i passes 2,147,483.
      m.DeliveredAt = base::TimeFromMillis(1700000000000 + int64_t{i} * 1000 + 500);
      m.SeenAt = base::TimeFromMillis(1700000000000 + int64_t{i} * 1000 + 900);
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace bench
