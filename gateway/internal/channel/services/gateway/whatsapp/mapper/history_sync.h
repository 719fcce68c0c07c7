// Read-model rows for the messages of a history-sync batch, inserted in bulk without one event per message.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "base/uuid.h"
#include "gateway/internal/channel/records/message.h"
#include "pellix/store/device.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "waWeb/WAWebProtobufsWeb.pb.h"

namespace tolm::gateway::channel::whatsapp::mapper {

// One record per usable message, in conversation then message order. Status and newsletter conversations, and
// conversations whose id is no address, are skipped. ObservedAt is the batch time plus one microsecond for every
// record kept before, so the list's order survives in the table. Historical media are never downloaded.
std::vector<records::Message> BuildHistorySyncMessageRecords(const pellix::store::Device* device,
                                                                 const WAWebProtobufsHistorySync::HistorySync* data,
                                                                 const base::Time& batchTime,
                                                                 const base::Uuid& instanceID);

// The record of one message, or nullopt for a message without id, a protocol message or an unknown kind.
std::optional<records::Message> buildHistoryMessageRecord(const pellix::store::Device* device,
                                                              std::string_view remoteID,
                                                              const WAWebProtobufsWeb::WebMessageInfo* info,
                                                              const base::Time& batchTime,
                                                              const base::Uuid& instanceID,
                                                              const base::Time& observedAt);

}  // namespace tolm::gateway::channel::whatsapp::mapper
