/*
 * Lets the Signal engine read and write its state through one Device. Tables of C callbacks are
 * built with the SignalStore's own address as user data; a callback casts that pointer back,
 * converts the engine's arguments, calls the device and turns the outcome into an engine return
 * code. Such a code cannot carry an error's text, so a device error is first recorded on the store
 * context and the engine sees only a generic failure. The device holds raw key pairs while the
 * engine wants type-prefixed public keys and serialized records, so pre-keys are rebuilt as engine
 * objects on each load.
 */
#include "pellix/store/signal_store.h"

#include <signal/curve.h>
#include <signal/session_pre_key.h>

#include <cstring>

#include "pellix/util/signal/handles.h"

namespace pellix::store {

namespace {

// Groups the five tables so that Make can fill them together and the constructor can pass them on
// from a single member initializer.
struct Stores {
  signal_protocol_session_store sessions;
  signal_protocol_pre_key_store pre_keys;
  signal_protocol_signed_pre_key_store signed_pre_keys;
  signal_protocol_identity_key_store identities;
  signal_protocol_sender_key_store sender_keys;
};

}  // namespace

// The functions are static because the engine takes plain C function pointers; being a nested
// friend gives them the private device, context and store.
struct SignalStore::Callbacks {
  // Valid only for the pointer that Make put in the tables, which is the SignalStore itself; any
  // other type behind user_data would make the cast undefined.
  static SignalStore& Self(void* user_data) { return *static_cast<SignalStore*>(user_data); }

  // The name comes with an explicit length, so it is copied by name_len and not read up to a
  // terminator.
  static signal::Address Addr(const signal_protocol_address* a) {
    return signal::Address{std::string(a->name, a->name_len), a->device_id};
  }

  // The code is negative, so callbacks that answer 0 or 1, such as ContainsSession, keep a failure
  // apart from a plain "no".
  static int Fail(SignalStore& self, base::Error error) {
    self.store_.RecordError(std::move(error));
    return SG_ERR_UNKNOWN;
  }

  // The engine never needs these: one-time pre-keys are made by the pre-key store, the device has exactly one signed
  // pre-key, and sessions are removed through the session store directly.
  static int NotImplemented(void* user_data) {
    // Reported as an error because a quiet 0 would read as success or as "not found", depending on
    // the callback.
    return Fail(Self(user_data), base::Error::New("not implemented"));
  }

  // A public key as the engine passes it (type byte and 32 bytes) in its raw form.
  static std::optional<keys::Key32> RawPublic(const uint8_t* data, size_t len) {
    // The order matters: null and length are ruled out before data[0] is read. 33 is the type byte
    // plus the 32 key bytes that are copied from offset 1.
    if (data == nullptr || len != 33 || data[0] != keys::kDjbType) return std::nullopt;
    keys::Key32 key;
    std::memcpy(key.data(), data + 1, 32);
    return key;
  }

  static int Out(signal_buffer** out, ByteView bytes) {
    *out = signal::NewBuffer(bytes);
    return *out != nullptr ? SG_SUCCESS : SG_ERR_NOMEM;
  }

  // Sessions.
  static int LoadSession(signal_buffer** record, signal_buffer** user_record, const signal_protocol_address* address,
                         void* user_data) {
    auto& self = Self(user_data);
    // No user record is kept beside a session. The optional output is cleared before anything can
    // fail, so it is set on every return path.
    if (user_record != nullptr) *user_record = nullptr;
    auto loaded = self.device_.LoadSession(self.ctx_, Addr(address));
    if (!loaded) return Fail(self, loaded.error());
    if (loaded->empty()) return 0;  // the engine starts a fresh record
    int rc = Out(record, *loaded);
    // A found record must be reported as 1: SG_SUCCESS is 0, which here means that there is no
    // session.
    return rc == SG_SUCCESS ? 1 : rc;
  }
  static int GetSubDeviceSessions(signal_int_list**, const char*, size_t, void* user_data) {
    return NotImplemented(user_data);
  }
  // The unnamed pair is the engine's user record. It is dropped, which matches LoadSession handing
  // back none.
  static int StoreSession(const signal_protocol_address* address, uint8_t* record, size_t record_len, uint8_t*, size_t,
                          void* user_data) {
    auto& self = Self(user_data);
    auto stored = self.device_.StoreSession(self.ctx_, Addr(address), ByteView(record, record_len));
    return stored ? SG_SUCCESS : Fail(self, stored.error());
  }
  static int ContainsSession(const signal_protocol_address* address, void* user_data) {
    auto& self = Self(user_data);
    auto has = self.device_.ContainsSession(self.ctx_, Addr(address));
    if (!has) return Fail(self, has.error());
    return *has ? 1 : 0;
  }
  static int DeleteSession(const signal_protocol_address*, void* user_data) { return NotImplemented(user_data); }
  static int DeleteAllSessions(const char*, size_t, void* user_data) { return NotImplemented(user_data); }

