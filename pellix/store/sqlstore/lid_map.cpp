/*
 * Translates between phone-number and LID users, answering from memory where it can and from the
 * pellix_lid_map table otherwise. Single lookups in both directions meet in Lookup, which also
 * remembers that the table had nothing; the batch lookup gathers its misses into one query. Puts
 * weed out invalid and known pairs, WriteAll writes the rest in one transaction, and Apply then
 * updates both maps. Queries and puts run under the exclusive lock, while answers from memory need
 * just the shared one.
 */
#include "pellix/store/sqlstore/lid_map.h"

#include <fmt/format.h>

#include "base/sqlite/tx.h"
#include "pellix/store/sqlstore/sql.h"

namespace pellix::sqlstore {
namespace {

using types::JID;

const std::string kGetLIDForPN = Q("SELECT lid FROM pellix_lid_map WHERE pn=$1");
const std::string kGetPNForLID = Q("SELECT pn FROM pellix_lid_map WHERE lid=$1");
// Runs before the upsert, which resolves conflicts on lid alone and would not replace a row
// holding the same pn under another lid. With 456/123 stored, putting 789/123 first deletes
// 456/123.
const std::string kDeleteOtherLID = Q("DELETE FROM pellix_lid_map WHERE (lid<>$1 AND pn=$2)");
const std::string kPutMapping =
    Q("INSERT INTO pellix_lid_map (lid, pn) VALUES ($1, $2) ON CONFLICT (lid) DO UPDATE SET pn=excluded.pn "
      "WHERE pellix_lid_map.pn<>excluded.pn");
const std::string kGetAll = "SELECT lid, pn FROM pellix_lid_map";

bool ValidPair(const JID& lid, const JID& pn) {
  return lid.Server == types::HiddenUserServer && pn.Server == types::DefaultUserServer;
}

base::Error InvalidPut(const JID& lid, const JID& pn) {
  return base::Error::New(fmt::format("invalid PutLIDMapping call {}/{}", lid.String(), pn.String()));
}

}  // namespace

CachedLIDMap::CachedLIDMap(std::shared_ptr<base::sqlite::Database> db, log::LoggerPtr log)
    : db_(std::move(db)), log_(std::move(log)) {}

// Serves both directions: to_lid picks the map to search, the map to fill in reverse and the
// statement. Just the user part is looked up, so callers check the server first. An empty JID
// without an error means there is no mapping.
base::Result<JID> CachedLIDMap::Lookup(const base::Context& ctx, const JID& source, bool to_lid) {
  auto& forward = to_lid ? pn_to_lid_ : lid_to_pn_;
  auto& reverse = to_lid ? lid_to_pn_ : pn_to_lid_;
  const std::string_view target_server = to_lid ? types::HiddenUserServer : types::DefaultUserServer;
  // Mappings are per user, so the device comes from the source: 123:7 mapped to 456 gives
  // 456:7@lid.
  auto address = [&](const std::string& user) { return JID{user, 0, source.Device, 0, std::string(target_server)}; };
  {
    std::shared_lock read(lock_);
    auto it = forward.find(source.User);
    // An empty string is a remembered miss. Once the cache is filled, an absent entry counts as a
    // miss too.
    if (it != forward.end() || cache_filled_) {
      if (it == forward.end() || it->second.empty()) return JID{};
      return address(it->second);
    }
  }
  // Held across both the query and the map update, so a put on another thread cannot slip in
  // between and have its pair overwritten by an older answer.
  std::unique_lock write(lock_);
  auto row = db_->ForContext(ctx).QueryRow(ctx, to_lid ? kGetLIDForPN : kGetPNForLID, source.User);
  // Stays empty when there is no row, which is not an error here. Other failures return before the
  // maps change, so the next call asks again.
  std::string target;
  if (row) {
    auto text = row->GetText(0);
    if (!text) return base::Fail(text.error());
    target = *text;
  } else if (!row.error().Is(base::sqlite::kNoRows)) {
    return base::Fail(row.error());
  }
  forward[source.User] = target;
  if (target.empty()) return JID{};
  reverse[target] = source.User;
  return address(target);
}

base::Result<JID> CachedLIDMap::GetLIDForPN(const base::Context& ctx, const JID& pn) {
  if (pn.Server != types::DefaultUserServer) {
    return base::Fail(base::Error::New(fmt::format("invalid GetLIDForPN call with non-PN JID {}", pn.String())));
  }
  return Lookup(ctx, pn, true);
}

base::Result<JID> CachedLIDMap::GetPNForLID(const base::Context& ctx, const JID& lid) {
  if (lid.Server != types::HiddenUserServer) {
    return base::Fail(base::Error::New(fmt::format("invalid GetPNForLID call with non-LID JID {}", lid.String())));
  }
  return Lookup(ctx, lid, false);
}

// Numbers without a mapping and JIDs on other servers are left out of the result, not reported.
base::Result<std::unordered_map<JID, JID>> CachedLIDMap::GetManyLIDsForPNs(const base::Context& ctx,
                                                                           const std::vector<JID>& pns) {
  std::unordered_map<JID, JID> result;
  if (pns.empty()) return result;
  std::vector<std::string> missing;
  // Groups inputs by user, so one row can answer several devices of a number. The pointers refer
  // into pns, which outlives them.
  std::unordered_map<std::string, std::vector<const JID*>> asked;
  {
    std::shared_lock read(lock_);
    for (const JID& pn : pns) {
      if (pn.Server != types::DefaultUserServer) continue;
      auto it = pn_to_lid_.find(pn.User);
      if (it != pn_to_lid_.end() && !it->second.empty()) {
        result[pn] = JID{it->second, 0, pn.Device, 0, std::string(types::HiddenUserServer)};
      } else if (!cache_filled_) {
        // A miss remembered by Lookup also lands here and is asked again.
        missing.push_back(pn.User);
        asked[pn.User].push_back(&pn);
      }
    }
  }
  if (missing.empty()) return result;

  std::unique_lock write(lock_);
  std::string sql = "SELECT lid, pn FROM pellix_lid_map WHERE pn IN (";
  std::vector<base::sqlite::Value> args;
  // Placeholders are numbered from 1 to match args: two misses give IN (?1,?2).
  for (size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) sql += ",";
    sql += "?" + std::to_string(i + 1);
    args.emplace_back(missing[i]);
  }
  sql += ")";
  auto rows = db_->ForContext(ctx).QueryArgs(ctx, sql, args);
  if (!rows) return base::Fail(rows.error());
  for (const auto& row : *rows) {
    auto lid = row.GetText(0);
    auto pn = row.GetText(1);
    if (!lid || !pn) return base::Fail(lid ? pn.error() : lid.error());
    pn_to_lid_[*pn] = *lid;
    lid_to_pn_[*lid] = *pn;
    for (const JID* input : asked[*pn]) {
      JID mapped = *input;
      mapped.User = *lid;
      mapped.Server = std::string(types::HiddenUserServer);
      result[*input] = mapped;
    }
  }
  return result;
}

