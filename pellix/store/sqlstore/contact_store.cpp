// Contact names behind a per-store cache, and the local chat settings.
#include <unordered_set>

#include <fmt/format.h>

#include "base/sqlite/tx.h"
#include "pellix/store/sqlstore/sql.h"
#include "pellix/store/sqlstore/sql_store.h"

namespace pellix::sqlstore {
namespace {

using base::sqlite::kNoRows;

// The column order here is a contract with ScanNames, which reads the five names by position. This
// query starts them at index 0, while kGetAllContacts puts their_jid first and so starts them at
// index 1.
const std::string kGetContact =
    Q("SELECT first_name, full_name, push_name, business_name, redacted_phone FROM pellix_contacts "
      "WHERE our_jid=$1 AND their_jid=$2");
// On conflict only push_name changes, so a name or phone already stored in the same row by one of
// the other writers survives. The two upserts below follow the same pattern for their own columns.
const std::string kPutPushName =
    Q("INSERT INTO pellix_contacts (our_jid, their_jid, push_name) VALUES ($1, $2, $3) "
      "ON CONFLICT (our_jid, their_jid) DO UPDATE SET push_name=excluded.push_name");
const std::string kPutBusinessName =
    Q("INSERT INTO pellix_contacts (our_jid, their_jid, business_name) VALUES ($1, $2, $3) "
      "ON CONFLICT (our_jid, their_jid) DO UPDATE SET business_name=excluded.business_name");
const std::string kPutContactName =
    Q("INSERT INTO pellix_contacts (our_jid, their_jid, first_name, full_name) VALUES ($1, $2, $3, $4) "
      "ON CONFLICT (our_jid, their_jid) DO UPDATE SET first_name=excluded.first_name, full_name=excluded.full_name");
const std::string kGetAllContacts =
    Q("SELECT their_jid, first_name, full_name, push_name, business_name, redacted_phone FROM pellix_contacts "
      "WHERE our_jid=$1");

// Statement size caps: 300 tuples per insert.
constexpr size_t kContactChunk = 300;

// The result is an empty string both for a NULL column and for a column that could not be read, so
// callers cannot tell those two from a stored empty name.
std::string NullText(const base::sqlite::Row& row, size_t i) {
  auto v = row.GetNullText(i);
  return v && *v ? **v : std::string();
}

// Reads five neighbouring columns from index first onwards, in the order first, full, push,
// business, phone. Found is set to true because having a row at all is what makes a contact known.
types::ContactInfo ScanNames(const base::sqlite::Row& row, size_t first) {
  return types::ContactInfo{true, NullText(row, first), NullText(row, first + 1), NullText(row, first + 2),
                            NullText(row, first + 3), NullText(row, first + 4)};
}

// Later entries that repeat an earlier address are dropped (the first wins); the count dropped is returned.
template <class Entry>
size_t DropRepeats(std::vector<Entry>& entries) {
  // With entries A, B, A the set refuses the second A, kept becomes A, B in the original order,
  // and 1 is returned. Without this step the repeated tuple would reach DO UPDATE and replace the
  // values of the first.
  std::unordered_set<types::JID> seen;
  std::vector<Entry> kept;
  kept.reserve(entries.size());
  for (auto& e : entries) {
    if (seen.insert(e.JID).second) kept.push_back(std::move(e));
  }
  // Must be computed before entries is replaced. Moving elements out in the loop left the size of
  // the vector unchanged, so the subtraction still sees the original count.
  size_t dropped = entries.size() - kept.size();
  entries = std::move(kept);
  return dropped;
}

// One insert per chunk: "($1, $n, $n+1, ...)" tuples sharing the owner parameter.
template <class Entry, class Values>
base::Status InsertChunks(base::sqlite::DBTX& tx, const base::Context& ctx, const std::string& owner,
                          const std::vector<Entry>& entries, std::string_view head, std::string_view conflict,
                          size_t width, Values values) {
  // 602 entries give the ranges 0-300, 300-600 and 600-602, so three statements. An empty list
  // runs none and returns Ok.
  for (size_t start = 0; start < entries.size(); start += kContactChunk) {
    const size_t end = std::min(entries.size(), start + kContactChunk);
    std::string sql(head);
    // The owner takes parameter 1, which all tuples refer to as ?1, so the numbering of the other
    // values begins at 2.
    std::vector<base::sqlite::Value> args{owner};
    for (size_t i = start; i < end; ++i) {
      if (i > start) sql += ", ";
      sql += "(?1";
      // With width 3 the first tuple gets ?2, ?3, ?4 and the second gets 3 * 1 + 0 + 2 = ?5, then
      // ?6 and ?7. A full chunk of that width ends at ?901.
      for (size_t k = 0; k < width; ++k) sql += fmt::format(", ?{}", width * (i - start) + k + 2);
      sql += ")";
      // The callback must append exactly width values, in the column order of head. One more or
      // one less would shift the values of all later tuples against their numbers.
      values(entries[i], args);
    }
    sql += conflict;
    // Chunks before the failing one have already been executed, so callers run this inside a
    // transaction to keep the list all or nothing.
    if (auto r = tx.ExecArgs(ctx, sql, args); !r) return base::Fail(r.error());
  }
  return base::Ok();
}

}  // namespace

// Callers must hold contact_cache_lock_, since the map is read and changed here without taking it.
// The returned pointer is the cache entry itself: what a caller writes through it is what later
// reads will see.
base::Result<std::shared_ptr<types::ContactInfo>> SQLStore::CachedContact(const Ctx& ctx, const JID& user) {
  if (auto it = contact_cache_.find(user); it != contact_cache_.end()) return it->second;
  auto row = Conn(ctx).QueryRow(ctx, kGetContact, JID_, user.String());
  auto info = std::make_shared<types::ContactInfo>();
  if (row) {
    *info = ScanNames(*row, 0);
  } else if (!row.error().Is(kNoRows)) {
    // A real database error leaves the cache untouched, so the next call queries again.
    return base::Fail(row.error());
  }
  // Reached for a missing row too, with a default ContactInfo. Remembering the miss spares
  // repeated lookups of an unknown contact from querying each time.
  contact_cache_[user] = info;
  return info;
}

// Returns a copy made under the lock, so the caller never shares the cache entry that the Put
// methods modify.
base::Result<types::ContactInfo> SQLStore::GetContact(const Ctx& ctx, const JID& user) {
  std::lock_guard lock(contact_cache_lock_);
  auto info = CachedContact(ctx, user);
  if (!info) return base::Fail(info.error());
  return **info;
}

// Shared body of PutPushName and PutBusinessName. The flag business selects both the cached field
// and the statement, and the two choices must agree.
base::Result<store::NameChange> SQLStore::PutContactField(const Ctx& ctx, const JID& user, std::string_view name,
                                                          bool business) {
  std::lock_guard lock(contact_cache_lock_);
  auto info = CachedContact(ctx, user);
  if (!info) return base::Fail(info.error());
  // A reference into the cache entry, so the assignment further down updates the cache directly.
  std::string& stored = business ? (*info)->BusinessName : (*info)->PushName;
  // An unchanged name costs no write and reports no change. This also covers an empty name for a
  // contact that has none: no row is created for it.
  if (stored == name) return store::NameChange{};
  // The database is written before the cache, so a failed write leaves the cached name as it was.
  auto r = Conn(ctx).Exec(ctx, business ? kPutBusinessName : kPutPushName, JID_, user.String(), name);
  if (!r) return base::Fail(r.error());
  // The old name has to be taken before the next statement overwrites it through the same
  // reference.
  store::NameChange change{true, stored};
  stored = std::string(name);
  (*info)->Found = true;
  return change;
}

base::Result<store::NameChange> SQLStore::PutPushName(const Ctx& ctx, const JID& user, std::string_view name) {
  return PutContactField(ctx, user, name, false);
}

base::Result<store::NameChange> SQLStore::PutBusinessName(const Ctx& ctx, const JID& user, std::string_view name) {
  return PutContactField(ctx, user, name, true);
}

// Both names are stored together: if either one differs from the cached pair, the statement writes
// both columns.
base::Status SQLStore::PutContactName(const Ctx& ctx, const JID& user, std::string_view first_name,
                                      std::string_view full_name) {
  std::lock_guard lock(contact_cache_lock_);
  auto info = CachedContact(ctx, user);
  if (!info) return base::Fail(info.error());
  if ((*info)->FirstName == first_name && (*info)->FullName == full_name) return base::Ok();
  auto r = Conn(ctx).Exec(ctx, kPutContactName, JID_, user.String(), first_name, full_name);
  if (!r) return base::Fail(r.error());
  (*info)->FirstName = std::string(first_name);
  (*info)->FullName = std::string(full_name);
  (*info)->Found = true;
  return base::Ok();
}

base::Status SQLStore::PutAllContactNames(const Ctx& ctx, const std::vector<store::ContactEntry>& contacts) {
  if (contacts.empty()) return base::Ok();
  // DropRepeats changes its argument, so it works on a copy of the caller's list.
  std::vector<store::ContactEntry> entries = contacts;
  if (size_t dropped = DropRepeats(entries)) {
    Container->Log()->Warnf("{} duplicate contacts found in PutAllContactNames", dropped);
  }
  // The statements go through tx_ctx, not ctx, so that all chunks belong to this one transaction.
  auto written = base::sqlite::RunInTx(DB(), ctx, [&](const Ctx& tx_ctx) {
    return InsertChunks(Conn(tx_ctx), tx_ctx, JID_, entries,
                        "INSERT INTO pellix_contacts (our_jid, their_jid, first_name, full_name) VALUES ",
                        " ON CONFLICT (our_jid, their_jid) DO UPDATE SET first_name=excluded.first_name, "
                        "full_name=excluded.full_name",
                        3, [](const store::ContactEntry& e, std::vector<base::sqlite::Value>& args) {
                          args.emplace_back(e.JID.String());
                          args.emplace_back(e.FirstName);
                          args.emplace_back(e.FullName);
                        });
  });
  if (!written) return written;
  std::lock_guard lock(contact_cache_lock_);
  // Cached entries may now hold old names or remembered misses, so all are dropped and later reads
  // load them again. This happens only once the write has succeeded.
  contact_cache_.clear();
  return base::Ok();
}

// Takes the same path as PutAllContactNames, but drops single cache entries instead of the whole
// cache.
base::Status SQLStore::PutManyRedactedPhones(const Ctx& ctx, const std::vector<store::RedactedPhoneEntry>& phones) {
  if (phones.empty()) return base::Ok();
  std::vector<store::RedactedPhoneEntry> entries = phones;
  if (size_t dropped = DropRepeats(entries)) {
    Container->Log()->Warnf("{} duplicate contacts found in PutManyRedactedPhones", dropped);
  }
  auto written = base::sqlite::RunInTx(DB(), ctx, [&](const Ctx& tx_ctx) {
    return InsertChunks(Conn(tx_ctx), tx_ctx, JID_, entries,
                        "INSERT INTO pellix_contacts (our_jid, their_jid, redacted_phone) VALUES ",
                        " ON CONFLICT (our_jid, their_jid) DO UPDATE SET redacted_phone=excluded.redacted_phone", 2,
                        [](const store::RedactedPhoneEntry& e, std::vector<base::sqlite::Value>& args) {
                          args.emplace_back(e.JID.String());
                          args.emplace_back(e.RedactedPhone);
                        });
  });
  if (!written) return written;
  std::lock_guard lock(contact_cache_lock_);
  for (const auto& e : entries) {
    auto it = contact_cache_.find(e.JID);
    // A contact cached with an empty phone and now given one differs, so its entry goes and the
    // next read loads the row. Contacts that were not cached need nothing.
    if (it != contact_cache_.end() && it->second->RedactedPhone != e.RedactedPhone) contact_cache_.erase(it);
  }
  return base::Ok();
}

// Reads the table even when the cache is filled, and refreshes the cache entry of each row on the
// way.
base::Result<std::unordered_map<types::JID, types::ContactInfo>> SQLStore::GetAllContacts(const Ctx& ctx) {
  std::lock_guard lock(contact_cache_lock_);
  auto rows = Conn(ctx).Query(ctx, kGetAllContacts, JID_);
  if (!rows) return base::Fail(rows.error());
  std::unordered_map<types::JID, types::ContactInfo> out;
  for (const auto& row : *rows) {
    types::JID jid;
    if (auto s = jid.Scan(row.At(0)); !s) return base::Fail(base::Error::Wrap("error scanning row", s.error()));
    auto info = std::make_shared<types::ContactInfo>(ScanNames(row, 1));
    // The copy for the caller must come before the move below, which leaves info null.
    out[jid] = *info;
    contact_cache_[jid] = std::move(info);
  }
  return out;
}

}  // namespace pellix::sqlstore
