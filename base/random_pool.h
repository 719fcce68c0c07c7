// Bytes from the secure random source, drawn from it a block at a time. Each call into the source pays a fixed
// setup (the generator re-keys its cipher) that outweighs producing a few bytes, and some callers want one or two
// bytes per message. Every byte is handed out once and wiped from the block as it goes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <utility>

namespace base {

class RandomPool {
 public:
  static constexpr size_t kBlock = 256;
  // Fills the span with fresh bytes, or ends the process when it cannot (nothing may go on without them).
  using Source = std::function<void(std::span<uint8_t>)>;

  // Draws from the system's secure generator.
  RandomPool();
  explicit RandomPool(Source source);
  ~RandomPool();
  RandomPool(const RandomPool&) = delete;
  RandomPool& operator=(const RandomPool&) = delete;

  // Requests of a block or more go to the source directly.
  void Fill(std::span<uint8_t> out);

 private:
  const Source source_;
  std::mutex mu_;  // guards block_ and next_
  std::array<uint8_t, kBlock> block_{};
  size_t next_ = kBlock;  // the first byte of block_ not handed out yet
};

}  // namespace base
