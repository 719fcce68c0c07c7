// The blob layout against vectors computed by an independent tool (testdata/media_vectors.py), in memory, as a
// stream and in a file, and the order of the checks that open a blob.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <stdexcept>

#include "base/sqlite/test_temp_dir.h"
#include "pellix/errors.h"
#include "pellix/media/blob.h"
#include "pellix/media/cbc_stream.h"
#include "pellix/media/hashing.h"
#include "pellix/media/media_type.h"
#include "pellix/util/cbcutil/cbcutil.h"
#include "pellix/types/sticker.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "testkit/thread_count.h"
#include "waServerSync/WAWebProtobufsServerSync.pb.h"

namespace pellix::media {
namespace {

// The included file is pasted in as the initializer, so it must consist of string literals alone;
// the semicolon after it ends the declaration.
const char* kVectors =
#include "pellix/media/testdata/media_vectors.inc"
    ;

// The decoded value is dereferenced without a check, so this is only for text known to be valid
// hex, such as the vector columns.
Bytes H(std::string_view hex) { return *FromHex(hex); }

// One parsed vector line. The members stand in the order of the columns, because Vectors fills
// them by position: moving one without changing the data shifts every value after it.
struct Vector {
  std::string type;
  Bytes key;
  size_t length = 0;
  Bytes iv, cipher_key, mac_key, ref_key;
  size_t blob_length = 0;
  // Holds "-" when the line gives no full blob; the length, the MAC and the hashes are then still
  // compared.
  std::string blob_hex;
  Bytes mac, file_sha, enc_sha;
};

// Splits the vector text into lines and each line at '|', skipping blank lines and those starting
// with '#'. A kept line has at least one character, so f[0] exists.
std::vector<std::vector<std::string>> Lines(const std::string& first) {
  std::vector<std::vector<std::string>> out;
  std::istringstream in(kVectors);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    std::istringstream fs(line);
    for (std::string x; std::getline(fs, x, '|');) f.push_back(x);
    // Two yes/no answers are compared, not the names themselves: "retry" selects the retry lines,
    // and any other argument, "blob" included, selects all the lines that are not retry lines.
    // Their first column is the media type, so no line needs to begin with "blob".
    if ((f[0] == "retry") == (first == "retry")) out.push_back(f);
  }
  return out;
}

std::vector<Vector> Vectors() {
  std::vector<Vector> out;
  for (const auto& f : Lines("blob")) {
    // Columns 2 and 7 are decimal lengths and column 8 stays text because it may be "-". Twelve
    // columns are indexed unchecked, so a shorter line must not reach this point.
    out.push_back(Vector{f[0], H(f[1]), std::stoul(f[2]), H(f[3]), H(f[4]), H(f[5]), H(f[6]), std::stoul(f[7]), f[8],
                         H(f[9]), H(f[10]), H(f[11])});
  }
  return out;
}

// A fixed byte pattern: 7, 38, 69 and so on, wrapping at 256 (i = 8 gives 255, i = 9 gives 30).
// The vectors' hashes and MACs are compared against this plaintext, so changing the formula
// invalidates them.
Bytes Plaintext(size_t n) {
  Bytes p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>((i * 31 + 7) & 0xff);
  return p;
}

TEST(MediaBlob, MatchesTheIndependentVectors) {
  auto vectors = Vectors();
  // Without a fixed count, a parser that dropped lines would let the loop below pass on fewer
  // vectors, or on none. Adding a vector means raising this number.
  ASSERT_EQ(vectors.size(), 8u);
  base::sqlite::testing::TempDir dir;
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.type + " " + std::to_string(v.length));
    MediaKeys keys = getMediaKeys(v.key, v.type);
    EXPECT_EQ(keys.iv, v.iv);
    EXPECT_EQ(keys.cipherKey, v.cipher_key);
    EXPECT_EQ(keys.macKey, v.mac_key);
    EXPECT_EQ(keys.refKey, v.ref_key);
    Bytes plain = Plaintext(v.length);

