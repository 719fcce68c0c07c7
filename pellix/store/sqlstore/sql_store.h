// The SQL implementation of the twelve per-device stores for one device. Every row it touches carries the device's
// address text in its owner column, so all devices share the tables.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "pellix/store/store.h"
#include "pellix/store/sqlstore/container.h"

namespace pellix::sqlstore {

// Puts the per-device store interfaces behind one object over a shared Container. Lasting data
// lives in the tables, but the contact cache, the set of migrated numbers, the locks and the
// decryption commit count belong to the object. Two SQLStore objects for the same address
// therefore share rows but neither see each other's caches nor exclude each other through these
// locks.
class SQLStore final : public store::AllSessionSpecificStores {
 public:
  using Ctx = base::Context;
  using JID = types::JID;
  using Bytes = pellix::Bytes;

  // A store for the device with this address text, with empty caches of its own.
  SQLStore(std::shared_ptr<sqlstore::Container> container, std::string jid);

  // Shared ownership keeps the container, and the database reached through it, alive as long as
  // this store. Inside the class this member hides the type of the same name, which is why the
  // type is written sqlstore::Container.
  const std::shared_ptr<sqlstore::Container> Container;
  // Const, so a store stays with one device for life. Constructing a store does not create the
  // device row, and session writes fail on the foreign key until that row exists.
  const std::string JID_;  // the owner column's value

  // Identities.
  base::Status DeleteAllIdentities(const Ctx& ctx, std::string_view phone) override;
  // Matches the full address with its device number, such as "456_1:0", whereas
  // DeleteAllIdentities takes only the part before the colon and removes the keys of all its
  // devices.
  base::Status DeleteIdentity(const Ctx& ctx, std::string_view address) override;
  // An address without a stored key yields true. A false result means that a different key is
  // stored, while a failed query comes back as an error.
  base::Result<bool> IsTrustedIdentity(const Ctx& ctx, std::string_view address, const keys::Key32& key) override;
  // Replaces the stored key, after which the former one is no longer trusted.
  base::Status PutIdentity(const Ctx& ctx, std::string_view address, const keys::Key32& key) override;

  // Sessions.
  base::Status DeleteAllSessions(const Ctx& ctx, std::string_view phone) override;
  base::Status DeleteSession(const Ctx& ctx, std::string_view address) override;
  // Fills in empty bytes for addresses without a session, so the result covers what was asked for.
  // An empty list gives an empty map.
  base::Result<store::SessionMap> GetManySessions(const Ctx& ctx, const std::vector<std::string>& addresses) override;
  // Having no session is not an error: the result is then empty.
  base::Result<Bytes> GetSession(const Ctx& ctx, std::string_view address) override;
  base::Result<bool> HasSession(const Ctx& ctx, std::string_view address) override;
  // Renames the number's sessions, identity keys and sender keys to the LID form, keeping device
  // numbers: "123:5" becomes "456_1:5". It works once per number for this object. Later calls send
  // no SQL, even if rows under the old number have appeared since.
  base::Status MigratePNToLID(const Ctx& ctx, const JID& pn, const JID& lid) override;
  // Writes the whole map or nothing. One session goes as a single statement, and more than one in
  // a transaction.
  base::Status PutManySessions(const Ctx& ctx, const store::SessionMap& sessions) override;
  base::Status PutSession(const Ctx& ctx, std::string_view address, const Bytes& session) override;

  // Pre-keys.
  base::Result<keys::PreKey> GenOnePreKey(const Ctx& ctx) override;
  // Returns stored keys that are not yet uploaded first, then generates the remainder. If
  // generation fails part way the call returns an error, but keys already made stay in the table.
  base::Result<std::vector<keys::PreKey>> GetOrGenPreKeys(const Ctx& ctx, uint32_t count) override;
  // An empty optional means there is no such key, while an error means the lookup itself failed.
  base::Result<std::optional<keys::PreKey>> GetPreKey(const Ctx& ctx, uint32_t id) override;
  // Includes up_to itself: with 3, keys 1 to 3 count as uploaded.
  base::Status MarkPreKeysAsUploaded(const Ctx& ctx, uint32_t up_to) override;
  base::Status RemovePreKey(const Ctx& ctx, uint32_t id) override;
  base::Result<int> UploadedPreKeyCount(const Ctx& ctx) override;

