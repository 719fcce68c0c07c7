// Store spies for tests: each forwards every call to a real store and counts the calls by operation name, so a test
// can check how many reads and writes an operation made.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pellix/store/store.h"

namespace testkit {

// Thread-safe tally of calls keyed by a string, meant as a base class: Calls and Reset are public
// for the test, while Count is protected, so that just the derived spy can raise a number. One
// mutex covers the whole map, so a test may read or reset while other threads are still calling
// the spy.
class CallCounter {
 public:
  // Looks the name up with find instead of operator[], so asking about an operation that was never
  // counted gives 0 and adds no entry. The match is exact: a misspelled name also reads as 0, so a
  // check for "no calls" passes on a typo.
  int Calls(const std::string& name) const {
    std::lock_guard g(mu_);
    auto it = counts_.find(name);
    return it == counts_.end() ? 0 : it->second;
  }
  // Drops the tallies so a test can set up its data first and then measure one operation alone.
  // After PutSession ran twice in the setup, Reset and one more PutSession, Calls("PutSession")
  // gives 1, not 3. The failure switches of SpyStores are not touched.
  void Reset() {
    std::lock_guard g(mu_);
    counts_.clear();
  }

 protected:
  // The lock is held for the increment alone and is released before the caller forwards to the
  // real store. This matters because the mutex is not recursive: a forwarded call that comes back
  // into the spy on the same thread can count again without blocking on itself.
  void Count(const std::string& name) {
    std::lock_guard g(mu_);
    // operator[] creates a missing entry with value 0, so the first call of a name leaves it at 1.
    ++counts_[name];
  }

 private:
  // Mutable because Calls is const and still has to lock.
  mutable std::mutex mu_;
  std::map<std::string, int> counts_;  // guarded by mu_
};

namespace spy_detail {
using namespace pellix;
using namespace pellix::store;

// Wraps a full set of per-session stores. Each override counts first under its own method name and
// then returns the inner store's answer unchanged, so calls that fail are counted too. What the
// inner store calls on itself does not pass through the spy and is not counted. A new override
// must use its exact method name as the string, since tests look it up by that.
class SpyStores final : public AllSessionSpecificStores, public CallCounter {
 public:
  // Shares ownership of the real store, so a test can keep its own pointer and look at the data
  // directly without raising the counts. The pointer must not be null, because the forwarding
  // methods use it without a check.
  explicit SpyStores(std::shared_ptr<AllSessionSpecificStores> inner) : inner_(std::move(inner)) {}

  // While set, SyncDecryptionTxns fails as a disk that cannot take the writes would.
  std::atomic<bool> fail_sync_decryption_txns{false};
  // While set, PutAllContactNames fails as a contact store that cannot take the write would.
  std::atomic<bool> fail_put_all_contact_names{false};