    // In memory.
    auto enc = encryptMediaWithKey(plain, v.key, v.type);
    ASSERT_TRUE(enc.has_value());
    EXPECT_EQ(enc->Blob.size(), v.blob_length);
    // The padding is 1 to 16 bytes, so whole-block input still gains a block: a length of 0 gives
    // 16 + 10 = 26 bytes, 15 also gives 26, and 16 gives 42.
    EXPECT_EQ(enc->Blob.size(), 16 * (v.length / 16 + 1) + 10);
    if (v.blob_hex != "-") {
      EXPECT_EQ(Hex(enc->Blob), v.blob_hex);
    }
    EXPECT_EQ(Bytes(enc->Blob.end() - 10, enc->Blob.end()), v.mac);
    EXPECT_EQ(enc->FileSHA256, v.file_sha);
    EXPECT_EQ(enc->FileEncSHA256, v.enc_sha);
    EXPECT_EQ(enc->FileLength, v.length);

    // As a stream, into a plain writer and into a file that takes positioned writes.
    BytesReader reader(plain);
    BytesWriter writer;
    // EncryptStream asks the writer whether it takes positioned writes and sends its pieces and
    // the MAC accordingly; this call and the one into the file below must give the same blob.
    auto streamed = EncryptStream(keys.cipherKey, keys.iv, keys.macKey, reader, writer);
    ASSERT_TRUE(streamed.has_value()) << streamed.error().Text();
    EXPECT_EQ(writer.out, enc->Blob);
    EXPECT_EQ(streamed->FileSHA256, v.file_sha);
    EXPECT_EQ(streamed->FileEncSHA256, v.enc_sha);
    EXPECT_EQ(streamed->FileLength, v.length);
    EXPECT_EQ(streamed->BlobLength, v.blob_length);

    auto file = OSFile::Open(dir.File("blob"), true);
    ASSERT_TRUE(file.has_value());
    // Every vector uses the same file name, and the previous round left its decrypted plaintext
    // there. A longer leftover would stay behind a shorter blob and spoil the file's hash.
    ASSERT_TRUE(file->Truncate(0).has_value());
    BytesReader again(plain);
    ASSERT_TRUE(EncryptStream(keys.cipherKey, keys.iv, keys.macKey, again, *file).has_value());
    ASSERT_TRUE(file->Seek(0, SEEK_SET).has_value());
    // The encrypted hash covers the ciphertext and the MAC, so a match shows that each positioned
    // write landed in its place and that nothing follows the MAC.
    EXPECT_EQ(*hashFile(*file), v.enc_sha);

    // Opened in memory and in the file.
    auto split = splitEncryptedMedia(enc->Blob, v.enc_sha);
    ASSERT_TRUE(split.has_value());
    auto opened = decryptMedia(*split, keys, v.file_sha);
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    EXPECT_EQ(*opened, plain);
    ASSERT_TRUE(decryptMediaFile(*file, v.blob_length, keys, v.file_sha).has_value());
    // One byte more than the plaintext: a read that returns exactly v.length then proves that the
    // file ends there, with the padding and the MAC gone. A buffer of the exact size could not
    // tell.
    Bytes back(v.length + 1);
    EXPECT_EQ(*file->ReadAt(back, 0), v.length);
    back.resize(v.length);
    EXPECT_EQ(back, plain);
  }
}

// The MAC taken while a blob streams past in pieces of any size, the last 10 bytes among them, is the vectors' MAC.
TEST(MediaBlob, StreamMACMatchesTheVectorsWhateverThePieces) {
  for (const auto& v : Vectors()) {
    SCOPED_TRACE(v.type + " " + std::to_string(v.length));
    auto enc = encryptMediaWithKey(Plaintext(v.length), v.key, v.type);
    ASSERT_TRUE(enc.has_value());
    ASSERT_EQ(enc->FileEncSHA256, v.enc_sha);
    MediaKeys keys = getMediaKeys(v.key, v.type);
    // The sizes surround the 10 held-back bytes: pieces of 1, 3 and 9 are smaller than the tail,
    // 10 replaces it exactly, 11 pushes one byte more through, and the last size hands over the
    // whole blob at once.
    for (size_t piece : {size_t{1}, size_t{3}, size_t{9}, size_t{10}, size_t{11}, size_t{4096}, enc->Blob.size()}) {
      SCOPED_TRACE(piece);
      StreamMAC mac(keys.macKey, keys.iv);
      for (size_t at = 0; at < enc->Blob.size(); at += piece) {
        mac.Update(ByteView(enc->Blob).subspan(at, std::min(piece, enc->Blob.size() - at)));
      }
      Bytes sum = mac.Sum();
      // Sum gives the MAC uncut, while the blob and the vectors carry only its first 10 bytes.
      EXPECT_EQ(Bytes(sum.begin(), sum.begin() + 10), v.mac);
    }
  }
}

