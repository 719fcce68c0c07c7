#include "pellix/media/cbc_stream.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include "pellix/media/hash_worker.h"
#include "pellix/media/hashing.h"
#include "pellix/media/media_keys.h"

namespace pellix::media {

namespace {

constexpr size_t kBlock = 16;
// Pieces in flight between the cipher and the hashing threads.
constexpr size_t kRing = 4;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

base::Result<CipherCtx> NewCBC(ByteView key, ByteView iv, bool encrypt) {
  if (key.size() != 32) return base::Fail(base::Error::New(fmt::format("crypto/aes: invalid key size {}", key.size())));
  if (iv.size() != kBlock) return base::Fail(base::Error::New("IV length must equal block size"));
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return base::Fail(base::Error::New("cipher set-up failed"));
  }
  return ctx;
}

// Whole blocks only, in place.
bool Run(EVP_CIPHER_CTX* ctx, std::span<uint8_t> data) {
  int len = 0;
  return data.empty() || EVP_CipherUpdate(ctx, data.data(), &len, data.data(), static_cast<int>(data.size())) == 1;
}

// Fills `buf` from the reader as far as the input goes; returns the count (short only at the end of the input).
base::Result<size_t> ReadFull(Reader& r, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

// Feeds a hash all bytes but the last 255 seen so far: the padding, up to 255 bytes by its count byte, is known
// only once the last block is decrypted.
class HeldBackHash {
 public:
  explicit HeldBackHash(Sha256& hash) : hash_(hash) { tail_.reserve(2 * kHeld); }
  void Add(ByteView piece) {
    if (piece.size() >= kHeld) {
      hash_.Update(tail_);
      hash_.Update(piece.first(piece.size() - kHeld));
      tail_.assign(piece.end() - kHeld, piece.end());
      return;
    }
    tail_.insert(tail_.end(), piece.begin(), piece.end());
    if (tail_.size() > kHeld) {
      const size_t over = tail_.size() - kHeld;
      hash_.Update(ByteView(tail_).first(over));
      tail_.erase(tail_.begin(), tail_.begin() + static_cast<ptrdiff_t>(over));
    }
  }
  // The held bytes, less the `dropped` last ones (never more than are held: the padding count is at most 255 and
  // at most the length).
  void Finish(size_t dropped) { hash_.Update(ByteView(tail_).first(tail_.size() - std::min(dropped, tail_.size()))); }

 private:
  static constexpr size_t kHeld = 255;
  Sha256& hash_;
  Bytes tail_;
};

}  // namespace

base::Result<StreamResult> EncryptStream(ByteView key, ByteView iv, ByteView mac_key, Reader& plaintext, Writer& out) {
  auto ctx = NewCBC(key, iv, true);
  if (!ctx) return base::Fail(base::Error::Wrap("failed to create cipher", ctx.error()));
  HmacSha256 mac(mac_key);
  mac.Update(iv);
  StreamResult res;
  const bool positioned = out.HasWriteAt();
  // A small ring of pieces: the two SHA-256 run on threads of their own a piece or two behind the cipher and the
  // MAC, and a slot is read into again only once both are done with it. Each plaintext slot has a spare block so
  // the padding of the last piece fits.
  std::array<Bytes, kRing> plain, cipher;
  for (auto& b : plain) b.resize(kStreamPiece + kBlock);
  for (auto& b : cipher) b.resize(kStreamPiece + kBlock);
  Bytes tag;
  // After the buffers they read, so that their threads end before the buffers go on every way out.
  HashWorker plain_hash, enc_hash;
  std::array<uint64_t, kRing> plain_done{}, enc_done{};
  for (size_t i = 0;; ++i) {
    const size_t slot = i % kRing;
    plain_hash.Wait(plain_done[slot]);
    enc_hash.Wait(enc_done[slot]);
    Bytes& p = plain[slot];
    auto n = ReadFull(plaintext, std::span<uint8_t>(p.data(), kStreamPiece));
    if (!n) return base::Fail(base::Error::Wrap("failed to read file", n.error()));
    if (*n > 0) plain_done[slot] = plain_hash.Add(ByteView(p.data(), *n));
    res.FileLength += *n;
    size_t len = *n;
    const bool last = *n < kStreamPiece;
    if (last) {
      // Past the bytes being hashed: the padding never touches them.
      size_t pad = kBlock - len % kBlock;
      std::fill(p.begin() + static_cast<ptrdiff_t>(len), p.begin() + static_cast<ptrdiff_t>(len + pad),
                static_cast<uint8_t>(pad));
      len += pad;
    }
    int outl = 0;
    if (EVP_CipherUpdate(ctx->get(), cipher[slot].data(), &outl, p.data(), static_cast<int>(len)) != 1) {
      return base::Fail(base::Error::New("failed to encrypt piece"));
    }
    ByteView piece(cipher[slot].data(), len);
    mac.Update(piece);
    enc_done[slot] = enc_hash.Add(piece);
    auto s = positioned ? out.WriteAt(piece, res.BlobLength) : out.Write(piece);
    if (!s) return base::Fail(base::Error::Wrap("failed to write file", s.error()));
    res.BlobLength += len;
    if (last) break;
  }
  tag = mac.Sum();
  tag.resize(mediaHMACLength);
  enc_hash.Add(tag);
  auto s = positioned ? out.WriteAt(tag, res.BlobLength) : out.Write(tag);
  if (!s) return base::Fail(base::Error::Wrap("failed to write checksum to file", s.error()));
  res.BlobLength += tag.size();
  res.FileSHA256 = plain_hash.Sum();
  res.FileEncSHA256 = enc_hash.Sum();
  return res;
}

base::Result<uint8_t> DecryptInPlace(ByteView key, ByteView iv, std::span<uint8_t> data, HmacSha256& mac,
                                     Sha256& plaintext_hash) {
  if (data.empty() || data.size() % kBlock != 0) {
    return base::Fail(base::Error::New(fmt::format("ciphertext isn't a multiple of block size: {} / {}", data.size(), kBlock)));
  }
  auto ctx = NewCBC(key, iv, false);
  if (!ctx) return base::Fail(ctx.error());
  HeldBackHash hashed(plaintext_hash);
  for (size_t at = 0; at < data.size(); at += kStreamPiece) {
    std::span<uint8_t> piece = data.subspan(at, std::min(kStreamPiece, data.size() - at));
    mac.Update(piece);
    if (!Run(ctx->get(), piece)) return base::Fail(base::Error::New("failed to decrypt piece"));
    hashed.Add(piece);
  }
  const uint8_t pad = data.back();
  hashed.Finish(pad);
  return pad;
}

base::Status DecryptFile(ByteView key, ByteView iv, File& file, Sha256* plaintext_hash) {
  auto ctx = NewCBC(key, iv, false);
  if (!ctx) return base::Fail(ctx.error());
  auto size = file.Size();
  if (!size) return base::Fail(base::Error::Wrap("failed to stat file", size.error()));
  auto start = file.Seek(0, SEEK_CUR);
  if (!start) return base::Fail(base::Error::Wrap("failed to stat file", start.error()));
  const uint64_t total = *size - std::min(*size, *start);
  if (total % kBlock != 0 || total == 0) {
    return base::Fail(base::Error::New(fmt::format("file size is not a multiple of the block size: {} / {}", total, kBlock)));
  }
  Bytes buf(kStreamPiece);
  uint64_t offset = *start;
  uint8_t last_byte = 0;
  std::optional<HeldBackHash> hashed;
  if (plaintext_hash != nullptr) hashed.emplace(*plaintext_hash);
  while (offset < *size) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kStreamPiece, *size - offset));
    auto n = file.ReadAt(std::span<uint8_t>(buf.data(), want), offset);
    if (!n) return base::Fail(base::Error::Wrap("failed to read file", n.error()));
    if (*n != want) return base::Fail(base::Error::New(fmt::format("failed to read full buffer: {} / {}", *n, want)));
    std::span<uint8_t> piece(buf.data(), want);
    if (!Run(ctx->get(), piece)) return base::Fail(base::Error::New("failed to decrypt piece"));
    if (auto s = file.WriteAt(piece, offset); !s) return base::Fail(base::Error::Wrap("failed to write file", s.error()));
    if (hashed) hashed->Add(piece);
    last_byte = piece.back();
    offset += want;
  }
  if (last_byte > total) {
    return base::Fail(base::Error::New(fmt::format("padding is greater then the length: {} / {}", last_byte, total)));
  }
  if (auto s = file.Truncate(*size - last_byte); !s) {
    return base::Fail(base::Error::Wrap("failed to truncate file to remove padding", s.error()));
  }
  if (hashed) hashed->Finish(last_byte);
  return base::Ok();
}

}  // namespace pellix::media
