#include "gateway/internal/channel/services/gateway/whatsapp/pellix_store.h"

#include <fmt/format.h>

#include "gateway/internal/channel/services/gateway/whatsapp/jidutil/jidutil.h"
#include "pellix/util/log/stdout.h"

namespace tolm::gateway::channel::whatsapp {

base::Result<std::shared_ptr<PellixStore>> NewPellixStore(core::Lifecycle& lifecycle,
                                                          const core::sqlite::SqliteStore& store, const Config& config,
                                                          const base::log::Logger& logger) {
  const base::sqlite::Options& shared = store.DB()->options();
  return newPellixStoreAt(lifecycle, store.Path(), config, logger, shared.log_sync, shared.write_queue);
}

base::Result<std::shared_ptr<PellixStore>> newPellixStoreAt(core::Lifecycle& lifecycle, const std::string& path,
                                                            const Config& config, const base::log::Logger& logger,
                                                            std::shared_ptr<base::sqlite::LogSync> log_sync,
                                                            std::shared_ptr<base::sqlite::WriteQueue> write_queue) {
  base::sqlite::Options options;
  options.journal_mode = "WAL";
  options.busy_timeout = std::chrono::milliseconds(5000);
  // The file is shared with the gateway's writers: a deferred transaction that reads (a Signal session) and then
  // writes finds its snapshot stale after their commit and fails at once with "database is locked", which the busy
  // time-out does not cover, and a message whose decryption fails that way is lost. Taking the write lock at BEGIN
  // waits for it instead.
  options.begin_mode = base::sqlite::BeginMode::kImmediate;
  options.foreign_keys = true;
  // The gateway's outbox dispatcher copies this file's log into it every 250 pages (the gateway handle's setting).
  // This handle's commits lie on a message's way to its answer (a session, a cleared plaintext): they copy it only
  // when that has not happened for four times as long or more.
  options.checkpoint_pages = 1000;
  options.log_sync = std::move(log_sync);
  options.write_queue = std::move(write_queue);
  auto db = base::sqlite::Database::Open(path, options);
  if (!db) return base::Fail(base::Error::Wrap(fmt::format("pellix store: open \"{}\"", path), db.error()));
  if (auto pinged = (*db)->Ping(base::Context::Background()); !pinged) {
    (void)(*db)->Close();
    return base::Fail(base::Error::Wrap(fmt::format("pellix store: ping \"{}\"", path), pinged.error()));
  }
  auto pellix_log = pellix::log::Stdout("pellix-db", config.LogLevel, true);
  auto container = pellix::sqlstore::Container::NewWithDB(*db, "sqlite", pellix_log);
  if (!container) {
    (void)(*db)->Close();
    return base::Fail(container.error());
  }
  if (auto upgraded = (*container)->Upgrade(base::Context::Background()); !upgraded) {
    (void)(*db)->Close();
    return base::Fail(base::Error::Wrap("pellix store: upgrade schema", upgraded.error()));
  }
  auto result = std::make_shared<PellixStore>(PellixStore{*container, *db});
  lifecycle.Append(core::Hook{.name = "pellix store", .OnStart = nullptr, .OnStop = [db = *db, logger](const base::Context&) {
                                logger.Info("pellix store closing");
                                return db->Close();
                              }});
  logger.Info("pellix sqlstore initialized (shared sqlite)", {{"path", path}});
  return result;
}

std::shared_ptr<pellix::store::Device> findDeviceByUserJID(
    pellix::sqlstore::Container& container, std::string_view jid, const base::log::Logger& logger,
    const std::function<bool(const pellix::store::Device&)>& skip) {
  const std::string target = jidutil::StripDeviceSuffix(jid);
  auto devices = container.GetAllDevices(base::Context::Background());
  if (!devices) {
    logger.Warn("failed to scan devices for JID fallback", {{"error", devices.error()}});
    return nullptr;
  }
  std::vector<std::shared_ptr<pellix::store::Device>> candidates;
  for (const auto& device : *devices) {
    auto id = device->GetID();
    if (id && jidutil::StripDeviceSuffix(id->String()) == target && !(skip && skip(*device))) {
      candidates.push_back(device);
    }
  }
  if (candidates.empty()) return nullptr;
  auto chosen = candidates.front();
  for (const auto& candidate : candidates) {
    if (candidate->GetJID().Device > chosen->GetJID().Device) chosen = candidate;
  }
  if (candidates.size() > 1) {
    std::string listed;
    for (const auto& candidate : candidates) listed += (listed.empty() ? "" : " ") + candidate->GetJID().String();
    logger.Warn(
        "legacy JID scan matched multiple devices — choosing the most recent, verify manually if reconnect still fails",
        {{"storedJID", jid}, {"candidates", "[" + listed + "]"}, {"chosen", chosen->GetJID().String()}});
  }
  return chosen;
}

}  // namespace tolm::gateway::channel::whatsapp
