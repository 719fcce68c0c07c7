// Conversion between read-model messages and the 16 columns of gateway_messages, shared by the message writers.
#pragma once

#include <vector>

#include "base/error.h"
#include "base/sqlite/value.h"
#include "gateway/internal/channel/records/message.h"
#include "gateway/internal/shared/db/sqlite/gen/channel.h"

namespace tolm::gateway::channel::repositories::detail {

// Appends the 16 values of a message in column order; observed_at is the time of the write, not the record's.
void appendMessageValues(std::vector<base::sqlite::Value>& out, const projections::Message& m, int64_t observedAtMs);

projections::Message messageFromRow(const shared::sqlite::gen::GatewayMessage& row);

}  // namespace tolm::gateway::channel::repositories::detail
