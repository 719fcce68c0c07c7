#include "base/throw_trace.h"

#include <cxxabi.h>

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

std::optional<StackTrace> ThrowTraces::OfCaught() const {
  const std::type_info* caught = abi::__cxa_current_exception_type();
  if (caught == nullptr || type_ == nullptr || *caught != *type_) return std::nullopt;
  // A standard exception's object tells it from another of the same type (one thrown earlier, caught and stored,
  // then rethrown): the thrown object is the caught one's most derived object.
  const void* object = nullptr;
  try {
    throw;
  } catch (const std::exception& e) {
    object = dynamic_cast<const void*>(&e);
  } catch (...) {
  }
  if (object != nullptr && object != thrown_) return std::nullopt;
  return trace_;
}

std::string ThrowTraces::PanicStack() const {
  if (auto thrown = OfCaught()) return "stack of the throw:\n" + thrown->Text();
  return "stack of the catch (where it was thrown is not known):\n" + StackTrace::Here(1).Text();
}

}  // namespace base
