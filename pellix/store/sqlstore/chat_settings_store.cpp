// Local per-chat settings.
#include "pellix/store/sqlstore/sql.h"
#include "pellix/store/sqlstore/sql_store.h"

namespace pellix::sqlstore {
namespace {

using base::sqlite::kNoRows;

// The writers share one shape; only the column (one of four fixed names) differs.
std::string PutSetting(std::string_view column) {
  // A column name cannot be a bound parameter, so it is pasted into the text and must stay one of
  // the constants below. For "pinned" the conflict branch becomes SET pinned=excluded.pinned, so
  // writing one setting leaves the chat's others as they were.
  return Q(std::string("INSERT INTO pellix_chat_settings (our_jid, chat_jid, ") + std::string(column) +
           ") VALUES ($1, $2, $3) ON CONFLICT (our_jid, chat_jid) DO UPDATE SET " + std::string(column) + "=excluded." +
           std::string(column));
}
const std::string kPutMutedUntil = PutSetting("muted_until");
const std::string kPutPinned = PutSetting("pinned");
const std::string kPutArchived = PutSetting("archived");
const std::string kPutWASARootSecretID = PutSetting("wasa_root_secret_id");
const std::string kGetChatSettings =
    Q("SELECT muted_until, pinned, archived FROM pellix_chat_settings WHERE our_jid=$1 AND chat_jid=$2");
const std::string kGetWASARootSecretID =
    Q("SELECT wasa_root_secret_id FROM pellix_chat_settings WHERE our_jid=$1 AND chat_jid=$2");

}  // namespace

base::Status SQLStore::PutMutedUntil(const Ctx& ctx, const JID& chat, base::Time muted_until) {
  // Three cases share one integer: -1 is muted forever, 0 is not muted, and anything else is the
  // end of the mute in Unix seconds. GetChatSettings decodes the same scheme, so the two must
  // change together.
  int64_t stored = 0;
  if (muted_until.Equal(store::MutedForever())) {
    stored = -1;
  } else if (!muted_until.IsZero()) {
    stored = muted_until.Unix();
  }
  return Done(Conn(ctx).Exec(ctx, kPutMutedUntil, JID_, chat.String(), stored));
}

base::Status SQLStore::PutPinned(const Ctx& ctx, const JID& chat, bool pinned) {
  return Done(Conn(ctx).Exec(ctx, kPutPinned, JID_, chat.String(), pinned));
}

base::Status SQLStore::PutArchived(const Ctx& ctx, const JID& chat, bool archived) {
  return Done(Conn(ctx).Exec(ctx, kPutArchived, JID_, chat.String(), archived));
}

base::Status SQLStore::PutWASARootSecretID(const Ctx& ctx, const JID& chat, std::string_view id) {
  return Done(Conn(ctx).Exec(ctx, kPutWASARootSecretID, JID_, chat.String(), id));
}

base::Result<types::LocalChatSettings> SQLStore::GetChatSettings(const Ctx& ctx, const JID& chat) {
  auto row = Conn(ctx).QueryRow(ctx, kGetChatSettings, JID_, chat.String());
  if (!row) {
    // A chat without a row gets default settings, and Found is not set to true as it is below.
    if (row.error().Is(kNoRows)) return types::LocalChatSettings{};
    return base::Fail(row.error());
  }
  auto muted = row->GetInt64(0);
  auto pinned = row->GetBool(1);
  auto archived = row->GetBool(2);
  if (!muted) return base::Fail(muted.error());
  if (!pinned) return base::Fail(pinned.error());
  if (!archived) return base::Fail(archived.error());
  types::LocalChatSettings settings;
  // Found means only that a row exists. Any of the four writers creates it, so it is also true for
  // a chat where just the root secret id was stored.
  settings.Found = true;
  settings.Pinned = *pinned;
  settings.Archived = *archived;
  // The reverse of PutMutedUntil: -1 becomes the forever value, 1700000000 becomes that moment,
  // and 0 leaves MutedUntil at its default.
  if (*muted < 0) {
    settings.MutedUntil = store::MutedForever();
  } else if (*muted > 0) {
    settings.MutedUntil = base::Time::Unix(*muted);
  }
  return settings;
}

base::Result<std::string> SQLStore::GetWASARootSecretID(const Ctx& ctx, const JID& chat) {
  auto row = Conn(ctx).QueryRow(ctx, kGetWASARootSecretID, JID_, chat.String());
  if (!row) {
    // A chat without a row gives an empty string and no error.
    if (row.error().Is(kNoRows)) return std::string();
    return base::Fail(row.error());
  }
  return row->GetText(0);
}

}  // namespace pellix::sqlstore
