/*
 * Builds the byte strings that tie a linked device to an account, then authenticates, checks or
 * signs them. Parts are joined without separators or lengths, so their order and the leading
 * prefix must match the other side exactly.
 */
#include "pellix/pair/device_signature.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace pellix::pair {

namespace {
void Append(Bytes& out, ByteView part) { out.insert(out.end(), part.begin(), part.end()); }
}  // namespace

Bytes DeviceIdentityHMAC(ByteView adv_secret, bool hosted_account, ByteView details) {
  Bytes input;
  if (hosted_account) Append(input, AdvHostedAccountSignaturePrefix);
  Append(input, details);
  // Sized for the largest digest OpenSSL has; HMAC reports the 32 bytes SHA-256 wrote, and the
  // resize below cuts the rest.
  Bytes mac(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  HMAC(EVP_sha256(), adv_secret.data(), static_cast<int>(adv_secret.size()), input.data(), input.size(), mac.data(),
       &len);
  mac.resize(len);
  return mac;
}

bool verifyAccountSignature(const WAAdv::ADVSignedDeviceIdentity& identity, const keys::KeyPair& identity_key,
                            bool hosted) {
  // Must stay ahead of the copy below, which would run past the 32-byte array if the key were
  // longer.
  if (identity.accountsignaturekey().size() != 32 || identity.accountsignature().size() != 64) return false;
  Bytes message;
  Append(message, hosted ? AdvHostedAccountSignaturePrefix : AdvAccountSignaturePrefix);
  Append(message, AsBytes(identity.details()));
  Append(message, identity_key.Pub);
  keys::Key32 account{};
  std::copy(identity.accountsignaturekey().begin(), identity.accountsignaturekey().end(), account.begin());
  return keys::VerifySignature(account, message, AsBytes(identity.accountsignature()));
}

keys::Signature64 generateDeviceSignature(const WAAdv::ADVSignedDeviceIdentity& identity,
                                          const keys::KeyPair& identity_key) {
  Bytes message;
  Append(message, AdvDeviceSignaturePrefix);
  Append(message, AsBytes(identity.details()));
  Append(message, identity_key.Pub);
  // Covering the account key binds the countersignature to this one account.
  Append(message, AsBytes(identity.accountsignaturekey()));
  return keys::SignMessage(identity_key.Priv, message);
}

}  // namespace pellix::pair
