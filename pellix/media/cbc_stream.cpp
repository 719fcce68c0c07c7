#include "pellix/media/cbc_stream.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>

#include "pellix/media/hash_worker.h"
#include "pellix/media/hashing.h"
#include "pellix/media/media_keys.h"
#include "pellix/media/write_worker.h"

namespace pellix::media {

namespace {

constexpr size_t kBlock = 16;
// Pieces in flight between the cipher and the hashing threads: more than a hashing thread's wake takes (see
// HashWorker), so that the cipher seldom waits for a slot.
constexpr size_t kRing = 16;
// What an in-memory encryption hands its hashing threads at a time: the MAC of the last run is what is left to wait
// for once the cipher is done.
constexpr size_t kHandOverBytes = 64 * 1024;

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

// Fills `buf` from the reader as far as the input goes; returns the count (short only at the end of the input). A
// reader that throws fails the read (see ReadCaught).
base::Result<size_t> ReadFull(Reader& r, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = ReadCaught(r, buf.subspan(got));
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

// The padding, up to kMaxPadding bytes by its count byte, is known only once the last block is decrypted: the bytes
// before the last kMaxPadding are surely plaintext and hashed as they come; the rest are kept aside until the count
// is read.

// Feeds a hashing thread the plaintext of a buffer or file of known length as it is decrypted, holding back the
// bytes that may be padding. Pieces handed to it must stay unchanged until Wait shows them hashed.
class PlaintextHash {
 public:
  explicit PlaintextHash(uint64_t total)
      : sure_(total > kMaxPadding ? total - kMaxPadding : 0), hash_(total >= kThreadedHashFrom) {
    held_.reserve(kMaxPadding + 1);
  }
  // The decrypted piece at `offset` (pieces come in order); returns the ticket to wait on before reusing it.
  uint64_t Add(ByteView piece, uint64_t offset) {
    uint64_t ticket = 0;
    const uint64_t end = offset + piece.size();
    if (offset < sure_) ticket = hash_.Add(piece.first(static_cast<size_t>(std::min(end, sure_) - offset)));
    if (end > sure_) {
      const size_t from = static_cast<size_t>(std::max(offset, sure_) - offset);
      held_.insert(held_.end(), piece.begin() + static_cast<ptrdiff_t>(from), piece.end());
    }
    return ticket;
  }
  void Wait(uint64_t ticket) { hash_.Wait(ticket); }
  // The held-back bytes less the `dropped` last ones (never more than are held); the digest.
  Bytes Finish(size_t dropped) {
    hash_.Add(ByteView(held_).first(held_.size() - std::min(dropped, held_.size())));
    return hash_.Sum();
  }

 private:
  uint64_t sure_;  // bytes before this offset cannot be padding
  Bytes held_;     // the rest, filled only by Add, read by the thread only after Finish
  HashWorker hash_;  // after held_, so that its thread ends first
};

// How many pieces the plaintext is read ahead of the cipher; the rest of the ring is for the threads behind it.
constexpr size_t kReadLead = kRing / 2;

// Reads the plaintext into a ring's slots, in turn from the first, and hashes each piece as it lands, on a thread of
// its own: the cipher's thread then neither copies the plaintext nor takes its lines from the hashing thread's cache.
// Once a read comes short or fails, the reads queued after it fill nothing.
template <size_t N>
class ReadAhead {
 public:
  ReadAhead(Reader& in, std::array<Bytes, N>& ring) : in_(in), ring_(ring), worker_([this](ByteView) { Take(); }) {}

  // Queues the read of the next piece into the next slot; returns the ticket to wait on (read n, from 1, fills slot
  // (n - 1) % N).
  uint64_t Queue() { return worker_.Add(ByteView(ring_[worker_.Added() % N].data(), kStreamPiece)); }
  // Waits for the read with `ticket`: the count read into its slot (short only at the end of the input), or its error.
  base::Result<size_t> Wait(uint64_t ticket) {
    worker_.Wait(ticket);
    const size_t slot = (ticket - 1) % N;
    if (failed_[slot]) return base::Fail(*failed_[slot]);
    return got_[slot];
  }
  // The plaintext's SHA-256, once every read queued is done.
  Bytes Sum() {
    worker_.WaitAll();
    return hash_.Sum();
  }

 private:
  // On the worker's thread, or on a waiting caller's, one read at a time and in the order queued.
  void Take() {
    const size_t slot = taken_++ % N;
    got_[slot] = 0;
    failed_[slot].reset();
    if (ended_) return;
    auto n = ReadFull(in_, std::span<uint8_t>(ring_[slot].data(), kStreamPiece));
    if (!n) {
      failed_[slot] = n.error();
      ended_ = true;
      return;
    }
    got_[slot] = *n;
    ended_ = *n < kStreamPiece;
    if (*n > 0) hash_.Update(ByteView(ring_[slot].data(), *n));
  }

  Reader& in_;
  std::array<Bytes, N>& ring_;
  // Whoever takes a read writes these; the caller reads a slot's only once its ticket shows that slot's read done.
  size_t taken_ = 0;
  bool ended_ = false;
  std::array<size_t, N> got_{};
  std::array<std::optional<base::Error>, N> failed_;
  Sha256 hash_;
  PieceWorker worker_;  // last, so that its thread ends before everything it uses
};

}  // namespace

base::Result<StreamResult> EncryptStream(ByteView key, ByteView iv, ByteView mac_key, Reader& plaintext, Writer& out) {
  auto ctx = NewCBC(key, iv, true);
  if (!ctx) return base::Fail(base::Error::Wrap("failed to create cipher", ctx.error()));
  HmacSha256 mac(mac_key);
  mac.Update(iv);
  StreamResult res;
  const bool positioned = out.HasWriteAt();
  // A ring of pieces, each encrypted in place: a thread of its own reads the plaintext into a slot and hashes it a few
  // pieces ahead of the cipher, which alone runs on this thread; the MAC, the ciphertext's SHA-256 and the writes run
  // on threads of their own a few pieces behind it, and a slot is read into again only once all of them are done with
  // it. Each slot has a spare block so the padding of the last piece fits.
  std::array<Bytes, kRing> ring;
  for (auto& b : ring) b.resize(kStreamPiece + kBlock);
  Bytes tag;  // the MAC, hashed on a thread like the pieces: it must outlive the workers too
  // After the buffers and the MAC they use, so that their threads end before those go on every way out.
  HashWorker enc_hash;
  PieceWorker mac_worker([&mac](ByteView piece) { mac.Update(piece); });
  WriteWorker writer(out, positioned);
  ReadAhead<kRing> reads(plaintext, ring);
  std::array<uint64_t, kRing> read{}, enc_done{}, mac_done{}, written{};
  for (size_t slot = 0; slot < kReadLead; ++slot) read[slot] = reads.Queue();
  for (size_t i = 0;; ++i) {
    const size_t slot = i % kRing;
    const size_t ahead = (i + kReadLead) % kRing;
    enc_hash.Wait(enc_done[ahead]);
    mac_worker.Wait(mac_done[ahead]);
    writer.Wait(written[ahead]);
    if (writer.Failed()) break;
    read[ahead] = reads.Queue();
    auto n = reads.Wait(read[slot]);
    if (!n) return base::Fail(base::Error::Wrap("failed to read file", n.error()));
    res.FileLength += *n;
    size_t len = *n;
    const bool last = *n < kStreamPiece;
    Bytes& p = ring[slot];
    if (last) {
      // The plaintext is hashed already: the padding never reaches its hash.
      size_t pad = kBlock - len % kBlock;
      std::fill(p.begin() + static_cast<ptrdiff_t>(len), p.begin() + static_cast<ptrdiff_t>(len + pad),
                static_cast<uint8_t>(pad));
      len += pad;
    }
    if (!Run(ctx->get(), std::span<uint8_t>(p.data(), len))) {
      return base::Fail(base::Error::New("failed to encrypt piece"));
    }
    ByteView piece(p.data(), len);
    mac_done[slot] = mac_worker.Add(piece);
    enc_done[slot] = enc_hash.Add(piece);
    written[slot] = writer.Add(piece);
    res.BlobLength += len;
    if (last) break;
  }
  if (auto s = writer.Finish(); !s) return base::Fail(base::Error::Wrap("failed to write file", s.error()));
  mac_worker.WaitAll();
  tag = mac.Sum();
  tag.resize(mediaHMACLength);
  enc_hash.Add(tag);
  auto s = positioned ? WriteAtCaught(out, tag, res.BlobLength) : WriteCaught(out, tag);
  if (!s) return base::Fail(base::Error::Wrap("failed to write checksum to file", s.error()));
  res.BlobLength += tag.size();
  res.FileSHA256 = reads.Sum();
  res.FileEncSHA256 = enc_hash.Sum();
  return res;
}

base::Result<StreamResult> EncryptBuffer(ByteView key, ByteView iv, ByteView mac_key, ByteView plaintext, Bytes& blob,
                                         base::Executor* pool) {
  auto ctx = NewCBC(key, iv, true);
  if (!ctx) return base::Fail(base::Error::Wrap("failed to create cipher", ctx.error()));
  const size_t whole = plaintext.size() - plaintext.size() % kBlock;  // the blocks that need no padding
  const size_t sealed = whole + kBlock;
  blob.resize(sealed + mediaHMACLength);
  HmacSha256 mac(mac_key);
  mac.Update(iv);
  // The last block: the plaintext's rest and the padding.
  std::array<uint8_t, kBlock> last{};
  // After the bytes they read and the MAC they feed, so that their threads end first on every way out; the caller's
  // plaintext and blob outlive them anyway. Only the cipher, whose blocks chain, stays on this thread.
  const WorkerPlace place{.threaded = plaintext.size() >= kThreadedHashFrom, .pool = pool};
  HashWorker plain_hash(place), enc_hash(place);
  PieceWorker mac_worker([&mac](ByteView piece) { mac.Update(piece); }, place);
  // The plaintext is all there: its hash needs nothing from the cipher.
  plain_hash.Add(plaintext);
  // The ciphertext goes to its hash and the MAC in runs of a few pieces, fewer hand-overs than pieces.
  size_t handed = 0;
  auto hand_over = [&](size_t upto) {
    ByteView run(blob.data() + handed, upto - handed);
    mac_worker.Add(run);
    enc_hash.Add(run);
    handed = upto;
  };
  for (size_t at = 0; at < whole; at += kStreamPiece) {
    const size_t n = std::min(kStreamPiece, whole - at);
    int outl = 0;
    if (EVP_CipherUpdate(ctx->get(), blob.data() + at, &outl, plaintext.data() + at, static_cast<int>(n)) != 1) {
      return base::Fail(base::Error::New("failed to encrypt piece"));
    }
    if (at + n - handed >= kHandOverBytes) hand_over(at + n);
  }
  const size_t rest = plaintext.size() - whole;
  if (rest > 0) std::memcpy(last.data(), plaintext.data() + whole, rest);  // an empty plaintext may have no data
  std::fill(last.begin() + static_cast<ptrdiff_t>(rest), last.end(), static_cast<uint8_t>(kBlock - rest));
  int outl = 0;
  if (EVP_CipherUpdate(ctx->get(), blob.data() + whole, &outl, last.data(), static_cast<int>(kBlock)) != 1) {
    return base::Fail(base::Error::New("failed to encrypt piece"));
  }
  hand_over(sealed);
  mac_worker.Kick();
  enc_hash.Kick();
  mac_worker.WaitAll();
  Bytes tag = mac.Sum();
  std::memcpy(blob.data() + sealed, tag.data(), mediaHMACLength);
  enc_hash.Add(ByteView(blob).subspan(sealed, mediaHMACLength));
  StreamResult res;
  res.FileLength = plaintext.size();
  res.BlobLength = blob.size();
  res.FileSHA256 = plain_hash.Sum();
  res.FileEncSHA256 = enc_hash.Sum();
  return res;
}

base::Result<InPlaceResult> DecryptInPlace(ByteView key, ByteView iv, std::span<uint8_t> data, HmacSha256& mac) {
  if (data.empty() || data.size() % kBlock != 0) {
    return base::Fail(base::Error::New(fmt::format("ciphertext isn't a multiple of block size: {} / {}", data.size(), kBlock)));
  }
  auto ctx = NewCBC(key, iv, false);
  if (!ctx) return base::Fail(ctx.error());
  PlaintextHash hashed(data.size());
  for (size_t at = 0; at < data.size(); at += kStreamPiece) {
    std::span<uint8_t> piece = data.subspan(at, std::min(kStreamPiece, data.size() - at));
    mac.Update(piece);
    if (!Run(ctx->get(), piece)) return base::Fail(base::Error::New("failed to decrypt piece"));
    // The buffer is not touched again: no wait.
    hashed.Add(piece, at);
  }
  InPlaceResult res;
  res.padding = data.back();
  res.plaintext_sha256 = hashed.Finish(res.padding);
  return res;
}

struct StreamDecrypt::Cipher {
  CipherCtx ctx;
};

StreamDecrypt::StreamDecrypt(ByteView key, ByteView iv) : tail_(mediaHMACLength) {
  if (auto ctx = NewCBC(key, iv, false)) cipher_ = std::make_unique<Cipher>(Cipher{std::move(*ctx)});
}

StreamDecrypt::~StreamDecrypt() = default;

size_t StreamDecrypt::Update(ByteView piece, std::span<uint8_t> out) {
  size_t filled = 0;
  tail_.Update(piece, [&](ByteView cipher) {
    if (cipher.empty() || !cipher_) return;
    int outl = 0;
    if (EVP_CipherUpdate(cipher_->ctx.get(), out.data() + filled, &outl, cipher.data(),
                         static_cast<int>(cipher.size())) != 1) {
      cipher_.reset();
      return;
    }
    fed_ += cipher.size();
    filled += static_cast<size_t>(outl);
  });
  if (filled > 0) last_ = out[filled - 1];
  return filled;
}

Bytes PaddedPlainHash::Sum(size_t padding) {
  const ByteView held = held_.Held();
  if (padding > held.size()) return {};
  hash_.Update(held.first(held.size() - padding));
  return hash_.Sum();
}

void StreamPlainHash::Update(ByteView piece) {
  const size_t at = keep_ ? plain_.size() : 0;
  if (plain_.size() < at + StreamDecrypt::Room(piece.size())) plain_.resize(at + StreamDecrypt::Room(piece.size()));
  const size_t n = decrypt_.Update(piece, std::span<uint8_t>(plain_).subspan(at));
  hash_.Update(ByteView(plain_).subspan(at, n));
  if (keep_) plain_.resize(at + n);
}

Bytes StreamPlainHash::Sum() {
  const uint64_t fed = decrypt_.Fed();
  if (decrypt_.Failed() || fed == 0 || fed % kBlock != 0) return {};
  const size_t pad = decrypt_.LastByte();
  if (pad > fed) return {};
  // The hash holds back the last min(fed, kMaxPadding) plaintext bytes, so all of the padding.
  return hash_.Sum(pad);
}

base::Status DecryptFile(ByteView key, ByteView iv, File& file, Bytes* plaintext_sha256) {
  auto ctx = NewCBC(key, iv, false);
  if (!ctx) return base::Fail(ctx.error());
  auto size = file.Size();
  if (!size) return base::Fail(base::Error::Wrap("failed to stat file", size.error()));
  auto start = file.Seek(0, SEEK_CUR);
  if (!start) return base::Fail(base::Error::Wrap("failed to stat file", start.error()));
  const uint64_t total = *size - std::min(*size, *start);
  // An empty file is a valid empty plaintext: nothing to decrypt, nothing to truncate.
  if (total % kBlock != 0) {
    return base::Fail(base::Error::New(fmt::format("file size is not a multiple of the block size: {} / {}", total, kBlock)));
  }
  // A ring of pieces, so that the plaintext hash runs on its own thread while the next pieces are read,
  // decrypted and written back; a slot is read into again only once the hash is done with it.
  std::array<Bytes, kRing> ring;
  for (auto& b : ring) b.resize(kStreamPiece);
  std::array<uint64_t, kRing> hashed_at{};
  uint64_t offset = *start;
  uint8_t last_byte = 0;
  // After the ring it reads, so that its thread ends first on every way out.
  std::optional<PlaintextHash> hashed;
  if (plaintext_sha256 != nullptr) hashed.emplace(total);
  for (size_t i = 0; offset < *size; ++i) {
    const size_t slot = i % kRing;
    if (hashed) hashed->Wait(hashed_at[slot]);
    Bytes& buf = ring[slot];
    size_t want = static_cast<size_t>(std::min<uint64_t>(kStreamPiece, *size - offset));
    auto n = file.ReadAt(std::span<uint8_t>(buf.data(), want), offset);
    if (!n) return base::Fail(base::Error::Wrap("failed to read file", n.error()));
    // The file ended before its stated size: nothing read at all is EOF, part of a piece an unexpected EOF.
    if (*n != want) {
      const char* why = *n == 0 ? "EOF" : "unexpected EOF";
      return base::Fail(base::Error::Wrap("failed to read file", base::Error::New(why)));
    }
    std::span<uint8_t> piece(buf.data(), want);
    if (!Run(ctx->get(), piece)) return base::Fail(base::Error::New("failed to decrypt piece"));
    if (auto s = file.WriteAt(piece, offset); !s) return base::Fail(base::Error::Wrap("failed to write file", s.error()));
    if (hashed) hashed_at[slot] = hashed->Add(piece, offset - *start);
    last_byte = piece.back();
    offset += want;
  }
  if (last_byte > total) {
    return base::Fail(base::Error::New(fmt::format("padding is greater then the length: {} / {}", last_byte, total)));
  }
  if (auto s = file.Truncate(*size - last_byte); !s) {
    return base::Fail(base::Error::Wrap("failed to truncate file to remove padding", s.error()));
  }
  if (hashed) *plaintext_sha256 = hashed->Finish(last_byte);
  return base::Ok();
}

}  // namespace pellix::media
