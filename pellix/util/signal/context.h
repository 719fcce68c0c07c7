// The Signal library's context: its crypto provider over OpenSSL (random, HMAC-SHA256, SHA-512, AES-CBC and AES-CTR)
// and a recursive lock, so one context may serve several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

struct signal_context;

namespace pellix::signal {

class Context {
 public:
  // Fills the buffer with random bytes.
  using RandomSource = std::function<void(uint8_t* data, size_t len)>;

  Context();
  // For tests that need the library's output as fixed bytes: every key and signature nonce it draws comes from
  // `random` instead of the operating system.
  explicit Context(RandomSource random);
  ~Context();
  Context(Context&&) noexcept;
  Context& operator=(Context&&) noexcept;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  signal_context* get() const;

  // What the library's callbacks reach through their user data; defined in the source file only.
  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The error of a failed library call: its code and what it means, with the code as its payload.
struct LibraryCode {
  int Code = 0;
};
base::Error LibraryError(int code);
// True when the error or one it wraps is a library failure with this code (SG_ERR_...).
bool IsLibraryError(const base::Error& err, int code);

}  // namespace pellix::signal