  // Sender keys.
  base::Result<Bytes> GetSenderKey(const Ctx& ctx, std::string_view group, std::string_view user) override;
  // Replaces any key already held for the same group and user.
  base::Status PutSenderKey(const Ctx& ctx, std::string_view group, std::string_view user, const Bytes& key) override;

  // App-state sync keys.
  base::Result<std::vector<store::AppStateSyncKey>> GetAllAppStateSyncKeys(const Ctx& ctx) override;
  // The optional keeps a key that is not stored apart from a query that failed.
  base::Result<std::optional<store::AppStateSyncKey>> GetAppStateSyncKey(const Ctx& ctx, const Bytes& id) override;
  base::Result<Bytes> GetLatestAppStateSyncKeyID(const Ctx& ctx) override;
  base::Status PutAppStateSyncKey(const Ctx& ctx, const Bytes& id, const store::AppStateSyncKey& key) override;

  // App-state versions and mutation MACs.
  base::Status DeleteAppStateMutationMACs(const Ctx& ctx, std::string_view name,
                                          const std::vector<Bytes>& index_macs) override;
  base::Status DeleteAppStateVersion(const Ctx& ctx, std::string_view name) override;
  base::Result<Bytes> GetAppStateMutationMAC(const Ctx& ctx, std::string_view name, const Bytes& index_mac) override;
  base::Result<store::AppStateVersion> GetAppStateVersion(const Ctx& ctx, std::string_view name) override;
  base::Status PutAppStateMutationMACs(const Ctx& ctx, std::string_view name, uint64_t version,
                                       const std::vector<store::AppStateMutationMAC>& mutations) override;
  base::Status PutAppStateVersion(const Ctx& ctx, std::string_view name, uint64_t version,
                                  const std::array<uint8_t, 128>& hash) override;

  // Contacts.
  base::Result<std::unordered_map<JID, types::ContactInfo>> GetAllContacts(const Ctx& ctx) override;
  base::Result<types::ContactInfo> GetContact(const Ctx& ctx, const JID& user) override;
  base::Status PutAllContactNames(const Ctx& ctx, const std::vector<store::ContactEntry>& contacts) override;
  base::Result<store::NameChange> PutBusinessName(const Ctx& ctx, const JID& user, std::string_view name) override;
  base::Status PutContactName(const Ctx& ctx, const JID& user, std::string_view first_name,
                              std::string_view full_name) override;
  base::Status PutManyRedactedPhones(const Ctx& ctx, const std::vector<store::RedactedPhoneEntry>& entries) override;
  base::Result<store::NameChange> PutPushName(const Ctx& ctx, const JID& user, std::string_view name) override;

  // Chat settings.
  base::Result<types::LocalChatSettings> GetChatSettings(const Ctx& ctx, const JID& chat) override;
  base::Result<std::string> GetWASARootSecretID(const Ctx& ctx, const JID& chat) override;
  base::Status PutArchived(const Ctx& ctx, const JID& chat, bool archived) override;
  base::Status PutMutedUntil(const Ctx& ctx, const JID& chat, base::Time muted_until) override;
  base::Status PutPinned(const Ctx& ctx, const JID& chat, bool pinned) override;
  base::Status PutWASARootSecretID(const Ctx& ctx, const JID& chat, std::string_view id) override;

  // Message secrets.
  base::Result<store::StoredMessageSecret> GetMessageSecret(const Ctx& ctx, const JID& chat, const JID& sender,
                                                            std::string_view id) override;
  base::Status PutMessageSecret(const Ctx& ctx, const JID& chat, const JID& sender, std::string_view id,
                                const Bytes& secret) override;
  base::Status PutMessageSecrets(const Ctx& ctx, const std::vector<store::MessageSecretInsert>& inserts) override;

