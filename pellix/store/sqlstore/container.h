// The SQL home of devices: owns the database handle, keeps the store's schema current, loads, creates, saves and
// deletes device rows, and gives each device its per-device store and the shared LID map.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/database.h"
#include "pellix/store/device.h"
#include "pellix/util/log/logger.h"

namespace pellix::sqlstore {

class CachedLIDMap;

class Container final : public store::DeviceContainer, public std::enable_shared_from_this<Container> {
 public:
  // The dialect name is compared case-insensitively; names beginning with "sqlite" or "litestream" select SQLite.
  // PostgreSQL names ("postgres...", "pgx") are recognised but not supported here; anything else is an unknown
  // dialect. A null logger means the do-nothing logger.
  static base::Result<std::shared_ptr<Container>> NewWithDB(std::shared_ptr<base::sqlite::Database> db,
                                                            std::string_view dialect, log::LoggerPtr logger);

  base::Status Upgrade(const base::Context& ctx);
  base::Result<std::vector<std::shared_ptr<store::Device>>> GetAllDevices(const base::Context& ctx);
  // The first stored device, or a new unsaved one when there is none.
  base::Result<std::shared_ptr<store::Device>> GetFirstDevice(const base::Context& ctx);
  // The device stored under exactly this address, or null.
  base::Result<std::shared_ptr<store::Device>> GetDevice(const base::Context& ctx, const types::JID& jid);
  // Fresh keys, a random registration id and ADV secret, signed pre-key 1; nothing is written.
  std::shared_ptr<store::Device> NewDevice();
  base::Status PutDevice(const base::Context& ctx, store::Device& device) override;
  base::Status DeleteDevice(const base::Context& ctx, store::Device& device) override;
  base::Status Close();

  base::sqlite::Database& db() const { return *db_; }
  const log::LoggerPtr& Log() const { return log_; }
  const std::shared_ptr<CachedLIDMap>& LIDMap() const { return lid_map_; }

 private:
  Container(std::shared_ptr<base::sqlite::Database> db, log::LoggerPtr logger);
  base::Result<std::shared_ptr<store::Device>> ScanDevice(const base::sqlite::Row& row);
  void Initialize(store::Device& device);

  std::shared_ptr<base::sqlite::Database> db_;
  log::LoggerPtr log_;
  std::shared_ptr<CachedLIDMap> lid_map_;
};

}  // namespace pellix::sqlstore
