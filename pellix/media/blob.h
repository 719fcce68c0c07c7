// The encrypted media blob: AES-256-CBC ciphertext of the padded plaintext followed by the first 10 bytes of an
// HMAC-SHA256 over the IV and the ciphertext; and the checks that open it, in their fixed order.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "base/executor.h"
#include "pellix/media/file.h"
#include "pellix/media/hashing.h"
#include "pellix/media/hold_back.h"
#include "pellix/media/media_keys.h"
#include "pellix/media/media_type.h"
#include "pellix/util/bytes.h"

namespace pellix::media {

struct EncryptedMedia {
  Bytes MediaKey;
  Bytes Blob;  // ciphertext followed by the MAC
  Bytes FileSHA256;
  Bytes FileEncSHA256;
  uint64_t FileLength = 0;
};

// Builds a blob in memory under a fresh media key, in `storage` (any contents; its pages are reused) when given, with
// hashing threads from `pool` when given.
base::Result<EncryptedMedia> encryptMedia(ByteView plaintext, std::string_view media_type, Bytes storage = {},
                                          base::Executor* pool = nullptr);
// The same under a given media key.
base::Result<EncryptedMedia> encryptMediaWithKey(ByteView plaintext, ByteView media_key, std::string_view media_type,
                                                 Bytes storage = {}, base::Executor* pool = nullptr);

// The encrypted file SHA-256 must be 32 bytes; checked before any transfer.
base::Status checkEncSHA256Length(ByteView enc_sha256);

// A downloaded blob, split: longer than 10 bytes, its SHA-256 equal to `enc_sha256`, the last 10 bytes the MAC.
struct SplitBlob {
  Bytes ciphertext;
  Bytes mac;
};
base::Result<SplitBlob> splitEncryptedMedia(Bytes blob, ByteView enc_sha256);
// The same with the blob's SHA-256 already taken (while it arrived).
base::Result<SplitBlob> splitEncryptedMediaWithHash(Bytes blob, ByteView enc_sha256, ByteView blob_sha256);

// HMAC-SHA256 under mac_key over iv then the ciphertext; the MAC must be exactly its first 10 bytes.
base::Status validateMedia(ByteView iv, ByteView ciphertext, ByteView mac_key, ByteView mac);
// The same over a file holding the ciphertext (the MAC already cut off), from its start.
base::Status validateMediaFile(File& file, ByteView iv, ByteView mac_key, ByteView mac);

// The blob's MAC taken while the whole blob streams past, so that the file form needs no reading pass for it: all
// bytes but the last mediaHMACLength go in, those being held back until the stream's end shows they are the MAC.
class StreamMAC {
 public:
  StreamMAC(ByteView mac_key, ByteView iv);
  void Update(ByteView piece);
  // The MAC over the IV and every byte but the held-back ones (fewer when the stream was that short).
  Bytes Sum();

 private:
  HmacSha256 mac_;
  HoldBack tail_;  // maybe the MAC
};

// MAC check, decryption and plaintext hash check of a split blob; the plaintext on success.
base::Result<Bytes> decryptMedia(SplitBlob blob, const MediaKeys& keys, ByteView file_sha256);
// What was taken of a blob while it arrived: the MAC over its ciphertext (StreamMAC), and its plaintext, padding
// included, with the plaintext's SHA-256 (StreamPlainHash, keeping).
struct TakenHashes {
  Bytes mac;
  Bytes plain_sha256;
  Bytes plaintext;
};
// The same checks when all of that was taken already: the MAC compared, then the padding and the hash; the plaintext
// on success.
base::Result<Bytes> decryptMediaWithTakenHashes(const SplitBlob& blob, const MediaKeys& keys, ByteView file_sha256,
                                                TakenHashes taken);
// Plain media: with a file SHA-256, it must be 32 bytes and match.
base::Status checkUnencryptedMedia(ByteView data, ByteView file_sha256);

// The file form: the file holds the whole downloaded blob (already hash-checked). Cuts the MAC off, checks it,
// decrypts in place and checks the plaintext hash.
base::Status decryptMediaFile(File& file, uint64_t blob_length, const MediaKeys& keys, ByteView file_sha256);
// Its two halves: the MAC read from the end of the blob and cut off the file; then, with the file holding only the
// ciphertext, the MAC check, the decryption in place and the plaintext hash check.
base::Result<Bytes> cutMediaFileMAC(File& file, uint64_t blob_length);
base::Status decryptMediaFileWithMAC(File& file, ByteView mac, const MediaKeys& keys, ByteView file_sha256);
// The file form when the file received the plaintext while the blob streamed in (OpeningWriter), the blob's length
// and hash already checked: the MAC check, the decryption's checks and the plaintext hash check over what was taken,
// in their order; on success the padding is truncated off and the file left at its end.
struct OpenedStream;
base::Status checkOpenedMediaFile(File& file, const OpenedStream& opened, ByteView file_sha256);
// Plain media in a file.
base::Status checkUnencryptedMediaFile(File& file, ByteView file_sha256);

// SHA-256 of a file from its start.
base::Result<Bytes> hashFile(File& file);

}  // namespace pellix::media
