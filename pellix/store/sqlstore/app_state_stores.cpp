// App-state sync keys, collection versions and mutation MACs.
#include <fmt/format.h>

#include "base/sqlite/tx.h"
#include "pellix/store/sqlstore/sql.h"
#include "pellix/store/sqlstore/sql_store.h"

namespace pellix::sqlstore {
namespace {

using base::sqlite::kNoRows;

// The WHERE on the update makes the newest timestamp win. With 200 stored, a key with timestamp
// 100 or 200 changes nothing and one with 300 replaces data, timestamp and fingerprint; a skipped
// update is still a successful statement.
const std::string kPutAppStateSyncKey =
    Q("INSERT INTO pellix_app_state_sync_keys (jid, key_id, key_data, timestamp, fingerprint) VALUES ($1, $2, $3, $4, $5) "
      "ON CONFLICT (jid, key_id) DO UPDATE SET key_data=excluded.key_data, timestamp=excluded.timestamp, "
      "fingerprint=excluded.fingerprint WHERE excluded.timestamp > pellix_app_state_sync_keys.timestamp");
// This and the next query must select the same columns in the same order, because ScanSyncKey
// reads both by position.
const std::string kGetAllAppStateSyncKeys =
    Q("SELECT key_data, timestamp, fingerprint FROM pellix_app_state_sync_keys WHERE jid=$1 ORDER BY timestamp DESC");
const std::string kGetAppStateSyncKey =
    Q("SELECT key_data, timestamp, fingerprint FROM pellix_app_state_sync_keys WHERE jid=$1 AND key_id=$2");
const std::string kGetLatestAppStateSyncKeyID =
    Q("SELECT key_id FROM pellix_app_state_sync_keys WHERE jid=$1 ORDER BY timestamp DESC LIMIT 1");

// Unlike the sync keys, this overwrites without comparing, so a lower version replaces a higher
// one.
const std::string kPutAppStateVersion =
    Q("INSERT INTO pellix_app_state_version (jid, name, version, hash) VALUES ($1, $2, $3, $4) "
      "ON CONFLICT (jid, name) DO UPDATE SET version=excluded.version, hash=excluded.hash");
const std::string kGetAppStateVersion = Q("SELECT version, hash FROM pellix_app_state_version WHERE jid=$1 AND name=$2");
const std::string kDeleteAppStateVersion = Q("DELETE FROM pellix_app_state_version WHERE jid=$1 AND name=$2");
// An index MAC can have rows under several versions; the value from the highest version is the
// current one.
const std::string kGetAppStateMutationMAC =
    Q("SELECT value_mac FROM pellix_app_state_mutation_macs WHERE jid=$1 AND name=$2 AND index_mac=$3 "
      "ORDER BY version DESC LIMIT 1");

// Statement size caps: 400 tuples (803 parameters) per insert.
constexpr size_t kMutationMACChunk = 400;

// The columns arrive as data, timestamp, fingerprint, but the struct is filled as data,
// fingerprint, timestamp. Each column is checked before it is moved out, so a bad one fails the
// whole row.
base::Result<store::AppStateSyncKey> ScanSyncKey(const base::sqlite::Row& row) {
  auto data = row.GetBlob(0);
  auto ts = row.GetInt64(1);
  auto fingerprint = row.GetBlob(2);
  if (!data) return base::Fail(data.error());
  if (!ts) return base::Fail(ts.error());
  if (!fingerprint) return base::Fail(fingerprint.error());
  return store::AppStateSyncKey{std::move(*data), std::move(*fingerprint), *ts};
}

}  // namespace

base::Status SQLStore::PutAppStateSyncKey(const Ctx& ctx, const Bytes& id, const store::AppStateSyncKey& key) {
  auto r = Conn(ctx).Exec(ctx, kPutAppStateSyncKey, JID_, id, key.Data, key.Timestamp, key.Fingerprint);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// Newest key first. One unreadable row fails the call, so a caller never gets a partial list.
base::Result<std::vector<store::AppStateSyncKey>> SQLStore::GetAllAppStateSyncKeys(const Ctx& ctx) {
  auto rows = Conn(ctx).Query(ctx, kGetAllAppStateSyncKeys, JID_);
  if (!rows) return base::Fail(rows.error());
  std::vector<store::AppStateSyncKey> keys;
  for (const auto& row : *rows) {
    auto key = ScanSyncKey(row);
    if (!key) return base::Fail(key.error());
    keys.push_back(std::move(*key));
  }
  return keys;
}

base::Result<std::optional<store::AppStateSyncKey>> SQLStore::GetAppStateSyncKey(const Ctx& ctx, const Bytes& id) {
  auto row = Conn(ctx).QueryRow(ctx, kGetAppStateSyncKey, JID_, id);
  if (!row) {
    // No such key is an empty optional; only real database errors become failures.
    if (row.error().Is(kNoRows)) return std::optional<store::AppStateSyncKey>{};
    return base::Fail(row.error());
  }
  auto key = ScanSyncKey(*row);
  if (!key) return base::Fail(key.error());
  return std::optional<store::AppStateSyncKey>(std::move(*key));
}

// Latest goes by the key's timestamp and not by when it was stored. Without any key the result is
// empty bytes and no error, so callers have to test for emptiness.
base::Result<Bytes> SQLStore::GetLatestAppStateSyncKeyID(const Ctx& ctx) {
  auto row = Conn(ctx).QueryRow(ctx, kGetLatestAppStateSyncKeyID, JID_);
  if (!row) {
    if (row.error().Is(kNoRows)) return Bytes{};
    return base::Fail(row.error());
  }
  auto id = row->GetBlob(0);
  if (!id) return base::Fail(id.error());
  return std::move(*id);
}

base::Status SQLStore::PutAppStateVersion(const Ctx& ctx, std::string_view name, uint64_t version,
                                          const std::array<uint8_t, 128>& hash) {
  auto r = Conn(ctx).Exec(ctx, kPutAppStateVersion, JID_, name, version, Bytes(hash.begin(), hash.end()));
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Result<store::AppStateVersion> SQLStore::GetAppStateVersion(const Ctx& ctx, std::string_view name) {
  auto row = Conn(ctx).QueryRow(ctx, kGetAppStateVersion, JID_, name);
  if (!row) {
    // A collection that was never saved, or was deleted, reads as a default state and not as an
    // error.
    if (row.error().Is(kNoRows)) return store::AppStateVersion{};
    return base::Fail(row.error());
  }
  auto version = row->GetInt64(0);
  if (!version) return base::Fail(version.error());
  auto hash = row->GetBlob(1);
  if (!hash) return base::Fail(hash.error());
  // Checked before the copy into the fixed-size array below, which has no bounds check of its own.
  if (hash->size() != 128) return base::Fail(ErrInvalidLength);
  // The missing row already stands for "nothing saved", so a row that says version 0 is treated as
  // corrupt, with its name and hash in the error.
  if (*version == 0) {
    return base::Fail(
        base::Error::New(fmt::format("invalid saved app state version 0 for name {} (hash {})", name, Hex(*hash))));
  }
  store::AppStateVersion out;
  out.Version = static_cast<uint64_t>(*version);
  std::copy(hash->begin(), hash->end(), out.Hash.begin());
  return out;
}

base::Status SQLStore::DeleteAppStateVersion(const Ctx& ctx, std::string_view name) {
  auto r = Conn(ctx).Exec(ctx, kDeleteAppStateVersion, JID_, name);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Status SQLStore::PutAppStateMutationMACs(const Ctx& ctx, std::string_view name, uint64_t version,
                                               const std::vector<store::AppStateMutationMAC>& mutations) {
  if (mutations.empty()) return base::Ok();
  // One transaction spans all chunks, so a failing chunk also undoes the earlier ones. 900
  // mutations, for example, go out as 400, 400 and 100.
  return base::sqlite::RunInTx(DB(), ctx, [&](const Ctx& tx_ctx) -> base::Status {
    for (size_t start = 0; start < mutations.size(); start += kMutationMACChunk) {
      const size_t end = std::min(mutations.size(), start + kMutationMACChunk);
      std::string sql = "INSERT INTO pellix_app_state_mutation_macs (jid, name, version, index_mac, value_mac) VALUES ";
      // These three are shared by all tuples of the statement as ?1 to ?3; the list is rebuilt for
      // each chunk, so numbering starts afresh.
      std::vector<base::sqlite::Value> args{JID_, std::string(name), base::sqlite::ToValue(version)};
      for (size_t i = start; i < end; ++i) {
        // The first tuple of a chunk gets ?4 and ?5, the second ?6 and ?7, and the 400th (i -
        // start = 399) ?802 and ?803. The two values must be appended in this same order.
        const size_t n = 4 + 2 * (i - start);
        if (i > start) sql += ",";
        sql += fmt::format("(?1, ?2, ?3, ?{}, ?{})", n, n + 1);
        args.emplace_back(mutations[i].IndexMAC);
        args.emplace_back(mutations[i].ValueMAC);
      }
      // Uses the context handed in by RunInTx, not the outer one, so that the insert runs inside
      // the transaction.
      if (auto r = Conn(tx_ctx).ExecArgs(tx_ctx, sql, args); !r) return base::Fail(r.error());
    }
    return base::Ok();
  });
}

// Removes the given index MACs under every version of the collection. An empty list returns early
// without touching the database.
base::Status SQLStore::DeleteAppStateMutationMACs(const Ctx& ctx, std::string_view name,
                                                  const std::vector<Bytes>& index_macs) {
  if (index_macs.empty()) return base::Ok();
  std::string sql = "DELETE FROM pellix_app_state_mutation_macs WHERE jid=?1 AND name=?2 AND index_mac IN (";
  std::vector<base::sqlite::Value> args{JID_, std::string(name)};
  for (size_t i = 0; i < index_macs.size(); ++i) {
    if (i > 0) sql += ",";
    // Numbering starts at 3 because jid and name take ?1 and ?2: three MACs give ?3,?4,?5.
    sql += "?" + std::to_string(i + 3);
    args.emplace_back(index_macs[i]);
  }
  sql += ")";
  auto r = Conn(ctx).ExecArgs(ctx, sql, args);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Result<Bytes> SQLStore::GetAppStateMutationMAC(const Ctx& ctx, std::string_view name, const Bytes& index_mac) {
  auto row = Conn(ctx).QueryRow(ctx, kGetAppStateMutationMAC, JID_, name, index_mac);
  if (!row) {
    // An unknown index yields empty bytes, which callers must tell apart from a real MAC.
    if (row.error().Is(kNoRows)) return Bytes{};
    return base::Fail(row.error());
  }
  auto mac = row->GetBlob(0);
  if (!mac) return base::Fail(mac.error());
  return std::move(*mac);
}

}  // namespace pellix::sqlstore
