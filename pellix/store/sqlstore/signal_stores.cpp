// Identity keys, sessions (with the move from phone-number to LID addresses), pre-keys and sender keys.
#include <optional>

#include <fmt/format.h>

#include "base/sqlite/tx.h"
#include "pellix/store/sqlstore/sql.h"
#include "pellix/store/sqlstore/sql_store.h"

namespace pellix::sqlstore {
namespace {

using base::sqlite::kNoRows;

// A LIKE pattern matching every device of an address name: its wildcards escaped, then ":%".
std::string DevicesOf(std::string_view name) {
  // For "100" the pattern is "100:%", which matches "100:0" and "100:12" but not "1001:0", because
  // the colon ends the name. An underscore in a name becomes "\_" and matches only itself.
  std::string pattern;
  for (char c : name) {
    if (c == '\\' || c == '%' || c == '_') pattern.push_back('\\');
    pattern.push_back(c);
  }
  return pattern + ":%";
}

// A new key for a known address replaces the old one, so there is at most one identity per
// address.
const std::string kPutIdentity =
    Q("INSERT INTO pellix_identity_keys (our_jid, their_id, identity) VALUES ($1, $2, $3) "
      "ON CONFLICT (our_jid, their_id) DO UPDATE SET identity=excluded.identity");
// The C++ literal gives SQL a single backslash, the same escape character that DevicesOf writes.
const std::string kDeleteAllIdentities =
    Q("DELETE FROM pellix_identity_keys WHERE our_jid=$1 AND their_id LIKE $2 ESCAPE '\\'");
const std::string kDeleteIdentity = Q("DELETE FROM pellix_identity_keys WHERE our_jid=$1 AND their_id=$2");
const std::string kGetIdentity = Q("SELECT identity FROM pellix_identity_keys WHERE our_jid=$1 AND their_id=$2");

const std::string kGetSession = Q("SELECT session FROM pellix_sessions WHERE our_jid=$1 AND their_id=$2");
// The selected constant is not read; whether a row comes back is the whole answer.
const std::string kHasSession = Q("SELECT true FROM pellix_sessions WHERE our_jid=$1 AND their_id=$2");
const std::string kPutSession =
    Q("INSERT INTO pellix_sessions (our_jid, their_id, session) VALUES ($1, $2, $3) "
      "ON CONFLICT (our_jid, their_id) DO UPDATE SET session=excluded.session");
const std::string kDeleteAllSessions =
    Q("DELETE FROM pellix_sessions WHERE our_jid=$1 AND their_id LIKE $2 ESCAPE '\\'");
const std::string kDeleteSession = Q("DELETE FROM pellix_sessions WHERE our_jid=$1 AND their_id=$2");

// The migrations rewrite only the name in front of the device number: a short phone number may also appear in the
// device part ("5:5"), which must stay as it is.
const std::string kMigrateSessions =
    Q("INSERT INTO pellix_sessions (our_jid, their_id, session) "
      "SELECT our_jid, $3 || substr(their_id, length($2) + 1), session FROM pellix_sessions "
      "WHERE our_jid=$1 AND their_id LIKE $4 ESCAPE '\\' "
      "ON CONFLICT (our_jid, their_id) DO UPDATE SET session=excluded.session");
// The pattern is $2 here but $4 in the copying statements, so the arguments differ between the
// two.
const std::string kDeleteMigratedSessions =
    Q("DELETE FROM pellix_sessions WHERE our_jid=$1 AND their_id LIKE $2 ESCAPE '\\'");
// With $2 = "5" and $3 = "77", the address "5:5" keeps its text from position 2, ":5", and becomes
// "77:5". If the LID address already has a row, the one copied from the phone number replaces it.
const std::string kMigrateIdentities =
    Q("INSERT INTO pellix_identity_keys (our_jid, their_id, identity) "
      "SELECT our_jid, $3 || substr(their_id, length($2) + 1), identity FROM pellix_identity_keys "
      "WHERE our_jid=$1 AND their_id LIKE $4 ESCAPE '\\' "
      "ON CONFLICT (our_jid, their_id) DO UPDATE SET identity=excluded.identity");
const std::string kDeleteMigratedIdentities =
    Q("DELETE FROM pellix_identity_keys WHERE our_jid=$1 AND their_id LIKE $2 ESCAPE '\\'");
// The chat is part of the key, so a sender's keys in different groups move independently of each
// other.
const std::string kMigrateSenderKeys =
    Q("INSERT INTO pellix_sender_keys (our_jid, chat_id, sender_id, sender_key) "
      "SELECT our_jid, chat_id, $3 || substr(sender_id, length($2) + 1), sender_key FROM pellix_sender_keys "
      "WHERE our_jid=$1 AND sender_id LIKE $4 ESCAPE '\\' "
      "ON CONFLICT (our_jid, chat_id, sender_id) DO UPDATE SET sender_key=excluded.sender_key");
const std::string kDeleteMigratedSenderKeys =
    Q("DELETE FROM pellix_sender_keys WHERE our_jid=$1 AND sender_id LIKE $2 ESCAPE '\\'");

// MAX over no rows still returns one row, holding NULL, so an empty table does not show up as
// kNoRows.
const std::string kNextPreKeyID = Q("SELECT MAX(key_id) FROM pellix_pre_keys WHERE jid=$1");
const std::string kInsertPreKey = Q("INSERT INTO pellix_pre_keys (jid, key_id, key, uploaded) VALUES ($1, $2, $3, $4)");
// Lowest IDs come first, which suits kMarkPreKeysUploaded: it marks everything up to a given ID.
const std::string kGetUnuploadedPreKeys =
    Q("SELECT key_id, key FROM pellix_pre_keys WHERE jid=$1 AND uploaded=false ORDER BY key_id LIMIT $2");
const std::string kGetPreKey = Q("SELECT key_id, key FROM pellix_pre_keys WHERE jid=$1 AND key_id=$2");
const std::string kDeletePreKey = Q("DELETE FROM pellix_pre_keys WHERE jid=$1 AND key_id=$2");
// The limit is inclusive: with keys 3, 4 and 5, a limit of 4 marks 3 and 4.
const std::string kMarkPreKeysUploaded = Q("UPDATE pellix_pre_keys SET uploaded=true WHERE jid=$1 AND key_id<=$2");
const std::string kUploadedPreKeyCount = Q("SELECT COUNT(*) FROM pellix_pre_keys WHERE jid=$1 AND uploaded=true");

const std::string kGetSenderKey =
    Q("SELECT sender_key FROM pellix_sender_keys WHERE our_jid=$1 AND chat_id=$2 AND sender_id=$3");
const std::string kPutSenderKey =
    Q("INSERT INTO pellix_sender_keys (our_jid, chat_id, sender_id, sender_key) VALUES ($1, $2, $3, $4) "
      "ON CONFLICT (our_jid, chat_id, sender_id) DO UPDATE SET sender_key=excluded.sender_key");

// Expects the key ID in column 0 and the private key in column 1. The public key is not stored; it
// is computed again from the private one.
base::Result<keys::PreKey> ScanPreKey(const base::sqlite::Row& row) {
  auto id = row.GetInt64(0);
  if (!id) return base::Fail(id.error());
  auto key = row.GetBlob(1);
  if (!key) return base::Fail(key.error());
  // The length must be checked before the copy, because the target array has a fixed size of 32
  // bytes.
  if (key->size() != 32) return base::Fail(ErrInvalidLength);
  keys::Key32 priv{};
  std::copy(key->begin(), key->end(), priv.begin());
  keys::PreKey pk;
  // The cast assigns only the KeyPair part of the pre-key, and the ID is filled in separately.
  static_cast<keys::KeyPair&>(pk) = keys::NewKeyPairFromPrivateKey(priv);
  pk.KeyID = static_cast<uint32_t>(*id);
  return pk;
}

}  // namespace

base::Status SQLStore::PutIdentity(const Ctx& ctx, std::string_view address, const keys::Key32& key) {
  return Done(Conn(ctx).Exec(ctx, kPutIdentity, JID_, address, Bytes(key.begin(), key.end())));
}

// Takes the bare name without a device number, whereas DeleteIdentity takes the full address.
base::Status SQLStore::DeleteAllIdentities(const Ctx& ctx, std::string_view phone) {
  return Done(Conn(ctx).Exec(ctx, kDeleteAllIdentities, JID_, DevicesOf(phone)));
}

base::Status SQLStore::DeleteIdentity(const Ctx& ctx, std::string_view address) {
  return Done(Conn(ctx).Exec(ctx, kDeleteIdentity, JID_, address));
}

base::Result<bool> SQLStore::IsTrustedIdentity(const Ctx& ctx, std::string_view address, const keys::Key32& key) {
  auto row = Conn(ctx).QueryRow(ctx, kGetIdentity, JID_, address);
  if (!row) {
    // An address without a stored key is accepted, so the first key seen passes. Only a stored key
    // that differs gives false.
    if (row.error().Is(kNoRows)) return true;
    return base::Fail(row.error());
  }
  auto stored = row->GetBlob(0);
  if (!stored) return base::Fail(stored.error());
  // Checked first because std::equal takes its length from the stored bytes and would otherwise
  // read past `key`.
  if (stored->size() != 32) return base::Fail(ErrInvalidLength);
  return std::equal(stored->begin(), stored->end(), key.begin());
}

base::Result<Bytes> SQLStore::GetSession(const Ctx& ctx, std::string_view address) {
  auto row = Conn(ctx).QueryRow(ctx, kGetSession, JID_, address);
  if (!row) {
    if (row.error().Is(kNoRows)) return Bytes{};
    return base::Fail(row.error());
  }
  // A NULL session column is allowed and reads the same as a missing row: empty bytes.
  auto session = row->GetNullBlob(0);
  if (!session) return base::Fail(session.error());
  return session->value_or(Bytes{});
}

base::Result<bool> SQLStore::HasSession(const Ctx& ctx, std::string_view address) {
  auto row = Conn(ctx).QueryRow(ctx, kHasSession, JID_, address);
  if (!row) {
    if (row.error().Is(kNoRows)) return false;
    return base::Fail(row.error());
  }
  return true;
}

base::Result<store::SessionMap> SQLStore::GetManySessions(const Ctx& ctx, const std::vector<std::string>& addresses) {
  store::SessionMap result;
  // Returning here also avoids building an empty IN list.
  if (addresses.empty()) return result;
  std::string sql = "SELECT their_id, session FROM pellix_sessions WHERE our_jid=?1 AND their_id IN (";
  std::vector<base::sqlite::Value> args;
  args.reserve(addresses.size() + 1);
  args.emplace_back(JID_);
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) sql += ",";
    // Address 0 is ?2, because ?1 is our own JID, which was appended first.
    sql += "?" + std::to_string(i + 2);
    args.emplace_back(addresses[i]);
    // Each requested address starts out with empty bytes, so the result has an entry even for
    // those without a row. A repeated address gets a second placeholder but only one entry.
    result.emplace(addresses[i], Bytes{});
  }
  sql += ")";
  auto rows = Conn(ctx).QueryArgs(ctx, sql, args);
  if (!rows) return base::Fail(rows.error());
  for (const auto& row : *rows) {
    auto address = row.GetText(0);
    if (!address) return base::Fail(address.error());
    auto session = row.GetNullBlob(1);
    if (!session) return base::Fail(session.error());
    result[*address] = session->value_or(Bytes{});
  }
  return result;
}

