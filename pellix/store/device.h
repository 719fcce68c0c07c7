// One linked device: its own keys and identities in memory, and handles to the stores that keep everything else.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "pellix/store/guarded_stores.h"
#include "pellix/store/session_memo.h"
#include "pellix/store/store.h"
#include "pellix/types/jid.h"
#include "pellix/util/bytes.h"
#include "pellix/util/keys/keys.h"
#include "pellix/util/log/logger.h"
#include "pellix/util/signal/engine.h"
#include "waAdv/WAAdv.pb.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace pellix::store {

// What WithCachedSessions prefetched: per address whether a session was stored, and the context that carries the
// cache for the batch.
struct CachedSessions {
  std::unordered_map<std::string, bool> Found;
  base::Context Ctx;
};

// What pairing, the connection and history sync change about a device after it was made. The device publishes it as
// an immutable snapshot that is replaced whole, so a reader sees either all of a change or none of it.
struct DeviceIdentity {
  std::optional<JID> ID;  // absent until pairing succeeds, and again after Delete
  JID LID;
  std::shared_ptr<const WAAdv::ADVSignedDeviceIdentity> Account;
  std::string Platform;
  std::string BusinessName;
  std::string PushName;
  int64_t LIDMigrationTimestamp = 0;
  std::string CompanionMetaNonce;
  base::Uuid FacebookUUID;  // all zero when none
  Bytes AdvSecretKey;       // 32 bytes; pairing may replace it
};

// Owned by whoever loaded or created it, and shared with the client's threads: handler tasks write the identity
// (pairing, the LID from the server) while HTTP and event threads read it. The key pairs below are set when the device
// is made or loaded, before anyone else sees it, and never change; the identity is behind its own lock; the store
// handles are set once at construction and stay (the per-device handle consults the deleted flag itself).
struct Device {
  Device() : Device(nullptr, nullptr, nullptr) {}
  Device(std::shared_ptr<DeviceContainer> container, std::shared_ptr<LIDStore> lids, log::LoggerPtr log);
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const log::LoggerPtr Log;

  keys::KeyPair NoiseKey;
  keys::KeyPair IdentityKey;
  keys::PreKey SignedPreKey;
  uint32_t RegistrationID = 0;

  // The current identity; never null.
  std::shared_ptr<const DeviceIdentity> Identity() const;
  // Applies change to a copy of the identity and publishes the copy. Changes are serialised; change must not call
  // back into the device.
  void UpdateIdentity(const std::function<void(DeviceIdentity&)>& change);

  std::atomic<bool> Initialized{false};  // the container has bound its per-device store
  std::atomic<bool> Deleted{false};

  // The twelve per-device handles, all one GuardedStores.
  const std::shared_ptr<IdentityStore> Identities;
  const std::shared_ptr<SessionStore> Sessions;
  const std::shared_ptr<PreKeyStore> PreKeys;
  const std::shared_ptr<SenderKeyStore> SenderKeys;
  const std::shared_ptr<AppStateSyncKeyStore> AppStateKeys;
  const std::shared_ptr<store::AppStateStore> AppState;
  const std::shared_ptr<ContactStore> Contacts;
  const std::shared_ptr<ChatSettingsStore> ChatSettings;
  const std::shared_ptr<MsgSecretStore> MsgSecrets;
  const std::shared_ptr<PrivacyTokenStore> PrivacyTokens;
  const std::shared_ptr<NCTSaltStore> NCTSalt;
  const std::shared_ptr<store::EventBuffer> EventBuffer;
  const std::shared_ptr<LIDStore> LIDs;  // shared by all devices of one container
  const std::shared_ptr<DeviceContainer> Container;

  // The own address when it is known.
  std::optional<JID> GetID() const { return Identity()->ID; }
  // A copy of ID; the empty address when it is absent.
  JID GetJID() const { return Identity()->ID.value_or(JID{}); }
  JID GetLID() const { return Identity()->LID; }

  // ErrDeviceDeleted for a deleted device, else PutDevice of the container.
  base::Status Save(const base::Context& ctx);
  // Deletes the device row through the container, then forgets the addresses, and from then on the per-device stores
  // fail with ErrDeviceDeleted. Does nothing on a device already deleted.
  base::Status Delete(const base::Context& ctx);
  // Binds the object behind the twelve per-device handles; the first call wins and marks the device initialised.
  void SetAllStores(const std::shared_ptr<AllSessionSpecificStores>& stores);
  // The address in the other address space (LID for a phone number and the reverse); the empty address for other
  // servers or when no pair is known.
  base::Result<JID> GetAltJID(const base::Context& ctx, const JID& jid) const;

  // The payload of the connection handshake: registration while unpaired, else login for ID.
  WAWebProtobufsWa6::ClientPayload GetClientPayload() const;

  // The Signal engine's store, over the handles above. Sessions and sender keys cross as the library's serialised
  // records; empty bytes stand for a fresh record.
  const keys::KeyPair& GetIdentityKeyPair() const { return IdentityKey; }
  uint32_t GetLocalRegistrationID() const { return RegistrationID; }
  base::Status SaveIdentity(const base::Context& ctx, const signal::Address& address, const keys::Key32& key);
  base::Result<bool> IsTrustedIdentity(const base::Context& ctx, const signal::Address& address,
                                       const keys::Key32& key);
  base::Result<std::optional<keys::PreKey>> LoadPreKey(const base::Context& ctx, uint32_t id);
  base::Status RemovePreKey(const base::Context& ctx, uint32_t id);
  base::Result<Bytes> LoadSession(const base::Context& ctx, const signal::Address& address);
  base::Status StoreSession(const base::Context& ctx, const signal::Address& address, ByteView record);
  base::Result<bool> ContainsSession(const base::Context& ctx, const signal::Address& address);
  // Forgets the stored session, and the cached one when the context carries a session cache.
  base::Status DeleteSession(const base::Context& ctx, const signal::Address& address);
  // The device's one signed pre-key when the id is its id; nothing for any other id.
  std::optional<keys::PreKey> LoadSignedPreKey(uint32_t id) const;
  base::Status StoreSenderKey(const base::Context& ctx, std::string_view group, const signal::Address& sender,
                              ByteView record);
  base::Result<Bytes> LoadSenderKey(const base::Context& ctx, std::string_view group, const signal::Address& sender);

  // The session cache: one read of all the sessions a batch of encryptions needs, and one write of those it changed.
  // Between the two, LoadSession and StoreSession given the returned context use the cache and write nothing.
  base::Result<CachedSessions> WithCachedSessions(const base::Context& ctx, const std::vector<std::string>& addresses);
  base::Status PutCachedSessions(const base::Context& ctx);

 private:
  explicit Device(std::shared_ptr<GuardedStores> guard, std::shared_ptr<DeviceContainer> container,
                  std::shared_ptr<LIDStore> lids, log::LoggerPtr log);

  const std::shared_ptr<GuardedStores> stores_;
  SessionMemo sessionMemo_;  // what the last batches wrote, so that the next ones need not convert it back
  mutable std::mutex identityLock;  // guards identity_ (the pointer, not the record it points at, which never changes)
  std::shared_ptr<const DeviceIdentity> identity_;
};

}  // namespace pellix::store