  // Pre-keys.
  static int LoadPreKey(signal_buffer** record, uint32_t id, void* user_data) {
    // The device has only the raw pair, so the serialized record the engine expects is made here:
    // raw pair, engine key pair, pre-key object with its id, then bytes.
    auto& self = Self(user_data);
    auto key = self.device_.LoadPreKey(self.ctx_, id);
    if (!key) return Fail(self, key.error());
    // An unknown id is an ordinary answer and no device failure, so nothing is recorded. A message
    // that names an already used one-time key ends up here.
    if (!key->has_value()) return SG_ERR_INVALID_KEY_ID;
    auto pair = KeyPair(self, **key);
    if (!pair) return SG_ERR_INVALID_KEY;
    signal::Ref<session_pre_key> pre_key;
    int rc = session_pre_key_create(pre_key.out(), id, pair.get());
    if (rc != 0) return rc;
    return session_pre_key_serialize(record, pre_key.get());
  }
  static int StorePreKey(uint32_t, uint8_t*, size_t, void* user_data) { return NotImplemented(user_data); }
  static int ContainsPreKey(uint32_t, void* user_data) { return NotImplemented(user_data); }
  // The engine calls this once a pre-key message has used the one-time key, so that the key serves
  // for one session only.
  static int RemovePreKey(uint32_t id, void* user_data) {
    auto& self = Self(user_data);
    auto removed = self.device_.RemovePreKey(self.ctx_, id);
    return removed ? SG_SUCCESS : Fail(self, removed.error());
  }

  // The signed pre-key.
  static int LoadSignedPreKey(signal_buffer** record, uint32_t id, void* user_data) {
    auto& self = Self(user_data);
    auto key = self.device_.LoadSignedPreKey(id);
    // A key without a signature counts as missing: the record cannot be built without one, and the
    // signature is dereferenced below.
    if (!key || !key->Signature) return SG_ERR_INVALID_KEY_ID;
    auto pair = KeyPair(self, *key);
    if (!pair) return SG_ERR_INVALID_KEY;
    signal::Ref<session_signed_pre_key> signed_pre_key;
    // The 0 is the record's timestamp, so the serialized record does not tell when the key was
    // made.
    int rc = session_signed_pre_key_create(signed_pre_key.out(), id, 0, pair.get(), key->Signature->data(),
                                           key->Signature->size());
    if (rc != 0) return rc;
    return session_signed_pre_key_serialize(record, signed_pre_key.get());
  }
  static int StoreSignedPreKey(uint32_t, uint8_t*, size_t, void* user_data) { return NotImplemented(user_data); }
  static int ContainsSignedPreKey(uint32_t, void* user_data) { return NotImplemented(user_data); }
  static int RemoveSignedPreKey(uint32_t, void* user_data) { return NotImplemented(user_data); }

  // Identities.
  static int GetIdentityKeyPair(signal_buffer** public_data, signal_buffer** private_data, void* user_data) {
    const keys::KeyPair& identity = Self(user_data).device_.GetIdentityKeyPair();
    // The public half goes out with its type byte, the private half as bare key bytes. If the
    // first buffer fails, private_data is left untouched.
    if (int rc = Out(public_data, signal::SerializePublic(identity.Pub)); rc != SG_SUCCESS) return rc;
    return Out(private_data, identity.Priv);
  }
  static int GetLocalRegistrationID(void* user_data, uint32_t* registration_id) {
    *registration_id = Self(user_data).device_.GetLocalRegistrationID();
    return SG_SUCCESS;
  }
  static int SaveIdentity(const signal_protocol_address* address, uint8_t* key_data, size_t key_len,
                          void* user_data) {
    auto& self = Self(user_data);
    // A malformed key is turned away before the device is asked, with the engine's own code and no
    // recorded error.
    auto key = RawPublic(key_data, key_len);
    if (!key) return SG_ERR_INVALID_KEY;
    auto saved = self.device_.SaveIdentity(self.ctx_, Addr(address), *key);
    return saved ? SG_SUCCESS : Fail(self, saved.error());
  }
  static int IsTrustedIdentity(const signal_protocol_address* address, uint8_t* key_data, size_t key_len,
                               void* user_data) {
    auto& self = Self(user_data);
    auto key = RawPublic(key_data, key_len);
    if (!key) return SG_ERR_INVALID_KEY;
    auto trusted = self.device_.IsTrustedIdentity(self.ctx_, Addr(address), *key);
    if (!trusted) return Fail(self, trusted.error());
    return *trusted ? 1 : 0;
  }

