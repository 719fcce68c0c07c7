// The run time's throw, taken over so that a throw can be recorded with its stack before anything unwinds (see
// base/throw_trace.h); it then hands the exception to the C++ run time's own throw, which does the rest. This file is
// built without debug information, so that a trace taken later in the throw (a crash report's, when nothing catches
// it) places the throw at the thrower and not here.
#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <typeinfo>

#include "base/throw_trace.h"

namespace {

using Throw = void (*)(void*, std::type_info*, void (*)(void*));

Throw RunTimeThrow() {
  static const Throw real = [] {
    auto* found = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
    if (found == nullptr) {
      std::fputs("the C++ run time's __cxa_throw was not found\n", stderr);
      std::abort();
    }
    return found;
  }();
  return real;
}

}  // namespace

namespace __cxxabiv1 {

extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  base::ThrowTraces::Record(object, type);
  RunTimeThrow()(object, type, destroy);
  __builtin_unreachable();
}

}  // namespace __cxxabiv1
