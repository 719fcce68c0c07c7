/*
 * Keeps the symmetric state of a Noise handshake: a running SHA-256 hash of the transcript, a salt
 * carried from one key mix to the next, and a cipher key with its message counter. Start must run
 * first, because Encrypt and Decrypt dereference the key it sets. Each message is bound to the
 * current hash and then absorbed into it, so both ends must process the same data in the same
 * order. Finish derives the two transport keys from the last salt and hands them to a NoiseSocket.
 */
#include "pellix/socket/noise_handshake.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "pellix/util/hkdfutil/hkdfutil.h"

namespace pellix::socket {

namespace {
Bytes Sha256(ByteView a, ByteView b = {}) {
  Bytes out(32);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> c(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned int n = 0;
  if (!c || EVP_DigestInit_ex(c.get(), EVP_sha256(), nullptr) != 1 || EVP_DigestUpdate(c.get(), a.data(), a.size()) != 1 ||
      EVP_DigestUpdate(c.get(), b.data(), b.size()) != 1 || EVP_DigestFinal_ex(c.get(), out.data(), &n) != 1) {
    // The return type carries no error, so a failure ends the process instead of letting a wrong
    // hash into the transcript.
    std::fputs("pellix: SHA-256 failed\n", stderr);
    std::abort();
  }
  return out;
}

gcmutil::AEAD MustPrepare(ByteView key) {
  auto aead = gcmutil::Prepare(key);
  if (!aead) {
    std::fprintf(stderr, "pellix: noise cipher: %s\n", aead.error().Text().c_str());
    std::abort();
  }
  return std::move(*aead);
}
}  // namespace

// The counter fills the last four bytes in big-endian order and the first eight stay zero: 258
// gives 1 in iv[10] and 2 in iv[11].
std::array<uint8_t, 12> GenerateIV(uint32_t counter) {
  std::array<uint8_t, 12> iv{};
  iv[8] = static_cast<uint8_t>(counter >> 24);
  iv[9] = static_cast<uint8_t>(counter >> 16);
  iv[10] = static_cast<uint8_t>(counter >> 8);
  iv[11] = static_cast<uint8_t>(counter);
  return iv;
}

std::pair<Bytes, Bytes> ExtractAndExpand(ByteView salt, ByteView input) {
  Bytes out = hkdfutil::Expand(input, salt, {}, 64);
  return {Bytes(out.begin(), out.begin() + 32), Bytes(out.begin() + 32, out.end())};
}

void NoiseHandshake::Start(ByteView pattern, ByteView prologue) {
  // A 32-byte pattern is used as it stands and any other length is hashed, so h always fits as
  // hash, salt and first key.
  Bytes h = pattern.size() == 32 ? Bytes(pattern.begin(), pattern.end()) : Sha256(pattern);
  hash_ = h;
  salt_ = h;
  key_.emplace(MustPrepare(h));
  counter_ = 0;
  Authenticate(prologue);
}

void NoiseHandshake::Authenticate(ByteView data) { hash_ = Sha256(hash_, data); }

Bytes NoiseHandshake::Encrypt(ByteView plaintext) {
  auto iv = GenerateIV(counter_.fetch_add(1));
  // Sealing with a 12-byte nonce under a prepared key cannot fail.
  Bytes ct = key_->Seal(iv, plaintext, hash_).value();
  Authenticate(ct);
  return ct;
}

base::Result<Bytes> NoiseHandshake::Decrypt(ByteView ciphertext) {
  // Encrypt and Decrypt draw on one counter. A failed open still uses up a value but leaves the
  // hash unchanged.
  auto iv = GenerateIV(counter_.fetch_add(1));
  auto pt = key_->Open(iv, ciphertext, hash_);
  if (!pt) return base::Fail(pt.error());
  Authenticate(ciphertext);
  return pt;
}

base::Status NoiseHandshake::MixSharedSecretIntoKey(const keys::Key32& priv, const keys::Key32& pub) {
  auto shared = keys::SharedSecret(priv, pub);
  if (!shared) {
    return base::Fail(base::Error::WithCause(
        fmt::format("failed to do x25519 scalar multiplication: {}", shared.error().Text()), shared.error()));
  }
  return MixIntoKey(*shared);
}

base::Status NoiseHandshake::MixIntoKey(ByteView data) {
  // The count restarts at 0 for the key installed below.
  counter_ = 0;
  auto [write, read] = ExtractAndExpand(salt_, data);
  salt_ = std::move(write);
  auto aead = gcmutil::Prepare(read);
  if (!aead) {
    return base::Fail(base::Error::WithCause(
        fmt::format("failed to create new cipher while mixing keys: {}", aead.error().Text()), aead.error()));
  }
  key_.emplace(std::move(*aead));
  return base::Ok();
}

base::Result<std::shared_ptr<NoiseSocket>> NoiseHandshake::Finish(std::shared_ptr<FrameSocket> fs,
                                                                  NoiseSocket::FrameHandler on_frame,
                                                                  NoiseSocket::DisconnectHandler on_disconnect) {
  // The first half becomes the write key here, so the peer must read with it.
  auto [write, read] = ExtractAndExpand(salt_, {});
  auto w = gcmutil::Prepare(write);
  if (!w) {
    return base::Fail(base::Error::WithCause(fmt::format("failed to create final write cipher: {}", w.error().Text()), w.error()));
  }
  auto r = gcmutil::Prepare(read);
  if (!r) {
    return base::Fail(base::Error::WithCause(fmt::format("failed to create final read cipher: {}", r.error().Text()), r.error()));
  }
  return NoiseSocket::New(std::move(fs), std::move(*w), std::move(*r), std::move(on_frame), std::move(on_disconnect));
}

}  // namespace pellix::socket
