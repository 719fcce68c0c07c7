// Writes on their own thread: every byte lands in order at its offset, and a failing file ends the stream that feeds
// it early, with the file's error.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "base/sqlite/test_temp_dir.h"
#include "pellix/media/blob.h"
#include "pellix/media/cbc_stream.h"
#include "pellix/media/media_type.h"
#include "pellix/media/write_worker.h"
#include "pellix/media/test_pattern.h"
#include "testkit/eventually.h"
#include "testkit/thread_count.h"

namespace pellix::media {
namespace {

using testing::PatternBytes;

// Takes positioned writes into a byte string, as a file would.
class AtWriter final : public Writer {
 public:
  base::Status Write(ByteView) override { return base::Fail(base::Error::New("sequential write")); }
  bool HasWriteAt() const override { return true; }
  base::Status WriteAt(ByteView data, uint64_t offset) override {
    if (out.size() < offset + data.size()) out.resize(offset + data.size());
    std::copy(data.begin(), data.end(), out.begin() + static_cast<ptrdiff_t>(offset));
    return base::Ok();
  }
  Bytes out;
};

// Fails every write from the given byte on.
class FullDisk final : public Writer {
 public:
  explicit FullDisk(uint64_t room) : room_(room) {}
  base::Status Write(ByteView data) override {
    if (taken_ + data.size() > room_) return base::Fail(base::Error::New("disk full"));
    taken_ += data.size();
    return base::Ok();
  }

 private:
  uint64_t room_;
  uint64_t taken_ = 0;
};

// Counts what was read.
class CountingReader final : public Reader {
 public:
  explicit CountingReader(ByteView data) : in_(data) {}
  base::Result<size_t> Read(std::span<uint8_t> out) override {
    auto n = in_.Read(out);
    if (n) read += *n;
    return n;
  }
  uint64_t read = 0;

 private:
  BytesReader in_;
};

TEST(MediaWriteWorker, EveryByteInOrderSequentialOrPositioned) {
  const Bytes body = PatternBytes((3 << 20) + 5);
  for (size_t piece : {size_t{1}, size_t{4096}, size_t{32768}, size_t{(1 << 20) + 3}}) {
    SCOPED_TRACE(piece);
    BytesWriter seq;
    AtWriter at;
    {
      WriteWorker a(seq, false), b(at, true);
      // A few hundred pieces at most: the bytes are handed over in place and never change.
      const size_t n = piece == 1 ? 300 : body.size();
      for (size_t off = 0; off < n; off += piece) {
        ByteView p = ByteView(body).subspan(off, std::min(piece, n - off));
        a.Add(p);
        b.Add(p);
      }
      ASSERT_TRUE(a.Finish().has_value());
      ASSERT_TRUE(b.Finish().has_value());
      const Bytes want(body.begin(), body.begin() + static_cast<ptrdiff_t>(n));
      EXPECT_EQ(seq.out, want);
      EXPECT_EQ(at.out, want);
    }
  }
}

TEST(MediaWriteWorker, FailingFileEndsTheStreamEarlyWithItsError) {
  const Bytes plain = PatternBytes(16 << 20);
  MediaKeys keys = getMediaKeys(Bytes(32, 3), MediaDocument);
  struct Case {
    uint64_t room;
    std::string error;
  } cases[] = {
      {0, "failed to write file: disk full"},
      {5 << 20, "failed to write file: disk full"},
      // Every piece fits; the MAC after them does not.
      {plain.size() + 16, "failed to write checksum to file: disk full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.room);
    CountingReader in(plain);
    FullDisk out(c.room);
    auto r = EncryptStream(keys.cipherKey, keys.iv, keys.macKey, in, out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.error);
    if (c.room < plain.size()) {
      EXPECT_LT(in.read, plain.size()) << "the stream went on after the file failed";
    }
  }
}

// Throws from the write that reaches the given byte of the blob on, positioned or in sequence.
class ThrowingWriter final : public Writer {
 public:
  ThrowingWriter(uint64_t throw_at, bool positioned) : throw_at_(throw_at), positioned_(positioned) {}
  base::Status Write(ByteView data) override {
    Take(data, taken_);
    taken_ += data.size();
    return base::Ok();
  }
  bool HasWriteAt() const override { return positioned_; }
  base::Status WriteAt(ByteView data, uint64_t offset) override {
    Take(data, offset);
    return base::Ok();
  }
  std::atomic<int> writes_after_throw{0};

 private:
  void Take(ByteView data, uint64_t offset) {
    if (thrown_) ++writes_after_throw;
    if (offset + data.size() > throw_at_) {
      thrown_ = true;
      throw std::runtime_error("disk pulled");
    }
  }
  const uint64_t throw_at_;
  const bool positioned_;
  uint64_t taken_ = 0;  // one write at a time, in order
  std::atomic<bool> thrown_{false};
};

// Runs `fn` on a thread of its own and waits, with a bound, for it to end: a stream that hangs fails the test (and
// ends the test program, since the thread cannot be joined) instead of hanging it.
template <class Fn>
void EndsWithin(Fn fn) {
  std::atomic<bool> ended{false};
  std::thread t([&] {
    fn();
    ended = true;
  });
  if (!testkit::Eventually([&] { return ended.load(); })) {
    std::fprintf(stderr, "the stream did not end\n");
    std::abort();
  }
  t.join();
}

// A writer that throws, at the first byte, in a middle piece, in the last piece or at the MAC, positioned or in
// sequence: the stream ends with the write's error, writes nothing more and leaves no thread behind.
TEST(MediaWriteWorker, ThrowingWriterEndsTheStreamWithItsError) {
  const Bytes plain = PatternBytes(20 * kStreamPiece + 5);
  const uint64_t cipher = plain.size() + 16 - plain.size() % 16;
  MediaKeys keys = getMediaKeys(Bytes(32, 4), MediaDocument);
  const std::string piece_error = "failed to write file: writer panicked: disk pulled";
  struct Case {
    const char* where;
    uint64_t throw_at;
    std::string error;
  } cases[] = {
      {"first byte", 0, piece_error},
      {"middle piece", 9 * kStreamPiece + 100, piece_error},
      {"last piece", cipher - 1, piece_error},
      {"MAC", cipher, "failed to write checksum to file: writer panicked: disk pulled"},
  };
  const int threads_before = testkit::SettledThreadBaseline();
  for (bool positioned : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.where << (positioned ? ", positioned" : ", sequential"));
      BytesReader in(plain);
      ThrowingWriter out(c.throw_at, positioned);
      base::Result<StreamResult> r = base::Fail(base::Error::New("not run"));
      EndsWithin([&] { r = EncryptStream(keys.cipherKey, keys.iv, keys.macKey, in, out); });
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.error);
      EXPECT_EQ(out.writes_after_throw, 0);
      EXPECT_TRUE(testkit::Eventually([&] { return testkit::ProcessThreads() <= threads_before; }));
    }
  }
}

