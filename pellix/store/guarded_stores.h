// The per-device store handle of a device: one object for the device's whole life, so the handles are set once and a
// reader never races a swap. Until the container binds the device's own store it refuses with ErrDeviceIDMustBeSet,
// after Delete with ErrDeviceDeleted, and in between it forwards every operation to the bound store.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "pellix/store/errors.h"
#include "pellix/store/noop.h"
#include "pellix/store/store.h"

namespace pellix::store {

// Each operation asks Pick for one of three stores and hands it the arguments unchanged, so the
// state is examined once at the start of a call and not again midway. The state only moves
// forward: one Bind at most takes effect, and nothing resets deleted_. A new override must go
// through Pick too, since inner_ is null before Bind and still set after MarkDeleted.
class GuardedStores final : public AllSessionSpecificStores {
 public:
  // The first store bound stays; a later call changes nothing and answers false.
  bool Bind(std::shared_ptr<AllSessionSpecificStores> stores);
  // The acquire load pairs with the release store in Bind, so a thread that reads true also sees
  // inner_. MarkDeleted leaves the answer true, so it does not tell whether operations are still
  // accepted.
  bool Bound() const { return bound_.load(std::memory_order_acquire); }
  // From now on every operation refuses (the event buffer and the app-state key list answer empty, as after Delete).
  void MarkDeleted() { deleted_.store(true, std::memory_order_release); }