  base::Status DeleteAllIdentities(const Ctx& ctx, std::string_view phone) override {
    Count("DeleteAllIdentities");
    return inner_->DeleteAllIdentities(ctx, phone);
  }
  base::Status DeleteIdentity(const Ctx& ctx, std::string_view address) override {
    Count("DeleteIdentity");
    return inner_->DeleteIdentity(ctx, address);
  }
  // Counts that the question was asked, whatever the answer: true, false and an error each add
  // one.
  base::Result<bool> IsTrustedIdentity(const Ctx& ctx, std::string_view address, const keys::Key32& key) override {
    Count("IsTrustedIdentity");
    return inner_->IsTrustedIdentity(ctx, address, key);
  }
  base::Status PutIdentity(const Ctx& ctx, std::string_view address, const keys::Key32& key) override {
    Count("PutIdentity");
    return inner_->PutIdentity(ctx, address, key);
  }
  base::Status DeleteAllSessions(const Ctx& ctx, std::string_view phone) override {
    Count("DeleteAllSessions");
    return inner_->DeleteAllSessions(ctx, phone);
  }
  base::Status DeleteSession(const Ctx& ctx, std::string_view address) override {
    Count("DeleteSession");
    return inner_->DeleteSession(ctx, address);
  }
  // A batch is one call, however many addresses it holds. Fetching 30 sessions here adds 1 to
  // "GetManySessions" and nothing to "GetSession", whereas 30 single fetches add 30 to
  // "GetSession". This difference lets a test tell batched access from a loop.
  base::Result<SessionMap> GetManySessions(const Ctx& ctx, const std::vector<std::string>& addresses) override {
    Count("GetManySessions");
    return inner_->GetManySessions(ctx, addresses);
  }
  base::Result<Bytes> GetSession(const Ctx& ctx, std::string_view address) override {
    Count("GetSession");
    return inner_->GetSession(ctx, address);
  }
  base::Result<bool> HasSession(const Ctx& ctx, std::string_view address) override {
    Count("HasSession");
    return inner_->HasSession(ctx, address);
  }
  // Adds one for the whole migration. Sessions or keys the inner store moves while doing it do not
  // show up under the other names.
  base::Status MigratePNToLID(const Ctx& ctx, const JID& pn, const JID& lid) override {
    Count("MigratePNToLID");
    return inner_->MigratePNToLID(ctx, pn, lid);
  }
  base::Status PutManySessions(const Ctx& ctx, const SessionMap& sessions) override {
    Count("PutManySessions");
    return inner_->PutManySessions(ctx, sessions);
  }
  base::Status PutSession(const Ctx& ctx, std::string_view address, const Bytes& session) override {
    Count("PutSession");
    return inner_->PutSession(ctx, address, session);
  }
  base::Result<keys::PreKey> GenOnePreKey(const Ctx& ctx) override {
    Count("GenOnePreKey");
    return inner_->GenOnePreKey(ctx);
  }
  // The requested number of keys is passed on but not added to the tally: asking for 50 keys still
  // counts as 1.
  base::Result<std::vector<keys::PreKey>> GetOrGenPreKeys(const Ctx& ctx, uint32_t count) override {
    Count("GetOrGenPreKeys");
    return inner_->GetOrGenPreKeys(ctx, count);
  }
  // The result has three outcomes, an error, an empty optional or a key, and the spy counts them
  // alike. A test that cares which one happened must look at the returned value.
  base::Result<std::optional<keys::PreKey>> GetPreKey(const Ctx& ctx, uint32_t id) override {
    Count("GetPreKey");
    return inner_->GetPreKey(ctx, id);
  }
  base::Status MarkPreKeysAsUploaded(const Ctx& ctx, uint32_t up_to) override {
    Count("MarkPreKeysAsUploaded");
    return inner_->MarkPreKeysAsUploaded(ctx, up_to);
  }
  base::Status RemovePreKey(const Ctx& ctx, uint32_t id) override {
    Count("RemovePreKey");
    return inner_->RemovePreKey(ctx, id);
  }
  base::Result<int> UploadedPreKeyCount(const Ctx& ctx) override {
    Count("UploadedPreKeyCount");
    return inner_->UploadedPreKeyCount(ctx);
  }
  base::Result<Bytes> GetSenderKey(const Ctx& ctx, std::string_view group, std::string_view user) override {
    Count("GetSenderKey");
    return inner_->GetSenderKey(ctx, group, user);
  }
  base::Status PutSenderKey(const Ctx& ctx, std::string_view group, std::string_view user, const Bytes& session) override {
    Count("PutSenderKey");
    return inner_->PutSenderKey(ctx, group, user, session);
  }
  base::Result<std::vector<AppStateSyncKey>> GetAllAppStateSyncKeys(const Ctx& ctx) override {
    Count("GetAllAppStateSyncKeys");
    return inner_->GetAllAppStateSyncKeys(ctx);
  }
  base::Result<std::optional<AppStateSyncKey>> GetAppStateSyncKey(const Ctx& ctx, const Bytes& id) override {
    Count("GetAppStateSyncKey");
    return inner_->GetAppStateSyncKey(ctx, id);
  }
  base::Result<Bytes> GetLatestAppStateSyncKeyID(const Ctx& ctx) override {
    Count("GetLatestAppStateSyncKeyID");
    return inner_->GetLatestAppStateSyncKeyID(ctx);
  }
  base::Status PutAppStateSyncKey(const Ctx& ctx, const Bytes& id, const AppStateSyncKey& key) override {
    Count("PutAppStateSyncKey");
    return inner_->PutAppStateSyncKey(ctx, id, key);
  }
  // Adds one whether index_macs holds many entries or none; an empty list is forwarded as well, so
  // a needless call with nothing to delete still shows in the count.
  base::Status DeleteAppStateMutationMACs(const Ctx& ctx, std::string_view name, const std::vector<Bytes>& index_macs) override {
    Count("DeleteAppStateMutationMACs");
    return inner_->DeleteAppStateMutationMACs(ctx, name, index_macs);
  }
  base::Status DeleteAppStateVersion(const Ctx& ctx, std::string_view name) override {
    Count("DeleteAppStateVersion");
    return inner_->DeleteAppStateVersion(ctx, name);
  }
  base::Result<Bytes> GetAppStateMutationMAC(const Ctx& ctx, std::string_view name, const Bytes& index_mac) override {
    Count("GetAppStateMutationMAC");
    return inner_->GetAppStateMutationMAC(ctx, name, index_mac);
  }
  base::Result<AppStateVersion> GetAppStateVersion(const Ctx& ctx, std::string_view name) override {
    Count("GetAppStateVersion");
    return inner_->GetAppStateVersion(ctx, name);
  }
  base::Status PutAppStateMutationMACs(const Ctx& ctx, std::string_view name, uint64_t version, const std::vector<AppStateMutationMAC>& mutations) override {
    Count("PutAppStateMutationMACs");
    return inner_->PutAppStateMutationMACs(ctx, name, version, mutations);
  }
  base::Status PutAppStateVersion(const Ctx& ctx, std::string_view name, uint64_t version, const std::array<uint8_t, 128>& hash) override {
    Count("PutAppStateVersion");
    return inner_->PutAppStateVersion(ctx, name, version, hash);
  }
  base::Result<std::unordered_map<JID, types::ContactInfo>> GetAllContacts(const Ctx& ctx) override {
    Count("GetAllContacts");
    return inner_->GetAllContacts(ctx);
  }
  base::Result<types::ContactInfo> GetContact(const Ctx& ctx, const JID& user) override {
    Count("GetContact");
    return inner_->GetContact(ctx, user);
  }
  base::Status PutAllContactNames(const Ctx& ctx, const std::vector<ContactEntry>& contacts) override {
    Count("PutAllContactNames");
    // The check comes after Count and before the forward: the refused attempt is tallied, but the
    // inner store never sees it and its contacts stay as they were. A test can therefore see both
    // that the write was tried and that it had no effect. Clearing the switch lets the next call
    // through.
    if (fail_put_all_contact_names) return base::Fail(base::Error::New("disk I/O error"));
    return inner_->PutAllContactNames(ctx, contacts);
  }
  base::Result<NameChange> PutBusinessName(const Ctx& ctx, const JID& user, std::string_view name) override {
    Count("PutBusinessName");
    return inner_->PutBusinessName(ctx, user, name);
  }
  // Not affected by fail_put_all_contact_names, which refuses the batch form alone.
  base::Status PutContactName(const Ctx& ctx, const JID& user, std::string_view first_name, std::string_view full_name) override {
    Count("PutContactName");
    return inner_->PutContactName(ctx, user, first_name, full_name);
  }
  base::Status PutManyRedactedPhones(const Ctx& ctx, const std::vector<RedactedPhoneEntry>& entries) override {
    Count("PutManyRedactedPhones");
    return inner_->PutManyRedactedPhones(ctx, entries);
  }
  base::Result<NameChange> PutPushName(const Ctx& ctx, const JID& user, std::string_view name) override {
    Count("PutPushName");
    return inner_->PutPushName(ctx, user, name);
  }
  base::Result<types::LocalChatSettings> GetChatSettings(const Ctx& ctx, const JID& chat) override {
    Count("GetChatSettings");
    return inner_->GetChatSettings(ctx, chat);
  }
  base::Result<std::string> GetWASARootSecretID(const Ctx& ctx, const JID& chat) override {
    Count("GetWASARootSecretID");
    return inner_->GetWASARootSecretID(ctx, chat);
  }
  base::Status PutArchived(const Ctx& ctx, const JID& chat, bool archived) override {
    Count("PutArchived");
    return inner_->PutArchived(ctx, chat, archived);
  }
  base::Status PutMutedUntil(const Ctx& ctx, const JID& chat, base::Time muted_until) override {
    Count("PutMutedUntil");
    return inner_->PutMutedUntil(ctx, chat, muted_until);
  }
  base::Status PutPinned(const Ctx& ctx, const JID& chat, bool pinned) override {
    Count("PutPinned");
    return inner_->PutPinned(ctx, chat, pinned);
  }
  base::Status PutWASARootSecretID(const Ctx& ctx, const JID& chat, std::string_view id) override {
    Count("PutWASARootSecretID");
    return inner_->PutWASARootSecretID(ctx, chat, id);
  }
  base::Result<StoredMessageSecret> GetMessageSecret(const Ctx& ctx, const JID& chat, const JID& sender, std::string_view id) override {
    Count("GetMessageSecret");
    return inner_->GetMessageSecret(ctx, chat, sender, id);
  }
  base::Status PutMessageSecret(const Ctx& ctx, const JID& chat, const JID& sender, std::string_view id, const Bytes& secret) override {
    Count("PutMessageSecret");
    return inner_->PutMessageSecret(ctx, chat, sender, id, secret);
  }
  // Kept apart from PutMessageSecret, whose name differs by one letter. To know how often secrets
  // were written at all, a test has to add both counts.
  base::Status PutMessageSecrets(const Ctx& ctx, const std::vector<MessageSecretInsert>& inserts) override {
    Count("PutMessageSecrets");
    return inner_->PutMessageSecrets(ctx, inserts);
  }
  // The int64_t in the result comes from the inner store and is unrelated to the tally, which goes
  // up by one per call.
  base::Result<int64_t> DeleteExpiredPrivacyTokens(const Ctx& ctx, base::Time cutoff) override {
    Count("DeleteExpiredPrivacyTokens");
    return inner_->DeleteExpiredPrivacyTokens(ctx, cutoff);
  }
  base::Result<std::optional<PrivacyToken>> GetPrivacyToken(const Ctx& ctx, const JID& user) override {
    Count("GetPrivacyToken");
    return inner_->GetPrivacyToken(ctx, user);
  }
  base::Status PutPrivacyTokens(const Ctx& ctx, const std::vector<PrivacyToken>& tokens) override {
    Count("PutPrivacyTokens");
    return inner_->PutPrivacyTokens(ctx, tokens);
  }
  base::Status DeleteNCTSalt(const Ctx& ctx) override {
    Count("DeleteNCTSalt");
    return inner_->DeleteNCTSalt(ctx);
  }
  base::Result<Bytes> GetNCTSalt(const Ctx& ctx) override {
    Count("GetNCTSalt");
    return inner_->GetNCTSalt(ctx);
  }
  base::Status PutNCTSalt(const Ctx& ctx, const Bytes& salt) override {
    Count("PutNCTSalt");
    return inner_->PutNCTSalt(ctx, salt);
  }
  base::Status AddOutgoingEvent(const Ctx& ctx, const JID& chat, std::string_view id, std::string_view format, const Bytes& plaintext) override {
    Count("AddOutgoingEvent");
    return inner_->AddOutgoingEvent(ctx, chat, id, format, plaintext);
  }
  base::Status ClearBufferedEventPlaintext(const Ctx& ctx, const Bytes& ciphertext_hash,
                                           BufferedAnswer answer) override {
    Count("ClearBufferedEventPlaintext");
    return inner_->ClearBufferedEventPlaintext(ctx, ciphertext_hash, answer);
  }
  base::Status DeleteOldBufferedHashes(const Ctx& ctx) override {
    Count("DeleteOldBufferedHashes");
    return inner_->DeleteOldBufferedHashes(ctx);
  }
  base::Status DeleteOldOutgoingEvents(const Ctx& ctx) override {
    Count("DeleteOldOutgoingEvents");
    return inner_->DeleteOldOutgoingEvents(ctx);
  }
  // The callback is handed to the inner store as it is. Store calls that it makes through this spy
  // are counted under their own names on top of the one counted here: a callback doing one
  // GetSession and one PutSession through the spy leaves three names at 1, if the inner store runs
  // it once.
  base::Status DoDecryptionTxn(const Ctx& ctx, const std::function<base::Status(const Ctx&)>& fn) override {
    Count("DoDecryptionTxn");
    return inner_->DoDecryptionTxn(ctx, fn);
  }
  base::Status SyncDecryptionTxns(const Ctx& ctx) override {
    Count("SyncDecryptionTxns");
    // Fails before the inner store is asked to sync, so nothing is forwarded while the switch is
    // on. Work done earlier through DoDecryptionTxn has already reached the inner store and is not
    // undone here. The switch is atomic, so a test may flip it while another thread is using the
    // store.
    if (fail_sync_decryption_txns) return base::Fail(base::Error::New("disk full"));
    return inner_->SyncDecryptionTxns(ctx);
  }
  base::Result<std::optional<BufferedEvent>> GetBufferedEvent(const Ctx& ctx, const Bytes& ciphertext_hash) override {
    Count("GetBufferedEvent");
    return inner_->GetBufferedEvent(ctx, ciphertext_hash);
  }
  base::Result<OutgoingEvent> GetOutgoingEvent(const Ctx& ctx, const JID& chat, const JID& alt_chat, std::string_view id) override {
    Count("GetOutgoingEvent");
    return inner_->GetOutgoingEvent(ctx, chat, alt_chat, id);
  }
  base::Status PutBufferedEvent(const Ctx& ctx, const Bytes& ciphertext_hash, const Bytes& plaintext, base::Time server_time) override {
    Count("PutBufferedEvent");
    return inner_->PutBufferedEvent(ctx, ciphertext_hash, plaintext, server_time);
  }

