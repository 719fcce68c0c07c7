#include "base/random_pool.h"

#include <array>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

// A source that gives the bytes 0, 1, 2, ... (wrapping) and remembers the size of every call.
struct CountingSource {
  uint8_t next = 0;
  std::vector<size_t> calls;
  RandomPool::Source Fn() {
    return [this](std::span<uint8_t> out) {
      calls.push_back(out.size());
      for (auto& b : out) b = next++;
    };
  }
};

TEST(RandomPoolTest, HandsOutTheSourceBytesInOrderOneBlockPerCall) {
  struct Case {
    const char* name;
    std::vector<size_t> requests;
    std::vector<size_t> calls;
  };
  const size_t B = RandomPool::kBlock;
  const std::vector<Case> cases = {
      {"single bytes within a block", {1, 1, 1}, {B}},
      {"a request that crosses into the next block", {B - 1, 2}, {B, B}},
      {"exactly a block's worth in pieces", {B / 2, B / 2, 1}, {B, B}},
      {"a block or more goes to the source directly", {B, 3 * B + 5}, {B, 3 * B + 5}},
      {"nothing asked", {0}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingSource source;
    RandomPool pool(source.Fn());
    uint8_t expected = 0;
    for (size_t n : c.requests) {
      std::vector<uint8_t> out(n, 0xAA);
      pool.Fill(out);
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], expected++) << "byte " << i << " of a request of " << n;
    }
    EXPECT_EQ(source.calls, c.calls);
  }
}

TEST(RandomPoolTest, ConcurrentDrawsNeverShareAByte) {
  // Every block holds each value once, so each value comes out exactly as often as there were blocks.
  CountingSource source;
  RandomPool pool(source.Fn());
  constexpr int kThreads = 4;
  constexpr int kBlocksEach = 8;
  std::array<std::vector<uint8_t>, kThreads> drawn;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = 0; i < kBlocksEach * RandomPool::kBlock; ++i) {
        uint8_t b;
        pool.Fill({&b, 1});
        drawn[t].push_back(b);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::array<int, 256> seen{};
  for (const auto& d : drawn) {
    for (uint8_t b : d) ++seen[b];
  }
  for (int v = 0; v < 256; ++v) EXPECT_EQ(seen[v], kThreads * kBlocksEach) << "value " << v;
  EXPECT_EQ(source.calls.size(), static_cast<size_t>(kThreads * kBlocksEach));
}

TEST(RandomPoolTest, TheSecureSourceGivesVaryingBytes) {
  RandomPool pool;
  std::set<uint8_t> values;
  for (int i = 0; i < 1000; ++i) {
    uint8_t b;
    pool.Fill({&b, 1});
    values.insert(b);
  }
  // A thousand draws from 256 values: a stuck or repeating source would show far fewer.
  EXPECT_GT(values.size(), 200u);
}

}  // namespace
}  // namespace base
