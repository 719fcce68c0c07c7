// The decrypted-event buffer and the retry buffer of outgoing plaintexts.
#include <chrono>

#include "base/sqlite/tx.h"
#include "pellix/store/sqlstore/sql.h"
#include "pellix/store/sqlstore/sql_store.h"

namespace pellix::sqlstore {
namespace {

using base::sqlite::kNoRows;
using namespace std::chrono_literals;

const std::string kPutBufferedEvent =
    Q("INSERT INTO pellix_event_buffer (our_jid, ciphertext_hash, plaintext, server_timestamp, insert_timestamp) "
      "VALUES ($1, $2, $3, $4, $5)");
const std::string kGetBufferedEvent =
    Q("SELECT plaintext, server_timestamp, insert_timestamp, answer FROM pellix_event_buffer "
      "WHERE our_jid=$1 AND ciphertext_hash=$2");
const std::string kClearBufferedEventPlaintext =
    Q("UPDATE pellix_event_buffer SET plaintext=NULL, answer=$3 WHERE our_jid=$1 AND ciphertext_hash=$2");
const std::string kDeleteOldBufferedHashes =
    Q("DELETE FROM pellix_event_buffer WHERE insert_timestamp < $1 AND plaintext IS NULL");
const std::string kAddOutgoingEvent =
    Q("INSERT INTO pellix_retry_buffer (our_jid, chat_jid, message_id, format, plaintext, timestamp) "
      "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (our_jid, chat_jid, message_id) DO UPDATE SET "
      "format=excluded.format, plaintext=excluded.plaintext, timestamp=excluded.timestamp");
const std::string kGetOutgoingEvent =
    Q("SELECT format, plaintext FROM pellix_retry_buffer WHERE our_jid=$1 AND (chat_jid=$2 OR chat_jid=$3) "
      "AND message_id=$4");
const std::string kDeleteOldOutgoingEvents = Q("DELETE FROM pellix_retry_buffer WHERE our_jid=$1 AND timestamp < $2");

int64_t MillisAgo(std::chrono::hours age) { return base::Millis(base::Time::Now().Add(-age)); }

}  // namespace

base::Status SQLStore::PutBufferedEvent(const Ctx& ctx, const Bytes& ciphertext_hash, const Bytes& plaintext,
                                        base::Time server_time) {
  return Done(Conn(ctx).Exec(ctx, kPutBufferedEvent, JID_, ciphertext_hash, plaintext, server_time.Unix(),
                             base::Millis(base::Time::Now())));
}

base::Result<std::optional<store::BufferedEvent>> SQLStore::GetBufferedEvent(const Ctx& ctx,
                                                                             const Bytes& ciphertext_hash) {
  auto row = Conn(ctx).QueryRow(ctx, kGetBufferedEvent, JID_, ciphertext_hash);
  if (!row) {
    if (row.error().Is(kNoRows)) return std::optional<store::BufferedEvent>{};
    return base::Fail(row.error());
  }
  auto plaintext = row->GetNullBlob(0);
  auto server = row->GetInt64(1);
  auto inserted = row->GetInt64(2);
  auto answer = row->GetInt64(3);
  if (!plaintext) return base::Fail(plaintext.error());
  if (!server) return base::Fail(server.error());
  if (!inserted) return base::Fail(inserted.error());
  if (!answer) return base::Fail(answer.error());
  // A value this version does not know (written by a later one) reads as handled, as before the column existed.
  auto known = store::BufferedAnswer::kReceipt;
  for (auto a : {store::BufferedAnswer::kUndecodable, store::BufferedAnswer::kRetry}) {
    if (*answer == static_cast<int64_t>(a)) known = a;
  }
  return std::optional<store::BufferedEvent>(store::BufferedEvent{
      plaintext->value_or(Bytes{}), base::TimeFromMillis(*inserted), base::Time::Unix(*server), known});
}

base::Status SQLStore::ClearBufferedEventPlaintext(const Ctx& ctx, const Bytes& ciphertext_hash,
                                                  store::BufferedAnswer answer) {
  // Every received message waits for this write before its receipt, so it does not wait for the disk. A power cut
  // may lose it: the plaintext then stays until the buffer is pruned, and should the service deliver the message
  // again (its receipt had not left), it is handled a second time, as after a crash just before the clear.
  const Ctx relaxed = DB().WithDeferredSync(ctx);
  return Done(Conn(ctx).Exec(relaxed, kClearBufferedEventPlaintext, JID_, ciphertext_hash,
                             static_cast<int64_t>(answer)));
}

base::Status SQLStore::DeleteOldBufferedHashes(const Ctx& ctx) {
  // Every device's rows: the hashes only need to outlive the service's redelivery window. A row that still holds
  // its plaintext is a message never handled, which the service goes on delivering: without the row its next copy
  // would find its message key spent and be answered as a duplicate, unhandled.
  return Done(Conn(ctx).Exec(ctx, kDeleteOldBufferedHashes, MillisAgo(14 * 24h)));
}

base::Status SQLStore::DoDecryptionTxn(const Ctx& ctx, const std::function<base::Status(const Ctx&)>& fn) {
  // Not waiting for the disk here takes one sync off every received message: the message is answered only after
  // SyncDecryptionTxns, and by then a handler that stores it in the same file has usually synced the log already.
  // A failed transaction is counted too: it may have committed before its failure was seen.
  const base::Status done = base::sqlite::RunInTx(DB(), DB().WithDeferredSync(ctx), fn);
  base::sqlite::RaiseTo(decryptions_through_, DB().DeferredCommits());
  return done;
}

base::Status SQLStore::SyncDecryptionTxns(const Ctx&) {
  // Only the decryptions' commits: the writes that followed them (a cleared plaintext, the gateway's outbox rows)
  // need no sync before the answer, and a commit that waited for the disk since may have covered the decryptions.
  return DB().SyncLog(decryptions_through_.load(std::memory_order_acquire));
}

base::Status SQLStore::AddOutgoingEvent(const Ctx& ctx, const JID& chat, std::string_view id, std::string_view format,
                                        const Bytes& plaintext) {
  return Done(Conn(ctx).Exec(ctx, kAddOutgoingEvent, JID_, chat.String(), id, format, plaintext,
                             base::Millis(base::Time::Now())));
}

base::Result<store::OutgoingEvent> SQLStore::GetOutgoingEvent(const Ctx& ctx, const JID& chat, const JID& alt_chat,
                                                              std::string_view id) {
  auto row = Conn(ctx).QueryRow(ctx, kGetOutgoingEvent, JID_, chat.String(), alt_chat.String(), id);
  if (!row) return base::Fail(row.error());
  auto format = row->GetText(0);
  auto plaintext = row->GetBlob(1);
  if (!format) return base::Fail(format.error());
  if (!plaintext) return base::Fail(plaintext.error());
  return store::OutgoingEvent{std::move(*format), std::move(*plaintext)};
}

base::Status SQLStore::DeleteOldOutgoingEvents(const Ctx& ctx) {
  return Done(Conn(ctx).Exec(ctx, kDeleteOldOutgoingEvents, JID_, MillisAgo(7 * 24h)));
}

}  // namespace pellix::sqlstore