// Large blobs take the paths that hash on threads of their own; what they give is checked against the plain
// single-pass primitives: SHA-256 of the bytes, the MAC check, and CBC decryption of the whole buffer.
TEST(MediaBlob, LargeBlobsHashedOnThreadsGiveTheSameBlob) {
  base::sqlite::testing::TempDir dir;
  Bytes key(32, 5);
  MediaKeys keys = getMediaKeys(key, MediaVideo);
  // The sizes leave 15, 0, 1 and 5 bytes in the last block, so the padding is 1, 16, 15 and 11
  // bytes. The last size is 48 pieces of 32,768 bytes and a rest, which takes the streamed form
  // three times round its ring of 16 slots.
  for (size_t size : {size_t{256 * 1024 - 1}, size_t{256 * 1024}, size_t{(1 << 20) + 17}, size_t{16 * 32768 * 3 + 5}}) {
    SCOPED_TRACE(size);
    Bytes plain = Plaintext(size);
    auto enc = encryptMediaWithKey(plain, key, MediaVideo);
    ASSERT_TRUE(enc.has_value());
    ASSERT_EQ(enc->Blob.size(), size - size % 16 + 16 + 10);
    EXPECT_EQ(enc->FileSHA256, SHA256Of(plain));
    EXPECT_EQ(enc->FileEncSHA256, SHA256Of(enc->Blob));
    Bytes ct(enc->Blob.begin(), enc->Blob.end() - 10);
    Bytes mac(enc->Blob.end() - 10, enc->Blob.end());
    EXPECT_TRUE(validateMedia(keys.iv, ct, keys.macKey, mac).has_value());
    auto opened = cbcutil::Decrypt(keys.cipherKey, keys.iv, ct);
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(std::equal(opened->begin(), opened->end(), plain.begin(), plain.end()));
    // A used buffer, larger or smaller than the blob, ends up holding the same blob.
    for (size_t used : {size + 100, size / 2}) {
      EXPECT_EQ(encryptMediaWithKey(plain, key, MediaVideo, Bytes(used, 0xAA))->Blob, enc->Blob);
    }

    // The streamed form writes the same bytes.
    BytesReader in(plain);
    BytesWriter out;
    auto streamed = EncryptStream(keys.cipherKey, keys.iv, keys.macKey, in, out);
    ASSERT_TRUE(streamed.has_value());
    EXPECT_EQ(out.out, enc->Blob);
    EXPECT_EQ(streamed->FileSHA256, enc->FileSHA256);
    EXPECT_EQ(streamed->FileEncSHA256, enc->FileEncSHA256);

    // Opened in memory and in a file; a wrong plaintext hash is still caught.
    auto split = splitEncryptedMedia(enc->Blob, enc->FileEncSHA256);
    ASSERT_TRUE(split.has_value());
    auto back = decryptMedia(*split, keys, enc->FileSHA256);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(*back, plain);
    // The split blob is passed by value, so the successful call above left it whole for this one.
    // The wrong hash has the right length, and the MAC still matches, so only the final comparison
    // can refuse it.
    EXPECT_TRUE(decryptMedia(*split, keys, Bytes(32, 1)).error().Is(ErrInvalidMediaSHA256));
    for (bool right : {true, false}) {
      auto f = OSFile::Open(dir.File("large"), true);
      ASSERT_TRUE(f.has_value());
      ASSERT_TRUE(f->Truncate(0).has_value());
      ASSERT_TRUE(f->Write(enc->Blob).has_value());
      auto s = decryptMediaFile(*f, enc->Blob.size(), keys, right ? enc->FileSHA256 : Bytes(32, 1));
      if (!right) {
        EXPECT_TRUE(s.error().Is(ErrInvalidMediaSHA256));
        continue;
      }
      ASSERT_TRUE(s.has_value()) << s.error().Text();
      Bytes in_file(size + 1);
      EXPECT_EQ(*f->ReadAt(in_file, 0), size);
      in_file.resize(size);
      EXPECT_EQ(in_file, plain);
    }
  }
}

