// The Pellix device store: a second handle on the gateway's own SQLite file, with Pellix's SQL container on top.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log/logger.h"
#include "base/sqlite/database.h"
#include "gateway/core/db/sqlite/store.h"
#include "gateway/core/registry/container.h"
#include "gateway/internal/channel/services/gateway/whatsapp/config.h"
#include "pellix/store/sqlstore/container.h"

namespace tolm::gateway::channel::whatsapp {

struct PellixStore {
  std::shared_ptr<pellix::sqlstore::Container> Container;
  std::shared_ptr<base::sqlite::Database> DB;  // owned here; closed by the stop hook
};

// Opens the gateway's file a second time (WAL, busy time-out 5000 ms, foreign keys on, which Pellix's upgrade
// requires, the gateway handle's count of deferred commits, so that a sync of the log either handle needs is not
// made again after a commit of the other, and its write queue, so that the writers of both wait in one line),
// brings Pellix's schema up to date and registers the close as a stop
// hook.
base::Result<std::shared_ptr<PellixStore>> NewPellixStore(core::Lifecycle& lifecycle,
                                                          const core::sqlite::SqliteStore& store, const Config& config,
                                                          const base::log::Logger& logger);
// The same on the database file at path, sharing log_sync and write_queue (when set) with the file's other handles.
base::Result<std::shared_ptr<PellixStore>> newPellixStoreAt(
    core::Lifecycle& lifecycle, const std::string& path, const Config& config, const base::log::Logger& logger,
    std::shared_ptr<base::sqlite::LogSync> log_sync = nullptr,
    std::shared_ptr<base::sqlite::WriteQueue> write_queue = nullptr);

// The stored device of the account that jid names without its device part, for channels that recorded only the
// account: the highest device number wins (the latest pairing), the first listed among equals. A failed listing is
// logged and counts as no match. Devices for which `skip` is true are not candidates.
std::shared_ptr<pellix::store::Device> findDeviceByUserJID(
    pellix::sqlstore::Container& container, std::string_view jid, const base::log::Logger& logger,
    const std::function<bool(const pellix::store::Device&)>& skip = {});

}  // namespace tolm::gateway::channel::whatsapp