base::Status SQLStore::PutSession(const Ctx& ctx, std::string_view address, const Bytes& session) {
  return Done(Conn(ctx).Exec(ctx, kPutSession, JID_, address, session));
}

base::Status SQLStore::PutManySessions(const Ctx& ctx, const store::SessionMap& sessions) {
  // A single statement is atomic by itself: a batch of one (every send to one device) skips BEGIN and COMMIT.
  if (sessions.size() == 1) return PutSession(ctx, sessions.begin()->first, sessions.begin()->second);
  // An error from any write leaves the loop at once and becomes the result handed to RunInTx, so
  // the sessions are stored as one unit.
  return base::sqlite::RunInTx(DB(), ctx, [&](const Ctx& tx_ctx) -> base::Status {
    auto& tx = Conn(tx_ctx);
    for (const auto& [address, session] : sessions) {
      if (auto r = tx.Exec(tx_ctx, kPutSession, JID_, address, session); !r) return base::Fail(r.error());
    }
    return base::Ok();
  });
}

base::Status SQLStore::DeleteAllSessions(const Ctx& ctx, std::string_view phone) {
  return Done(Conn(ctx).Exec(ctx, kDeleteAllSessions, JID_, DevicesOf(phone)));
}

base::Status SQLStore::DeleteSession(const Ctx& ctx, std::string_view address) {
  return Done(Conn(ctx).Exec(ctx, kDeleteSession, JID_, address));
}