  // Privacy tokens.
  base::Result<int64_t> DeleteExpiredPrivacyTokens(const Ctx& ctx, base::Time cutoff) override;
  base::Result<std::optional<store::PrivacyToken>> GetPrivacyToken(const Ctx& ctx, const JID& user) override;
  base::Status PutPrivacyTokens(const Ctx& ctx, const std::vector<store::PrivacyToken>& tokens) override;

  // NCT salt.
  base::Status DeleteNCTSalt(const Ctx& ctx) override;
  base::Result<Bytes> GetNCTSalt(const Ctx& ctx) override;
  base::Status PutNCTSalt(const Ctx& ctx, const Bytes& salt) override;

  // Event and retry buffers.
  base::Status AddOutgoingEvent(const Ctx& ctx, const JID& chat, std::string_view id, std::string_view format,
                                const Bytes& plaintext) override;
  base::Status ClearBufferedEventPlaintext(const Ctx& ctx, const Bytes& ciphertext_hash,
                                           store::BufferedAnswer answer) override;
  base::Status DeleteOldBufferedHashes(const Ctx& ctx) override;
  base::Status DeleteOldOutgoingEvents(const Ctx& ctx) override;
  // Store calls inside fn should use the context passed to fn, because Conn takes the transaction
  // from the context and not from this object.
  base::Status DoDecryptionTxn(const Ctx& ctx, const std::function<base::Status(const Ctx&)>& fn) override;
  base::Status SyncDecryptionTxns(const Ctx& ctx) override;
  base::Result<std::optional<store::BufferedEvent>> GetBufferedEvent(const Ctx& ctx,
                                                                     const Bytes& ciphertext_hash) override;
  base::Result<store::OutgoingEvent> GetOutgoingEvent(const Ctx& ctx, const JID& chat, const JID& alt_chat,
                                                      std::string_view id) override;
  base::Status PutBufferedEvent(const Ctx& ctx, const Bytes& ciphertext_hash, const Bytes& plaintext,
                                base::Time server_time) override;

 private:
  base::sqlite::Database& DB() const { return Container->db(); }
  // Statements go through here so that they join a transaction carried by ctx. Using DB() directly
  // would bypass that choice.
  base::sqlite::DBTX& Conn(const Ctx& ctx) const { return Container->db().ForContext(ctx); }
  // The contact row (or the not-found result), cached; the caller holds contact_cache_lock_.
  base::Result<std::shared_ptr<types::ContactInfo>> CachedContact(const Ctx& ctx, const JID& user);
  base::Result<store::NameChange> PutContactField(const Ctx& ctx, const JID& user, std::string_view name,
                                                  bool business);
  // Choosing an id with NextPreKeyID and storing it here are separate steps, so pre_key_lock_ has
  // to be held across both, or two threads could pick the same id. The uploaded flag covers both
  // uses: single keys count as uploaded at once, batch keys only after MarkPreKeysAsUploaded.
  base::Result<keys::PreKey> GenOneLocked(const Ctx& ctx, uint32_t id, bool uploaded);
  // Ids start at 1 and go on from the highest stored one, so 8 is followed by 9. Past 16777215
  // generation fails instead of starting over.
  base::Result<uint32_t> NextPreKeyID(const Ctx& ctx);

  // Not recursive, so code that holds it must not call anything that locks it again.
  std::mutex pre_key_lock_;
  // Guards contact_cache_, and has to be held by the caller before CachedContact is used.
  std::mutex contact_cache_lock_;
  // Entries are shared pointers to mutable contacts, so a change made through one is seen by later
  // readers of the cache and needs the same lock.
  std::unordered_map<JID, std::shared_ptr<types::ContactInfo>> contact_cache_;
  // A shared mutex lets threads look up migrated numbers side by side, while adding one needs
  // exclusive ownership.
  std::shared_mutex migrated_lock_;
  // Numbers this object has already migrated. It is held in memory only, so a new store for the
  // same device starts with none and will query the tables again.
  std::unordered_set<std::string> migrated_pn_sessions_;
  // The file's count of deferred commits after the latest decryption transaction (DB().DeferredCommits()): what
  // SyncDecryptionTxns must see synced, and no more.
  std::atomic<uint64_t> decryptions_through_{0};
};

}  // namespace pellix::sqlstore
