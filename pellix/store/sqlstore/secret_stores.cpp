// Message secrets, privacy tokens and the NCT salt.
#include <fmt/format.h>

#include "base/sqlite/tx.h"
#include "pellix/store/sqlstore/sql.h"
#include "pellix/store/sqlstore/sql_store.h"

namespace pellix::sqlstore {
namespace {

using base::sqlite::kNoRows;

// The other address-space form of an address text, computed from the LID map: a "user@lid" text maps to the phone
// number on the user server and the reverse. `fallback` is what other servers (or a missing pair) give.
std::string AltForm(std::string_view param, std::string_view fallback) {
  // `param` is spliced into the SQL as text and repeated several times, so it has to be a numbered
  // placeholder such as $2, not a value. If $2 holds "77@lid", the user part is "77", the server
  // part is "lid", and the result is the mapped number followed by "@s.whatsapp.net". A subquery
  // that finds no pair yields NULL, and comparing with NULL matches no row.
  const std::string p(param);
  const std::string user = "substr(" + p + ", 1, instr(" + p + ", '@') - 1)";
  const std::string server = "substr(" + p + ", instr(" + p + ", '@') + 1)";
  return "(CASE WHEN " + server + "='lid' THEN (SELECT pn || '@s.whatsapp.net' FROM pellix_lid_map WHERE lid=" +
         user + ") WHEN " + server + "='s.whatsapp.net' THEN (SELECT lid || '@lid' FROM pellix_lid_map WHERE pn=" +
         user + ") ELSE " + std::string(fallback) + " END)";
}

// The first secret stored for a message stays: a second insert with the same four key columns
// changes nothing and raises no error.
const std::string kPutMessageSecret =
    Q("INSERT INTO pellix_message_secrets (our_jid, chat_jid, sender_jid, message_id, key) VALUES ($1, $2, $3, $4, $5) "
      "ON CONFLICT (our_jid, chat_jid, sender_jid, message_id) DO NOTHING");
// Chat and sender are each matched in both address forms, so a secret saved under a phone number
// is still found by LID. The stored sender is selected as well, because it may differ from the
// form that was asked for.
const std::string kGetMessageSecret =
    Q("SELECT key, sender_jid FROM pellix_message_secrets WHERE our_jid=$1 AND message_id=$4 "
      "AND (chat_jid=$2 OR chat_jid=" + AltForm("$2", "NULL") + ") "
      "AND (sender_jid=$3 OR sender_jid=" + AltForm("$3", "NULL") + ")");

// Both address forms of one user may have a row of their own; the ordering picks the token with
// the newest timestamp.
const std::string kGetPrivacyToken =
    Q("SELECT token, timestamp, sender_timestamp FROM pellix_privacy_tokens WHERE our_jid=$1 "
      "AND (their_jid=$2 OR their_jid=" + AltForm("$2", "$2") + ") ORDER BY timestamp DESC LIMIT 1");
// The comparison is strict, so a token whose timestamp equals the cutoff stays.
const std::string kDeleteExpiredPrivacyTokens = Q("DELETE FROM pellix_privacy_tokens WHERE our_jid=$1 AND timestamp < $2");

const std::string kPutNCTSalt = Q("INSERT INTO pellix_nct_salt (our_jid, salt) VALUES ($1, $2) "
                                  "ON CONFLICT (our_jid) DO UPDATE SET salt=excluded.salt");
const std::string kGetNCTSalt = Q("SELECT salt FROM pellix_nct_salt WHERE our_jid=$1");
const std::string kDeleteNCTSalt = Q("DELETE FROM pellix_nct_salt WHERE our_jid=$1");

}  // namespace

// GetMessageSecret applies the same ToNonAD step to both JIDs. Change one side alone and lookups
// stop matching the stored rows.
base::Status SQLStore::PutMessageSecret(const Ctx& ctx, const JID& chat, const JID& sender, std::string_view id,
                                        const Bytes& secret) {
  return Done(
      Conn(ctx).Exec(ctx, kPutMessageSecret, JID_, chat.ToNonAD().String(), sender.ToNonAD().String(), id, secret));
}

base::Status SQLStore::PutMessageSecrets(const Ctx& ctx, const std::vector<store::MessageSecretInsert>& inserts) {
  if (inserts.empty()) return base::Ok();
  // The inner calls must get `tx_ctx`, since Conn chooses the connection from the context it is
  // given.
  return base::sqlite::RunInTx(DB(), ctx, [&](const Ctx& tx_ctx) -> base::Status {
    for (const auto& in : inserts) {
      // An incomplete entry is skipped silently and the rest of the batch is still written.
      if (in.Chat.IsEmpty() || in.Sender.IsEmpty() || in.ID.empty() || in.Secret.empty()) continue;
      if (auto s = PutMessageSecret(tx_ctx, in.Chat, in.Sender, in.ID, in.Secret); !s) return s;
    }
    return base::Ok();
  });
}

base::Result<store::StoredMessageSecret> SQLStore::GetMessageSecret(const Ctx& ctx, const JID& chat, const JID& sender,
                                                                    std::string_view id) {
  auto row = Conn(ctx).QueryRow(ctx, kGetMessageSecret, JID_, chat.ToNonAD().String(), sender.ToNonAD().String(), id);
  if (!row) {
    // A missing secret is a success with an empty key, so callers have to test the key and not
    // just the result.
    if (row.error().Is(kNoRows)) return store::StoredMessageSecret{};
    return base::Fail(row.error());
  }
  auto key = row->GetBlob(0);
  if (!key) return base::Fail(key.error());
  store::StoredMessageSecret out{std::move(*key), JID{}};
  if (auto s = out.Sender.Scan(row->At(1)); !s) return base::Fail(s.error());
  return out;
}

base::Status SQLStore::PutPrivacyTokens(const Ctx& ctx, const std::vector<store::PrivacyToken>& tokens) {
  // Nothing to write is not an error, and builds no statement.
  if (tokens.empty()) return base::Ok();
  // The placeholders are written by hand because their number depends on the batch. ?1 is our own
  // JID, shared by all rows.
  std::string sql =
      "INSERT INTO pellix_privacy_tokens (our_jid, their_jid, token, timestamp, sender_timestamp) VALUES ";
  std::vector<base::sqlite::Value> args{JID_};
  for (size_t i = 0; i < tokens.size(); ++i) {
    const auto& t = tokens[i];
    if (i > 0) sql += ",";
    // Row 0 uses ?2 to ?5 and row 1 uses ?6 to ?9, so the values below must be appended in exactly
    // this column order.
    sql += fmt::format("(?1, ?{}, ?{}, ?{}, ?{})", 4 * i + 2, 4 * i + 3, 4 * i + 4, 4 * i + 5);
    args.emplace_back(t.User.ToNonAD().String());
    args.emplace_back(t.Token);
    args.emplace_back(t.Timestamp.Unix());
    // A zero sender time is bound as NULL, which lets the COALESCE below keep the one already
    // stored.
    std::optional<int64_t> sender_ts;
    if (!t.SenderTimestamp.IsZero()) sender_ts = t.SenderTimestamp.Unix();
    args.push_back(base::sqlite::ToValue(sender_ts));
  }
  // An older token leaves the row untouched: with 100 stored, 90 is ignored while 100 or 101
  // replaces it.
  sql +=
      " ON CONFLICT (our_jid, their_jid) DO UPDATE SET token=excluded.token, timestamp=excluded.timestamp, "
      "sender_timestamp=COALESCE(excluded.sender_timestamp, pellix_privacy_tokens.sender_timestamp) "
      "WHERE excluded.timestamp >= pellix_privacy_tokens.timestamp";
  return Done(Conn(ctx).ExecArgs(ctx, sql, args));
}

base::Result<std::optional<store::PrivacyToken>> SQLStore::GetPrivacyToken(const Ctx& ctx, const JID& user) {
  const JID plain = user.ToNonAD();
  auto row = Conn(ctx).QueryRow(ctx, kGetPrivacyToken, JID_, plain.String());
  if (!row) {
    if (row.error().Is(kNoRows)) return std::optional<store::PrivacyToken>{};
    return base::Fail(row.error());
  }
  auto token = row->GetBlob(0);
  auto ts = row->GetInt64(1);
  auto sender_ts = row->GetNullInt64(2);
  if (!token) return base::Fail(token.error());
  if (!ts) return base::Fail(ts.error());
  if (!sender_ts) return base::Fail(sender_ts.error());
  // The result carries the address that was asked for, even when the row was found under the other
  // form.
  store::PrivacyToken out{plain, std::move(*token), base::Time::Unix(*ts), {}};
  // The outer layer reports a read error and the inner one a NULL column, hence the double
  // dereference.
  if (*sender_ts) out.SenderTimestamp = base::Time::Unix(**sender_ts);
  return std::optional<store::PrivacyToken>(std::move(out));
}

base::Result<int64_t> SQLStore::DeleteExpiredPrivacyTokens(const Ctx& ctx, base::Time cutoff) {
  auto r = Conn(ctx).Exec(ctx, kDeleteExpiredPrivacyTokens, JID_, cutoff.Unix());
  if (!r) return base::Fail(r.error());
  return r->rows_affected;
}

base::Status SQLStore::PutNCTSalt(const Ctx& ctx, const Bytes& salt) {
  return Done(Conn(ctx).Exec(ctx, kPutNCTSalt, JID_, salt));
}

base::Result<Bytes> SQLStore::GetNCTSalt(const Ctx& ctx) {
  auto row = Conn(ctx).QueryRow(ctx, kGetNCTSalt, JID_);
  if (!row) {
    // No stored salt reads as empty bytes, not as an error.
    if (row.error().Is(kNoRows)) return Bytes{};
    return base::Fail(row.error());
  }
  return row->GetBlob(0);
}

base::Status SQLStore::DeleteNCTSalt(const Ctx& ctx) { return Done(Conn(ctx).Exec(ctx, kDeleteNCTSalt, JID_)); }

}  // namespace pellix::sqlstore