// How a reader gives up: with an error, or by throwing (a std::exception or anything else).
enum class Failure { kError, kThrowStd, kThrowOther };

// The streamed form reads its input ahead of the cipher, in reads of whatever size the reader gives: a reader that
// dribbles still gives the blob, and a reader that fails or throws (on whichever thread the read runs) ends the
// stream with its error, read no further, nothing past the pieces before it written, and no thread left behind.
TEST(MediaBlob, StreamReadsItsInputInOrderAndStopsAtItsError) {
  // Hands out at most `step` bytes per read and exactly `fail_at` bytes before it fails. After the
  // failure it reports the end of the input instead of failing again, and counts the call, so that
  // a forbidden further read shows up in the count.
  class Dribble final : public Reader {
   public:
    Dribble(ByteView data, size_t step, uint64_t fail_at, Failure how)
        : data_(data), step_(step), fail_at_(fail_at), how_(how) {}
    base::Result<size_t> Read(std::span<uint8_t> out) override {
      if (failed) {
        ++reads_after_failure;
        return size_t{0};
      }
      if (at_ >= fail_at_) {
        failed = true;
        if (how_ == Failure::kThrowStd) throw std::runtime_error("input gone");
        if (how_ == Failure::kThrowOther) throw 7;
        return base::Fail(base::Error::New("input gone"));
      }
      // The last two bounds stop at the end of the data and at the failure point. At the end of
      // the data n is 0, which the caller takes as the end of the input; with fail_at at
      // UINT64_MAX the last bound is too large to matter.
      const size_t n = std::min({out.size(), step_, data_.size() - at_, static_cast<size_t>(fail_at_ - at_)});
      std::copy_n(data_.begin() + static_cast<ptrdiff_t>(at_), n, out.begin());
      at_ += n;
      return n;
    }
    // Written on whichever thread runs the read, so the test looks at these two only after
    // EncryptStream has returned and its workers have ended.
    bool failed = false;
    int reads_after_failure = 0;

   private:
    ByteView data_;
    size_t step_, at_ = 0;
    uint64_t fail_at_;
    Failure how_;
  };
  const Bytes key(32, 6);
  const MediaKeys keys = getMediaKeys(key, MediaDocument);
  // Twenty full pieces are more than the 16 slots of the ring, so slots are refilled while the
  // stream runs; the last 3 bytes make a short final piece with 13 bytes of padding.
  const Bytes plain = Plaintext(20 * kStreamPiece + 3);
  auto enc = encryptMediaWithKey(plain, key, MediaDocument);
  ASSERT_TRUE(enc.has_value());
  // The failure points differ in kind: 0 fails the first read, three pieces and 5 bytes fails
  // inside a piece whose first 5 bytes are then dropped, 9 pieces lies beyond the 8 reads queued
  // before the cipher starts, and 19 pieces falls on a piece boundary after the ring has wrapped.
  struct Case {
    size_t step;
    uint64_t fail_at;  // past the end: never
    Failure how = Failure::kError;
  } cases[] = {
      {1000, UINT64_MAX},
      {kStreamPiece, UINT64_MAX},
      {7, 0},
      {1000, 3 * kStreamPiece + 5},
      {kStreamPiece, 19 * kStreamPiece},
      {7, 0, Failure::kThrowStd},
      {1000, 3 * kStreamPiece + 5, Failure::kThrowStd},
      {kStreamPiece, 19 * kStreamPiece, Failure::kThrowStd},
      {7, 0, Failure::kThrowOther},
      {kStreamPiece, 9 * kStreamPiece, Failure::kThrowOther},
  };
  // EncryptStream puts "failed to read file" before all three. A throw has become an ordinary
  // error by then, since an exception leaving a worker thread would end the process.
  const std::map<Failure, std::string> errors = {
      {Failure::kError, "failed to read file: input gone"},
      {Failure::kThrowStd, "failed to read file: reader panicked: input gone"},
      {Failure::kThrowOther, "failed to read file: reader panicked: unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "step " << c.step << ", fail at " << c.fail_at << ", failure "
                                      << static_cast<int>(c.how));
    const int threads_before = testkit::ProcessThreads();
    Dribble in(plain, c.step, c.fail_at, c.how);
    BytesWriter out;
    auto streamed = EncryptStream(keys.cipherKey, keys.iv, keys.macKey, in, out);
    // Polled, because a thread that has just ended may still be counted for a moment; at most the
    // earlier count, because unrelated threads may end in the meantime too.
    EXPECT_TRUE(testkit::Eventually([&] { return testkit::ProcessThreads() <= threads_before; }));
    if (c.fail_at > plain.size()) {
      ASSERT_TRUE(streamed.has_value()) << streamed.error().Text();
      EXPECT_EQ(out.out, enc->Blob);
      EXPECT_EQ(streamed->FileSHA256, enc->FileSHA256);
      EXPECT_EQ(streamed->FileEncSHA256, enc->FileEncSHA256);
      continue;
    }
    ASSERT_FALSE(streamed.has_value());
    EXPECT_EQ(streamed.error().Text(), errors.at(c.how));
    // Several reads are already queued when one fails; each of them must see that the input has
    // ended and leave the reader alone.
    EXPECT_EQ(in.reads_after_failure, 0);
    // Only full pieces before the failing one can have been written: failing at three pieces and 5
    // bytes allows three pieces, failing at 0 allows nothing.
    EXPECT_LE(out.out.size(), c.fail_at - c.fail_at % kStreamPiece);
    // Compares only as many bytes as were written, so whatever came out must be a prefix of the
    // right blob; no output at all passes.
    EXPECT_TRUE(std::equal(out.out.begin(), out.out.end(), enc->Blob.begin()));
  }
}

