// The message read model in gateway_messages: idempotent inserts keyed by (channel, platform message id), bulk
// history loads in chunks, receipts that only move forward, and chat address rewrites.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log/logger.h"
#include "base/time.h"
#include "gateway/internal/channel/records/message.h"
#include "gateway/internal/shared/db/sqlite/handles.h"

namespace tolm::gateway::channel::repositories {

// Paging of ListByRemote.
struct CursorOptions {
  int Limit = 0;                        // 0 or less: 50
  std::optional<base::Time> Before{};   // only messages that occurred strictly before
};

// How many rows a bulk insert stored, and the error that ended it early (the rows before it stay written unless
// the caller's transaction rolls back).
struct InsertedCount {
  int64_t Inserted = 0;
  std::optional<base::Error> Err{};
};

// Every operation runs on the transaction the context carries, else on the pool; none opens a transaction.
class MessageProjectionRepository {
 public:
  virtual ~MessageProjectionRepository() = default;
  virtual base::Result<std::optional<projections::Message>> Find(const base::Context& ctx,
                                                                 std::string_view messageID) = 0;
  virtual base::Result<std::optional<projections::Message>> FindByPlatformID(const base::Context& ctx,
                                                                             std::string_view channelID,
                                                                             std::string_view platformMessageID) = 0;
  virtual base::Result<std::vector<std::string>> FindDistinctLIDRemoteIDs(const base::Context& ctx,
                                                                         std::string_view channelID) = 0;
  // False when the channel already holds a row with that platform message id (nothing changes then).
  virtual base::Result<bool> InsertIfNew(const base::Context& ctx, const projections::Message& message) = 0;
  // The row a history batch stored under that platform message id, while no live message has taken it over.
  virtual base::Result<std::optional<projections::Message>> FindHistoryRow(const base::Context& ctx,
                                                                           std::string_view channelID,
                                                                           std::string_view platformMessageID) = 0;
  // The history row `historyID` becomes the row of the live message `liveID`: it takes that id and the live
  // message's chat and sender, and is a history row no more.
  virtual base::Status AdoptHistoryRow(const base::Context& ctx, std::string_view historyID, std::string_view liveID,
                                       std::string_view remoteID, std::string_view senderRemoteID) = 0;
  // Newest first; soft-deleted messages included.
  virtual base::Result<std::vector<projections::Message>> ListByRemote(const base::Context& ctx,
                                                                      std::string_view channelID,
                                                                      std::string_view remoteID,
                                                                      const CursorOptions& options) = 0;
  // The messages moved, carrying their new address.
  virtual base::Result<std::vector<projections::Message>> RewriteRemoteIDs(
      const base::Context& ctx, std::string_view channelID, const std::map<std::string, std::string>& oldToNew) = 0;
  // Inserts, or overwrites the mutable columns of the row with the same id (receipts included, as given).
  virtual base::Status Save(const base::Context& ctx, const projections::Message& message) = 0;
  virtual base::Status UpdateDelivered(const base::Context& ctx, std::string_view messageID, base::Time at) = 0;
  virtual base::Status UpdateSeen(const base::Context& ctx, std::string_view messageID, base::Time at) = 0;
  // The batch form of InsertIfNew for the rows of history batches, then the forward-only receipt merge for
  // messages that carry receipts. Every row it inserts is marked as a history row (see FindHistoryRow). Returns the
  // rows inserted, also beside the error when a later step fails.
  virtual InsertedCount UpsertAllIfNew(const base::Context& ctx,
                                               const std::vector<projections::Message>& messages) = 0;
};

class SqliteMessageProjectionRepository final : public MessageProjectionRepository {
 public:
  static constexpr size_t kChunkSize = 500;

  explicit SqliteMessageProjectionRepository(std::shared_ptr<shared::sqlite::Handles> store,
                                             base::log::Logger logger = base::log::Default());

  base::Result<std::optional<projections::Message>> Find(const base::Context& ctx,
                                                         std::string_view messageID) override;
  base::Result<std::optional<projections::Message>> FindByPlatformID(const base::Context& ctx,
                                                                     std::string_view channelID,
                                                                     std::string_view platformMessageID) override;
  base::Result<std::vector<std::string>> FindDistinctLIDRemoteIDs(const base::Context& ctx,
                                                                 std::string_view channelID) override;
  base::Result<bool> InsertIfNew(const base::Context& ctx, const projections::Message& message) override;
  base::Result<std::optional<projections::Message>> FindHistoryRow(const base::Context& ctx,
                                                                   std::string_view channelID,
                                                                   std::string_view platformMessageID) override;
  base::Status AdoptHistoryRow(const base::Context& ctx, std::string_view historyID, std::string_view liveID,
                               std::string_view remoteID, std::string_view senderRemoteID) override;
  base::Result<std::vector<projections::Message>> ListByRemote(const base::Context& ctx, std::string_view channelID,
                                                              std::string_view remoteID,
                                                              const CursorOptions& options) override;
  base::Result<std::vector<projections::Message>> RewriteRemoteIDs(
      const base::Context& ctx, std::string_view channelID,
      const std::map<std::string, std::string>& oldToNew) override;
  base::Status Save(const base::Context& ctx, const projections::Message& message) override;
  base::Status UpdateDelivered(const base::Context& ctx, std::string_view messageID, base::Time at) override;
  base::Status UpdateSeen(const base::Context& ctx, std::string_view messageID, base::Time at) override;
  InsertedCount UpsertAllIfNew(const base::Context& ctx,
                               const std::vector<projections::Message>& messages) override;

 private:
  std::shared_ptr<shared::sqlite::Handles> store_;
  base::log::Logger log_;
};

}  // namespace tolm::gateway::channel::repositories