// Moves the sessions, identity keys and sender keys of all devices of a phone number to its LID.
// Each number is handled once per store object, tracked in migrated_pn_sessions_.
base::Status SQLStore::MigratePNToLID(const Ctx& ctx, const JID& pn_jid, const JID& lid_jid) {
  const std::string pn = pn_jid.SignalAddressUser();
  const std::string lid = lid_jid.SignalAddressUser();
  {
    std::unique_lock lock(migrated_lock_);
    // The insert tests and marks in one step, so of two concurrent calls for the same number only
    // one goes on. The lock covers just the set and is released before the database work.
    if (!migrated_pn_sessions_.insert(pn).second) return base::Ok();
  }
  const std::string pattern = DevicesOf(pn);
  // The counters live outside the lambda because they are logged after the transaction has ended.
  int64_t sessions = 0, identities = 0, sender_keys = 0;
  auto moved = base::sqlite::RunInTx(DB(), ctx, [&](const Ctx& tx_ctx) -> base::Status {
    auto& tx = Conn(tx_ctx);
    // The references point to the statement constants at namespace level, which outlive the
    // transaction.
    struct Move {
      const std::string& copy;
      const std::string& remove;
      const char* what;
      int64_t* count;
    };
    // Within each pair the copy must run before the delete, which removes the very rows the copy
    // reads. All three tables share one transaction, so a failure in one does not leave the others
    // half moved.
    for (const Move& m : {Move{kMigrateSessions, kDeleteMigratedSessions, "sessions", &sessions},
                          Move{kMigrateIdentities, kDeleteMigratedIdentities, "identity keys", &identities},
                          Move{kMigrateSenderKeys, kDeleteMigratedSenderKeys, "sender keys", &sender_keys}}) {
      auto copied = tx.Exec(tx_ctx, m.copy, JID_, pn, lid, pattern);
      if (!copied) return base::Fail(base::Error::Wrap(fmt::format("failed to migrate {}", m.what), copied.error()));
      *m.count = copied->rows_affected;
      auto removed = tx.Exec(tx_ctx, m.remove, JID_, pattern);
      if (!removed) {
        return base::Fail(base::Error::Wrap(fmt::format("failed to delete extra {}", m.what), removed.error()));
      }
    }
    return base::Ok();
  });
  if (!moved) return moved;
  // Nothing is logged as migrated until the transaction has succeeded.
  if (sessions > 0 || identities > 0 || sender_keys > 0) {
    Container->Log()->Infof("Migrated {} sessions, {} identity keys and {} sender keys from {} to {}", sessions,
                            identities, sender_keys, pn, lid);
  } else {
    Container->Log()->Debugf("No sessions or sender keys found to migrate from {} to {}", pn, lid);
  }
  return base::Ok();
}

