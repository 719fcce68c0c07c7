// A media file decrypted where it lies: whole pieces of 32,768 bytes and a last short one, an empty file as the empty
// plaintext, and a file that ends before its stated size.
#include <gtest/gtest.h>

#include "base/sqlite/test_temp_dir.h"
#include "pellix/media/cbc_stream.h"
#include "pellix/media/hashing.h"
#include "pellix/media/test_pattern.h"
#include "pellix/util/cbcutil/cbcutil.h"

namespace pellix::media {
namespace {

// Encrypts patterned plaintexts into temporary files, runs `DecryptFile` on them and compares the
// size, bytes and digest left behind. The fixture hands out each file rewound to its start. For
// the failures, a wrapper overstates the file's size and the exact error text is compared. The
// 32-byte key selects AES-256, and the IV is one 16-byte block.
const Bytes kKey(32, 0x21);
const Bytes kIV(16, 0x42);

// A file that claims `extra` bytes more than it holds, as one cut short under the reader would.
class ShortFile final : public File {
 public:
  ShortFile(OSFile f, uint64_t extra) : f_(std::move(f)), extra_(extra) {}
  base::Result<size_t> Read(std::span<uint8_t> out) override { return f_.Read(out); }
  base::Result<size_t> ReadAt(std::span<uint8_t> out, uint64_t offset) override { return f_.ReadAt(out, offset); }
  base::Result<uint64_t> Seek(int64_t offset, int whence) override { return f_.Seek(offset, whence); }
  base::Result<uint64_t> Size() override {
    auto n = f_.Size();
    if (!n) return n;
    // With 32 bytes held and 32 extra this reports 64, a whole number of blocks, so the size alone
    // gives no reason to refuse and the shortage shows only on reading.
    return *n + extra_;
  }
  base::Status Truncate(uint64_t size) override { return f_.Truncate(size); }
  base::Status Write(ByteView data) override { return f_.Write(data); }
  bool HasWriteAt() const override { return true; }
  base::Status WriteAt(ByteView data, uint64_t offset) override { return f_.WriteAt(data, offset); }

 private:
  OSFile f_;
  uint64_t extra_;
};

class DecryptFileTest : public ::testing::Test {
 protected:
  OSFile FileWith(ByteView content) {
    // The counter goes up before use, so two files of one test get different names, `media1` and
    // then `media2`.
    auto f = OSFile::Open(dir_.File("media" + std::to_string(++files_)), true);
    EXPECT_TRUE(f.has_value());
    EXPECT_TRUE(f->Write(content).has_value());
    // `DecryptFile` starts at the current position, which the write left at the end; without the
    // rewind it would find nothing to decrypt.
    EXPECT_TRUE(f->Seek(0, SEEK_SET).has_value());
    return std::move(*f);
  }
  base::sqlite::testing::TempDir dir_;
  int files_ = 0;
};

TEST_F(DecryptFileTest, LeavesThePlaintextOfEveryLength) {
  // 39,990 bytes encrypt to 40,000: a whole piece of 32,768 and a last one of 7,232.
  for (size_t n : {size_t{0}, size_t{15}, size_t{16}, kStreamPiece - 1, kStreamPiece, size_t{39'990}}) {
    SCOPED_TRACE(n);
    const Bytes plain = testing::PatternBytes(n, 5);
    // PKCS#7 adds 1 to 16 bytes: 0 and 15 both become 16, and 16 becomes 32. 32,767 fills one
    // piece exactly, while 32,768 spills a block of pure padding into a second piece.
    OSFile f = FileWith(cbcutil::Encrypt(kKey, ByteView(kIV), plain).value());
    Bytes digest;
    auto s = DecryptFile(kKey, kIV, f, &digest);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    Bytes back(n);
    ASSERT_EQ(f.Size().value(), n);
    ASSERT_EQ(f.ReadAt(back, 0).value(), n);
    EXPECT_EQ(back, plain);
    EXPECT_EQ(digest, SHA256Of(plain));
  }
}

TEST_F(DecryptFileTest, AnEmptyFileIsTheEmptyPlaintext) {
  OSFile f = FileWith({});
  Bytes digest;
  auto s = DecryptFile(kKey, kIV, f, &digest);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(f.Size().value(), 0u);
  EXPECT_EQ(Hex(digest), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  OSFile plain = FileWith({});
  // The digest is optional, so the empty file must also pass when none is asked for.
  EXPECT_TRUE(DecryptFile(kKey, kIV, plain).has_value());
}

TEST_F(DecryptFileTest, RefusesRaggedAndShortFiles) {
  // `held` bytes are really in the file and `extra` is what `Size` adds. The second case runs out
  // partway through a piece; the third reads 32,768 bytes in full and then gets none of the last
  // 16, hence the two different EOF texts.
  struct Case {
    std::string name;
    size_t held, extra;
    std::string want;
  } cases[] = {
      {"not whole blocks", 20, 0, "file size is not a multiple of the block size: 20 / 16"},
      {"ends inside the first piece", 32, 32, "failed to read file: unexpected EOF"},
      {"ends where a piece starts", kStreamPiece, 16, "failed to read file: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShortFile f(FileWith(testing::PatternBytes(c.held, 1)), c.extra);
    auto s = DecryptFile(kKey, kIV, f);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace pellix::media
