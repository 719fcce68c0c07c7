// The map between phone-number and LID addresses: one table shared by every device of the database, fronted by two
// in-memory maps of user parts behind one reader-writer lock.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/sqlite/database.h"
#include "pellix/store/store.h"
#include "pellix/util/log/logger.h"

namespace pellix::sqlstore {

class CachedLIDMap final : public store::LIDStore, public std::enable_shared_from_this<CachedLIDMap> {
 public:
  CachedLIDMap(std::shared_ptr<base::sqlite::Database> db, log::LoggerPtr log);

  base::Result<types::JID> GetLIDForPN(const base::Context& ctx, const types::JID& pn) override;
  base::Result<types::JID> GetPNForLID(const base::Context& ctx, const types::JID& lid) override;
  base::Result<std::unordered_map<types::JID, types::JID>> GetManyLIDsForPNs(
      const base::Context& ctx, const std::vector<types::JID>& pns) override;
  base::Status PutLIDMapping(const base::Context& ctx, const types::JID& lid, const types::JID& pn) override;
  base::Status PutManyLIDMappings(const base::Context& ctx, const std::vector<store::LIDMapping>& mappings) override;
  // Loads the whole table; afterwards a miss means there is no mapping.
  base::Status FillCache(const base::Context& ctx);

 private:
  struct Pair {
    std::string lid;
    std::string pn;
  };
  base::Result<types::JID> Lookup(const base::Context& ctx, const types::JID& source, bool to_lid);
  // Runs the writes in one transaction (the context's, or a new one) and applies them to the maps once it commits.
  base::Status WriteAll(const base::Context& ctx, const std::vector<Pair>& pairs);
  void Apply(const Pair& pair);  // caller holds the write lock

  std::shared_ptr<base::sqlite::Database> db_;
  log::LoggerPtr log_;
  std::shared_mutex lock_;
  std::unordered_map<std::string, std::string> pn_to_lid_;
  std::unordered_map<std::string, std::string> lid_to_pn_;
  bool cache_filled_ = false;
};

}  // namespace pellix::sqlstore