// The worker alone: the write that throws is its error, whether the worker's thread or a waiting caller took it,
// and the pieces after it are dropped.
TEST(MediaWriteWorker, ThrowingWriterFailsTheWorker) {
  const Bytes body = PatternBytes(64 * 4096);
  for (bool positioned : {true, false}) {
    for (uint64_t throw_at : {uint64_t{0}, uint64_t{17 * 4096 + 1}, body.size() - 1}) {
      SCOPED_TRACE(::testing::Message() << throw_at << (positioned ? ", positioned" : ", sequential"));
      ThrowingWriter out(throw_at, positioned);
      EndsWithin([&] {
        WriteWorker w(out, positioned);
        for (size_t off = 0; off < body.size(); off += 4096) w.Add(ByteView(body).subspan(off, 4096));
        auto s = w.Finish();
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().Text(), "writer panicked: disk pulled");
        EXPECT_TRUE(w.Failed());
      });
      EXPECT_EQ(out.writes_after_throw, 0);
    }
  }
}

// A large stream into a file through positioned writes is the blob built in memory.
TEST(MediaWriteWorker, StreamIntoAFileIsTheBlob) {
  base::sqlite::testing::TempDir dir;
  const Bytes key(32, 8);
  MediaKeys keys = getMediaKeys(key, MediaVideo);
  for (size_t size : {size_t{0}, size_t{32768}, size_t{(3 << 20) + 7}}) {
    SCOPED_TRACE(size);
    const Bytes plain = PatternBytes(size);
    auto enc = encryptMediaWithKey(plain, key, MediaVideo);
    ASSERT_TRUE(enc.has_value());
    auto f = OSFile::Open(dir.File("s"), true);
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(f->Truncate(0).has_value());
    BytesReader in(plain);
    auto r = EncryptStream(keys.cipherKey, keys.iv, keys.macKey, in, *f);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->BlobLength, enc->Blob.size());
    EXPECT_EQ(r->FileEncSHA256, enc->FileEncSHA256);
    Bytes back(enc->Blob.size() + 1);
    EXPECT_EQ(*f->ReadAt(back, 0), enc->Blob.size());
    back.resize(enc->Blob.size());
    EXPECT_EQ(back, enc->Blob);
  }
}

}  // namespace
}  // namespace pellix::media
