// Waiting on several channels at once: the first case that can receive wins.
#pragma once

#include <cstddef>
#include <optional>
#include <tuple>
#include <utility>

#include "base/chan.h"
#include "base/context.h"

namespace base {

namespace detail {
struct SelectAccess;
}

// One receive case of a Select. After Select chose it, `value` holds the received value, or nullopt when the channel
// was closed and drained.
template <class T>
class RecvCase {
 public:
  explicit RecvCase(Chan<T> ch) : ch_(std::move(ch)) {}

  std::optional<T> value;

 private:
  friend struct detail::SelectAccess;

  bool TryTake(detail::SelectWaiter* w) {
    auto r = ch_.s_->PollFor(w);
    if (r.kind == Chan<T>::Kind::kNone) return false;
    value = std::move(r.value);
    return true;
  }
  detail::SelectSource* Source() { return ch_.s_.get(); }

  Chan<T> ch_;
};

namespace detail {
struct SelectAccess {
  template <class C>
  static bool TryTake(C& c, SelectWaiter* w) {
    return c.TryTake(w);
  }
  template <class C>
  static SelectSource* Source(C& c) {
    return c.Source();
  }
};

template <class... Cases, size_t... I>
std::optional<size_t> TryCases(SelectWaiter* w, std::index_sequence<I...>, Cases&... cases) {
  std::optional<size_t> hit;
  ((hit || !SelectAccess::TryTake(cases, w) || (hit = I, true)), ...);
  return hit;
}
}  // namespace detail

// Blocks until one case can receive (a value, or the end of a closed channel) and returns its index; when several are
// ready the earliest listed wins. Returns the context's error when it ends first; no case has received then.
template <class... Cases>
Result<size_t> Select(const Context& ctx, Cases&... cases) {
  constexpr auto kIndexes = std::index_sequence_for<Cases...>{};
  detail::SelectWaiter waiter;
  if (auto hit = detail::TryCases(&waiter, kIndexes, cases...)) return *hit;
  if (ctx.Done()) return Fail(*ctx.Err());

  (detail::SelectAccess::Source(cases)->AddWaiter(&waiter), ...);
  struct Leave {
    detail::SelectWaiter& w;
    std::tuple<Cases&...> cs;
    ~Leave() {
      std::apply([this](auto&... c) { (detail::SelectAccess::Source(c)->RemoveWaiter(&w), ...); }, cs);
    }
  } leave{waiter, std::tuple<Cases&...>(cases...)};
  DoneRegistration reg = ctx.OnDone([&waiter] { waiter.Signal(); });

  for (;;) {
    {
      std::lock_guard lock(waiter.mu);
      waiter.signaled = false;
    }
    if (auto hit = detail::TryCases(&waiter, kIndexes, cases...)) return *hit;
    // Giving up decides the select too; when a hand-off sender decided it first, its value is there to take.
    if (ctx.Done() && waiter.Decide()) return Fail(*ctx.Err());
    std::unique_lock lock(waiter.mu);
    waiter.cv.wait(lock, [&] { return waiter.signaled; });
  }
}

}  // namespace base
