// The body of an encrypted file download on its way into the file as plaintext: pieces arrive as the TLS records do
// (16 KB) and are gathered into large batches; each batch is taken by the blob's SHA-256, its MAC and its decryption,
// each on a thread of its own, and the decryption hands the plaintext on to its SHA-256 and to the file's writes, two
// more threads. The receiving thread only gathers, and nothing is read back from the file afterwards.
//
// What reaches the file is unchecked until the caller has compared what Finish returns: the blob's hash, the MAC,
// the padding and the plaintext's hash. A caller whose checks fail must not leave the plaintext behind.
#pragma once

#include <array>
#include <cstdint>

#include "base/error.h"
#include "pellix/media/blob.h"
#include "pellix/media/cbc_stream.h"
#include "pellix/media/file.h"
#include "pellix/media/hash_worker.h"
#include "pellix/media/media_keys.h"
#include "pellix/media/write_worker.h"
#include "pellix/util/bytes.h"

namespace pellix::media {

// What was taken of a streamed blob: all the checks need, none of them made.
struct OpenedStream {
  uint64_t blob_length = 0;  // bytes received
  Bytes blob_sha256;
  Bytes mac;                 // the blob's last mediaHMACLength bytes (all of it when shorter)
  Bytes taken_mac;           // HMAC-SHA256 over the IV and the blob less those bytes
  uint64_t cipher_length = 0;  // ciphertext bytes decrypted: the blob less its MAC, unless the cipher failed
  bool cipher_failed = false;
  uint8_t padding = 0;         // the last plaintext byte
  uint64_t plain_written = 0;  // plaintext bytes written, padding included
  Bytes plain_sha256;          // of the plaintext less its padding; empty when the padding is longer than it
};

class OpeningWriter {
 public:
  OpeningWriter(Writer& out, const MediaKeys& keys);

  base::Status Write(ByteView piece);
  // Writes what is gathered and waits for every thread (the writer is spent afterwards).
  base::Result<OpenedStream> Finish();

 private:
  static constexpr size_t kBatch = 1 << 20;
  base::Status Flush();
  // Taken by the decryption's worker: one batch of the blob.
  void Open(ByteView batch);

  // A ring of batches: one gathering while the others are hashed and decrypted. With only two, a thread that
  // falls behind for a moment (a wake-up, the file's page allocation) stalls the receiving thread, and the batch
  // gathered into is still in the caches of the threads that just read it, which makes the copy slower. Eight
  // measured best (a 256 MB download at 310-510 MB/s against 265-290 with two, side by side); 8 MB per download.
  static constexpr size_t kBatches = 8;
  std::array<Bytes, kBatches> batches_;
  std::array<uint64_t, kBatches> hashed_{}, maced_{}, opened_{};  // the tickets of each batch
  size_t current_ = 0;
  uint64_t received_ = 0;

  // The decryption worker's (whoever takes its batch, one at a time) until open_worker_ shows every batch done.
  StreamDecrypt decrypt_;
  std::array<Bytes, 2> plain_;  // one filled while the other is hashed and written
  std::array<uint64_t, 2> plain_hashed_{}, written_at_{};  // the tickets of each plaintext batch
  size_t plain_current_ = 0;
  uint64_t plain_written_ = 0;

  StreamMAC mac_;             // mac_worker_'s until it is done
  PaddedPlainHash plain_hash_;  // plain_worker_'s until it is done
  // After everything they use, so that their threads end first; the decryption's thread adds to the plaintext's
  // two, so it comes after them and ends before them.
  HashWorker hash_;
  PieceWorker mac_worker_;
  WriteWorker writer_;
  PieceWorker plain_worker_;
  PieceWorker open_worker_;
};

}  // namespace pellix::media
