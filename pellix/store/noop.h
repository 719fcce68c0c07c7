// A store that keeps nothing: every operation returns its error with empty results. The event buffer and the list of
// app-state keys never fail, so a deleted device can still pass through code that only reads them.
#pragma once

#include <optional>

#include "base/error.h"
#include "pellix/store/store.h"

namespace pellix::store {

// Most operations end in one of two helpers: Done for those that return only a status, Give for
// those that return a value. Both look at Error first, so one object either refuses or plays an
// empty store. The methods that bypass the helpers do so on purpose and must keep doing so, since
// GuardedStores relies on this class before Bind and after MarkDeleted. No argument is stored, so
// nothing written can be read back.
class NoopStore final : public AllSessionSpecificStores, public LIDStore, public DeviceContainer {
 public:
  // nullopt: the operations succeed with empty results.
  explicit NoopStore(std::optional<base::Error> error = std::nullopt) : Error(std::move(error)) {}

  // Read by the helpers on each call and not guarded by a lock. GuardedStores sets it through the
  // constructor and leaves it alone, which lets many threads share one refusing store.
  std::optional<base::Error> Error;

  base::Status DeleteAllIdentities(const Ctx&, std::string_view) override { return Done(); }
  base::Status DeleteIdentity(const Ctx&, std::string_view) override { return Done(); }
  // Without an error set this says false, so an empty store trusts no key, not even one just
  // passed to PutIdentity.
  base::Result<bool> IsTrustedIdentity(const Ctx&, std::string_view, const keys::Key32&) override { return Give(false); }
  base::Status PutIdentity(const Ctx&, std::string_view, const keys::Key32&) override { return Done(); }

  base::Status DeleteAllSessions(const Ctx&, std::string_view) override { return Done(); }
  base::Status DeleteSession(const Ctx&, std::string_view) override { return Done(); }
  // The map has no entry for the requested addresses, so a caller must not expect one empty value
  // per address.
  base::Result<SessionMap> GetManySessions(const Ctx&, const std::vector<std::string>&) override {
    return Give(SessionMap{});
  }
  base::Result<Bytes> GetSession(const Ctx&, std::string_view) override { return Give(Bytes{}); }
  base::Result<bool> HasSession(const Ctx&, std::string_view) override { return Give(false); }
  base::Status MigratePNToLID(const Ctx&, const JID&, const JID&) override { return Done(); }
  base::Status PutManySessions(const Ctx&, const SessionMap&) override { return Done(); }
  base::Status PutSession(const Ctx&, std::string_view, const Bytes&) override { return Done(); }

  // Without an error set this is a default-constructed key and nothing is generated, so it is of
  // no use as a real pre-key.
  base::Result<keys::PreKey> GenOnePreKey(const Ctx&) override { return Give(keys::PreKey{}); }
  // The count is ignored: a request for 50 keys succeeds with an empty list when no error is set.
  base::Result<std::vector<keys::PreKey>> GetOrGenPreKeys(const Ctx&, uint32_t) override {
    return Give(std::vector<keys::PreKey>{});
  }
  // The optional is spelled out because Give deduces its result type from the argument; a bare
  // nullopt would deduce the wrong type.
  base::Result<std::optional<keys::PreKey>> GetPreKey(const Ctx&, uint32_t) override {
    return Give(std::optional<keys::PreKey>{});
  }
  base::Status MarkPreKeysAsUploaded(const Ctx&, uint32_t) override { return Done(); }
  base::Status RemovePreKey(const Ctx&, uint32_t) override { return Done(); }
  base::Result<int> UploadedPreKeyCount(const Ctx&) override { return Give(0); }

  base::Result<Bytes> GetSenderKey(const Ctx&, std::string_view, std::string_view) override { return Give(Bytes{}); }
  base::Status PutSenderKey(const Ctx&, std::string_view, std::string_view, const Bytes&) override { return Done(); }

