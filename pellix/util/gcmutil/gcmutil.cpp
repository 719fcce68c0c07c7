/*
 * Encrypts and decrypts with AES-GCM on two long-lived OpenSSL contexts, one per direction.
 * Prepare loads the key into both once; each message then sets its nonce and feeds in the
 * associated data, then the text, with the tag handled last. Seal allocates its result and calls
 * SealTo, while Open copies its input and goes through OpenInPlace to OpenTo. Encrypt and Decrypt
 * build an instance for a single message. Failures come back as values, with ErrAuthFailed for
 * input that does not authenticate or is too short to hold a tag.
 */
#include "pellix/util/gcmutil/gcmutil.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cstring>

namespace pellix::gcmutil {

namespace {
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The key length alone picks the variant: 16 bytes give AES-128, 24 AES-192 and 32 AES-256. Null
// makes Prepare refuse the key.
const EVP_CIPHER* CipherFor(size_t key_size) {
  switch (key_size) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: return nullptr;
  }
}

base::Status CheckNonce(ByteView nonce) {
  // OpenSSL would accept other lengths and silently derive a different counter block; a peer must not choose that.
  if (nonce.size() != kNonceSize) {
    return base::Fail(base::Error::New(fmt::format("invalid nonce length {} (expected {})", nonce.size(), kNonceSize)));
  }
  return base::Ok();
}
}  // namespace

// Each context keeps the key and the state of the message in progress, so two calls in the same
// direction must not overlap.
struct AEAD::Impl {
  CtxPtr enc{nullptr, EVP_CIPHER_CTX_free};
  CtxPtr dec{nullptr, EVP_CIPHER_CTX_free};
};

AEAD::AEAD(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The move operations and the destructor are defined here because unique_ptr needs the complete
// Impl to delete it. A moved-from AEAD holds no Impl and must not seal or open.
AEAD::AEAD(AEAD&&) noexcept = default;
AEAD& AEAD::operator=(AEAD&&) noexcept = default;
AEAD::~AEAD() = default;

base::Result<AEAD> Prepare(ByteView key) {
  const EVP_CIPHER* cipher = CipherFor(key.size());
  if (cipher == nullptr) {
    return base::Fail(base::Error::New(fmt::format("failed to initialize AES cipher: invalid key size {}", key.size())));
  }
  auto impl = std::make_unique<AEAD::Impl>();
  impl->enc.reset(EVP_CIPHER_CTX_new());
  impl->dec.reset(EVP_CIPHER_CTX_new());
  // Cipher and key are set without a nonce. The contexts retain both, and GCM's default nonce
  // length is already 12 bytes, so later calls supply just the nonce.
  if (!impl->enc || !impl->dec || EVP_EncryptInit_ex(impl->enc.get(), cipher, nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(impl->dec.get(), cipher, nullptr, key.data(), nullptr) != 1) {
    return base::Fail(base::Error::New("failed to initialize GCM: cipher context"));
  }
  return AEAD(std::move(impl));
}

base::Result<Bytes> AEAD::Seal(ByteView nonce, ByteView plaintext, ByteView ad) {
  Bytes out(plaintext.size() + kTagSize);
  if (auto s = SealTo(nonce, plaintext, ad, out); !s) return base::Fail(s.error());
  return out;
}

base::Status AEAD::SealTo(ByteView nonce, ByteView plaintext, ByteView ad, std::span<uint8_t> out) {
  if (auto ok = CheckNonce(nonce); !ok) return base::Fail(ok.error());
  // The size must match exactly: 20 bytes of plaintext need 36 bytes of output, 0 to 19 for the
  // ciphertext and 20 to 35 for the tag.
  if (out.size() != plaintext.size() + kTagSize) return base::Fail(base::Error::New("gcm seal: output size mismatch"));
  EVP_CIPHER_CTX* ctx = impl_->enc.get();
  int len = 0;
  // Null cipher and key keep those from Prepare, while the nonce starts a new message, even after
  // a call that failed midway. The caller must not repeat a nonce under one key, as that breaks
  // GCM's secrecy and authenticity.
  bool ok = EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1;
  // A null output pointer marks the input as associated data, which is authenticated but not
  // encrypted; GCM takes it before the text.
  if (ok && !ad.empty()) ok = EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1;
  if (ok && !plaintext.empty()) {
    ok = EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) == 1;
  }
  // GCM adds no padding, so this writes no bytes; it completes the tag, which can be fetched only
  // afterwards.
  ok = ok && EVP_EncryptFinal_ex(ctx, out.data() + plaintext.size(), &len) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + plaintext.size()) == 1;
  if (!ok) return base::Fail(base::Error::New("gcm seal failed"));
  return base::Ok();
}

base::Result<size_t> AEAD::OpenInPlace(ByteView nonce, std::span<uint8_t> data, ByteView ad) {
  if (data.size() < kTagSize) {
    // Subtracting the tag size would wrap around here. The nonce is still checked first, so a bad
    // one gives the same error as in OpenTo.
    if (auto ok = CheckNonce(nonce); !ok) return base::Fail(ok.error());
    return base::Fail(ErrAuthFailed);
  }
  size_t n = data.size() - kTagSize;
  // Input and output start at the same address, and the output ends where the tag begins.
  if (auto s = OpenTo(nonce, data, ad, data.first(n)); !s) return base::Fail(s.error());
  return n;
}

base::Status AEAD::OpenTo(ByteView nonce, ByteView ciphertext, ByteView ad, std::span<uint8_t> out) {
  if (auto ok = CheckNonce(nonce); !ok) return base::Fail(ok.error());
  if (ciphertext.size() < kTagSize) return base::Fail(ErrAuthFailed);
  size_t n = ciphertext.size() - kTagSize;
  if (out.size() != n) return base::Fail(base::Error::New("gcm open: output size mismatch"));
  EVP_CIPHER_CTX* ctx = impl_->dec.get();
  // The tag is read before the plaintext may overwrite the ciphertext.
  uint8_t tag[kTagSize];
  std::memcpy(tag, ciphertext.data() + n, kTagSize);
  int len = 0;
  bool ok = EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1;
  if (ok && !ad.empty()) ok = EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1;
  if (ok && n > 0) ok = EVP_DecryptUpdate(ctx, out.data(), &len, ciphertext.data(), static_cast<int>(n)) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1;
  // The tag is compared here, after the plaintext has been written. On failure the output holds
  // unverified bytes that the caller must discard.
  ok = ok && EVP_DecryptFinal_ex(ctx, out.data() + n, &len) == 1;
  if (!ok) return base::Fail(ErrAuthFailed);
  return base::Ok();
}

base::Result<Bytes> AEAD::Open(ByteView nonce, ByteView ciphertext, ByteView ad) {
  // The copy keeps the caller's ciphertext intact; the resize below cuts the tag off, so 36 bytes
  // in leave 20.
  Bytes buf(ciphertext.begin(), ciphertext.end());
  auto n = OpenInPlace(nonce, buf, ad);
  if (!n) return base::Fail(n.error());
  buf.resize(*n);
  return buf;
}

base::Result<Bytes> Encrypt(ByteView key, ByteView iv, ByteView plaintext, ByteView ad) {
  auto aead = Prepare(key);
  if (!aead) return base::Fail(aead.error());
  return aead->Seal(iv, plaintext, ad);
}

base::Result<Bytes> Decrypt(ByteView key, ByteView iv, ByteView ciphertext, ByteView ad) {
  auto aead = Prepare(key);
  if (!aead) return base::Fail(aead.error());
  return aead->Open(iv, ciphertext, ad);
}

}  // namespace pellix::gcmutil