// Both old partners are copied before the new pair overwrites them. With 123 and 456 paired,
// applying 789/123 points 123 at 789 and removes 456 from lid_to_pn_.
void CachedLIDMap::Apply(const Pair& pair) {
  auto old_lid = pn_to_lid_.find(pair.pn);
  std::string previous_lid = old_lid == pn_to_lid_.end() ? "" : old_lid->second;
  auto old_pn = lid_to_pn_.find(pair.lid);
  std::string previous_pn = old_pn == lid_to_pn_.end() ? "" : old_pn->second;
  pn_to_lid_[pair.pn] = pair.lid;
  lid_to_pn_[pair.lid] = pair.pn;
  if (!previous_pn.empty() && previous_pn != pair.pn) {
    auto it = pn_to_lid_.find(previous_pn);
    // The old number may have been paired with another LID since, and that entry must stay.
    if (it != pn_to_lid_.end() && it->second == pair.lid) pn_to_lid_.erase(it);
  }
  if (!previous_lid.empty() && previous_lid != pair.lid) {
    auto it = lid_to_pn_.find(previous_lid);
    if (it != lid_to_pn_.end() && it->second == pair.pn) lid_to_pn_.erase(it);
  }
}

base::Status CachedLIDMap::WriteAll(const base::Context& ctx, const std::vector<Pair>& pairs) {
  // The maps must never run ahead of the table: they learn the pairs only once the transaction commits. Inside a
  // transaction the caller opened, that is when the caller commits.
  const bool joined = base::sqlite::TxFromContext(ctx, *db_) != nullptr;
  // Keeps the object alive for the deferred callback, and requires that a shared_ptr owns it.
  auto self = shared_from_this();
  base::Status written = base::sqlite::RunInTx(*db_, ctx, [&](const base::Context& tx_ctx) -> base::Status {
    auto& tx = db_->ForContext(tx_ctx);
    for (const Pair& pair : pairs) {
      if (auto r = tx.Exec(tx_ctx, kDeleteOtherLID, pair.lid, pair.pn); !r) return base::Fail(r.error());
      if (auto r = tx.Exec(tx_ctx, kPutMapping, pair.lid, pair.pn); !r) return base::Fail(r.error());
    }
    if (joined) {
      // The callback runs after the put has released lock_, so it takes the lock itself and works
      // on its own copy of pairs.
      base::sqlite::TxFromContext(tx_ctx, *db_)->AfterCommit([self, pairs] {
        std::unique_lock write(self->lock_);
        for (const Pair& pair : pairs) self->Apply(pair);
      });
    }
    return base::Ok();
  });
  if (!written) return written;
  if (!joined) {
    // The calling put still holds lock_, so it must not be taken again here.
    for (const Pair& pair : pairs) Apply(pair);
  }
  return base::Ok();
}

