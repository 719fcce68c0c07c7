#include "pellix/media/blob.h"

#include <fmt/format.h>

#include "pellix/errors.h"
#include "pellix/media/cbc_stream.h"
#include "pellix/media/hashing.h"
#include "pellix/util/cbcutil/cbcutil.h"

namespace pellix::media {

base::Result<EncryptedMedia> encryptMedia(ByteView plaintext, std::string_view media_type) {
  return encryptMediaWithKey(plaintext, RandomBytes(32), media_type);
}

base::Result<EncryptedMedia> encryptMediaWithKey(ByteView plaintext, ByteView media_key, std::string_view media_type) {
  EncryptedMedia out;
  out.MediaKey.assign(media_key.begin(), media_key.end());
  out.FileSHA256 = SHA256Of(plaintext);
  out.FileLength = plaintext.size();
  MediaKeys keys = getMediaKeys(media_key, media_type);
  auto ciphertext = cbcutil::Encrypt(keys.cipherKey, ByteView(keys.iv), plaintext);
  if (!ciphertext) return base::Fail(base::Error::Wrap("failed to encrypt file", ciphertext.error()));
  HmacSha256 mac(keys.macKey);
  mac.Update(keys.iv);
  mac.Update(*ciphertext);
  Bytes tag = mac.Sum();
  out.Blob = std::move(*ciphertext);
  out.Blob.insert(out.Blob.end(), tag.begin(), tag.begin() + mediaHMACLength);
  out.FileEncSHA256 = SHA256Of(out.Blob);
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
  if (blob.size() <= mediaHMACLength) return base::Fail(ErrTooShortFile);
  if (!ConstantTimeEqual(SHA256Of(blob), enc_sha256)) return base::Fail(ErrInvalidMediaEncSHA256);
  SplitBlob out;
  out.mac.assign(blob.end() - mediaHMACLength, blob.end());
  blob.resize(blob.size() - mediaHMACLength);
  out.ciphertext = std::move(blob);
  return out;
}

namespace {
base::Status CompareMAC(HmacSha256& mac, ByteView expected) {
  Bytes sum = mac.Sum();
  if (expected.size() != mediaHMACLength || !ConstantTimeEqual(ByteView(sum).first(mediaHMACLength), expected)) {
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
  if (auto s = validateMedia(keys.iv, blob.ciphertext, keys.macKey, blob.mac); !s) return base::Fail(s.error());
  auto plain = cbcutil::Decrypt(keys.cipherKey, keys.iv, blob.ciphertext);
  if (!plain) return base::Fail(base::Error::Wrap("failed to decrypt file", plain.error()));
  blob.ciphertext.resize(plain->size());  // the plaintext is the front of the buffer
  if (file_sha256.size() != 32 || !ConstantTimeEqual(SHA256Of(blob.ciphertext), file_sha256)) {
    return base::Fail(ErrInvalidMediaSHA256);
  }
  return std::move(blob.ciphertext);
}

base::Status checkUnencryptedMedia(ByteView data, ByteView file_sha256) {
  if (file_sha256.empty()) return base::Ok();
  if (file_sha256.size() != 32 || !ConstantTimeEqual(SHA256Of(data), file_sha256)) {
    return base::Fail(ErrInvalidUnencryptedMediaSHA256);
  }
  return base::Ok();
}

base::Result<Bytes> hashFile(File& file) {
  Sha256 h;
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
  auto mac = cutMediaFileMAC(file, blob_length);
  if (!mac) return base::Fail(mac.error());
  return decryptMediaFileWithMAC(file, *mac, keys, file_sha256);
}

base::Result<Bytes> cutMediaFileMAC(File& file, uint64_t blob_length) {
  if (blob_length <= mediaHMACLength) return base::Fail(ErrTooShortFile);
  Bytes mac(mediaHMACLength);
  auto n = file.ReadAt(mac, blob_length - mediaHMACLength);
  if (!n) return base::Fail(base::Error::Wrap("failed to read MAC from file", n.error()));
  if (*n != mediaHMACLength) return base::Fail(base::Error::New("failed to read MAC from file: unexpected end of file"));
  if (auto s = file.Truncate(blob_length - mediaHMACLength); !s) {
    return base::Fail(base::Error::Wrap("failed to truncate file to remove MAC", s.error()));
  }
  return mac;
}

base::Status decryptMediaFileWithMAC(File& file, ByteView mac, const MediaKeys& keys, ByteView file_sha256) {
  if (auto s = validateMediaFile(file, keys.iv, keys.macKey, mac); !s) return base::Fail(s.error());
  if (auto s = file.Seek(0, SEEK_SET); !s) {
    return base::Fail(base::Error::Wrap("failed to seek to start of file after validating mac", s.error()));
  }
  // The plaintext is hashed as it is decrypted: one pass over the file instead of two.
  Sha256 plain_hash;
  if (auto s = DecryptFile(keys.cipherKey, keys.iv, file, &plain_hash); !s) {
    return base::Fail(base::Error::Wrap("failed to decrypt file", s.error()));
  }
  if (auto s = file.Seek(0, SEEK_SET); !s) {
    return base::Fail(base::Error::Wrap("failed to seek to start of file after decrypting", s.error()));
  }
  // The caller finds the file where a reading hash pass would have left it: at its end.
  if (auto s = file.Seek(0, SEEK_END); !s) return base::Fail(base::Error::Wrap("failed to hash file", s.error()));
  if (file_sha256.size() != 32 || !ConstantTimeEqual(plain_hash.Sum(), file_sha256)) return base::Fail(ErrInvalidMediaSHA256);
  return base::Ok();
}

base::Status checkUnencryptedMediaFile(File& file, ByteView file_sha256) {
  if (file_sha256.empty()) return base::Ok();
  if (auto s = file.Seek(0, SEEK_SET); !s) return base::Fail(base::Error::Wrap("failed to seek to start of file", s.error()));
  auto sum = hashFile(file);
  if (!sum) return base::Fail(base::Error::Wrap("failed to hash file", sum.error()));
  if (file_sha256.size() != 32 || !ConstantTimeEqual(*sum, file_sha256)) {
    return base::Fail(ErrInvalidUnencryptedMediaSHA256);
  }
  return base::Ok();
}

}  // namespace pellix::media