  // As in the forwarders below, the store is picked anew on each call, so code that took this
  // handle before Bind reaches the real store afterwards without fetching anything again.
  base::Status DeleteAllIdentities(const Ctx& ctx, std::string_view phone) override {
    return Pick().DeleteAllIdentities(ctx, phone);
  }
  base::Status DeleteIdentity(const Ctx& ctx, std::string_view address) override {
    return Pick().DeleteIdentity(ctx, address);
  }
  // A refusal arrives as an error and not as false, so a caller can tell an unbound or deleted
  // device from a key that is not trusted.
  base::Result<bool> IsTrustedIdentity(const Ctx& ctx, std::string_view address, const keys::Key32& key) override {
    return Pick().IsTrustedIdentity(ctx, address, key);
  }
  base::Status PutIdentity(const Ctx& ctx, std::string_view address, const keys::Key32& key) override {
    return Pick().PutIdentity(ctx, address, key);
  }
  base::Status DeleteAllSessions(const Ctx& ctx, std::string_view phone) override {
    return Pick().DeleteAllSessions(ctx, phone);
  }
  base::Status DeleteSession(const Ctx& ctx, std::string_view address) override {
    return Pick().DeleteSession(ctx, address);
  }
  // A refusal fails the whole lookup instead of giving an empty map, so a caller must check the
  // result before reading sessions from it, as Device::WithCachedSessions does.
  base::Result<SessionMap> GetManySessions(const Ctx& ctx, const std::vector<std::string>& addresses) override {
    return Pick().GetManySessions(ctx, addresses);
  }
  // Empty bytes can only come from the bound store here, because both refusing stores answer with
  // their error.
  base::Result<Bytes> GetSession(const Ctx& ctx, std::string_view address) override {
    return Pick().GetSession(ctx, address);
  }
  base::Result<bool> HasSession(const Ctx& ctx, std::string_view address) override {
    return Pick().HasSession(ctx, address);
  }
  // Both addresses go to the store chosen by a single Pick, so one migration is not split between
  // two states of the device.
  base::Status MigratePNToLID(const Ctx& ctx, const JID& pn, const JID& lid) override {
    return Pick().MigratePNToLID(ctx, pn, lid);
  }
  // One Pick covers the whole map. A MarkDeleted that lands during the call does not stop it; only
  // calls that pick afterwards are refused.
  base::Status PutManySessions(const Ctx& ctx, const SessionMap& sessions) override {
    return Pick().PutManySessions(ctx, sessions);
  }
  base::Status PutSession(const Ctx& ctx, std::string_view address, const Bytes& session) override {
    return Pick().PutSession(ctx, address, session);
  }
  // When refused, the caller gets an error and no key, not a default-constructed key that could be
  // mistaken for a generated one.
  base::Result<keys::PreKey> GenOnePreKey(const Ctx& ctx) override { return Pick().GenOnePreKey(ctx); }
  base::Result<std::vector<keys::PreKey>> GetOrGenPreKeys(const Ctx& ctx, uint32_t count) override {
    return Pick().GetOrGenPreKeys(ctx, count);
  }
  // A refusal is an error, which keeps it apart from nullopt in a successful result.
  base::Result<std::optional<keys::PreKey>> GetPreKey(const Ctx& ctx, uint32_t id) override {
    return Pick().GetPreKey(ctx, id);
  }
  base::Status MarkPreKeysAsUploaded(const Ctx& ctx, uint32_t up_to) override {
    return Pick().MarkPreKeysAsUploaded(ctx, up_to);
  }
  base::Status RemovePreKey(const Ctx& ctx, uint32_t id) override { return Pick().RemovePreKey(ctx, id); }
  // Zero is not used for a refusal, so an unbound device does not look like one that has no
  // uploaded keys left.
  base::Result<int> UploadedPreKeyCount(const Ctx& ctx) override { return Pick().UploadedPreKeyCount(ctx); }
  // Group and user have the same type, so the compiler would accept them swapped; keep the order
  // the same here, in PutSenderKey and in the call passed on.
  base::Result<Bytes> GetSenderKey(const Ctx& ctx, std::string_view group, std::string_view user) override {
    return Pick().GetSenderKey(ctx, group, user);
  }
  base::Status PutSenderKey(const Ctx& ctx, std::string_view group, std::string_view user,
                            const Bytes& session) override {
    return Pick().PutSenderKey(ctx, group, user, session);
  }
  // The one key getter that does not fail when refused: it gives an empty list without an error,
  // so an empty answer does not show that the device is bound.
  base::Result<std::vector<AppStateSyncKey>> GetAllAppStateSyncKeys(const Ctx& ctx) override {
    return Pick().GetAllAppStateSyncKeys(ctx);
  }
  // Unlike the full list above, a lookup by id does fail with the refusal error.
  base::Result<std::optional<AppStateSyncKey>> GetAppStateSyncKey(const Ctx& ctx, const Bytes& id) override {
    return Pick().GetAppStateSyncKey(ctx, id);
  }
  base::Result<Bytes> GetLatestAppStateSyncKeyID(const Ctx& ctx) override {
    return Pick().GetLatestAppStateSyncKeyID(ctx);
  }
  base::Status PutAppStateSyncKey(const Ctx& ctx, const Bytes& id, const AppStateSyncKey& key) override {
    return Pick().PutAppStateSyncKey(ctx, id, key);
  }
  // The list of MACs is handed over whole, so the bound store sees a single request and can decide
  // itself how to carry it out.
  base::Status DeleteAppStateMutationMACs(const Ctx& ctx, std::string_view name,
                                          const std::vector<Bytes>& index_macs) override {
    return Pick().DeleteAppStateMutationMACs(ctx, name, index_macs);
  }
  base::Status DeleteAppStateVersion(const Ctx& ctx, std::string_view name) override {
    return Pick().DeleteAppStateVersion(ctx, name);
  }
  base::Result<Bytes> GetAppStateMutationMAC(const Ctx& ctx, std::string_view name, const Bytes& index_mac) override {
    return Pick().GetAppStateMutationMAC(ctx, name, index_mac);
  }
  // A refusal is an error and not a zero version, which a caller might otherwise take as a
  // starting state.
  base::Result<AppStateVersion> GetAppStateVersion(const Ctx& ctx, std::string_view name) override {
    return Pick().GetAppStateVersion(ctx, name);
  }
  base::Status PutAppStateMutationMACs(const Ctx& ctx, std::string_view name, uint64_t version,
                                       const std::vector<AppStateMutationMAC>& mutations) override {
    return Pick().PutAppStateMutationMACs(ctx, name, version, mutations);
  }
  // The array type fixes the hash at 128 bytes, so a hash of another length fails to compile
  // instead of reaching the store.
  base::Status PutAppStateVersion(const Ctx& ctx, std::string_view name, uint64_t version,
                                  const std::array<uint8_t, 128>& hash) override {
    return Pick().PutAppStateVersion(ctx, name, version, hash);
  }
  base::Result<std::unordered_map<JID, types::ContactInfo>> GetAllContacts(const Ctx& ctx) override {
    return Pick().GetAllContacts(ctx);
  }
  base::Result<types::ContactInfo> GetContact(const Ctx& ctx, const JID& user) override {
    return Pick().GetContact(ctx, user);
  }
  base::Status PutAllContactNames(const Ctx& ctx, const std::vector<ContactEntry>& contacts) override {
    return Pick().PutAllContactNames(ctx, contacts);
  }
  // An empty NameChange is not returned for a refusal; the error shows that the name was not
  // handled at all.
  base::Result<NameChange> PutBusinessName(const Ctx& ctx, const JID& user, std::string_view name) override {
    return Pick().PutBusinessName(ctx, user, name);
  }
  // First name comes before full name, and both are string views, so a swap would go unnoticed by
  // the compiler.
  base::Status PutContactName(const Ctx& ctx, const JID& user, std::string_view first_name,
                              std::string_view full_name) override {
    return Pick().PutContactName(ctx, user, first_name, full_name);
  }
  base::Status PutManyRedactedPhones(const Ctx& ctx, const std::vector<RedactedPhoneEntry>& entries) override {
    return Pick().PutManyRedactedPhones(ctx, entries);
  }
  base::Result<NameChange> PutPushName(const Ctx& ctx, const JID& user, std::string_view name) override {
    return Pick().PutPushName(ctx, user, name);
  }
  base::Result<types::LocalChatSettings> GetChatSettings(const Ctx& ctx, const JID& chat) override {
    return Pick().GetChatSettings(ctx, chat);
  }
  base::Result<std::string> GetWASARootSecretID(const Ctx& ctx, const JID& chat) override {
    return Pick().GetWASARootSecretID(ctx, chat);
  }
  base::Status PutArchived(const Ctx& ctx, const JID& chat, bool archived) override {
    return Pick().PutArchived(ctx, chat, archived);
  }
  base::Status PutMutedUntil(const Ctx& ctx, const JID& chat, base::Time muted_until) override {
    return Pick().PutMutedUntil(ctx, chat, muted_until);
  }
  base::Status PutPinned(const Ctx& ctx, const JID& chat, bool pinned) override {
    return Pick().PutPinned(ctx, chat, pinned);
  }
  base::Status PutWASARootSecretID(const Ctx& ctx, const JID& chat, std::string_view id) override {
    return Pick().PutWASARootSecretID(ctx, chat, id);
  }
  // Chat comes before sender in the message secret calls; both are JIDs, so the types do not guard
  // the order.
  base::Result<StoredMessageSecret> GetMessageSecret(const Ctx& ctx, const JID& chat, const JID& sender,
                                                     std::string_view id) override {
    return Pick().GetMessageSecret(ctx, chat, sender, id);
  }
  base::Status PutMessageSecret(const Ctx& ctx, const JID& chat, const JID& sender, std::string_view id,
                                const Bytes& secret) override {
    return Pick().PutMessageSecret(ctx, chat, sender, id, secret);
  }
  base::Status PutMessageSecrets(const Ctx& ctx, const std::vector<MessageSecretInsert>& inserts) override {
    return Pick().PutMessageSecrets(ctx, inserts);
  }
  // A refusal gives an error, not a count of zero, so it is distinct from a run that found nothing
  // to delete.
  base::Result<int64_t> DeleteExpiredPrivacyTokens(const Ctx& ctx, base::Time cutoff) override {
    return Pick().DeleteExpiredPrivacyTokens(ctx, cutoff);
  }
  base::Result<std::optional<PrivacyToken>> GetPrivacyToken(const Ctx& ctx, const JID& user) override {
    return Pick().GetPrivacyToken(ctx, user);
  }
  base::Status PutPrivacyTokens(const Ctx& ctx, const std::vector<PrivacyToken>& tokens) override {
    return Pick().PutPrivacyTokens(ctx, tokens);
  }
  base::Status DeleteNCTSalt(const Ctx& ctx) override { return Pick().DeleteNCTSalt(ctx); }
  base::Result<Bytes> GetNCTSalt(const Ctx& ctx) override { return Pick().GetNCTSalt(ctx); }
  base::Status PutNCTSalt(const Ctx& ctx, const Bytes& salt) override { return Pick().PutNCTSalt(ctx, salt); }
  // From here to PutBufferedEvent the refusing stores answer without an error of their own.
  // Success therefore does not prove that an event was kept: before Bind and after MarkDeleted it
  // is dropped.
  base::Status AddOutgoingEvent(const Ctx& ctx, const JID& chat, std::string_view id, std::string_view format,
                                const Bytes& plaintext) override {
    return Pick().AddOutgoingEvent(ctx, chat, id, format, plaintext);
  }
  base::Status ClearBufferedEventPlaintext(const Ctx& ctx, const Bytes& ciphertext_hash,
                                           BufferedAnswer answer) override {
    return Pick().ClearBufferedEventPlaintext(ctx, ciphertext_hash, answer);
  }
  base::Status DeleteOldBufferedHashes(const Ctx& ctx) override { return Pick().DeleteOldBufferedHashes(ctx); }
  base::Status DeleteOldOutgoingEvents(const Ctx& ctx) override { return Pick().DeleteOldOutgoingEvents(ctx); }
  // The function is run in the refused states as well: the refusing store calls it directly with
  // the same context and returns its status. Operations inside it that use this handle pick again,
  // so a write to the session store, for example, still fails there with the refusal error.
  base::Status DoDecryptionTxn(const Ctx& ctx, const std::function<base::Status(const Ctx&)>& fn) override {
    return Pick().DoDecryptionTxn(ctx, fn);
  }
  base::Status SyncDecryptionTxns(const Ctx& ctx) override { return Pick().SyncDecryptionTxns(ctx); }
  // In a refused state this is nullopt without an error, the same answer as for an event that is
  // not buffered.
  base::Result<std::optional<BufferedEvent>> GetBufferedEvent(const Ctx& ctx, const Bytes& ciphertext_hash) override {
    return Pick().GetBufferedEvent(ctx, ciphertext_hash);
  }
  // A refused call succeeds with a default OutgoingEvent, so the caller has to look at the
  // contents and not just at the status.
  base::Result<OutgoingEvent> GetOutgoingEvent(const Ctx& ctx, const JID& chat, const JID& alt_chat,
                                               std::string_view id) override {
    return Pick().GetOutgoingEvent(ctx, chat, alt_chat, id);
  }
  base::Status PutBufferedEvent(const Ctx& ctx, const Bytes& ciphertext_hash, const Bytes& plaintext,
                                base::Time server_time) override {
    return Pick().PutBufferedEvent(ctx, ciphertext_hash, plaintext, server_time);
  }