TEST(MediaBlob, SharedImageVector) {
  Bytes key(32);
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
  auto enc = encryptMediaWithKey(AsBytes("hello"), key, MediaImage);
  ASSERT_TRUE(enc.has_value());
  EXPECT_EQ(Hex(getMediaKeys(key, MediaImage).iv), "aa6a127218397cbd2383e4ccf7176a79");
  // Five bytes of text and 11 of padding make one block: the first 32 hex digits are the
  // ciphertext, the last 20 the MAC.
  EXPECT_EQ(Hex(enc->Blob), "d6dae84a388d36554b4babc2ea10204a9971f756a2561f9b8f20");
  EXPECT_EQ(Hex(enc->FileEncSHA256), "755309ed03c3bc72136d1579994db3072ff8bbcb06adb365a40cd0ac0bbd35bd");
  // The plain SHA-256 of "hello", which depends on neither the media key nor the type.
  EXPECT_EQ(Hex(enc->FileSHA256), "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
}

TEST(MediaBlob, ChecksFailInTheirOrder) {
  Bytes key(32, 7);
  auto enc = *encryptMediaWithKey(AsBytes("sixteen bytes!!!"), key, MediaDocument);
  MediaKeys keys = getMediaKeys(key, MediaDocument);
  // Runs the two opening steps as a download would and returns the text of the first check that
  // fails, so each case below shows which check comes first.
  auto open = [&](Bytes blob, Bytes enc_sha, Bytes file_sha) -> std::string {
    auto split = splitEncryptedMedia(std::move(blob), enc_sha);
    if (!split) return split.error().Text();
    auto plain = decryptMedia(*split, keys, file_sha);
    return plain ? "ok" : plain.error().Text();
  };
  Bytes flipped = enc.Blob;
  flipped.back() ^= 1;
  // As long as the MAC alone, leaving no ciphertext: the length check must refuse it even though
  // its hash is right.
  Bytes ten(enc.Blob.begin(), enc.Blob.begin() + 10);
  // One byte of ciphertext before ten taken as the MAC. It is not a whole block either, yet the
  // MAC error is the one expected, which shows that the MAC is checked before any decryption.
  Bytes eleven(enc.Blob.begin(), enc.Blob.begin() + 11);
  // A blob whose ciphertext is not whole blocks, but whose hash and MAC are right.
  Bytes ragged(enc.Blob.begin(), enc.Blob.begin() + 20);
  // The tag is computed over the IV and the 20 bytes before it is appended, so the hash and MAC
  // checks both pass and only the block-size check is left to fail (20 is 16 + 4).
  HmacSha256 m(keys.macKey);
  m.Update(keys.iv);
  m.Update(ByteView(ragged));
  Bytes tag = m.Sum();
  ragged.insert(ragged.end(), tag.begin(), tag.begin() + 10);
  struct Case {
    const char* name;
    Bytes blob, enc_sha, file_sha;
    std::string want;
  } cases[] = {
      {"good", enc.Blob, enc.FileEncSHA256, enc.FileSHA256, "ok"},
      {"31-byte hash", enc.Blob, Bytes(31, 1), enc.FileSHA256, "invalid checksum length: expected 32, got 31"},
      {"ten bytes", ten, SHA256Of(ten), enc.FileSHA256, "file too short"},
      {"eleven bytes", eleven, enc.FileEncSHA256, enc.FileSHA256, "hash of media ciphertext doesn't match"},
      {"eleven bytes, own hash", eleven, SHA256Of(eleven), enc.FileSHA256, "invalid media hmac"},
      {"last byte flipped", flipped, enc.FileEncSHA256, enc.FileSHA256, "hash of media ciphertext doesn't match"},
      {"flipped, own hash", flipped, SHA256Of(flipped), enc.FileSHA256, "invalid media hmac"},
      {"no plaintext hash", enc.Blob, enc.FileEncSHA256, {}, "hash of media plaintext doesn't match"},
      {"short plaintext hash", enc.Blob, enc.FileEncSHA256, Bytes(enc.FileSHA256.begin(), enc.FileSHA256.end() - 1),
       "hash of media plaintext doesn't match"},
      {"ragged ciphertext", ragged, SHA256Of(ragged), enc.FileSHA256,
       "failed to decrypt file: ciphertext isn't a multiple of block size: 20 / 16"},
  };
  for (const auto& c : cases) EXPECT_EQ(open(c.blob, c.enc_sha, c.file_sha), c.want) << c.name;

  // Sentinels are matched by identity.
  auto split = splitEncryptedMedia(eleven, enc.FileEncSHA256);
  ASSERT_FALSE(split.has_value());
  // Is looks for the sentinel itself, so callers can tell the failures apart without comparing
  // texts.
  EXPECT_TRUE(split.error().Is(ErrInvalidMediaEncSHA256));

  // A MAC of 9 or 11 bytes fails even when its first bytes match.
  Bytes ct(enc.Blob.begin(), enc.Blob.end() - 10);
  Bytes mac(enc.Blob.end() - 10, enc.Blob.end());
  EXPECT_TRUE(validateMedia(keys.iv, ct, keys.macKey, mac).has_value());
  Bytes nine(mac.begin(), mac.end() - 1);
  Bytes longer = mac;
  longer.push_back(0);
  EXPECT_TRUE(validateMedia(keys.iv, ct, keys.macKey, nine).error().Is(ErrInvalidMediaHMAC));
  EXPECT_TRUE(validateMedia(keys.iv, ct, keys.macKey, longer).error().Is(ErrInvalidMediaHMAC));

  // Plain media.
  Bytes data = ToBytes("plain");
  // For plain media an empty hash means there is nothing to compare and the data is accepted; for
  // encrypted media above, an empty plaintext hash is a mismatch.
  EXPECT_TRUE(checkUnencryptedMedia(data, {}).has_value());
  EXPECT_TRUE(checkUnencryptedMedia(data, SHA256Of(data)).has_value());
  EXPECT_TRUE(checkUnencryptedMedia(data, Bytes(32, 0)).error().Is(ErrInvalidUnencryptedMediaSHA256));
  // A hash of the wrong length gives the same error as a wrong hash of 32 bytes.
  EXPECT_TRUE(checkUnencryptedMedia(data, Bytes(5, 0)).error().Is(ErrInvalidUnencryptedMediaSHA256));
}

TEST(MediaBlob, FileFormChecksInTheSameOrder) {
  base::sqlite::testing::TempDir dir;
  Bytes key(32, 9);
  // 40,000 bytes span two 32,768-byte pieces and end on a block boundary, so a full block of
  // padding follows and the blob is 40,026 bytes.
  auto enc = *encryptMediaWithKey(Plaintext(40000), key, MediaVideo);
  MediaKeys keys = getMediaKeys(key, MediaVideo);
  auto run = [&](Bytes blob, Bytes file_sha) -> std::string {
    auto f = OSFile::Open(dir.File("f"), true);
    // EXPECT rather than ASSERT: a failing ASSERT returns without a value, which does not compile
    // in a lambda that returns a string.
    EXPECT_TRUE(f->Truncate(0).has_value());
    EXPECT_TRUE(f->Write(blob).has_value());
    // The write left the file position at the end of the blob and nothing moves it back, so
    // decryptMediaFile has to find the start by itself.
    auto s = decryptMediaFile(*f, blob.size(), keys, file_sha);
    return s ? "ok" : s.error().Text();
  };
  Bytes bad_mac = enc.Blob;
  // The third byte from the end lies within the 10-byte MAC, while byte 100 below lies in the
  // ciphertext; both must give the MAC error, the second before its damaged block is ever
  // decrypted.
  bad_mac[bad_mac.size() - 3] ^= 0x40;
  Bytes bad_ct = enc.Blob;
  bad_ct[100] ^= 1;
  EXPECT_EQ(run(enc.Blob, enc.FileSHA256), "ok");
  EXPECT_EQ(run(Bytes(10, 1), enc.FileSHA256), "file too short");
  EXPECT_EQ(run(bad_mac, enc.FileSHA256), "invalid media hmac");
  EXPECT_EQ(run(bad_ct, enc.FileSHA256), "invalid media hmac");
  EXPECT_EQ(run(enc.Blob, {}), "hash of media plaintext doesn't match");
}

// The file form hashes the plaintext while it decrypts: lengths around the 32,768-byte pieces and the padding give
// back the plaintext and its hash, and leave the file at its end.
TEST(MediaBlob, FileFormHashesWhatItDecrypts) {
  base::sqlite::testing::TempDir dir;
  Bytes key(32, 7);
  MediaKeys keys = getMediaKeys(key, MediaDocument);
  // With its padding, 0 becomes one block of nothing else, 32,767 fills one piece exactly, and
  // 32,768 leaves a second piece holding only padding. The sizes near 255 matter because a count
  // byte can reach that far, and so many bytes are kept out of the hash until the count is known.
  for (size_t n : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{254}, size_t{255}, size_t{256},
                   size_t{32767}, size_t{32768}, size_t{32769}, size_t{65536 + 5}, size_t{100000}}) {
    SCOPED_TRACE(n);
    Bytes plain = Plaintext(n);
    auto enc = *encryptMediaWithKey(plain, key, MediaDocument);
    auto f = OSFile::Open(dir.File("f"), true);
    ASSERT_TRUE(f->Truncate(0).has_value());
    ASSERT_TRUE(f->Write(enc.Blob).has_value());
    ASSERT_TRUE(decryptMediaFile(*f, enc.Blob.size(), keys, enc.FileSHA256).has_value());
    // Seeking by 0 from the current position only reports it; n is the new end of the file.
    EXPECT_EQ(*f->Seek(0, SEEK_CUR), n);
    Bytes back(n);
    ASSERT_EQ(*f->ReadAt(back, 0), n);
    EXPECT_EQ(back, plain);
  }
}