  // Returned directly instead of through Give, so the list is empty and successful even when Error
  // is set.
  base::Result<std::vector<AppStateSyncKey>> GetAllAppStateSyncKeys(const Ctx&) override {
    return std::vector<AppStateSyncKey>{};
  }
  // Goes through Give, so with an error set the lookup of one key fails although the full list
  // above succeeds.
  base::Result<std::optional<AppStateSyncKey>> GetAppStateSyncKey(const Ctx&, const Bytes&) override {
    return Give(std::optional<AppStateSyncKey>{});
  }
  base::Result<Bytes> GetLatestAppStateSyncKeyID(const Ctx&) override { return Give(Bytes{}); }
  base::Status PutAppStateSyncKey(const Ctx&, const Bytes&, const AppStateSyncKey&) override { return Done(); }

  base::Status DeleteAppStateMutationMACs(const Ctx&, std::string_view, const std::vector<Bytes>&) override {
    return Done();
  }
  base::Status DeleteAppStateVersion(const Ctx&, std::string_view) override { return Done(); }
  base::Result<Bytes> GetAppStateMutationMAC(const Ctx&, std::string_view, const Bytes&) override {
    return Give(Bytes{});
  }
  // With no error set, the caller gets a value-initialised version, whatever was passed to
  // PutAppStateVersion before.
  base::Result<AppStateVersion> GetAppStateVersion(const Ctx&, std::string_view) override {
    return Give(AppStateVersion{});
  }
  base::Status PutAppStateMutationMACs(const Ctx&, std::string_view, uint64_t,
                                       const std::vector<AppStateMutationMAC>&) override {
    return Done();
  }
  base::Status PutAppStateVersion(const Ctx&, std::string_view, uint64_t, const std::array<uint8_t, 128>&) override {
    return Done();
  }

  base::Result<std::unordered_map<JID, types::ContactInfo>> GetAllContacts(const Ctx&) override {
    return Give(std::unordered_map<JID, types::ContactInfo>{});
  }
  base::Result<types::ContactInfo> GetContact(const Ctx&, const JID&) override { return Give(types::ContactInfo{}); }
  base::Status PutAllContactNames(const Ctx&, const std::vector<ContactEntry>&) override { return Done(); }
  // The default NameChange stands for no recorded change; the name passed in is not compared with
  // anything.
  base::Result<NameChange> PutBusinessName(const Ctx&, const JID&, std::string_view) override {
    return Give(NameChange{});
  }
  base::Status PutContactName(const Ctx&, const JID&, std::string_view, std::string_view) override { return Done(); }
  base::Status PutManyRedactedPhones(const Ctx&, const std::vector<RedactedPhoneEntry>&) override { return Done(); }
  base::Result<NameChange> PutPushName(const Ctx&, const JID&, std::string_view) override {
    return Give(NameChange{});
  }

  base::Result<types::LocalChatSettings> GetChatSettings(const Ctx&, const JID&) override {
    return Give(types::LocalChatSettings{});
  }
  base::Result<std::string> GetWASARootSecretID(const Ctx&, const JID&) override { return Give(std::string{}); }
  base::Status PutArchived(const Ctx&, const JID&, bool) override { return Done(); }
  base::Status PutMutedUntil(const Ctx&, const JID&, base::Time) override { return Done(); }
  base::Status PutPinned(const Ctx&, const JID&, bool) override { return Done(); }
  base::Status PutWASARootSecretID(const Ctx&, const JID&, std::string_view) override { return Done(); }

  // Without an error, a missing secret shows only as a default StoredMessageSecret, not as a
  // failure.
  base::Result<StoredMessageSecret> GetMessageSecret(const Ctx&, const JID&, const JID&, std::string_view) override {
    return Give(StoredMessageSecret{});
  }
  base::Status PutMessageSecret(const Ctx&, const JID&, const JID&, std::string_view, const Bytes&) override {
    return Done();
  }
  base::Status PutMessageSecrets(const Ctx&, const std::vector<MessageSecretInsert>&) override { return Done(); }

