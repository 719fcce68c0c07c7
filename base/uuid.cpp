// OpenSSL 3.0 marks the direct digest calls deprecated in favour of EVP, whose per-call context costs twice the
// hashing of a short name; the direct calls use the same implementation. Set before any OpenSSL header is read.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "base/uuid.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <fmt/format.h>

#include "base/strconv.h"

namespace base {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

Uuid Uuid::NewV4() {
  Uuid u;
  if (RAND_bytes(u.bytes_.data(), static_cast<int>(u.bytes_.size())) != 1) {
    // Without randomness no identifier can be trusted to be unique; carrying on would be worse than stopping.
    std::fputs("uuid: the random source failed\n", stderr);
    std::abort();
  }
  u.bytes_[6] = static_cast<uint8_t>((u.bytes_[6] & 0x0f) | 0x40);
  u.bytes_[8] = static_cast<uint8_t>((u.bytes_[8] & 0x3f) | 0x80);
  return u;
}

Uuid Uuid::NewV5(const Uuid& ns, std::span<const uint8_t> name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Short names (digests, ids) are hashed directly, without an EVP context.
  if (name.size() <= 240) {
    SHA_CTX direct;
    if (SHA1_Init(&direct) != 1 || SHA1_Update(&direct, ns.bytes_.data(), ns.bytes_.size()) != 1 ||
        SHA1_Update(&direct, name.data(), name.size()) != 1 || SHA1_Final(digest, &direct) != 1) {
      std::fputs("uuid: SHA-1 failed\n", stderr);
      std::abort();
    }
    return FromV5Digest(digest);
  }
  // Fetched once: naming the digest on every call makes OpenSSL look it up again under a lock each time.
  static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), sha1 != nullptr ? sha1 : EVP_sha1(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), ns.bytes_.data(), ns.bytes_.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), name.data(), name.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len < 16) {
    // SHA-1 over memory cannot fail short of a broken crypto library.
    std::fputs("uuid: SHA-1 failed\n", stderr);
    std::abort();
  }
  return FromV5Digest(digest);
}

Uuid Uuid::FromV5Digest(const unsigned char* digest) {
  Uuid u;
  std::copy(digest, digest + 16, u.bytes_.begin());
  u.bytes_[6] = static_cast<uint8_t>((u.bytes_[6] & 0x0f) | 0x50);
  u.bytes_[8] = static_cast<uint8_t>((u.bytes_[8] & 0x3f) | 0x80);
  return u;
}

Uuid Uuid::NewV5(const Uuid& ns, std::string_view name) {
  return NewV5(ns, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
}

Result<Uuid> Uuid::Parse(std::string_view text) {
  if (text.size() != 36) return Fail(Error::New(fmt::format("invalid UUID length: {}", text.size())));
  Uuid u;
  size_t b = 0;
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return Fail(Error::New("invalid UUID format"));
      ++i;
      continue;
    }
    const int hi = HexDigitValue(text[i]);
    const int lo = HexDigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) return Fail(Error::New("invalid UUID format"));
    u.bytes_[b++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return u;
}

Uuid Uuid::FromBytes(std::span<const uint8_t, 16> bytes) {
  Uuid u;
  std::copy(bytes.begin(), bytes.end(), u.bytes_.begin());
  return u;
}

bool Uuid::IsZero() const {
  for (uint8_t b : bytes_) {
    if (b != 0) return false;
  }
  return true;
}

void Uuid::Format(char* out) const {
  static constexpr char kHex[] = "0123456789abcdef";
  // Where each byte's two digits go in 8-4-4-4-12; fixed places keep the loop free of branches.
  static constexpr uint8_t kAt[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  for (size_t i = 0; i < 16; ++i) {
    out[kAt[i]] = kHex[bytes_[i] >> 4];
    out[kAt[i] + 1] = kHex[bytes_[i] & 0x0f];
  }
  out[8] = out[13] = out[18] = out[23] = '-';
}

std::string Uuid::String() const {
  std::string out(kTextSize, '\0');
  Format(out.data());
  return out;
}

}  // namespace base
