// The body of a file download on its way into the file: pieces arrive as the TLS records do (16 KB); they are
// gathered into large batches, each written with one call on a thread of its own while the blob's SHA-256, its MAC
// and its plaintext's SHA-256 take it on three more, so that the receiving thread only gathers.
#pragma once

#include <array>
#include <cstdint>

#include "base/error.h"
#include "pellix/media/blob.h"
#include "pellix/media/cbc_stream.h"
#include "pellix/media/file.h"
#include "pellix/media/hash_worker.h"
#include "pellix/media/write_worker.h"
#include "pellix/util/bytes.h"

namespace pellix::media {

class BatchWriter {
 public:
  // `mac` and `plain` may be null: then no MAC, or no plaintext hash, is taken.
  BatchWriter(Writer& out, StreamMAC* mac, StreamPlainHash* plain = nullptr);

  base::Status Write(ByteView piece);
  // Writes what is gathered; the bytes written so far and their SHA-256 (the writer is spent afterwards).
  base::Result<std::pair<int64_t, Bytes>> Finish();

 private:
  static constexpr size_t kBatch = 1 << 20;
  base::Status Flush();

  StreamMAC* mac_;
  StreamPlainHash* plain_;
  int64_t written_ = 0;
  std::array<Bytes, 2> batches_;  // one gathering while the other is written and hashed
  std::array<uint64_t, 2> hashed_{};   // the hashing ticket of each batch
  std::array<uint64_t, 2> maced_{};    // the MAC's ticket of each batch
  std::array<uint64_t, 2> opened_{};   // the plaintext hash's ticket of each batch
  std::array<uint64_t, 2> written_at_{};  // the writer's ticket of each batch
  size_t current_ = 0;
  // After the batches they read, so that their threads end first.
  HashWorker hash_;
  PieceWorker mac_worker_;
  PieceWorker plain_worker_;
  WriteWorker writer_;
};

}  // namespace pellix::media