base::Status CachedLIDMap::PutLIDMapping(const base::Context& ctx, const JID& lid, const JID& pn) {
  if (!ValidPair(lid, pn)) return base::Fail(InvalidPut(lid, pn));
  std::unique_lock write(lock_);
  auto it = pn_to_lid_.find(pn.User);
  if (it != pn_to_lid_.end() && it->second == lid.User) return base::Ok();
  return WriteAll(ctx, {Pair{lid.User, pn.User}});
}

base::Status CachedLIDMap::PutManyLIDMappings(const base::Context& ctx, const std::vector<store::LIDMapping>& mappings) {
  std::unique_lock write(lock_);
  std::vector<store::LIDMapping> kept;
  for (const auto& m : mappings) {
    if (!ValidPair(m.LID, m.PN)) {
      log_->Debugf("Ignoring invalid entry in PutManyLIDMappings entry_lid={} entry_pn={}", m.LID.String(), m.PN.String());
      continue;
    }
    auto it = pn_to_lid_.find(m.PN.User);
    if (it != pn_to_lid_.end() && it->second == m.LID.User) continue;
    // The maps do not change until the write, so repeats within a batch are caught against kept.
    if (std::find(kept.begin(), kept.end(), m) != kept.end()) continue;
    kept.push_back(m);
  }
  if (kept.empty()) return base::Ok();
  std::vector<Pair> pairs;
  pairs.reserve(kept.size());
  for (const auto& m : kept) pairs.push_back(Pair{m.LID.User, m.PN.User});
  return WriteAll(ctx, pairs);
}

base::Status CachedLIDMap::FillCache(const base::Context& ctx) {
  std::unique_lock write(lock_);
  auto rows = db_->ForContext(ctx).Query(ctx, kGetAll);
  if (!rows) {
    cache_filled_ = false;
    return base::Fail(rows.error());
  }
  for (const auto& row : *rows) {
    auto lid = row.GetText(0);
    auto pn = row.GetText(1);
    if (!lid || !pn) {
      // Rows loaded so far stay in the maps, but a miss goes to the table again.
      cache_filled_ = false;
      return base::Fail(lid ? pn.error() : lid.error());
    }
    pn_to_lid_[*pn] = *lid;
    lid_to_pn_[*lid] = *pn;
  }
  // Set last, because lookups treat absent entries as final from here on.
  cache_filled_ = true;
  return base::Ok();
}

}  // namespace pellix::sqlstore
