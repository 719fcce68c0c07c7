// Request-scoped cancellation, deadlines and values, passed explicitly down every call chain.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace base {

inline const Error& kCanceled = Error::Sentinel("context canceled");
inline const Error& kDeadlineExceeded = Error::Sentinel("context deadline exceeded");

using CancelFunc = std::function<void()>;

// A typed key for Context values. Identity is the key object's address, so declare each key once as a static or
// inline const object; two keys never collide even when their types match.
template <class T>
class ContextKey {
 public:
  constexpr ContextKey() = default;
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
};

namespace detail {
struct CancelState;
struct DoneEntry;
struct ContextNode;
}  // namespace detail

// Unregisters an OnDone callback when destroyed. Once the destructor returns, the callback is not running and will
// never run (when it is running on another thread at that moment, the destructor waits for it to finish).
class [[nodiscard]] DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&& other) noexcept;
  DoneRegistration& operator=(DoneRegistration&& other) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration();

  // Unregisters now; true when the callback had not started (and now never will).
  bool Release();

 private:
  friend class Context;
  DoneRegistration(std::weak_ptr<detail::CancelState> state, std::shared_ptr<detail::DoneEntry> entry);

  std::weak_ptr<detail::CancelState> state_;
  std::shared_ptr<detail::DoneEntry> entry_;
};

// A cheap, immutable handle. A derived context ends when its parent ends, when its own cancel function is called or
// when its deadline passes; ending a child never touches the parent.
class Context {
 public:
  // Never ends, holds no values. A default-constructed Context is the same.
  Context() = default;
  static Context Background();

  // The cancel function may be called any number of times from any thread; the first call ends the context with
  // kCanceled. Call it once the work is finished, to release what the parent keeps for the child.
  std::pair<Context, CancelFunc> WithCancel() const;
  // Ends with kDeadlineExceeded at the given time (at once when it has passed), or earlier with the parent.
  std::pair<Context, CancelFunc> WithDeadline(std::chrono::steady_clock::time_point deadline) const;
  // A timeout too long for the clock (such as duration::max()) never comes.
  std::pair<Context, CancelFunc> WithTimeout(std::chrono::steady_clock::duration timeout) const;

  // Keeps this context's values but never ends and has no deadline: for work handed on past the caller's lifetime.
  Context WithoutCancel() const;

  template <class T>
  Context WithValue(const ContextKey<T>& key, T value) const;
  // The value of the nearest context in the chain that set this key, or null.
  template <class T>
  const T* Value(const ContextKey<T>& key) const;

  bool Done() const;
  // kCanceled or kDeadlineExceeded (the very sentinel values) once done, nullopt before.
  std::optional<Error> Err() const;
  // The earliest deadline in the chain.
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;

  // Blocks until the context ends or the duration passes; true when it ended.
  bool WaitFor(std::chrono::steady_clock::duration timeout) const;
  bool WaitUntil(std::chrono::steady_clock::time_point when) const;
  // Blocks until the context ends (forever for Background).
  void Wait() const;

  // Runs fn once when the context ends: on the thread that ends it, or at once on this thread when it has already
  // ended. A context that can never end keeps nothing. An exception escaping fn is logged and goes no further.
  DoneRegistration OnDone(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<const detail::ContextNode> node) : node_(std::move(node)) {}
  Context WithValueErased(const void* key, std::shared_ptr<const void> value) const;
  const void* ValueErased(const void* key) const;
  std::pair<Context, CancelFunc> Derive(std::optional<std::chrono::steady_clock::time_point> deadline) const;
  const std::shared_ptr<detail::CancelState>& State() const;

  std::shared_ptr<const detail::ContextNode> node_;
};

template <class T>
Context Context::WithValue(const ContextKey<T>& key, T value) const {
  return WithValueErased(&key, std::make_shared<const T>(std::move(value)));
}

template <class T>
const T* Context::Value(const ContextKey<T>& key) const {
  return static_cast<const T*>(ValueErased(&key));
}

}  // namespace base