// A count byte above 16 (no encoder of ours makes one, but the MAC only proves who sent it) cuts that many bytes
// off, reaching back across blocks; the hash covers what is left. Built here with OpenSSL's unpadded CBC.
TEST(MediaBlob, FileFormHashesWhatALongPaddingLeaves) {
  base::sqlite::testing::TempDir dir;
  Bytes key(32, 5);
  MediaKeys keys = getMediaKeys(key, MediaDocument);
  // Both sizes are whole blocks, as unpadded CBC needs. With 32,768 + 64 the last piece has only
  // 64 bytes, so a cut of 200 reaches 136 bytes back into the piece before it.
  for (size_t size : {size_t{512}, size_t{32768 + 64}}) {
    SCOPED_TRACE(size);
    Bytes plain = Plaintext(size);
    // The last plaintext byte serves as the count. The 199 bytes before it keep their pattern,
    // since only the last byte is read as padding.
    plain.back() = 200;
    Bytes ct(size);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int len = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, keys.cipherKey.data(), keys.iv.data()), 1);
    // Switched off so that the plaintext's own last byte stays the count byte; with whole blocks
    // going in, the update returns all of the ciphertext and no final call is needed.
    EVP_CIPHER_CTX_set_padding(c, 0);
    ASSERT_EQ(EVP_EncryptUpdate(c, ct.data(), &len, plain.data(), static_cast<int>(size)), 1);
    EVP_CIPHER_CTX_free(c);
    HmacSha256 mac(keys.macKey);
    mac.Update(keys.iv);
    mac.Update(ct);
    Bytes tag = mac.Sum();
    Bytes blob = ct;
    blob.insert(blob.end(), tag.begin(), tag.begin() + 10);
    Bytes kept(plain.begin(), plain.end() - 200);
    auto f = OSFile::Open(dir.File("g"), true);
    ASSERT_TRUE(f->Truncate(0).has_value());
    ASSERT_TRUE(f->Write(blob).has_value());
    ASSERT_TRUE(decryptMediaFile(*f, blob.size(), keys, SHA256Of(kept)).has_value());
    EXPECT_EQ(*f->Size(), size - 200);
    ASSERT_TRUE(f->Truncate(0).has_value());
    // Truncating does not move the file position, which the first decryption left at size - 200;
    // writing from there would put a gap of zeros before the blob.
    ASSERT_TRUE(f->Seek(0, SEEK_SET).has_value());
    ASSERT_TRUE(f->Write(blob).has_value());
    // The hash over the full plaintext, count byte and all, must be refused: it would match only
    // if the long padding had been left in place.
    EXPECT_TRUE(decryptMediaFile(*f, blob.size(), keys, SHA256Of(plain)).error().Is(ErrInvalidMediaSHA256));
  }
}

