// The Signal library's context: its crypto provider over OpenSSL (random, HMAC-SHA256, SHA-512, AES-CBC and AES-CTR)
// and a recursive lock, so one context may serve several threads.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

struct signal_context;

namespace pellix::signal {

class Context {
 public:
  Context();
  ~Context();
  Context(Context&&) noexcept;
  Context& operator=(Context&&) noexcept;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  signal_context* get() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The error of a failed library call: its code and what it means.
base::Error LibraryError(int code);

}  // namespace pellix::signal
