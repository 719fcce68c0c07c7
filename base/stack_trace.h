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

  // One line per frame, innermost first, as " 0# pellix::Fn(int)": the function's name comes from the symbol table
  // of the program or library that holds it (a call inlined into a frame is named by that frame's function); a frame
  // that no symbol places shows its address and the file that holds it. The debug information is not read: in our
  // builds it is compressed, and reading it would cost hundreds of MB. The first trace of a file reads its symbol
  // table once for the process, a few MB at most, shared by every thread.
  std::string Text() const;

 private:
  std::array<uintptr_t, kMaxFrames> pcs_{};
  size_t size_ = 0;
};

}  // namespace base
