/*
 * Encrypts and decrypts whole buffers with AES-CBC through OpenSSL, choosing the AES variant by
 * key length. OpenSSL's own padding is turned off, so Encrypt adds the padding before the cipher
 * runs and Decrypt strips it afterwards. Both check the key and IV sizes before handing over raw
 * pointers, and both run the cipher in place on a single buffer.
 */
#include "pellix/util/cbcutil/cbcutil.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

namespace pellix::cbcutil {

namespace {
// A null result means an unsupported key length; the callers turn it into the invalid-key error
// before any cipher work.
const EVP_CIPHER* CipherFor(size_t key_size) {
  switch (key_size) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: return nullptr;
  }
}

base::Error InvalidKey(size_t n) { return base::Error::New(fmt::format("crypto/aes: invalid key size {}", n)); }

// Runs raw CBC (no padding) over whole blocks from `in` to `out` (which may be the same buffer).
bool RunCBC(const EVP_CIPHER* cipher, ByteView key, ByteView iv, bool encrypt, const uint8_t* in, uint8_t* out,
            size_t n) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // The chain stops at the first failing call, and the context is freed on every path. No final
  // call is needed: without padding, whole blocks come out completely from the update. The key and
  // IV go in without their lengths, so callers must have checked them.
  return ctx && EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
         (n == 0 || EVP_CipherUpdate(ctx.get(), out, &len, in, static_cast<int>(n)) == 1);
}
}  // namespace

base::Result<std::span<uint8_t>> Decrypt(ByteView key, ByteView iv, std::span<uint8_t> ciphertext) {
  const EVP_CIPHER* cipher = CipherFor(key.size());
  if (cipher == nullptr) return base::Fail(InvalidKey(key.size()));
  // Refusing empty input also guarantees that a last byte exists for the padding read below.
  if (ciphertext.empty() || ciphertext.size() % kBlockSize != 0) {
    return base::Fail(base::Error::New(
        fmt::format("ciphertext isn't a multiple of block size: {} / {}", ciphertext.size(), kBlockSize)));
  }
  if (iv.size() != kBlockSize) return base::Fail(base::Error::New("cipher.NewCBCDecrypter: IV length must equal block size"));
  if (!RunCBC(cipher, key, iv, false, ciphertext.data(), ciphertext.data(), ciphertext.size())) {
    return base::Fail(base::Error::New("cbc decrypt failed"));
  }
  // The buffer already holds plaintext here, so a padding error leaves the ciphertext overwritten.
  // For "abc" the last byte is 13, and 16 - 13 leaves 3 bytes.
  size_t pad = ciphertext.back();
  if (pad > ciphertext.size()) {
    return base::Fail(
        base::Error::New(fmt::format("padding is greater then the length: {} / {}", pad, ciphertext.size())));
  }
  return ciphertext.first(ciphertext.size() - pad);
}

base::Result<Bytes> Encrypt(ByteView key, std::optional<ByteView> iv, ByteView plaintext) {
  size_t r = plaintext.size() % kBlockSize;
  // Always 1 to 16, so whole-block input gains a full block: 3 bytes get 13 of padding and a body
  // of 16, while 16 bytes get 16 and a body of 32.
  size_t p = kBlockSize - r;
  const EVP_CIPHER* cipher = CipherFor(key.size());
  if (cipher == nullptr) return base::Fail(InvalidKey(key.size()));
  Bytes own_iv;
  if (!iv) own_iv = RandomBytes(kBlockSize);
  ByteView use_iv = iv ? *iv : ByteView(own_iv);
  if (use_iv.size() != kBlockSize) return base::Fail(base::Error::New("cipher.NewCBCEncrypter: IV length must equal block size"));
  size_t prefix = iv ? 0 : kBlockSize;
  size_t body = plaintext.size() - r + kBlockSize;
  Bytes out;
  out.reserve(prefix + body + 10);
  // Inserts nothing when the caller gave an IV, which matches the prefix of 0.
  out.insert(out.end(), own_iv.begin(), own_iv.end());
  out.insert(out.end(), plaintext.begin(), plaintext.end());
  out.insert(out.end(), p, static_cast<uint8_t>(p));
  // Starts after the prefix so that a drawn IV stays readable in front.
  if (!RunCBC(cipher, key, use_iv, true, out.data() + prefix, out.data() + prefix, body)) {
    return base::Fail(base::Error::New("cbc encrypt failed"));
  }
  return out;
}

}  // namespace pellix::cbcutil