// Both callers hold pre_key_lock_ from this query until their insert; without it two of them could
// pick the same ID.
base::Result<uint32_t> SQLStore::NextPreKeyID(const Ctx& ctx) {
  auto row = Conn(ctx).QueryRow(ctx, kNextPreKeyID, JID_);
  if (!row) return base::Fail(base::Error::Wrap("failed to query next prekey ID", row.error()));
  auto max = row->GetNullInt64(0);
  if (!max) return base::Fail(base::Error::Wrap("failed to query next prekey ID", max.error()));
  // With 41 as the highest stored ID the answer is 42, and an empty table starts at 1.
  return max->has_value() ? static_cast<uint32_t>(**max + 1) : 1u;
}

// The caller must already hold pre_key_lock_, as this method does not take it. Only the private
// half of the new key is written.
base::Result<keys::PreKey> SQLStore::GenOneLocked(const Ctx& ctx, uint32_t id, bool uploaded) {
  keys::PreKey key = keys::NewPreKey(id);
  auto r = Conn(ctx).Exec(ctx, kInsertPreKey, JID_, id, Bytes(key.Priv.begin(), key.Priv.end()), uploaded);
  if (!r) return base::Fail(r.error());
  return key;
}

base::Result<keys::PreKey> SQLStore::GenOnePreKey(const Ctx& ctx) {
  std::lock_guard lock(pre_key_lock_);
  auto id = NextPreKeyID(ctx);
  if (!id) return base::Fail(id.error());
  // The key is stored as uploaded from the start, so GetOrGenPreKeys will not hand it out again as
  // part of a batch.
  return GenOneLocked(ctx, *id, true);
}

