// The gathering writer of file downloads: every byte reaches the file in order across batch boundaries, with its
// hash and MAC as if taken piece by piece, and a failing file ends it with the file's error.
#include <gtest/gtest.h>

#include "pellix/media/batch_writer.h"
#include "pellix/media/hashing.h"
#include "pellix/media/test_pattern.h"

namespace pellix::media {
namespace {

using testing::PatternBytes;

TEST(MediaBatchWriter, EveryByteInOrderWithItsHashAndMAC) {
  struct Case {
    size_t size, piece;
  } cases[] = {{0, 1}, {1, 1}, {16'384, 16'384}, {(1 << 20) - 1, 16'384}, {1 << 20, 1 << 20},
               {(5 << 19) + 3, 16'381}, {3 << 20, (1 << 20) + 1}};
  const Bytes key(32, 9), iv(16, 4);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " in " + std::to_string(c.piece));
    Bytes body = PatternBytes(c.size);
    BytesWriter file;
    StreamMAC mac(key, iv);
    BatchWriter sink(file, &mac);
    for (size_t at = 0; at < body.size(); at += c.piece) {
      ASSERT_TRUE(sink.Write(ByteView(body).subspan(at, std::min(c.piece, body.size() - at))).has_value());
    }
    auto done = sink.Finish();
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->first, static_cast<int64_t>(c.size));
    EXPECT_EQ(done->second, SHA256Of(body));
    EXPECT_EQ(file.out, body);
    HmacSha256 whole(key);
    whole.Update(iv);
    whole.Update(ByteView(body).first(body.size() - std::min<size_t>(body.size(), 10)));
    EXPECT_EQ(mac.Sum(), whole.Sum());
  }
}

TEST(MediaBatchWriter, FailingFileEndsItWithItsError) {
  class Failing final : public Writer {
   public:
    base::Status Write(ByteView) override { return base::Fail(base::Error::New("disk full")); }
  } file;
  Bytes body = PatternBytes(3 << 20);
  BatchWriter big(file, nullptr);
  auto s = big.Write(body);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "disk full");
  BatchWriter small(file, nullptr);
  ASSERT_TRUE(small.Write(ByteView(body).first(100)).has_value());
  auto done = small.Finish();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().Text(), "disk full");
}

}  // namespace
}  // namespace pellix::media
