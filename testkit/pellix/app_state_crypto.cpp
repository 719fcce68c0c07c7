/*
 * Supplies the keyed sums and ciphers that the app-state service writes its own patches with and
 * checks a client's patches against. Mac is the base: ValueMac and EncryptMedia both call it and
 * shorten its result, and EncryptMedia also runs Encrypt. The functions share no state, and only
 * Decrypt reports failure to its caller.
 */
#include "testkit/pellix/app_state_crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>

#include "pellix/util/hkdfutil/hkdfutil.h"

namespace testkit::app_state_crypto {

using pellix::ByteView;
using pellix::Bytes;

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

// The pieces are run together without separators, so {"ab", "c"} and {"a", "bc"} give the same
// MAC. The buffer starts at OpenSSL's largest digest size and is cut to the length written: 32
// bytes for SHA-256, 64 for SHA-512.
Bytes Mac(const EVP_MD* md, ByteView key, const std::vector<ByteView>& pieces) {
  Bytes joined;
  for (ByteView p : pieces) joined.insert(joined.end(), p.begin(), p.end());
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), joined.data(), joined.size(),
       out.data(), &n);
  out.resize(n);
  return out;
}

Bytes BE64(uint64_t v) {
  Bytes out(8);
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<uint8_t>(v);
  return out;
}

void LaneSum(std::array<uint8_t, 128>& hash, ByteView item, bool subtract) {
  Bytes e = pellix::hkdfutil::SHA256(item, {}, pellix::AsBytes("WhatsApp Patch Integrity"), 128);
  // A lane is two bytes, low byte first, and no carry crosses into the next: FF FF plus 01 00
  // gives 00 00. Subtracting the same item later therefore restores the hash exactly, whatever was
  // added in between.
  for (size_t k = 0; k < 128; k += 2) {
    uint16_t a = static_cast<uint16_t>(hash[k] | hash[k + 1] << 8);
    uint16_t b = static_cast<uint16_t>(e[k] | e[k + 1] << 8);
    uint16_t r = static_cast<uint16_t>(subtract ? a - b : a + b);
    hash[k] = static_cast<uint8_t>(r);
    hash[k + 1] = static_cast<uint8_t>(r >> 8);
  }
}

// The key must hold 32 bytes and the IV 16, as OpenSSL reads that many without being told their
// sizes. Padding adds 1 to 16 bytes, so 16 plain bytes become 32. The IV is not part of the
// result.
Bytes Encrypt(ByteView key, ByteView iv, ByteView plain) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  Bytes out(plain.size() + 16);
  int n = 0, m = 0;
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
  EVP_EncryptUpdate(ctx.get(), out.data(), &n, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &m);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

std::optional<Bytes> Decrypt(ByteView key, ByteView iv, ByteView cipher) {
  if (key.size() != 32 || iv.size() != 16 || cipher.empty() || cipher.size() % 16 != 0) return std::nullopt;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  Bytes out(cipher.size() + 16);
  int n = 0, m = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &n, cipher.data(), static_cast<int>(cipher.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &m) != 1) {
    return std::nullopt;
  }
  out.resize(static_cast<size_t>(n + m));
  return out;
}

Bytes ValueMac(ByteView key, uint8_t op, ByteView key_id, ByteView content) {
  // The closing number counts the operation byte and the key id together: a 6-byte id gives 7.
  Bytes mac = Mac(EVP_sha512(), key, {ByteView(&op, 1), key_id, content, BE64(key_id.size() + 1)});
  mac.resize(32);
  return mac;
}

namespace {

Bytes Sha256(ByteView data) {
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), out.data());
  return out;
}

}  // namespace

MediaBlob EncryptMedia(ByteView plain, std::string_view media_type) {
  MediaBlob out;
  out.media_key.resize(32);
  RAND_bytes(out.media_key.data(), 32);
  // IV, cipher key and MAC key, in that order, from the media key under the media type.
  const Bytes keys = pellix::hkdfutil::SHA256(out.media_key, {}, pellix::AsBytes(media_type), 112);
  const ByteView all(keys);
  const ByteView iv = all.subspan(0, 16);
  out.blob = Encrypt(all.subspan(16, 32), iv, plain);
  Bytes mac = Mac(EVP_sha256(), all.subspan(48, 32), {iv, out.blob});
  out.blob.insert(out.blob.end(), mac.begin(), mac.begin() + 10);
  out.file_sha256 = Sha256(plain);
  // This sum must follow the append above, because it covers the ciphertext with its MAC: 20 plain
  // bytes make a 42-byte blob.
  out.file_enc_sha256 = Sha256(out.blob);
  return out;
}

}  // namespace testkit::app_state_crypto
