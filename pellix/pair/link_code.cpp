/*
 * Protects a public key with a short code that a person can type. Generating draws a code,
 * stretches it with a salt into an AES key and encrypts the public key; unwrapping repeats the
 * derivation from the typed code and the salt sent along.
 */
#include "pellix/pair/link_code.h"

#include <openssl/evp.h>

#include <memory>

#include "base/base32.h"

namespace pellix::pair {

std::string linkingBase32(ByteView bytes) { return base::Base32Encode(AsText(bytes), LinkingBase32Alphabet); }

std::string ShowLinkingCode(std::string_view code) {
  // Only eight-character codes are split, as ABCD1234 into ABCD-1234; others are returned
  // unchanged.
  if (code.size() != 8) return std::string(code);
  return std::string(code.substr(0, 4)) + "-" + std::string(code.substr(4));
}

Bytes LinkCodeKey(std::string_view code, ByteView salt) {
  Bytes key(32);
  if (PKCS5_PBKDF2_HMAC(code.data(), static_cast<int>(code.size()), salt.data(), static_cast<int>(salt.size()),
                        LinkCodeIterations, EVP_sha256(), static_cast<int>(key.size()), key.data()) != 1) {
    // Only an allocation failure inside OpenSSL gets here; no pairing can go on without the key.
    std::abort();
  }
  return key;
}

// In counter mode encrypting and decrypting are the same operation, so UnwrapLinkKey uses this
// too. The output is as long as the input, without padding.
base::Result<Bytes> AESCTR(ByteView key, ByteView iv, ByteView data) {
  if (key.size() != 32 || iv.size() != 16) return base::Fail(base::Error::New("invalid AES-CTR key or IV size"));
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  Bytes out(data.size());
  int len = 0;
  int tail = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, key.data(), iv.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, data.data(), static_cast<int>(data.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1) {
    return base::Fail(base::Error::New("AES-CTR failed"));
  }
  return out;
}

CompanionEphemeralKey generateCompanionEphemeralKey() {
  CompanionEphemeralKey out;
  out.key = keys::NewKeyPair();
  Bytes salt = RandomBytes(32);
  Bytes iv = RandomBytes(16);
  // Five bytes are 40 bits, exactly eight base32 characters, the length ShowLinkingCode splits.
  out.code = linkingBase32(RandomBytes(5));
  auto encrypted = AESCTR(LinkCodeKey(out.code, salt), iv, out.key.Pub);
  if (!encrypted) std::abort();  // sizes are fixed above; only OpenSSL failing itself gets here
  // Layout: salt (32), IV (16), encrypted key (32), 80 bytes in all. UnwrapLinkKey slices at the
  // same offsets, 0, 32 and 48, so change both together.
  out.wrapped = std::move(salt);
  out.wrapped.insert(out.wrapped.end(), iv.begin(), iv.end());
  out.wrapped.insert(out.wrapped.end(), encrypted->begin(), encrypted->end());
  return out;
}

base::Result<keys::Key32> UnwrapLinkKey(std::string_view code, ByteView wrapped) {
  if (wrapped.size() < WrappedKeySize) return base::Fail(base::Error::New("wrapped key too short"));
  auto plain = AESCTR(LinkCodeKey(code, wrapped.subspan(0, 32)), wrapped.subspan(32, 16), wrapped.subspan(48, 32));
  if (!plain) return base::Fail(base::Error::Wrap("failed to create link cipher", plain.error()));
  keys::Key32 key{};
  std::copy(plain->begin(), plain->end(), key.begin());
  return key;
}

}  // namespace pellix::pair
