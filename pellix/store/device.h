// One linked device: its own keys and identities in memory, and handles to the stores that keep everything else.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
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

// Owned by whoever loaded or created it. Has no lock of its own: the client's tasks write its fields during pairing,
// connection set-up and Delete; the stores lock what they share themselves.
struct Device {
  log::LoggerPtr Log;

  keys::KeyPair NoiseKey;
  keys::KeyPair IdentityKey;
  keys::PreKey SignedPreKey;
  uint32_t RegistrationID = 0;
  Bytes AdvSecretKey;  // 32 bytes

  std::optional<JID> ID;  // absent until pairing succeeds, and again after Delete
  JID LID;
  std::shared_ptr<WAAdv::ADVSignedDeviceIdentity> Account;
  std::string Platform;
  std::string BusinessName;
  std::string PushName;
  int64_t LIDMigrationTimestamp = 0;
  std::string CompanionMetaNonce;
  base::Uuid FacebookUUID;  // all zero when none

  bool Initialized = false;
  bool Deleted = false;

  std::shared_ptr<IdentityStore> Identities;
  std::shared_ptr<SessionStore> Sessions;
  std::shared_ptr<PreKeyStore> PreKeys;
  std::shared_ptr<SenderKeyStore> SenderKeys;
  std::shared_ptr<AppStateSyncKeyStore> AppStateKeys;
  std::shared_ptr<store::AppStateStore> AppState;
  std::shared_ptr<ContactStore> Contacts;
  std::shared_ptr<ChatSettingsStore> ChatSettings;
  std::shared_ptr<MsgSecretStore> MsgSecrets;
  std::shared_ptr<PrivacyTokenStore> PrivacyTokens;
  std::shared_ptr<NCTSaltStore> NCTSalt;
  std::shared_ptr<store::EventBuffer> EventBuffer;
  std::shared_ptr<LIDStore> LIDs;  // shared by all devices of one container
  std::shared_ptr<DeviceContainer> Container;

  // A copy of ID; the empty address when it is absent.
  JID GetJID() const { return ID.value_or(JID{}); }
  JID GetLID() const { return LID; }

  // ErrDeviceDeleted for a deleted device, else PutDevice of the container.
  base::Status Save(const base::Context& ctx);
  // Deletes the device row through the container, then forgets the addresses and points the per-device stores at a
  // store that fails with ErrDeviceDeleted. Does nothing on a device already deleted.
  base::Status Delete(const base::Context& ctx);
  // Points the twelve per-device handles at one object; LIDs and Container are left alone.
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
};

}  // namespace pellix::store
