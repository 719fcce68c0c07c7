// A library loaded by the stack trace tests: its entry calls back through a function that only its symbol table
// names. Built twice with the inner function under two names of the same length, so that both builds place it at the
// same offset and a trace named from the wrong build's table shows the wrong name.
#define TOLM_STRINGIFY2(x) #x
#define TOLM_STRINGIFY(x) TOLM_STRINGIFY2(x)

extern "C" {

[[gnu::noinline, gnu::visibility("hidden")]] void TRACE_LIB_INNER(void (*fn)(void*), void* arg) {
  fn(arg);
  asm volatile("" ::: "memory");  // keeps the call a call, not a jump, so that this frame stays on the stack
}

[[gnu::visibility("default")]] void tolm_trace_lib_call(void (*fn)(void*), void* arg) {
  TRACE_LIB_INNER(fn, arg);
  asm volatile("" ::: "memory");
}

}
