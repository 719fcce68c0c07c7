// A collaborator that a feature cannot work without, handed over as a callable. It has no empty state: a hook
// struct built with one of these left out, or a constructor given nullptr, does not compile, and an empty
// std::function handed over fails there and then instead of being skipped later.
#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace pellix {

template <class Sig>
class Required;

template <class R, class... Args>
class Required<R(Args...)> {
 public:
  Required() = delete;
  Required(std::nullptr_t) = delete;

  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, Required> && std::is_invocable_r_v<R, F&, Args...>)
  Required(F&& f) : fn_(std::forward<F>(f)) {  // NOLINT(google-explicit-constructor): a hook is set by assignment
    if (!fn_) throw std::logic_error("a required collaborator was handed over empty");
  }

  R operator()(Args... args) const { return fn_(std::forward<Args>(args)...); }

 private:
  std::function<R(Args...)> fn_;
};

}  // namespace pellix