 private:
  // Deleted is tested before bound, so a device deleted without ever being bound reports
  // ErrDeviceDeleted, and so does one bound after its deletion. The reference stays valid as long
  // as this object, because the two refusing stores are members and inner_ is not replaced or
  // released once set.
  AllSessionSpecificStores& Pick() {
    if (deleted_.load(std::memory_order_acquire)) return refuse_deleted_;
    if (!bound_.load(std::memory_order_acquire)) return refuse_unbound_;
    // Read without the lock: the acquire load above has seen the release store in Bind, which
    // comes after the write of inner_.
    return *inner_;
  }

  // Each refusing store holds its error from construction, so choosing the store also chooses the
  // error and the forwarders need no checks of their own.
  NoopStore refuse_unbound_{ErrDeviceIDMustBeSet};
  NoopStore refuse_deleted_{ErrDeviceDeleted};
  std::mutex bind_lock_;  // serialises Bind
  std::shared_ptr<AllSessionSpecificStores>
      inner_;  // written once under bind_lock_ before bound_ is set, then only read
  std::atomic<bool> bound_{false};
  // Independent of bound_, and set without taking bind_lock_, so marking a device deleted does not
  // wait for a Bind in progress.
  std::atomic<bool> deleted_{false};
};

}  // namespace pellix::store
