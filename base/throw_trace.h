// Where a caught exception was thrown. A recovery point catches a panic once the stack has unwound, so a trace taken
// in its catch no longer holds the frames that threw. While a ThrowTraces lives on a thread, every throw on that
// thread keeps the stack it was thrown from, and the recovery point's catch logs the one of the exception it caught.
#pragma once

#include <optional>
#include <string>
#include <typeinfo>

#include "base/stack_trace.h"

namespace base {

class ThrowTraces {
 public:
  ThrowTraces() noexcept;
  ~ThrowTraces();
  ThrowTraces(const ThrowTraces&) = delete;
  ThrowTraces& operator=(const ThrowTraces&) = delete;

  // Inside a catch: the stack that the exception being handled was thrown from, when it was thrown on this thread
  // while this lived; none for one thrown elsewhere (another thread, or before) and rethrown here, and none for a
  // foreign exception (one that is not C++'s).
  std::optional<StackTrace> OfCaught() const;

  // Inside a catch, what a recovery point logs after the panic's text: "stack of the throw:\n" and that stack, or,
  // when it is not known, "stack of the catch (where it was thrown is not known):\n" and the stack of the caller.
  [[gnu::noinline]] std::string PanicStack() const;

  // Called by the run time's throw on this thread (nothing else calls it): records the throw in every ThrowTraces
  // that lives on the thread.
  static void Record(const void* object, const std::type_info* type) noexcept;

 private:
  ThrowTraces* outer_;  // the one that lived on this thread before this one, if any
  // The last throw recorded; written and read on this thread only.
  const void* thrown_ = nullptr;
  const std::type_info* type_ = nullptr;
  StackTrace trace_;
};

}  // namespace base