  // The braces matter: a plain 0 would make Give deduce int, and its result would no longer be the
  // declared type.
  base::Result<int64_t> DeleteExpiredPrivacyTokens(const Ctx&, base::Time) override { return Give(int64_t{0}); }
  base::Result<std::optional<PrivacyToken>> GetPrivacyToken(const Ctx&, const JID&) override {
    return Give(std::optional<PrivacyToken>{});
  }
  base::Status PutPrivacyTokens(const Ctx&, const std::vector<PrivacyToken>&) override { return Done(); }

  base::Status DeleteNCTSalt(const Ctx&) override { return Done(); }
  base::Result<Bytes> GetNCTSalt(const Ctx&) override { return Give(Bytes{}); }
  base::Status PutNCTSalt(const Ctx&, const Bytes&) override { return Done(); }

  // The event buffer never fails.
  base::Status AddOutgoingEvent(const Ctx&, const JID&, std::string_view, std::string_view, const Bytes&) override {
    return base::Ok();
  }
  base::Status ClearBufferedEventPlaintext(const Ctx&, const Bytes&, BufferedAnswer) override { return base::Ok(); }
  base::Status DeleteOldBufferedHashes(const Ctx&) override { return base::Ok(); }
  base::Status DeleteOldOutgoingEvents(const Ctx&) override { return base::Ok(); }
  // Runs the function once, with the caller's context and no transaction around it, so nothing is
  // rolled back when it fails. Its status is passed on unchanged, which makes this the one event
  // buffer call that can return a failure.
  base::Status DoDecryptionTxn(const Ctx& ctx, const std::function<base::Status(const Ctx&)>& fn) override {
    return fn(ctx);
  }
  base::Status SyncDecryptionTxns(const Ctx&) override { return base::Ok(); }
  // Nullopt means nothing is buffered, so a caller goes on as if it saw the event for the first
  // time.
  base::Result<std::optional<BufferedEvent>> GetBufferedEvent(const Ctx&, const Bytes&) override {
    return std::optional<BufferedEvent>{};
  }
  // A default event with success; neither chat is looked up.
  base::Result<OutgoingEvent> GetOutgoingEvent(const Ctx&, const JID&, const JID&, std::string_view) override {
    return OutgoingEvent{};
  }
  base::Status PutBufferedEvent(const Ctx&, const Bytes&, const Bytes&, base::Time) override { return base::Ok(); }

  // The mapping lookups do follow Error. Without one, an unknown number gives an empty JID and not
  // a failure, so the caller has to test the JID.
  base::Result<JID> GetLIDForPN(const Ctx&, const JID&) override { return Give(JID{}); }
  base::Result<std::unordered_map<JID, JID>> GetManyLIDsForPNs(const Ctx&, const std::vector<JID>&) override {
    return Give(std::unordered_map<JID, JID>{});
  }
  base::Result<JID> GetPNForLID(const Ctx&, const JID&) override { return Give(JID{}); }
  base::Status PutLIDMapping(const Ctx&, const JID&, const JID&) override { return Done(); }
  base::Status PutManyLIDMappings(const Ctx&, const std::vector<LIDMapping>&) override { return Done(); }

  // The device is taken by mutable reference to match the interface but is left untouched, so
  // success here does not mean it was bound, saved or marked deleted.
  base::Status DeleteDevice(const Ctx&, Device&) override { return Done(); }
  base::Status PutDevice(const Ctx&, Device&) override { return Done(); }

 private:
  // The status half of the pair: the stored error if there is one, otherwise success.
  base::Status Done() const {
    if (Error) return base::Fail(*Error);
    return base::Ok();
  }
  // T must be exactly the value type of the caller's result, as it is deduced from the argument.
  // With an error set, the empty value is discarded.
  template <class T>
  base::Result<T> Give(T empty) const {
    if (Error) return base::Fail(*Error);
    return empty;
  }
};

}  // namespace pellix::store
