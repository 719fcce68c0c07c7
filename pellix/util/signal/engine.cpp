/*
 * Runs Signal sessions and group sessions through the C library and returns results as plain byte
 * vectors. A typical operation parses its input into library objects, creates a short-lived
 * builder or cipher over the StoreContext, and copies the result out before the handles are
 * released. Lasting state lives behind the store callbacks, so a session opened by ProcessBundle
 * or a sender key taken by ProcessGroupSession is found again by later calls using the same
 * address and group. Errors from calls that run store callbacks go through StoreContext::Failure,
 * while parse and creation errors carry the library's code directly.
 */
#include "pellix/util/signal/engine.h"

#include <signal/curve.h>
#include <signal/group_cipher.h>
#include <signal/group_session_builder.h>
#include <signal/protocol.h>
#include <signal/session_builder.h>
#include <signal/session_cipher.h>
#include <signal/session_pre_key.h>

#include <cstring>
#include <memory>

#include "pellix/util/signal/handles.h"

namespace pellix::signal {
namespace {

// The library's free functions for its builder and cipher objects, which are not reference-counted.
template <class T, void (*Free)(T*)>
struct Owned {
  // Filled through its address by the library's create function and left null if that fails, in
  // which case the destructor does nothing. The wrapper has one owner: a copy would free the same
  // object twice.
  T* p = nullptr;
  ~Owned() {
    if (p != nullptr) Free(p);
  }
};

// Decoding expects the type byte in front, so the bare 32-byte key is first put into its 33-byte
// form.
base::Result<Ref<ec_public_key>> PublicKey(const Context& ctx, const keys::Key32& pub) {
  Bytes encoded = SerializePublic(pub);
  Ref<ec_public_key> key;
  int rc = curve_decode_point(key.out(), encoded.data(), encoded.size(), ctx.get());
  if (rc != 0) return base::Fail(LibraryError(rc));
  return key;
}

// Borrows the group's characters and the sender's name without copying them; both must stay alive
// while the result is in use.
signal_protocol_sender_key_name SenderKeyName(std::string_view group, const Address& sender) {
  return {group.data(), group.size(), sender.Raw()};
}

}  // namespace

// Keeps a reference to the Context, which must therefore outlive this object.
StoreContext::StoreContext(const Context& ctx, const signal_protocol_session_store& sessions,
                           const signal_protocol_pre_key_store& pre_keys,
                           const signal_protocol_signed_pre_key_store& signed_pre_keys,
                           const signal_protocol_identity_key_store& identities,
                           const signal_protocol_sender_key_store& sender_keys)
    : ctx_(ctx) {
  // Throwing here leaves nothing to clean up, since the store context was not created and the
  // destructor will not run.
  if (signal_protocol_store_context_create(&store_, ctx.get()) != 0) throw std::bad_alloc();
  signal_protocol_store_context_set_session_store(store_, &sessions);
  signal_protocol_store_context_set_pre_key_store(store_, &pre_keys);
  signal_protocol_store_context_set_signed_pre_key_store(store_, &signed_pre_keys);
  signal_protocol_store_context_set_identity_key_store(store_, &identities);
  signal_protocol_store_context_set_sender_key_store(store_, &sender_keys);
}

StoreContext::~StoreContext() { signal_protocol_store_context_destroy(store_); }

// Moves the recorded error out and clears it, so the same error is not reported again for a later
// failure. Call it once per failed call: a second call would give just the library's code.
base::Error StoreContext::Failure(int code) {
  if (error_) {
    base::Error e = std::move(*error_);
    error_.reset();
    return e;
  }
  return LibraryError(code);
}

// One type byte and 32 key bytes make the 33 reserved.
Bytes SerializePublic(const keys::Key32& pub) {
  Bytes out;
  out.reserve(33);
  out.push_back(keys::kDjbType);
  out.insert(out.end(), pub.begin(), pub.end());
  return out;
}

// The keys are decoded before the session builder exists, so a malformed bundle fails without
// touching the stores. The library then checks the signed pre-key's signature against the identity
// key before it stores a session.
base::Status ProcessBundle(StoreContext& store, const Address& address, const PreKeyBundle& bundle) {
  const Context& ctx = store.context();
  Ref<ec_public_key> pre_key;
  // The one-time pre-key is optional. Without it pre_key stays null and the bundle gets id 0; the
  // null key is what tells the library there is none.
  if (bundle.PreKey) {
    auto key = PublicKey(ctx, bundle.PreKey->Pub);
    if (!key) return base::Fail(key.error());
    pre_key = std::move(*key);
  }
  auto signed_pre_key = PublicKey(ctx, bundle.SignedPreKeyPublic);
  if (!signed_pre_key) return base::Fail(signed_pre_key.error());
  auto identity = PublicKey(ctx, bundle.IdentityKey);
  if (!identity) return base::Fail(identity.error());
  Ref<session_pre_key_bundle> raw;
  int rc = session_pre_key_bundle_create(raw.out(), bundle.RegistrationID, bundle.DeviceID,
                                         bundle.PreKey ? bundle.PreKey->KeyID : 0, pre_key.get(), bundle.SignedPreKeyID,
                                         signed_pre_key->get(), bundle.SignedPreKeySignature.data(),
                                         bundle.SignedPreKeySignature.size(), identity->get());
  if (rc != 0) return base::Fail(LibraryError(rc));
  // The builder keeps a pointer to this address, so it is a named local declared before the
  // builder and thus destroyed after it. The same order holds for the ciphers below.
  const signal_protocol_address remote = address.Raw();
  Owned<session_builder, session_builder_free> builder;
  rc = session_builder_create(&builder.p, store.get(), &remote, ctx.get());
  if (rc != 0) return base::Fail(LibraryError(rc));
  rc = session_builder_process_pre_key_bundle(builder.p, raw.get());
  // Processing runs the store callbacks, so a recorded store error takes precedence over the
  // library's code.
  if (rc != 0) return base::Fail(store.Failure(rc));
  return base::Ok();
}

// Needs a session for the address. Until the peer has answered a session opened from its bundle,
// the library produces pre-key messages; the returned Type tells the caller which kind to
// announce.
base::Result<Ciphertext> Encrypt(StoreContext& store, const Address& address, ByteView plaintext) {
  const signal_protocol_address remote = address.Raw();
  Owned<session_cipher, session_cipher_free> cipher;
  int rc = session_cipher_create(&cipher.p, store.get(), &remote, store.context().get());
  if (rc != 0) return base::Fail(LibraryError(rc));
  Ref<ciphertext_message> message;
  rc = session_cipher_encrypt(cipher.p, plaintext.data(), plaintext.size(), message.out());
  if (rc != 0) return base::Fail(store.Failure(rc));
  // Borrowed from the message, which still owns it: it must not be put in a Buffer, and its bytes
  // are copied out before the message is released.
  signal_buffer* serialized = ciphertext_message_get_serialized(message.get());
  return Ciphertext{ciphertext_message_get_type(message.get()),
                    Bytes(signal_buffer_data(serialized), signal_buffer_data(serialized) + signal_buffer_len(serialized))};
}

namespace {

// Both kinds of session message decrypt alike: parse, make a cipher for the sender, decrypt.
template <class Message, auto Deserialize, auto Decrypt>
base::Result<Bytes> DecryptWith(StoreContext& store, const Address& address, ByteView message) {
  const Context& ctx = store.context();
  Ref<Message> parsed;
  // A message that does not parse is refused before a cipher exists, so the stored session stays
  // as it was.
  int rc = Deserialize(parsed.out(), message.data(), message.size(), ctx.get());
  if (rc != 0) return base::Fail(LibraryError(rc));
  const signal_protocol_address remote = address.Raw();
  Owned<session_cipher, session_cipher_free> cipher;
  rc = session_cipher_create(&cipher.p, store.get(), &remote, ctx.get());
  if (rc != 0) return base::Fail(LibraryError(rc));
  // The library's copy of the plaintext is wiped on return, while the caller gets an ordinary
  // Bytes copy.
  Buffer plaintext;
  rc = Decrypt(cipher.p, parsed.get(), nullptr, plaintext.out());
  if (rc != 0) return base::Fail(store.Failure(rc));
  return plaintext.bytes();
}

}  // namespace

// Can open the session as well as decrypt, since the message carries the sender's keys; the
// one-time pre-key it used is then removed from the store.
base::Result<Bytes> DecryptPreKeyMessage(StoreContext& store, const Address& address, ByteView message) {
  return DecryptWith<pre_key_signal_message, pre_key_signal_message_deserialize,
                     session_cipher_decrypt_pre_key_signal_message>(store, address, message);
}

// Works only with a session already stored for the address; otherwise the library answers
// SG_ERR_NO_SESSION.
base::Result<Bytes> DecryptMessage(StoreContext& store, const Address& address, ByteView message) {
  return DecryptWith<signal_message, signal_message_deserialize, session_cipher_decrypt_signal_message>(store, address,
                                                                                                       message);
}

// An existing sender key is reused, and the message describes its chain at the current position. A
// member who gets it after five group messages can read from the sixth on, not the first five.
base::Result<Bytes> CreateGroupSession(StoreContext& store, std::string_view group, const Address& sender) {
  Owned<group_session_builder, group_session_builder_free> builder;
  int rc = group_session_builder_create(&builder.p, store.get(), store.context().get());
  if (rc != 0) return base::Fail(LibraryError(rc));
  const signal_protocol_sender_key_name name = SenderKeyName(group, sender);
  Ref<sender_key_distribution_message> message;
  rc = group_session_builder_create_session(builder.p, message.out(), &name);
  if (rc != 0) return base::Fail(store.Failure(rc));
  // The cast is valid because the distribution message starts with a ciphertext_message as its
  // first member.
  signal_buffer* serialized = ciphertext_message_get_serialized(reinterpret_cast<ciphertext_message*>(message.get()));
  return Bytes(signal_buffer_data(serialized), signal_buffer_data(serialized) + signal_buffer_len(serialized));
}

// The distribution message does not name its group or sender, so the caller's arguments alone
// decide where the key is stored. GroupDecrypt must later be given the same pair.
base::Status ProcessGroupSession(StoreContext& store, std::string_view group, const Address& sender,
                                 ByteView distribution) {
  const Context& ctx = store.context();
  Ref<sender_key_distribution_message> message;
  int rc = sender_key_distribution_message_deserialize(message.out(), distribution.data(), distribution.size(),
                                                       ctx.get());
  if (rc != 0) return base::Fail(LibraryError(rc));
  Owned<group_session_builder, group_session_builder_free> builder;
  rc = group_session_builder_create(&builder.p, store.get(), ctx.get());
  if (rc != 0) return base::Fail(LibraryError(rc));
  const signal_protocol_sender_key_name name = SenderKeyName(group, sender);
  rc = group_session_builder_process_session(builder.p, &name, message.get());
  if (rc != 0) return base::Fail(store.Failure(rc));
  return base::Ok();
}

// Does not create a sender key: CreateGroupSession has to come first, and its message must reach
// the members before they can read the result. Each encryption moves the stored chain forward.
base::Result<Bytes> GroupEncrypt(StoreContext& store, std::string_view group, const Address& sender,
                                 ByteView plaintext) {
  const signal_protocol_sender_key_name name = SenderKeyName(group, sender);
  Owned<group_cipher, group_cipher_free> cipher;
  int rc = group_cipher_create(&cipher.p, store.get(), &name, store.context().get());
  if (rc != 0) return base::Fail(LibraryError(rc));
  Ref<ciphertext_message> message;
  rc = group_cipher_encrypt(cipher.p, plaintext.data(), plaintext.size(), message.out());
  if (rc != 0) return base::Fail(store.Failure(rc));
  signal_buffer* serialized = ciphertext_message_get_serialized(message.get());
  return Bytes(signal_buffer_data(serialized), signal_buffer_data(serialized) + signal_buffer_len(serialized));
}

// Fails unless ProcessGroupSession has already stored this sender's key for the group.
base::Result<Bytes> GroupDecrypt(StoreContext& store, std::string_view group, const Address& sender,
                                 ByteView message) {
  const Context& ctx = store.context();
  Ref<sender_key_message> parsed;
  int rc = sender_key_message_deserialize(parsed.out(), message.data(), message.size(), ctx.get());
  if (rc != 0) return base::Fail(LibraryError(rc));
  const signal_protocol_sender_key_name name = SenderKeyName(group, sender);
  Owned<group_cipher, group_cipher_free> cipher;
  rc = group_cipher_create(&cipher.p, store.get(), &name, ctx.get());
  if (rc != 0) return base::Fail(LibraryError(rc));
  Buffer plaintext;
  rc = group_cipher_decrypt(cipher.p, parsed.get(), nullptr, plaintext.out());
  if (rc != 0) return base::Fail(store.Failure(rc));
  return plaintext.bytes();
}

// The nonce comes from the Context's random source, so signing the same message twice gives
// different signatures unless that source is fixed.
base::Result<keys::Signature64> Sign(const Context& ctx, const keys::Key32& priv, ByteView message) {
  Ref<ec_private_key> key;
  int rc = curve_decode_private_point(key.out(), priv.data(), priv.size(), ctx.get());
  if (rc != 0) return base::Fail(LibraryError(rc));
  Buffer signature;
  rc = curve_calculate_signature(ctx.get(), signature.out(), key.get(), message.data(), message.size());
  if (rc != 0) return base::Fail(LibraryError(rc));
  // Guards the copy below, which reads exactly 64 bytes into a fixed array.
  if (signature.view().size() != 64) return base::Fail(LibraryError(SG_ERR_UNKNOWN));
  keys::Signature64 out;
  std::memcpy(out.data(), signature.view().data(), 64);
  return out;
}

// Needs no Context. An undecodable key, a signature of the wrong length and a wrong signature all
// come back as false.
bool Verify(const keys::Key32& pub, ByteView message, ByteView signature) {
  Bytes encoded = SerializePublic(pub);
  Ref<ec_public_key> key;
  if (curve_decode_point(key.out(), encoded.data(), encoded.size(), nullptr) != 0) return false;
  // The library answers 1 for a valid signature, 0 for an invalid one and a negative code on failure.
  return curve_verify_signature(key.get(), message.data(), message.size(), signature.data(), signature.size()) == 1;
}

}  // namespace pellix::signal
