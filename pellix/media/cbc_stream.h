// AES-CBC over media blobs in pieces of 32,768 bytes: encryption from a reader into a writer with the media MAC
// appended, and decryption of a file in place, for data that does not fit in memory; and the same two over a buffer.
// The SHA-256 of large inputs, and the reads, the MAC and the writes of the stream, run on threads of their own beside
// the cipher.
#pragma once

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "base/executor.h"
#include "pellix/media/file.h"
#include "pellix/media/hashing.h"
#include "pellix/media/hold_back.h"
#include "pellix/media/media_keys.h"
#include "pellix/util/bytes.h"

namespace pellix::media {

inline constexpr size_t kStreamPiece = 32 * 1024;

struct StreamResult {
  Bytes FileSHA256;     // of the plaintext
  Bytes FileEncSHA256;  // of everything written: ciphertext and MAC
  uint64_t FileLength = 0;
  uint64_t BlobLength = 0;
};

// Reads the plaintext to its end, pads the last piece (PKCS#7), encrypts, feeds the IV and every ciphertext piece to
// an HMAC-SHA256 under `mac_key`, writes the pieces and then the MAC's first 10 bytes (from offset 0 when the writer
// takes positioned writes, else in sequence). The reader is called on a thread of the stream's own, one read at a time.
base::Result<StreamResult> EncryptStream(ByteView key, ByteView iv, ByteView mac_key, Reader& plaintext, Writer& out);

class HmacSha256;

// The in-memory twin of EncryptStream: the same blob (ciphertext and MAC) and results, built straight into `blob`,
// which is sized once; the plaintext is read in place. The hashing threads are lent by `pool` when given.
base::Result<StreamResult> EncryptBuffer(ByteView key, ByteView iv, ByteView mac_key, ByteView plaintext, Bytes& blob,
                                         base::Executor* pool = nullptr);

// What DecryptInPlace found: the padding count (the last plaintext byte, unchecked) and the SHA-256 of the
// plaintext without it.
struct InPlaceResult {
  uint8_t padding = 0;
  Bytes plaintext_sha256;
};

// Decrypts whole blocks in place, in pieces that stay in the cache: each piece goes to `mac` as ciphertext, and its
// plaintext, all but the padding, to a SHA-256 on a thread of its own. `data` must be a non-empty multiple of the
// block size.
base::Result<InPlaceResult> DecryptInPlace(ByteView key, ByteView iv, std::span<uint8_t> data, HmacSha256& mac);

// The padding count byte, read once the last block is decrypted, says how many of the plaintext's last bytes go.
inline constexpr size_t kMaxPadding = 255;

// A blob's ciphertext decrypted while the blob (ciphertext and MAC) streams past in order: all bytes but the last
// mediaHMACLength, which are held back until the stream's end shows they are the MAC, go through AES-256-CBC whole
// blocks at a time (a partial block waits in the cipher for the rest of its bytes).
class StreamDecrypt {
 public:
  StreamDecrypt(ByteView key, ByteView iv);
  ~StreamDecrypt();
  StreamDecrypt(const StreamDecrypt&) = delete;
  StreamDecrypt& operator=(const StreamDecrypt&) = delete;

  // Room `Update` needs in `out` for a piece of `n` bytes.
  static constexpr size_t Room(size_t n) { return n + mediaHMACLength + 16; }
  // Decrypts what of the piece is surely ciphertext into `out` (at least Room(piece.size()) bytes), padding
  // included; returns the count of plaintext bytes put there, whole blocks.
  size_t Update(ByteView piece, std::span<uint8_t> out);
  // Ciphertext bytes fed to the cipher so far: the stream less its held-back end.
  uint64_t Fed() const { return fed_; }
  // Whether the key or the cipher failed; nothing is decrypted from then on.
  bool Failed() const { return !cipher_; }
  // The last plaintext byte decrypted (the padding count once the stream has ended); 0 before any.
  uint8_t LastByte() const { return last_; }
  // The stream's last bytes, held back: the MAC once the stream has ended (all of it when shorter).
  ByteView Held() const { return tail_.Held(); }

 private:
  struct Cipher;
  std::unique_ptr<Cipher> cipher_;  // null when the key did not set up or the cipher failed
  HoldBack tail_;  // the last bytes seen, maybe the MAC
  uint64_t fed_ = 0;
  uint8_t last_ = 0;
};

// The SHA-256 of a plaintext that streams past with its padding: the bytes before the last kMaxPadding are hashed as
// they come, the last ones kept aside until the padding count is known.
class PaddedPlainHash {
 public:
  PaddedPlainHash() : held_(kMaxPadding) {}
  void Update(ByteView plain) {
    held_.Update(plain, [this](ByteView sure) { hash_.Update(sure); });
  }
  // The digest of the plaintext less its last `padding` bytes; empty when fewer than that many came.
  Bytes Sum(size_t padding);

 private:
  HoldBack held_;  // the plaintext's last bytes, maybe padding
  Sha256 hash_;
};

// The SHA-256 of a blob's plaintext taken while the blob (ciphertext and MAC) streams past in order, so that a
// download needs no hashing after its decryption: StreamDecrypt into a buffer, then PaddedPlainHash. With `keep`,
// the buffer keeps the whole plaintext, so that no decryption is left for after the transfer either; it is written
// on the thread that takes the pieces, not over the blob that other threads are reading.
class StreamPlainHash {
 public:
  StreamPlainHash(ByteView key, ByteView iv, bool keep = false) : decrypt_(key, iv), keep_(keep) {}

  // With `keep`: room for the plaintext of a blob of `blob_size` bytes, before the first piece.
  void Reserve(size_t blob_size) {
    if (keep_) plain_.reserve(blob_size + StreamDecrypt::Room(0));
  }
  void Update(ByteView piece);
  // The digest of the plaintext less its padding; empty when the ciphertext is empty, not whole blocks, or shorter
  // than its padding count (the decryption fails on those).
  Bytes Sum();
  // With `keep`, once the stream has ended: every plaintext byte decrypted, padding included (fewer than the
  // ciphertext's when the cipher failed on the way).
  Bytes TakePlaintext() { return std::move(plain_); }

 private:
  StreamDecrypt decrypt_;
  const bool keep_;
  Bytes plain_;  // decrypted pieces: the last one only, or all of them with `keep_`
  PaddedPlainHash hash_;
};

// Decrypts the file from its current position to its end in place, then truncates the padding off. With
// `plaintext_sha256`, the plaintext left in the file is hashed on the way (no second pass over the file) and its
// digest put there.
base::Status DecryptFile(ByteView key, ByteView iv, File& file, Bytes* plaintext_sha256 = nullptr);

}  // namespace pellix::media
