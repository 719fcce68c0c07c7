// The file download's opening writer: whatever the pieces, the file receives the blob's plaintext (padding
// included, before the checks cut it) in order across batch boundaries, with the blob's hash, its MAC and the
// plaintext's hash as the single-pass primitives give them; the checks over what it took fail in their fixed order;
// a failing file ends it with the file's error.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/sqlite/test_temp_dir.h"
#include "pellix/errors.h"
#include "pellix/media/blob.h"
#include "pellix/media/hashing.h"
#include "pellix/media/media_type.h"
#include "pellix/media/opening_writer.h"
#include "pellix/media/test_pattern.h"

namespace pellix::media {
namespace {

using testing::PatternBytes;

base::Result<OpenedStream> Stream(Writer& out, const MediaKeys& keys, ByteView blob, size_t piece) {
  OpeningWriter sink(out, keys);
  for (size_t at = 0; at < blob.size(); at += piece) {
    if (auto s = sink.Write(blob.subspan(at, std::min(piece, blob.size() - at))); !s) return base::Fail(s.error());
  }
  return sink.Finish();
}

TEST(MediaOpeningWriter, PlaintextInOrderWithEveryHash) {
  const Bytes media_key(32, 3);
  const MediaKeys keys = getMediaKeys(media_key, MediaVideo);
  struct Case {
    size_t size, piece;
  } cases[] = {{0, 1}, {1, 3}, {15, 10}, {16, 16'384}, {(1 << 20) - 1, 16'384}, {(1 << 20) - 26, 16'384},
               {1 << 20, 1 << 20}, {(5 << 19) + 3, 16'381}, {(3 << 20) + 7, (1 << 20) + 1},
               {(9 << 20) + 5, (1 << 20) + 1}};  // once round the writer's ring of batches
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " in " + std::to_string(c.piece));
    const Bytes plain = PatternBytes(c.size, 2);
    auto enc = encryptMediaWithKey(plain, media_key, MediaVideo);
    ASSERT_TRUE(enc.has_value());
    BytesWriter file;
    auto got = Stream(file, keys, enc->Blob, c.piece);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    const size_t pad = 16 - c.size % 16;
    Bytes padded = plain;
    padded.insert(padded.end(), pad, static_cast<uint8_t>(pad));
    EXPECT_EQ(file.out, padded);
    EXPECT_EQ(got->blob_length, enc->Blob.size());
    EXPECT_EQ(got->blob_sha256, SHA256Of(enc->Blob));
    EXPECT_EQ(got->mac, Bytes(enc->Blob.end() - 10, enc->Blob.end()));
    EXPECT_EQ(Bytes(got->taken_mac.begin(), got->taken_mac.begin() + 10), got->mac);
    EXPECT_EQ(got->cipher_length, padded.size());
    EXPECT_FALSE(got->cipher_failed);
    EXPECT_EQ(got->padding, pad);
    EXPECT_EQ(got->plain_written, padded.size());
    EXPECT_EQ(got->plain_sha256, SHA256Of(plain));
  }
}

// Blobs a damaged or hostile sender could make, through the writer into a real file and then the checks: the
// first failing check in the fixed order names the error, and success leaves the plaintext alone, the file at its end.
TEST(MediaOpeningWriter, ChecksOverWhatItTookFailInTheirOrder) {
  base::sqlite::testing::TempDir dir;
  const Bytes media_key(32, 8);
  const MediaKeys keys = getMediaKeys(media_key, MediaDocument);
  const Bytes plain = PatternBytes(40'000, 5);
  const auto enc = *encryptMediaWithKey(plain, media_key, MediaDocument);
  // Whole blocks encrypted as they are (no padding added), with a right MAC: any last byte a sender could make.
  auto raw = [&](ByteView blocks) {
    Bytes ct(blocks.size() + 16);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, keys.cipherKey.data(), keys.iv.data());
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_EncryptUpdate(c, ct.data(), &len, blocks.data(), static_cast<int>(blocks.size()));
    EVP_CIPHER_CTX_free(c);
    ct.resize(static_cast<size_t>(len));
    HmacSha256 mac(keys.macKey);
    mac.Update(keys.iv);
    mac.Update(ct);
    Bytes tag = mac.Sum();
    ct.insert(ct.end(), tag.begin(), tag.begin() + 10);
    return ct;
  };
  Bytes long_pad = PatternBytes(512, 1);
  long_pad.back() = 200;
  Bytes too_long_pad = PatternBytes(32, 1);
  too_long_pad.back() = 33;
  // A ciphertext that is not whole blocks, with a right MAC.
  Bytes ragged(enc.Blob.begin(), enc.Blob.begin() + 20);
  {
    HmacSha256 mac(keys.macKey);
    mac.Update(keys.iv);
    mac.Update(ragged);
    Bytes tag = mac.Sum();
    ragged.insert(ragged.end(), tag.begin(), tag.begin() + 10);
  }
  Bytes bad_mac = enc.Blob;
  bad_mac[bad_mac.size() - 3] ^= 0x40;
  Bytes bad_ct = enc.Blob;
  bad_ct[100] ^= 1;
  struct Case {
    std::string name;
    Bytes blob, file_sha;
    std::string want;  // "ok" or the error's text
    size_t left = 0;   // the file's length on success
  } cases[] = {
      {"good", enc.Blob, enc.FileSHA256, "ok", plain.size()},
      {"MAC changed", bad_mac, enc.FileSHA256, "invalid media hmac"},
      {"ciphertext changed", bad_ct, enc.FileSHA256, "invalid media hmac"},
      {"blob one byte short", Bytes(enc.Blob.begin(), enc.Blob.end() - 1), enc.FileSHA256, "invalid media hmac"},
      {"ragged ciphertext", ragged, enc.FileSHA256,
       "failed to decrypt file: file size is not a multiple of the block size: 20 / 16"},
      {"padding above the length", raw(too_long_pad), SHA256Of(Bytes{}),
       "failed to decrypt file: padding is greater then the length: 33 / 32"},
      {"padding of 200", raw(long_pad), SHA256Of(ByteView(long_pad).first(312)), "ok", 312},
      {"padding of 200, hash of all", raw(long_pad), SHA256Of(long_pad), "hash of media plaintext doesn't match"},
      {"no plaintext hash", enc.Blob, {}, "hash of media plaintext doesn't match"},
      {"short plaintext hash", enc.Blob, Bytes(enc.FileSHA256.begin(), enc.FileSHA256.end() - 1),
       "hash of media plaintext doesn't match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = OSFile::Open(dir.File("opened"), true);
    ASSERT_TRUE(f.has_value());
    // Longer than any blob here: what the checks leave must not depend on what was there.
    ASSERT_TRUE(f->Write(Bytes(50'000, 0xee)).has_value());
    ASSERT_TRUE(f->Seek(0, SEEK_SET).has_value());
    auto opened = Stream(*f, keys, c.blob, 16'384);
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    auto s = checkOpenedMediaFile(*f, *opened, c.file_sha);
    ASSERT_EQ(s ? "ok" : s.error().Text(), c.want);
    if (!s) continue;
    EXPECT_EQ(*f->Size(), c.left);
    EXPECT_EQ(*f->Seek(0, SEEK_CUR), c.left);
    if (c.blob == enc.Blob) {
      Bytes back(plain.size());
      ASSERT_EQ(*f->ReadAt(back, 0), plain.size());
      EXPECT_EQ(back, plain);
    }
  }
}

TEST(MediaOpeningWriter, FailingFileEndsItWithItsError) {
  class Failing final : public Writer {
   public:
    base::Status Write(ByteView) override { return base::Fail(base::Error::New("disk full")); }
  } file;
  const Bytes media_key(32, 1);
  const MediaKeys keys = getMediaKeys(media_key, MediaImage);
  // Longer than the writer's ring of batches: the receiving side meets the failure once it waits for a batch.
  const auto enc = *encryptMediaWithKey(PatternBytes(12 << 20), media_key, MediaImage);
  OpeningWriter big(file, keys);
  base::Status s = base::Ok();
  for (size_t at = 0; at < enc.Blob.size() && s; at += 16'384) {
    s = big.Write(ByteView(enc.Blob).subspan(at, std::min<size_t>(16'384, enc.Blob.size() - at)));
  }
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "disk full");
  OpeningWriter small(file, keys);
  ASSERT_TRUE(small.Write(ByteView(enc.Blob).first(100)).has_value());
  auto done = small.Finish();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().Text(), "disk full");
}

}  // namespace
}  // namespace pellix::media
