// The persistent state of a linked device: the records exchanged with the stores and the fourteen store contracts.
// Every operation takes the request context first and reports failure as an error value; nothing stored is an empty
// result, never an error (the one exception is GetOutgoingEvent).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "pellix/types/jid.h"
#include "pellix/types/user.h"
#include "pellix/util/bytes.h"
#include "pellix/util/keys/keys.h"

namespace pellix::store {

using types::JID;

struct AppStateSyncKey {
  Bytes Data;
  Bytes Fingerprint;  // the serialised key fingerprint
  int64_t Timestamp = 0;
};

struct AppStateMutationMAC {
  Bytes IndexMAC;  // 32 bytes
  Bytes ValueMAC;  // 32 bytes
};

// A collection's version and its 128-byte hash.
struct AppStateVersion {
  uint64_t Version = 0;
  std::array<uint8_t, 128> Hash{};
};

struct ContactEntry {
  types::JID JID;
  std::string FirstName;
  std::string FullName;
};

struct RedactedPhoneEntry {
  types::JID JID;
  std::string RedactedPhone;
};

struct MessageSecretInsert {
  JID Chat;
  JID Sender;
  std::string ID;
  Bytes Secret;
};

struct PrivacyToken {
  JID User;
  Bytes Token;
  base::Time Timestamp;
  base::Time SenderTimestamp;  // zero when unknown
};

// How a received message was finally answered once its buffered plaintext was dropped: a copy the service delivers
// again gets the same answer.
enum class BufferedAnswer : int64_t {
  kReceipt = 0,      // handled: a delivery receipt
  kUndecodable = 1,  // its content never decodes: an ack with error 491
  kRetry = 2,        // its plaintext had no valid padding: a retry receipt, then an ack
};

struct BufferedEvent {
  Bytes Plaintext;  // empty once dropped
  base::Time InsertTime;
  base::Time ServerTime;
  BufferedAnswer Answer = BufferedAnswer::kReceipt;  // how it was answered once the plaintext was dropped
};

struct LIDMapping {
  JID LID;
  JID PN;
  friend bool operator==(const LIDMapping&, const LIDMapping&) = default;
};

// The result of a name write: whether it changed, and the name stored before.
struct NameChange {
  bool Changed = false;
  std::string Previous;
};

// A stored message secret and the sender it was stored under.
struct StoredMessageSecret {
  Bytes Secret;
  JID Sender;
};

// A plaintext kept to answer retry receipts.
struct OutgoingEvent {
  std::string Format;
  Bytes Plaintext;
};

using Ctx = base::Context;
using SessionMap = std::unordered_map<std::string, Bytes>;

// Peers' identity keys, by Signal address text ("name:device").
class IdentityStore {
 public:
  virtual ~IdentityStore() = default;
  virtual base::Status DeleteAllIdentities(const Ctx& ctx, std::string_view phone) = 0;
  virtual base::Status DeleteIdentity(const Ctx& ctx, std::string_view address) = 0;
  // An unknown address is trusted.
  virtual base::Result<bool> IsTrustedIdentity(const Ctx& ctx, std::string_view address, const keys::Key32& key) = 0;
  virtual base::Status PutIdentity(const Ctx& ctx, std::string_view address, const keys::Key32& key) = 0;
};

// Serialised Signal sessions, by Signal address text.
class SessionStore {
 public:
  virtual ~SessionStore() = default;
  virtual base::Status DeleteAllSessions(const Ctx& ctx, std::string_view phone) = 0;
  virtual base::Status DeleteSession(const Ctx& ctx, std::string_view address) = 0;
  // Every requested address is a key, with empty bytes when nothing is stored.
  virtual base::Result<SessionMap> GetManySessions(const Ctx& ctx, const std::vector<std::string>& addresses) = 0;
  virtual base::Result<Bytes> GetSession(const Ctx& ctx, std::string_view address) = 0;
  virtual base::Result<bool> HasSession(const Ctx& ctx, std::string_view address) = 0;
  // Moves sessions, identity keys and sender keys of the phone-number address to the LID address.
  virtual base::Status MigratePNToLID(const Ctx& ctx, const JID& pn, const JID& lid) = 0;
  // All or nothing.
  virtual base::Status PutManySessions(const Ctx& ctx, const SessionMap& sessions) = 0;
  virtual base::Status PutSession(const Ctx& ctx, std::string_view address, const Bytes& session) = 0;
};

// One-time pre-keys.
class PreKeyStore {
 public:
  virtual ~PreKeyStore() = default;
  // A new key, already marked uploaded.
  virtual base::Result<keys::PreKey> GenOnePreKey(const Ctx& ctx) = 0;
  // Exactly count keys not yet uploaded, generating what is missing.
  virtual base::Result<std::vector<keys::PreKey>> GetOrGenPreKeys(const Ctx& ctx, uint32_t count) = 0;
  virtual base::Result<std::optional<keys::PreKey>> GetPreKey(const Ctx& ctx, uint32_t id) = 0;
  // Marks every key with an id not above up_to.
  virtual base::Status MarkPreKeysAsUploaded(const Ctx& ctx, uint32_t up_to) = 0;
  virtual base::Status RemovePreKey(const Ctx& ctx, uint32_t id) = 0;
  virtual base::Result<int> UploadedPreKeyCount(const Ctx& ctx) = 0;
};

// Group sender keys, by group id and the sender's Signal address text.
class SenderKeyStore {
 public:
  virtual ~SenderKeyStore() = default;
  virtual base::Result<Bytes> GetSenderKey(const Ctx& ctx, std::string_view group, std::string_view user) = 0;
  virtual base::Status PutSenderKey(const Ctx& ctx, std::string_view group, std::string_view user,
                                    const Bytes& session) = 0;
};

// Keys that decrypt app-state patches.
class AppStateSyncKeyStore {
 public:
  virtual ~AppStateSyncKeyStore() = default;
  // Newest first.
  virtual base::Result<std::vector<AppStateSyncKey>> GetAllAppStateSyncKeys(const Ctx& ctx) = 0;
  virtual base::Result<std::optional<AppStateSyncKey>> GetAppStateSyncKey(const Ctx& ctx, const Bytes& id) = 0;
  virtual base::Result<Bytes> GetLatestAppStateSyncKeyID(const Ctx& ctx) = 0;
  // An existing key is replaced only by a strictly newer one.
  virtual base::Status PutAppStateSyncKey(const Ctx& ctx, const Bytes& id, const AppStateSyncKey& key) = 0;
};

// Per collection: the version, its hash and the mutation MACs.
class AppStateStore {
 public:
  virtual ~AppStateStore() = default;
  virtual base::Status DeleteAppStateMutationMACs(const Ctx& ctx, std::string_view name,
                                                  const std::vector<Bytes>& index_macs) = 0;
  virtual base::Status DeleteAppStateVersion(const Ctx& ctx, std::string_view name) = 0;
  virtual base::Result<Bytes> GetAppStateMutationMAC(const Ctx& ctx, std::string_view name, const Bytes& index_mac) = 0;
  virtual base::Result<AppStateVersion> GetAppStateVersion(const Ctx& ctx, std::string_view name) = 0;
  // All or nothing.
  virtual base::Status PutAppStateMutationMACs(const Ctx& ctx, std::string_view name, uint64_t version,
                                               const std::vector<AppStateMutationMAC>& mutations) = 0;
  virtual base::Status PutAppStateVersion(const Ctx& ctx, std::string_view name, uint64_t version,
                                          const std::array<uint8_t, 128>& hash) = 0;
};

// Names of other users.
class ContactStore {
 public:
  virtual ~ContactStore() = default;
  virtual base::Result<std::unordered_map<JID, types::ContactInfo>> GetAllContacts(const Ctx& ctx) = 0;
  virtual base::Result<types::ContactInfo> GetContact(const Ctx& ctx, const JID& user) = 0;
  virtual base::Status PutAllContactNames(const Ctx& ctx, const std::vector<ContactEntry>& contacts) = 0;
  virtual base::Result<NameChange> PutBusinessName(const Ctx& ctx, const JID& user, std::string_view name) = 0;
  virtual base::Status PutContactName(const Ctx& ctx, const JID& user, std::string_view first_name,
                                      std::string_view full_name) = 0;
  virtual base::Status PutManyRedactedPhones(const Ctx& ctx, const std::vector<RedactedPhoneEntry>& entries) = 0;
  virtual base::Result<NameChange> PutPushName(const Ctx& ctx, const JID& user, std::string_view name) = 0;
};

// The mute-until time that means muted with no end: 9999-12-31 23:59:59.999999999 UTC.
const base::Time& MutedForever();

// Local per-chat settings.
class ChatSettingsStore {
 public:
  virtual ~ChatSettingsStore() = default;
  virtual base::Result<types::LocalChatSettings> GetChatSettings(const Ctx& ctx, const JID& chat) = 0;
  virtual base::Result<std::string> GetWASARootSecretID(const Ctx& ctx, const JID& chat) = 0;
  virtual base::Status PutArchived(const Ctx& ctx, const JID& chat, bool archived) = 0;
  // MutedForever means no end, the zero time not muted.
  virtual base::Status PutMutedUntil(const Ctx& ctx, const JID& chat, base::Time muted_until) = 0;
  virtual base::Status PutPinned(const Ctx& ctx, const JID& chat, bool pinned) = 0;
  virtual base::Status PutWASARootSecretID(const Ctx& ctx, const JID& chat, std::string_view id) = 0;
};

// Per-message secrets, by chat, sender and message id.
class MsgSecretStore {
 public:
  virtual ~MsgSecretStore() = default;
  virtual base::Result<StoredMessageSecret> GetMessageSecret(const Ctx& ctx, const JID& chat, const JID& sender,
                                                             std::string_view id) = 0;
  // An existing secret is kept.
  virtual base::Status PutMessageSecret(const Ctx& ctx, const JID& chat, const JID& sender, std::string_view id,
                                        const Bytes& secret) = 0;
  // All or nothing.
  virtual base::Status PutMessageSecrets(const Ctx& ctx, const std::vector<MessageSecretInsert>& inserts) = 0;
};

class PrivacyTokenStore {
 public:
  virtual ~PrivacyTokenStore() = default;
  // The number of tokens removed.
  virtual base::Result<int64_t> DeleteExpiredPrivacyTokens(const Ctx& ctx, base::Time cutoff) = 0;
  virtual base::Result<std::optional<PrivacyToken>> GetPrivacyToken(const Ctx& ctx, const JID& user) = 0;
  virtual base::Status PutPrivacyTokens(const Ctx& ctx, const std::vector<PrivacyToken>& tokens) = 0;
};

// The account's NCT salt.
class NCTSaltStore {
 public:
  virtual ~NCTSaltStore() = default;
  virtual base::Status DeleteNCTSalt(const Ctx& ctx) = 0;
  virtual base::Result<Bytes> GetNCTSalt(const Ctx& ctx) = 0;
  virtual base::Status PutNCTSalt(const Ctx& ctx, const Bytes& salt) = 0;
};

// The decrypted-event buffer (makes decrypting an incoming message idempotent) and the retry buffer of outgoing
// plaintexts.
class EventBuffer {
 public:
  virtual ~EventBuffer() = default;
  virtual base::Status AddOutgoingEvent(const Ctx& ctx, const JID& chat, std::string_view id, std::string_view format,
                                        const Bytes& plaintext) = 0;
  // Keeps the hash and how its message was answered, drops the plaintext.
  virtual base::Status ClearBufferedEventPlaintext(const Ctx& ctx, const Bytes& ciphertext_hash,
                                                   BufferedAnswer answer) = 0;
  virtual base::Status DeleteOldBufferedHashes(const Ctx& ctx) = 0;
  virtual base::Status DeleteOldOutgoingEvents(const Ctx& ctx) = 0;
  // Runs fn inside one database transaction, so a session update and the buffered plaintext are stored together.
  // Its commit may leave them short of the disk: SyncDecryptionTxns makes them durable.
  virtual base::Status DoDecryptionTxn(const Ctx& ctx, const std::function<base::Status(const Ctx&)>& fn) = 0;
  // Waits until the decryption transactions committed so far are on the disk; a received message is answered only
  // after it, so that the service never forgets a message whose session step a power cut could undo.
  virtual base::Status SyncDecryptionTxns(const Ctx& ctx) = 0;
  virtual base::Result<std::optional<BufferedEvent>> GetBufferedEvent(const Ctx& ctx, const Bytes& ciphertext_hash) = 0;
  // No row is the database's no-rows error.
  virtual base::Result<OutgoingEvent> GetOutgoingEvent(const Ctx& ctx, const JID& chat, const JID& alt_chat,
                                                       std::string_view id) = 0;
  virtual base::Status PutBufferedEvent(const Ctx& ctx, const Bytes& ciphertext_hash, const Bytes& plaintext,
                                        base::Time server_time) = 0;
};

// The map between phone-number and LID addresses, shared by all devices of one container.
class LIDStore {
 public:
  virtual ~LIDStore() = default;
  virtual base::Result<JID> GetLIDForPN(const Ctx& ctx, const JID& pn) = 0;
  virtual base::Result<std::unordered_map<JID, JID>> GetManyLIDsForPNs(const Ctx& ctx, const std::vector<JID>& pns) = 0;
  virtual base::Result<JID> GetPNForLID(const Ctx& ctx, const JID& lid) = 0;
  virtual base::Status PutLIDMapping(const Ctx& ctx, const JID& lid, const JID& pn) = 0;
  virtual base::Status PutManyLIDMappings(const Ctx& ctx, const std::vector<LIDMapping>& mappings) = 0;
};

// Exactly the twelve per-device stores; one object normally implements all of them for one device.
class AllSessionSpecificStores : public IdentityStore,
                                 public SessionStore,
                                 public PreKeyStore,
                                 public SenderKeyStore,
                                 public AppStateSyncKeyStore,
                                 public AppStateStore,
                                 public ContactStore,
                                 public ChatSettingsStore,
                                 public MsgSecretStore,
                                 public PrivacyTokenStore,
                                 public NCTSaltStore,
                                 public EventBuffer {};

struct Device;

// Saves and deletes devices.
class DeviceContainer {
 public:
  virtual ~DeviceContainer() = default;
  virtual base::Status DeleteDevice(const Ctx& ctx, Device& device) = 0;
  // Inserts or updates the device row.
  virtual base::Status PutDevice(const Ctx& ctx, Device& device) = 0;
};

}  // namespace pellix::store
