// Throws recorded with their stacks while a ThrowTraces lives, and told apart from throws it did not see.
#include "base/throw_trace.h"

#include <gtest/gtest.h>
#include <unwind.h>

#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

namespace base {
namespace {

[[gnu::noinline]] void ThrowAMessage() { throw std::runtime_error("thrown here"); }
[[gnu::noinline]] int ReachPastTheEnd() { return std::vector<int>{}.at(3); }
[[gnu::noinline]] void ThrowAnInt() { throw 7; }
[[gnu::noinline]] std::string CatchWithoutTheThrow(const ThrowTraces& traces, const std::exception_ptr& stored) {
  try {
    std::rethrow_exception(stored);
  } catch (...) {
    return traces.PanicStack();
  }
}
[[gnu::noinline]] StackTrace TakeATrace() { return StackTrace::Here(); }

// The first line of a stack text.
std::string FirstFrame(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST(StackTrace, NamesItsFramesFromTheSymbols) {
  const StackTrace trace = TakeATrace();
  ASSERT_FALSE(trace.Empty());
  const std::string text = trace.Text();
  EXPECT_EQ(FirstFrame(text), " 0# base::(anonymous namespace)::TakeATrace()") << text;
  EXPECT_NE(text.find("\n 1# base::(anonymous namespace)::StackTrace_NamesItsFramesFromTheSymbols_Test::TestBody()\n"),
            std::string::npos)
      << text;
}

// The throw's stack starts at the thrower, whatever it throws and whoever throws it (our code or the standard
// library), and the stack of the catch is not what is logged.
TEST(ThrowTraces, ACaughtThrowHasTheStackItWasThrownFrom) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer takes the run time's throw over for itself, so throws never reach our hook there: the traces
  // fall back to the catch's stack, and say so.
  GTEST_SKIP() << "AddressSanitizer keeps the run time's throw to itself";
#endif
  const struct {
    void (*fn)();
    std::string first;  // the start of the innermost frame
  } cases[] = {
      {ThrowAMessage, " 0# base::(anonymous namespace)::ThrowAMessage()\n"},
      {ThrowAnInt, " 0# base::(anonymous namespace)::ThrowAnInt()\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    const ThrowTraces traces;
    std::string logged;
    try {
      c.fn();
    } catch (...) {
      ASSERT_TRUE(traces.OfCaught().has_value());
      logged = traces.PanicStack();
    }
    const std::string head = "stack of the throw:\n";
    ASSERT_TRUE(logged.starts_with(head)) << logged;
    EXPECT_TRUE(logged.substr(head.size()).starts_with(c.first)) << logged;
    EXPECT_EQ(logged.find("PanicStack"), std::string::npos) << logged;
  }
  // The standard library's throw (its own frames may have no names) is followed by the function that called it.
  const ThrowTraces traces;
  std::string logged;
  try {
    (void)ReachPastTheEnd();
  } catch (...) {
    logged = traces.PanicStack();
  }
  const std::string head = "stack of the throw:\n";
  ASSERT_TRUE(logged.starts_with(head)) << logged;
  // The symbol tables do not know inlined calls: vector::at is the caller's frame, and the thrower is the library.
  const std::string first = FirstFrame(logged.substr(head.size()));
  EXPECT_TRUE(first.starts_with(" 0# std::") || first.ends_with("libstdc++.so.6")) << logged;
  EXPECT_LT(logged.find("ReachPastTheEnd()"), logged.find("TestBody()")) << logged;
}

// A throw this did not see (on another thread, before it lived, or one of the same type stored and rethrown after a
// later one) is logged with the stack of the catch, which says so.
TEST(ThrowTraces, AThrowItDidNotSeeIsLoggedWithTheStackOfTheCatch) {
  std::exception_ptr elsewhere, elsewhere_int;
  std::thread([&] {
    const ThrowTraces theirs;
    try {
      ThrowAMessage();
    } catch (...) {
      elsewhere = std::current_exception();
    }
    try {
      ThrowAnInt();
    } catch (...) {
      elsewhere_int = std::current_exception();
    }
  }).join();
  std::exception_ptr before;
  try {
    ThrowAMessage();
  } catch (...) {
    before = std::current_exception();
  }
  const ThrowTraces traces;
  std::exception_ptr same_type;
  try {
    ThrowAMessage();
  } catch (...) {
    same_type = std::current_exception();
  }
  try {
    ThrowAMessage();  // the latest throw this saw, of the same type as the stored one
  } catch (...) {
  }
  const auto expect_the_catch = [&](const std::exception_ptr& stored) {
    const std::string logged = CatchWithoutTheThrow(traces, stored);
    const std::string head = "stack of the catch (where it was thrown is not known):\n";
    ASSERT_TRUE(logged.starts_with(head)) << logged;
    EXPECT_TRUE(logged.substr(head.size()).starts_with(" 0# base::(anonymous namespace)::CatchWithoutTheThrow("))
        << logged;
  };
  for (const auto& stored : {elsewhere, before, same_type}) expect_the_catch(stored);
  // A value that is not a standard exception, thrown on the other thread, after one of its type thrown here.
  try {
    ThrowAnInt();
  } catch (...) {
  }
  expect_the_catch(elsewhere_int);
}

// A foreign exception (another language's, raised through the unwinder) caught by a catch-all after a C++ throw was
// recorded: the run time knows neither its type nor its object, so the stack of the catch is logged.
_Unwind_Exception g_foreign{};
[[gnu::noinline]] void RaiseAForeignException() {
  g_foreign.exception_class = 0x464f524549474e00;  // "FOREIGN\0", not the C++ run time's
  g_foreign.exception_cleanup = [](_Unwind_Reason_Code, _Unwind_Exception*) {};
  _Unwind_RaiseException(&g_foreign);
}

TEST(ThrowTraces, AForeignExceptionIsLoggedWithTheStackOfTheCatch) {
  const ThrowTraces traces;
  try {
    ThrowAMessage();
  } catch (...) {
  }
  std::string logged;
  bool known = true;
  try {
    RaiseAForeignException();
  } catch (...) {
    known = traces.OfCaught().has_value();
    logged = traces.PanicStack();
  }
  EXPECT_FALSE(known);
  EXPECT_TRUE(logged.starts_with("stack of the catch (where it was thrown is not known):\n 0# ")) << logged;
  EXPECT_NE(logged.find("AForeignExceptionIsLoggedWithTheStackOfTheCatch"), std::string::npos) << logged;
}

// Nested: a throw that leaves the inner one on its way to the outer one's catch is the outer one's too; once the
// inner one has gone, throws are the outer one's alone, and with none living nothing is recorded.
TEST(ThrowTraces, NestedOnesAllSeeTheThrow) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer takes the run time's throw over for itself, so throws never reach our hook there: the traces
  // fall back to the catch's stack, and say so.
  GTEST_SKIP() << "AddressSanitizer keeps the run time's throw to itself";
#endif
  const ThrowTraces outer;
  try {
    const ThrowTraces inner;
    ThrowAMessage();
  } catch (...) {
    const auto trace = outer.OfCaught();
    ASSERT_TRUE(trace.has_value());
    EXPECT_TRUE(trace->Text().starts_with(" 0# base::(anonymous namespace)::ThrowAMessage()\n"));
  }
  try {
    ThrowAnInt();
  } catch (...) {
    EXPECT_TRUE(outer.OfCaught().has_value());
  }
}

}  // namespace
}  // namespace base