TEST(MediaTypes, TablesAndRecords) {
  // The last row is a type the table does not know, which maps to an empty string instead of an
  // error.
  struct {
    MediaType type;
    std::string mms;
  } mms[] = {{MediaImage, "image"},         {MediaVideo, "video"},           {MediaAudio, "audio"},
             {MediaDocument, "document"},   {MediaHistory, "md-msg-hist"},   {MediaAppState, "md-app-state"},
             {MediaStickerPack, "sticker-pack"}, {MediaLinkThumbnail, "thumbnail-link"}, {"WhatsApp Other Keys", ""}};
  for (const auto& c : mms) EXPECT_EQ(mediaTypeToMMSType(c.type), c.mms) << c.type;

  WAWebProtobufsE2E::ImageMessage image;
  WAWebProtobufsE2E::StickerMessage sticker;
  WAWebProtobufsE2E::HistorySyncNotification history;
  WAWebProtobufsServerSync::ExternalBlobReference blob;
  WAWebProtobufsE2E::ExtendedTextMessage text;
  types::StickerPackItem item;
  // The wrappers are made while the messages are still empty, and `blob` gets its fields only
  // further down. That `ext` then returns them shows that it reads the message on each call, so a
  // message must outlive its wrapper.
  ProtoDownloadable img(image), stk(sticker), hist(history), ext(blob), txt(text);
  StickerPackItemDownloadable pack_item(item);
  EXPECT_EQ(GetMediaType(nullptr), "");
  EXPECT_EQ(GetMediaType(&img), MediaImage);
  // Stickers, and sticker pack items below, share the image type and therefore the keys derived
  // for images.
  EXPECT_EQ(GetMediaType(&stk), MediaImage);
  EXPECT_EQ(GetMediaType(&hist), MediaHistory);
  EXPECT_EQ(GetMediaType(&ext), MediaAppState);
  // A text message has no media type of its own; only its link thumbnail has one, found by class
  // name below.
  EXPECT_EQ(GetMediaType(&txt), "");
  EXPECT_EQ(GetMediaType(&pack_item), MediaImage);
  EXPECT_EQ(classToThumbnailMediaType("ExtendedTextMessage"), MediaLinkThumbnail);

  blob.set_directpath("/v/t62/x?a=b");
  blob.set_mediakey("mk");
  blob.set_filesha256("fs");
  blob.set_fileencsha256("fe");
  EXPECT_EQ(ext.GetDirectPath(), "/v/t62/x?a=b");
  EXPECT_EQ(ext.GetMediaKey(), ToBytes("mk"));
  EXPECT_EQ(ext.GetFileSHA256(), ToBytes("fs"));
  EXPECT_EQ(ext.GetFileEncSHA256(), ToBytes("fe"));

  // One media key under two types gives unrelated keys.
  Bytes key(32, 3);
  auto a = getMediaKeys(key, MediaImage);
  auto b = getMediaKeys(key, MediaVideo);
  EXPECT_NE(a.iv, b.iv);
  EXPECT_NE(a.cipherKey, b.cipherKey);
  EXPECT_NE(a.macKey, b.macKey);
}

}  // namespace
}  // namespace pellix::media
