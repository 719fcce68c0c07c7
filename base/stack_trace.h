// A thread's call stack, taken cheaply and named only when it is written out, for the logs of recovery points.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace base {

// Return addresses, innermost first. Taking one allocates nothing, so it can be taken while an exception is being
// thrown, also one that says memory ran out.
class StackTrace {
 public:
  static constexpr size_t kMaxFrames = 64;

  // The calling thread's stack from the caller of Here on, less the `skip` innermost frames after it.
  [[gnu::noinline]] static StackTrace Here(size_t skip = 0) noexcept;

  std::span<const uintptr_t> Frames() const { return {pcs_.data(), size_}; }
  bool Empty() const { return size_ == 0; }

  // One line per frame, innermost first, as " 0# pellix::Fn(int) at /src/pellix/fn.cpp:12": the names come from the
  // program's symbols and debug information (a call that was inlined into a frame gets a line of its own before it);
  // a frame with neither shows its address and the file that holds it.
  std::string Text() const;

 private:
  std::array<uintptr_t, kMaxFrames> pcs_{};
  size_t size_ = 0;
};

}  // namespace base
