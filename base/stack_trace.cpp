#include "base/stack_trace.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <unwind.h>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

namespace base {

namespace {

struct Walk {
  std::array<uintptr_t, StackTrace::kMaxFrames>* pcs;
  size_t* size;
  size_t skip;
};

std::string Demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

void Ignore(void*, const char*, int) {}

// libbacktrace's reading of the program's and libraries' symbols and debug information: made once, kept for the
// process (the library has no way to free it), safe to use from any thread.
backtrace_state* Symbols() {
  static backtrace_state* const state = backtrace_create_state(nullptr, /*threaded=*/1, &Ignore, nullptr);
  return state;
}

// A frame's place in the source: the function (a short name for a call inlined there), its file and line.
struct Place {
  std::string function, file;
  int line = 0;
};

struct Places {
  std::vector<Place> calls;  // innermost first: the inlined calls, then the frame's own function
};

// The full name of the symbol that holds `pc`, demangled; empty when the symbols do not place it.
std::string SymbolName(backtrace_state* symbols, uintptr_t pc) {
  std::string name;
  backtrace_syminfo(
      symbols, pc,
      [](void* arg, uintptr_t, const char* symbol, uintptr_t, uintptr_t) {
        if (symbol != nullptr) *static_cast<std::string*>(arg) = Demangled(symbol);
      },
      &Ignore, &name);
  if (!name.empty()) return name;
  // A library without its symbol table still names what it exports.
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(pc), &info) != 0 && info.dli_sname != nullptr) return Demangled(info.dli_sname);
  return {};
}

// The object file that holds `pc`; empty when none does.
std::string ObjectName(uintptr_t pc) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(pc), &info) != 0 && info.dli_fname != nullptr) return info.dli_fname;
  return {};
}

}  // namespace

StackTrace StackTrace::Here(size_t skip) noexcept {
  StackTrace trace;
  Walk walk{&trace.pcs_, &trace.size_, skip + 1};  // Here's own frame first
  _Unwind_Backtrace(
      [](_Unwind_Context* ctx, void* arg) -> _Unwind_Reason_Code {
        auto& w = *static_cast<Walk*>(arg);
        if (w.skip > 0) {
          --w.skip;
          return _URC_NO_REASON;
        }
        if (*w.size == w.pcs->size()) return _URC_END_OF_STACK;
        const uintptr_t pc = _Unwind_GetIP(ctx);
        if (pc == 0) return _URC_END_OF_STACK;
        (*w.pcs)[(*w.size)++] = pc;
        return _URC_NO_REASON;
      },
      &walk);
  return trace;
}

std::string StackTrace::Text() const {
  std::string out;
  size_t line = 0;
  auto add = [&](std::string_view what) { out += fmt::format("{:2}# {}\n", line++, what); };
  backtrace_state* symbols = Symbols();
  for (const uintptr_t pc : Frames()) {
    // A return address is just past its call: the call's own line is the byte before it.
    const uintptr_t call = pc - 1;
    Places places;
    std::string symbol;
    if (symbols != nullptr) {
      backtrace_pcinfo(
          symbols, call,
          [](void* arg, uintptr_t, const char* file, int lineno, const char* function) {
            if (function != nullptr) {
              static_cast<Places*>(arg)->calls.push_back({Demangled(function), file != nullptr ? file : "", lineno});
            }
            return 0;
          },
          &Ignore, &places);
      symbol = SymbolName(symbols, call);
    }
    // The debug information names a function briefly; the symbol, when there is one, in full.
    if (!places.calls.empty() && !symbol.empty()) places.calls.back().function = symbol;
    if (places.calls.empty() && !symbol.empty()) places.calls.push_back({symbol, "", 0});
    if (places.calls.empty()) {
      const std::string object = ObjectName(call);
      add(object.empty() ? fmt::format("{:#x}", pc) : fmt::format("{:#x} in {}", pc, object));
    }
    for (const Place& p : places.calls) {
      add(p.file.empty() ? p.function : fmt::format("{} at {}:{}", p.function, p.file, p.line));
    }
  }
  return out;
}

}  // namespace base
