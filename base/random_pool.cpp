/*
 * Serves small requests from a block kept under the mutex and refilled when used up, and passes
 * large ones straight to the source.
 */
#include "base/random_pool.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace base {
namespace {

void SecureRandom(std::span<uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    std::fputs("random: the secure random source failed\n", stderr);
    std::abort();
  }
}

}  // namespace

RandomPool::RandomPool() : RandomPool(SecureRandom) {}

RandomPool::RandomPool(Source source) : source_(std::move(source)) {}

// Bytes not handed out yet are still in the block and are wiped here.
RandomPool::~RandomPool() { OPENSSL_cleanse(block_.data(), block_.size()); }

void RandomPool::Fill(std::span<uint8_t> out) {
  // This path takes no lock, so a source must allow calls from several threads at once.
  if (out.size() >= kBlock) {
    source_(out);
    return;
  }
  std::lock_guard lock(mu_);
  while (!out.empty()) {
    if (next_ == kBlock) {
      source_(block_);
      next_ = 0;
    }
    // With one byte left, a request for two takes it, refills and takes another.
    const size_t n = std::min(out.size(), kBlock - next_);
    std::copy_n(block_.begin() + static_cast<std::ptrdiff_t>(next_), n, out.begin());
    OPENSSL_cleanse(block_.data() + next_, n);
    next_ += n;
    out = out.subspan(n);
  }
}

}  // namespace base