 private:
  // Set once in the constructor and never replaced, so the methods read it without a lock. Any
  // locking of the data itself is left to the real store.
  std::shared_ptr<AllSessionSpecificStores> inner_;
};

// The same scheme for the LID store, which has its own interface. It inherits a separate
// CallCounter, so its numbers and its Reset are independent of those of a SpyStores used in the
// same test.
class SpyLIDStore final : public LIDStore, public CallCounter {
 public:
  explicit SpyLIDStore(std::shared_ptr<LIDStore> inner) : inner_(std::move(inner)) {}

  base::Result<JID> GetLIDForPN(const Ctx& ctx, const JID& pn) override {
    Count("GetLIDForPN");
    return inner_->GetLIDForPN(ctx, pn);
  }
  // One count per batch, even for an empty list. Looking up 20 numbers here adds 1, against 20
  // through GetLIDForPN.
  base::Result<std::unordered_map<JID, JID>> GetManyLIDsForPNs(const Ctx& ctx, const std::vector<JID>& pns) override {
    Count("GetManyLIDsForPNs");
    return inner_->GetManyLIDsForPNs(ctx, pns);
  }
  base::Result<JID> GetPNForLID(const Ctx& ctx, const JID& lid) override {
    Count("GetPNForLID");
    return inner_->GetPNForLID(ctx, lid);
  }
  // The arguments go in the order lid, pn. Both are JID, so the compiler would not notice if they
  // were swapped in the forward.
  base::Status PutLIDMapping(const Ctx& ctx, const JID& lid, const JID& pn) override {
    Count("PutLIDMapping");
    return inner_->PutLIDMapping(ctx, lid, pn);
  }
  base::Status PutManyLIDMappings(const Ctx& ctx, const std::vector<LIDMapping>& mappings) override {
    Count("PutManyLIDMappings");
    return inner_->PutManyLIDMappings(ctx, mappings);
  }

 private:
  // Shared with whoever built the spy; like the store in SpyStores it must not be null.
  std::shared_ptr<LIDStore> inner_;
};

}  // namespace spy_detail

using spy_detail::SpyLIDStore;
using spy_detail::SpyStores;

}  // namespace testkit
