// Sessions, ciphers and group sessions of the Signal library over a set of store callbacks, each library handle held
// by an owning wrapper. Failures of a store callback reach the caller as the error the callback recorded.
#pragma once

#include <signal/signal_protocol.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "pellix/util/bytes.h"
#include "pellix/util/keys/keys.h"
#include "pellix/util/signal/context.h"

namespace pellix::signal {

// A peer's Signal address: its name and device id.
struct Address {
  std::string Name;
  int32_t DeviceID = 0;

  signal_protocol_address Raw() const { return {Name.data(), Name.size(), DeviceID}; }
  // "name:device".
  std::string String() const { return Name + ":" + std::to_string(DeviceID); }
};

// The library's store context with the five stores set, plus the error the last failing callback recorded.
class StoreContext {
 public:
  StoreContext(const Context& ctx, const signal_protocol_session_store& sessions,
               const signal_protocol_pre_key_store& pre_keys, const signal_protocol_signed_pre_key_store& signed_pre_keys,
               const signal_protocol_identity_key_store& identities, const signal_protocol_sender_key_store& sender_keys);
  ~StoreContext();
  StoreContext(const StoreContext&) = delete;
  StoreContext& operator=(const StoreContext&) = delete;

  const Context& context() const { return ctx_; }
  signal_protocol_store_context* get() const { return store_; }

  // Called by a store callback before it returns a failure code.
  void RecordError(base::Error error) { error_ = std::move(error); }
  // The recorded error when there is one, else the library's code as an error.
  base::Error Failure(int code);

 private:
  const Context& ctx_;
  signal_protocol_store_context* store_ = nullptr;
  std::optional<base::Error> error_;
};

// What a peer publishes for others to open a session with it.
struct PreKeyBundle {
  uint32_t RegistrationID = 0;
  int32_t DeviceID = 0;
  std::optional<keys::PreKey> PreKey;  // the one-time pre-key, when one was handed out (public half only)
  uint32_t SignedPreKeyID = 0;
  keys::Key32 SignedPreKeyPublic{};
  keys::Signature64 SignedPreKeySignature{};
  keys::Key32 IdentityKey{};
};

struct Ciphertext {
  int Type = 0;  // CIPHERTEXT_SIGNAL_TYPE or CIPHERTEXT_PREKEY_TYPE
  Bytes Serialized;
};

// Starts a session with `address` from its bundle.
base::Status ProcessBundle(StoreContext& store, const Address& address, const PreKeyBundle& bundle);
base::Result<Ciphertext> Encrypt(StoreContext& store, const Address& address, ByteView plaintext);
base::Result<Bytes> DecryptPreKeyMessage(StoreContext& store, const Address& address, ByteView message);
base::Result<Bytes> DecryptMessage(StoreContext& store, const Address& address, ByteView message);

// Group sessions are kept per group id and sender address.
// Our own sender key for the group (made on first use), as a serialised distribution message.
base::Result<Bytes> CreateGroupSession(StoreContext& store, std::string_view group, const Address& sender);
// Takes a sender's key from its distribution message.
base::Status ProcessGroupSession(StoreContext& store, std::string_view group, const Address& sender,
                                 ByteView distribution);
base::Result<Bytes> GroupEncrypt(StoreContext& store, std::string_view group, const Address& sender,
                                 ByteView plaintext);
base::Result<Bytes> GroupDecrypt(StoreContext& store, std::string_view group, const Address& sender,
                                 ByteView message);

// XEdDSA: a 64-byte signature of `message` by a Curve25519 private key, and its check.
base::Result<keys::Signature64> Sign(const Context& ctx, const keys::Key32& priv, ByteView message);
bool Verify(const keys::Key32& pub, ByteView message, ByteView signature);

// A Curve25519 public key in the library's form: the type byte 5 and the 32 key bytes.
Bytes SerializePublic(const keys::Key32& pub);

}  // namespace pellix::signal