  // Sender keys.
  static int StoreSenderKey(const signal_protocol_sender_key_name* name, uint8_t* record, size_t record_len, uint8_t*,
                            size_t, void* user_data) {
    auto& self = Self(user_data);
    // Records are keyed by group and sender together, so one sender has a separate record in each
    // group.
    auto stored = self.device_.StoreSenderKey(self.ctx_, std::string_view(name->group_id, name->group_id_len),
                                              Addr(&name->sender), ByteView(record, record_len));
    return stored ? SG_SUCCESS : Fail(self, stored.error());
  }
  static int LoadSenderKey(signal_buffer** record, signal_buffer** user_record,
                           const signal_protocol_sender_key_name* name, void* user_data) {
    auto& self = Self(user_data);
    if (user_record != nullptr) *user_record = nullptr;
    auto loaded = self.device_.LoadSenderKey(self.ctx_, std::string_view(name->group_id, name->group_id_len),
                                             Addr(&name->sender));
    if (!loaded) return Fail(self, loaded.error());
    if (loaded->empty()) return 0;  // the engine starts a fresh record
    int rc = Out(record, *loaded);
    // As with sessions, 1 means loaded and 0 means no record, so the success code of Out cannot be
    // returned as it is.
    return rc == SG_SUCCESS ? 1 : rc;
  }

  // Returns an empty reference on failure, which both pre-key loaders test and report as
  // SG_ERR_INVALID_KEY. The key pair takes its own references to the two halves, so the local ones
  // may be released on return.
  static signal::Ref<ec_key_pair> KeyPair(SignalStore& self, const keys::KeyPair& pair) {
    signal::Ref<ec_public_key> pub;
    signal::Ref<ec_private_key> priv;
    signal::Ref<ec_key_pair> out;
    Bytes encoded = signal::SerializePublic(pair.Pub);
    signal_context* ctx = self.store_.context().get();
    // The chain stops at the first failure, so ec_key_pair_create runs only with both halves
    // decoded.
    if (curve_decode_point(pub.out(), encoded.data(), encoded.size(), ctx) != 0 ||
        curve_decode_private_point(priv.out(), pair.Priv.data(), pair.Priv.size(), ctx) != 0 ||
        ec_key_pair_create(out.out(), pub.get(), priv.get()) != 0) {
      return {};
    }
    return out;
  }

  static Stores Make(void* self) {
    using C = Callbacks;
    // The entries are positional and must follow the field order of the library's structs. Some
    // neighbours share a signature, ContainsPreKey and RemovePreKey for instance, so swapping them
    // would still compile. The nullptr before self is the destroy hook: the engine does not own
    // the SignalStore and has nothing to free.
    Stores s{};
    s.sessions = {C::LoadSession, C::GetSubDeviceSessions, C::StoreSession, C::ContainsSession,
                  C::DeleteSession, C::DeleteAllSessions, nullptr, self};
    s.pre_keys = {C::LoadPreKey, C::StorePreKey, C::ContainsPreKey, C::RemovePreKey, nullptr, self};
    s.signed_pre_keys = {C::LoadSignedPreKey, C::StoreSignedPreKey, C::ContainsSignedPreKey, C::RemoveSignedPreKey,
                         nullptr, self};
    s.identities = {C::GetIdentityKeyPair, C::GetLocalRegistrationID, C::SaveIdentity, C::IsTrustedIdentity, nullptr,
                    self};
    s.sender_keys = {C::StoreSenderKey, C::LoadSenderKey, nullptr, self};
    return s;
  }
};

// The tables keep this object's address, which is why the class cannot be copied. store_ is
// declared last, so device_ and ctx_ are ready before the tables exist and are destroyed after
// them. The device is held by reference and must outlive this object.
SignalStore::SignalStore(Device& device, const signal::Context& signal_ctx, base::Context ctx)
    : device_(device),
      ctx_(std::move(ctx)),
      store_([&] {
        Stores s = Callbacks::Make(this);
        return signal::StoreContext(signal_ctx, s.sessions, s.pre_keys, s.signed_pre_keys, s.identities,
                                    s.sender_keys);
      }()) {}

}  // namespace pellix::store
