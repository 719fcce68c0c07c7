#include "base/throw_trace.h"

#include <cxxabi.h>

#include <cstring>
#include <exception>

namespace base {

namespace {
// The innermost ThrowTraces living on this thread; a plain pointer, so the run time's throw can read it at any time.
constinit thread_local ThrowTraces* t_innermost = nullptr;
}  // namespace

ThrowTraces::ThrowTraces() noexcept : outer_(t_innermost) { t_innermost = this; }

ThrowTraces::~ThrowTraces() { t_innermost = outer_; }

void ThrowTraces::Record(const void* object, const std::type_info* type) noexcept {
  if (t_innermost == nullptr) return;
  // The frames of this function and of the throw hook that called it are left out: the trace starts at the thrower.
  const StackTrace trace = StackTrace::Here(2);
  for (ThrowTraces* t = t_innermost; t != nullptr; t = t->outer_) {
    t->thrown_ = object;
    t->type_ = type;
    t->trace_ = trace;
  }
}

namespace {

// The thrown object of the exception being handled (the one its throw made, also when it is handled through a
// rethrown exception_ptr); none for a foreign exception (not C++'s), whose type and object the C++ run time does not
// know, and outside a catch.
const void* CaughtObject() {
  const std::exception_ptr caught = std::current_exception();
  if (!caught) return nullptr;
  // libstdc++'s exception_ptr is the pointer to the thrown object and nothing else.
  static_assert(sizeof(std::exception_ptr) == sizeof(void*));
  const void* object = nullptr;
  std::memcpy(&object, &caught, sizeof object);
  return object;
}

}  // namespace

std::optional<StackTrace> ThrowTraces::OfCaught() const {
  if (type_ == nullptr) return std::nullopt;
  // The object tells the throw from another of the same type (one thrown earlier or on another thread, stored,
  // then rethrown here), whatever the type; a foreign exception has none, and is not asked for its type.
  const void* object = CaughtObject();
  if (object == nullptr || object != thrown_) return std::nullopt;
  const std::type_info* caught = abi::__cxa_current_exception_type();
  if (caught == nullptr || *caught != *type_) return std::nullopt;
  return trace_;
}

std::string ThrowTraces::PanicStack() const {
  if (auto thrown = OfCaught()) return "stack of the throw:\n" + thrown->Text();
  return "stack of the catch (where it was thrown is not known):\n" + StackTrace::Here(1).Text();
}

}  // namespace base
