// The incremental hashes against the standard vectors (RFC 4231 HMAC-SHA256, NIST SHA-256 short messages), fed in
// uneven pieces as the streams feed them.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "pellix/media/hash_worker.h"
#include "pellix/media/hashing.h"
#include "testkit/vectors.h"

namespace pellix::media {
namespace {

Bytes H(const std::string& hex) { return *FromHex(hex); }

// Splits the message into pieces of 1, 2, 3, ... bytes.
template <class Hash>
Bytes Pieces(Hash& h, ByteView msg) {
  size_t at = 0;
  for (size_t n = 1; at < msg.size(); ++n) {
    size_t take = std::min(n, msg.size() - at);
    h.Update(msg.subspan(at, take));
    at += take;
  }
  return h.Sum();
}

TEST(MediaHashing, RFC4231HmacSha256) {
  auto blocks = testkit::ReadVectors("HMAC/rfc-4231-sha256.txt");
  ASSERT_GE(blocks.size(), 6u);
  for (const auto& b : blocks) {
    Bytes key = H(b.at("Key")), msg = H(b.at("Msg"));
    HmacSha256 h(key);
    EXPECT_EQ(Hex(Pieces(h, msg)), b.at("MD"));
  }
}

TEST(MediaHashing, NISTSha256ShortMessages) {
  auto blocks = testkit::ReadVectors("hashes/SHA2/SHA256ShortMsg.rsp");
  ASSERT_GE(blocks.size(), 60u);
  for (const auto& b : blocks) {
    Bytes msg = b.at("Len") == "0" ? Bytes{} : H(b.at("Msg"));
    Sha256 h;
    EXPECT_EQ(Hex(Pieces(h, msg)), b.at("MD")) << b.at("Len");
    EXPECT_EQ(Hex(SHA256Of(msg)), b.at("MD"));
  }
}

// The hash on its own thread, a pool's or inline gives the same digests, whatever the pieces; a piece waited for may
// be reused at once.
TEST(MediaHashing, HashWorkerMatchesNISTShortMessages) {
  auto blocks = testkit::ReadVectors("hashes/SHA2/SHA256ShortMsg.rsp");
  ASSERT_GE(blocks.size(), 60u);
  base::Executor pool({.max_threads = 2});
  for (const auto& b : blocks) {
    Bytes msg = b.at("Len") == "0" ? Bytes{} : H(b.at("Msg"));
    for (WorkerPlace place : {WorkerPlace{.threaded = true}, WorkerPlace{.threaded = false},
                              WorkerPlace{.threaded = true, .pool = &pool}}) {
      HashWorker h(place);
      size_t at = 0;
      for (size_t n = 1; at < msg.size(); ++n) {
        size_t take = std::min(n, msg.size() - at);
        h.Add(ByteView(msg).subspan(at, take));
        at += take;
      }
      const char* where = place.pool ? " on a pool" : place.threaded ? " on its thread" : " inline";
      EXPECT_EQ(Hex(h.Sum()), b.at("MD")) << b.at("Len") << where;
    }
  }
  // One buffer refilled after each wait: 1,000,000 times "a" in pieces of 1,000.
  HashWorker h;
  Bytes piece(1000);
  for (int i = 0; i < 1000; ++i) {
    std::fill(piece.begin(), piece.end(), uint8_t{'a'});
    h.Wait(h.Add(piece));
    std::fill(piece.begin(), piece.end(), uint8_t{'b'});
  }
  EXPECT_EQ(Hex(h.Sum()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// A worker dropped with pieces still queued ends its thread without touching them after it is gone.
TEST(MediaHashing, HashWorkerDroppedWithPiecesQueued) {
  Bytes big(4 << 20, 7);
  base::Executor pool({.max_threads = 2});
  for (int round = 0; round < 20; ++round) {
    HashWorker h(WorkerPlace{.threaded = true, .pool = round % 2 == 0 ? &pool : nullptr});
    for (int i = 0; i < 8; ++i) h.Add(big);
  }
}

// A pool with no thread to lend, busy or stopped, leaves the pieces to the caller that waits: the digest still
// comes, and a worker whose turn on the pool comes after it is gone ends at once.
TEST(MediaHashing, HashWorkerOnAPoolWithoutAThreadToLend) {
  const Bytes piece(1000, 'a');
  const std::string million_a = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
  base::Executor busy({.max_threads = 1});
  auto blocker = std::make_unique<PieceWorker>([](ByteView) {}, WorkerPlace{.threaded = true, .pool = &busy});
  base::Executor stopped({.max_threads = 1});
  stopped.Stop();
  for (base::Executor* pool : {&busy, &stopped}) {
    HashWorker h(WorkerPlace{.threaded = true, .pool = pool});
    for (int i = 0; i < 1000; ++i) h.Add(piece);
    EXPECT_EQ(Hex(h.Sum()), million_a);
  }
  // The queued tasks of the workers above start now, on the thread the blocker leaves.
  blocker.reset();
  HashWorker after(WorkerPlace{.threaded = true, .pool = &busy});
  for (int i = 0; i < 1000; ++i) after.Add(piece);
  EXPECT_EQ(Hex(after.Sum()), million_a);
}

}  // namespace
}  // namespace pellix::media