// Returns `count` keys that are not yet uploaded, using stored ones first and generating the rest.
// Calling it again before they are marked as uploaded returns the same keys.
base::Result<std::vector<keys::PreKey>> SQLStore::GetOrGenPreKeys(const Ctx& ctx, uint32_t count) {
  std::lock_guard lock(pre_key_lock_);
  auto rows = Conn(ctx).Query(ctx, kGetUnuploadedPreKeys, JID_, count);
  if (!rows) return base::Fail(base::Error::Wrap("failed to query existing prekeys", rows.error()));
  std::vector<keys::PreKey> result;
  result.reserve(count);
  for (const auto& row : *rows) {
    auto key = ScanPreKey(row);
    if (!key) return base::Fail(base::Error::Wrap("failed to query existing prekeys", key.error()));
    result.push_back(std::move(*key));
  }
  if (result.size() < count) {
    auto next = NextPreKeyID(ctx);
    if (!next) return base::Fail(next.error());
    // Each key is its own statement, but the batch shares one commit: a first upload makes hundreds of keys, and a
    // commit apiece waits for the disk as often. The keys made before a failure are still committed.
    std::optional<base::Error> failed;
    auto committed = base::sqlite::RunInTx(DB(), ctx, [&](const Ctx& tx_ctx) -> base::Status {
      // If 5 keys are wanted, 2 are waiting and the highest stored ID is 9, the loop makes 10, 11
      // and 12. The ID is read once and then counted up, which is sound only under the lock.
      for (uint32_t id = *next; result.size() < count; ++id) {
        auto key = GenOneLocked(tx_ctx, id, false);
        if (!key) {
          // The error is kept outside the lambda, since returning it from here would make the
          // transaction fail and lose the earlier keys.
          failed = base::Error::Wrap("failed to generate prekey", key.error());
          break;
        }
        result.push_back(std::move(*key));
      }
      return base::Ok();
    });
    // A failed commit is reported ahead of a failed key, because in that case none of the new keys
    // were stored.
    if (!committed) return base::Fail(base::Error::Wrap("failed to generate prekey", committed.error()));
    if (failed) return base::Fail(std::move(*failed));
  }
  return result;
}

base::Result<std::optional<keys::PreKey>> SQLStore::GetPreKey(const Ctx& ctx, uint32_t id) {
  auto row = Conn(ctx).QueryRow(ctx, kGetPreKey, JID_, id);
  if (!row) {
    // An unknown ID is a success without a value, so callers can tell it from a database error.
    if (row.error().Is(kNoRows)) return std::optional<keys::PreKey>{};
    return base::Fail(row.error());
  }
  auto key = ScanPreKey(*row);
  if (!key) return base::Fail(key.error());
  return std::optional<keys::PreKey>(std::move(*key));
}

base::Status SQLStore::RemovePreKey(const Ctx& ctx, uint32_t id) {
  return Done(Conn(ctx).Exec(ctx, kDeletePreKey, JID_, id));
}

base::Status SQLStore::MarkPreKeysAsUploaded(const Ctx& ctx, uint32_t up_to) {
  return Done(Conn(ctx).Exec(ctx, kMarkPreKeysUploaded, JID_, up_to));
}

base::Result<int> SQLStore::UploadedPreKeyCount(const Ctx& ctx) {
  auto row = Conn(ctx).QueryRow(ctx, kUploadedPreKeyCount, JID_);
  if (!row) return base::Fail(row.error());
  auto n = row->GetInt64(0);
  if (!n) return base::Fail(n.error());
  return static_cast<int>(*n);
}

base::Result<Bytes> SQLStore::GetSenderKey(const Ctx& ctx, std::string_view group, std::string_view user) {
  auto row = Conn(ctx).QueryRow(ctx, kGetSenderKey, JID_, group, user);
  if (!row) {
    // No row gives empty bytes, which the caller can treat as a sender key that does not exist
    // yet.
    if (row.error().Is(kNoRows)) return Bytes{};
    return base::Fail(row.error());
  }
  auto key = row->GetBlob(0);
  if (!key) return base::Fail(key.error());
  return std::move(*key);
}

// Replaces the whole record for this group and sender, so `key` must contain the complete state.
base::Status SQLStore::PutSenderKey(const Ctx& ctx, std::string_view group, std::string_view user, const Bytes& key) {
  return Done(Conn(ctx).Exec(ctx, kPutSenderKey, JID_, group, user, key));
}

}  // namespace pellix::sqlstore
