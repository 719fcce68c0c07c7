/*
 * Encrypts media and opens encrypted blobs, in memory or in a file. A blob is ciphertext followed
 * by a shortened MAC; the blob's hash covers both, the MAC covers IV and ciphertext, and the file
 * hash covers the plaintext. In memory, splitEncryptedMedia checks the blob's hash and cuts off
 * the MAC, then decryptMedia checks the MAC and decrypts; for files, cutMediaFileMAC and
 * decryptMediaFileWithMAC do this. decryptMediaWithTakenHashes and checkOpenedMediaFile instead
 * judge data that was already decrypted, by the MAC and hash taken with it.
 */
#include "pellix/media/blob.h"

#include <fmt/format.h>

#include "pellix/errors.h"
#include "pellix/media/cbc_stream.h"
#include "pellix/media/hashing.h"
#include "pellix/media/opening_writer.h"
#include "pellix/util/cbcutil/cbcutil.h"

namespace pellix::media {

base::Result<EncryptedMedia> encryptMedia(ByteView plaintext, std::string_view media_type, Bytes storage,
                                          base::Executor* pool) {
  // Each call draws a new key, so the MediaKey in the result must be kept to open the blob again.
  return encryptMediaWithKey(plaintext, RandomBytes(32), media_type, std::move(storage), pool);
}

base::Result<EncryptedMedia> encryptMediaWithKey(ByteView plaintext, ByteView media_key, std::string_view media_type,
                                                 Bytes storage, base::Executor* pool) {
  EncryptedMedia out;
  // The caller's buffer becomes the output blob, so its allocation can be used again.
  out.Blob = std::move(storage);
  out.MediaKey.assign(media_key.begin(), media_key.end());
  MediaKeys keys = getMediaKeys(media_key, media_type);
  // Each piece is hashed, encrypted and MACed while it is in the cache, the two hashes on threads of their own for
  // large files.
  auto sealed = EncryptBuffer(keys.cipherKey, keys.iv, keys.macKey, plaintext, out.Blob, pool);
  if (!sealed) return base::Fail(base::Error::Wrap("failed to encrypt file", sealed.error()));
  out.FileSHA256 = std::move(sealed->FileSHA256);
  out.FileEncSHA256 = std::move(sealed->FileEncSHA256);
  out.FileLength = sealed->FileLength;
  return out;
}

base::Status checkEncSHA256Length(ByteView enc_sha256) {
  if (enc_sha256.size() != 32) {
    return base::Fail(base::Error::New(fmt::format("invalid checksum length: expected 32, got {}", enc_sha256.size())));
  }
  return base::Ok();
}

base::Result<SplitBlob> splitEncryptedMedia(Bytes blob, ByteView enc_sha256) {
  if (auto s = checkEncSHA256Length(enc_sha256); !s) return base::Fail(s.error());
  // A blob of exactly the MAC's length is refused too, as it holds no ciphertext. This comes
  // before the hashing, which would be wasted on it.
  if (blob.size() <= mediaHMACLength) return base::Fail(ErrTooShortFile);
  Bytes sum = SHA256Of(blob);
  return splitEncryptedMediaWithHash(std::move(blob), enc_sha256, sum);
}

base::Result<SplitBlob> splitEncryptedMediaWithHash(Bytes blob, ByteView enc_sha256, ByteView blob_sha256) {
  // The length checks are repeated because this form can be called directly with a hash taken
  // earlier. That hash must cover the whole blob, its MAC included.
  if (auto s = checkEncSHA256Length(enc_sha256); !s) return base::Fail(s.error());
  if (blob.size() <= mediaHMACLength) return base::Fail(ErrTooShortFile);
  if (!ConstantTimeEqual(blob_sha256, enc_sha256)) return base::Fail(ErrInvalidMediaEncSHA256);
  SplitBlob out;
  // The MAC is copied out before the resize drops it. The ciphertext then keeps the blob's buffer
  // and is not copied; the size check above keeps the iterator in range.
  out.mac.assign(blob.end() - mediaHMACLength, blob.end());
  blob.resize(blob.size() - mediaHMACLength);
  out.ciphertext = std::move(blob);
  return out;
}

namespace {
base::Status CompareMAC(HmacSha256& mac, ByteView expected) {
  Bytes sum = mac.Sum();
  // Only the front of the full HMAC is compared, as a blob carries just that part. An expected MAC
  // of any other length is refused before the comparison.
  if (expected.size() != mediaHMACLength || !ConstantTimeEqual(ByteView(sum).first(mediaHMACLength), expected)) {
    return base::Fail(ErrInvalidMediaHMAC);
  }
  return base::Ok();
}
}  // namespace

// The IV goes in ahead of the ciphertext, in the same order as in validateMedia; otherwise the two
// would give different MACs.
StreamMAC::StreamMAC(ByteView mac_key, ByteView iv) : mac_(mac_key), tail_(mediaHMACLength) { mac_.Update(iv); }

void StreamMAC::Update(ByteView piece) {
  // While a blob streams in, its end is not yet known. The latest mediaHMACLength bytes are
  // therefore held back, since they may be the blob's own MAC, which is not part of the MACed
  // data.
  tail_.Update(piece, [this](ByteView bytes) { mac_.Update(bytes); });
}

Bytes StreamMAC::Sum() { return mac_.Sum(); }


namespace {
base::Status CompareTakenMAC(ByteView taken, ByteView expected) {
  // Takes a finished MAC, where CompareMAC finishes one itself. The size test on `taken` keeps
  // first() in range when no MAC, or a short one, was taken.
  if (taken.size() < mediaHMACLength || expected.size() != mediaHMACLength ||
      !ConstantTimeEqual(taken.first(mediaHMACLength), expected)) {
    return base::Fail(ErrInvalidMediaHMAC);
  }
  return base::Ok();
}
}  // namespace

base::Status validateMedia(ByteView iv, ByteView ciphertext, ByteView mac_key, ByteView mac) {
  HmacSha256 h(mac_key);
  h.Update(iv);
  h.Update(ciphertext);
  return CompareMAC(h, mac);
}

base::Status validateMediaFile(File& file, ByteView iv, ByteView mac_key, ByteView mac) {
  // The file must already be without its MAC, as everything from the start to the end is hashed.
  // The position is left at the end, so a caller that reads on must seek.
  if (auto s = file.Seek(0, SEEK_SET); !s) return base::Fail(base::Error::Wrap("failed to seek to start of file", s.error()));
  HmacSha256 h(mac_key);
  h.Update(iv);
  Bytes buf(32 * 1024);
  for (;;) {
    auto n = file.Read(buf);
    if (!n) return base::Fail(base::Error::Wrap("failed to hash file", n.error()));
    if (*n == 0) break;
    h.Update(ByteView(buf.data(), *n));
  }
  return CompareMAC(h, mac);
}

base::Result<Bytes> decryptMedia(SplitBlob blob, const MediaKeys& keys, ByteView file_sha256) {
  const size_t n = blob.ciphertext.size();
  if (n == 0 || n % cbcutil::kBlockSize != 0) {
    // Nothing to decrypt in place: the checks alone, in their order.
    if (auto s = validateMedia(keys.iv, blob.ciphertext, keys.macKey, blob.mac); !s) return base::Fail(s.error());
    auto plain = cbcutil::Decrypt(keys.cipherKey, keys.iv, blob.ciphertext);
    if (!plain) return base::Fail(base::Error::Wrap("failed to decrypt file", plain.error()));
    // Even if Decrypt accepts such input, no plaintext is returned for it.
    return base::Fail(base::Error::New("failed to decrypt file"));
  }
  // One pass over the buffer, piece by piece: MAC of the ciphertext, decryption in place, hash of the plaintext.
  // The checks then run in their fixed order (MAC, padding, hash); bytes of a blob that fails any never leave.
  HmacSha256 mac(keys.macKey);
  mac.Update(keys.iv);
  auto opened = DecryptInPlace(keys.cipherKey, keys.iv, blob.ciphertext, mac);
  if (!opened) return base::Fail(base::Error::Wrap("failed to decrypt file", opened.error()));
  if (auto s = CompareMAC(mac, blob.mac); !s) return base::Fail(s.error());
  const size_t pad = opened->padding;
  // Keeps n - pad from wrapping around: 16 bytes of ciphertext with a padding count of 200 end
  // here. With 32 bytes and a count of 5, the plaintext is the first 27.
  if (pad > n) {
    return base::Fail(base::Error::Wrap("failed to decrypt file",
                                        base::Error::New(fmt::format("padding is greater then the length: {} / {}", pad, n))));
  }
  blob.ciphertext.resize(n - pad);  // the plaintext is the front of the buffer
  // An empty hash fails here, whereas checkUnencryptedMedia takes it as nothing to check.
  if (file_sha256.size() != 32 || !ConstantTimeEqual(opened->plaintext_sha256, file_sha256)) {
    return base::Fail(ErrInvalidMediaSHA256);
  }
  return std::move(blob.ciphertext);
}

base::Result<Bytes> decryptMediaWithTakenHashes(const SplitBlob& blob, const MediaKeys& keys, ByteView file_sha256,
                                                TakenHashes taken) {
  const size_t n = blob.ciphertext.size();
  // Not whole blocks: the checks of the untaken form, in their order.
  if (n == 0 || n % cbcutil::kBlockSize != 0) return decryptMedia(blob, keys, file_sha256);
  if (auto s = CompareTakenMAC(taken.mac, blob.mac); !s) return base::Fail(s.error());
  // The plaintext still has its padding, so it must be as long as the ciphertext. As n is not 0,
  // this also makes the back() below valid.
  if (taken.plaintext.size() != n) {
    return base::Fail(base::Error::Wrap("failed to decrypt file", base::Error::New("failed to decrypt piece")));
  }
  Bytes plain = std::move(taken.plaintext);
  // The last byte gives the number of padding bytes: with n at 48 and a last byte of 7, 41 bytes
  // remain.
  const size_t pad = plain.back();
  if (pad > n) {
    return base::Fail(base::Error::Wrap("failed to decrypt file",
                                        base::Error::New(fmt::format("padding is greater then the length: {} / {}", pad, n))));
  }
  plain.resize(n - pad);
  if (file_sha256.size() != 32 || !ConstantTimeEqual(taken.plain_sha256, file_sha256)) {
    return base::Fail(ErrInvalidMediaSHA256);
  }
  return plain;
}

base::Status checkUnencryptedMedia(ByteView data, ByteView file_sha256) {
  // Without a hash there is nothing to compare, and the data is accepted as it is.
  if (file_sha256.empty()) return base::Ok();
  if (file_sha256.size() != 32 || !ConstantTimeEqual(SHA256Of(data), file_sha256)) {
    return base::Fail(ErrInvalidUnencryptedMediaSHA256);
  }
  return base::Ok();
}

base::Result<Bytes> hashFile(File& file) {
  Sha256 h;
  // Hashes from the current position to the end, so the caller must seek first. The fixed buffer
  // keeps memory use independent of the file's size.
  Bytes buf(32 * 1024);
  for (;;) {
    auto n = file.Read(buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    h.Update(ByteView(buf.data(), *n));
  }
  return h.Sum();
}

base::Status decryptMediaFile(File& file, uint64_t blob_length, const MediaKeys& keys, ByteView file_sha256) {
  // This shortens the file, so the call can't simply be repeated on it: a second run would cut off
  // ciphertext as if it were the MAC.
  auto mac = cutMediaFileMAC(file, blob_length);
  if (!mac) return base::Fail(mac.error());
  return decryptMediaFileWithMAC(file, *mac, keys, file_sha256);
}

base::Result<Bytes> cutMediaFileMAC(File& file, uint64_t blob_length) {
  // Also keeps the subtractions below from wrapping around.
  if (blob_length <= mediaHMACLength) return base::Fail(ErrTooShortFile);
  Bytes mac(mediaHMACLength);
  // Must come before the truncation, which removes these bytes from the file.
  auto n = file.ReadAt(mac, blob_length - mediaHMACLength);
  if (!n) return base::Fail(base::Error::Wrap("failed to read MAC from file", n.error()));
  if (*n != mediaHMACLength) return base::Fail(base::Error::New("failed to read MAC from file: unexpected end of file"));
  if (auto s = file.Truncate(blob_length - mediaHMACLength); !s) {
    return base::Fail(base::Error::Wrap("failed to truncate file to remove MAC", s.error()));
  }
  return mac;
}

namespace {
// After the MAC check: decryption in place with the plaintext hashed on the way (one pass over the file), then the
// hash check.
base::Status DecryptCheckedFile(File& file, const MediaKeys& keys, ByteView file_sha256) {
  // The MAC check has read the file to its end, so decryption has to start over from the front.
  if (auto s = file.Seek(0, SEEK_SET); !s) {
    return base::Fail(base::Error::Wrap("failed to seek to start of file after validating mac", s.error()));
  }
  Bytes plain_sha256;
  if (auto s = DecryptFile(keys.cipherKey, keys.iv, file, &plain_sha256); !s) {
    return base::Fail(base::Error::Wrap("failed to decrypt file", s.error()));
  }
  if (auto s = file.Seek(0, SEEK_SET); !s) {
    return base::Fail(base::Error::Wrap("failed to seek to start of file after decrypting", s.error()));
  }
  // The caller finds the file where a reading hash pass would have left it: at its end.
  if (auto s = file.Seek(0, SEEK_END); !s) return base::Fail(base::Error::Wrap("failed to hash file", s.error()));
  // The file already holds the plaintext at this point. On a mismatch it stays there, and the
  // caller must go by the returned error.
  if (file_sha256.size() != 32 || !ConstantTimeEqual(plain_sha256, file_sha256)) return base::Fail(ErrInvalidMediaSHA256);
  return base::Ok();
}
}  // namespace

base::Status decryptMediaFileWithMAC(File& file, ByteView mac, const MediaKeys& keys, ByteView file_sha256) {
  // The whole file is read for the MAC before any of it is decrypted. That costs a second pass,
  // but a file with a wrong MAC keeps its ciphertext.
  if (auto s = validateMediaFile(file, keys.iv, keys.macKey, mac); !s) return base::Fail(s.error());
  return DecryptCheckedFile(file, keys, file_sha256);
}

base::Status checkOpenedMediaFile(File& file, const OpenedStream& opened, ByteView file_sha256) {
  // The checks run as on the other paths: MAC first, then decryption and padding, then the
  // plaintext hash. A blob with several defects thus reports the MAC error first.
  if (auto s = CompareTakenMAC(opened.taken_mac, opened.mac); !s) return base::Fail(s.error());
  const uint64_t n = opened.cipher_length;
  // Puts each cause under the same outer message as a failed decryption elsewhere.
  auto failed = [](std::string why) {
    return base::Fail(base::Error::Wrap("failed to decrypt file", base::Error::New(std::move(why))));
  };
  if (opened.cipher_failed) return failed("failed to decrypt piece");
  if (n == 0 || n % cbcutil::kBlockSize != 0) {
    return failed(fmt::format("file size is not a multiple of the block size: {} / {}", n, cbcutil::kBlockSize));
  }
  // With a cipher length of 64 and a padding of 16, the file is cut to 48 bytes. A padding above
  // the length is refused first, as n - pad would wrap around.
  const size_t pad = opened.padding;
  if (pad > n) return failed(fmt::format("padding is greater then the length: {} / {}", pad, n));
  // Also drops what an earlier, longer try left behind.
  if (auto s = file.Truncate(n - pad); !s) {
    return base::Fail(base::Error::Wrap("failed to decrypt file",
                                        base::Error::Wrap("failed to truncate file to remove padding", s.error())));
  }
  // The caller finds the file where a reading hash pass would have left it: at its end.
  if (auto s = file.Seek(0, SEEK_END); !s) return base::Fail(base::Error::Wrap("failed to hash file", s.error()));
  if (file_sha256.size() != 32 || !ConstantTimeEqual(opened.plain_sha256, file_sha256)) {
    return base::Fail(ErrInvalidMediaSHA256);
  }
  return base::Ok();
}

base::Status checkUnencryptedMediaFile(File& file, ByteView file_sha256) {
  // Without a hash the file is not read and its position does not change.
  if (file_sha256.empty()) return base::Ok();
  // hashFile starts at the current position, so without this seek it could miss the front of the
  // file.
  if (auto s = file.Seek(0, SEEK_SET); !s) return base::Fail(base::Error::Wrap("failed to seek to start of file", s.error()));
  auto sum = hashFile(file);
  if (!sum) return base::Fail(base::Error::Wrap("failed to hash file", sum.error()));
  if (file_sha256.size() != 32 || !ConstantTimeEqual(*sum, file_sha256)) {
    return base::Fail(ErrInvalidUnencryptedMediaSHA256);
  }
  return base::Ok();
}

}  // namespace pellix::media
