#include "base/context.h"

#include <algorithm>
#include <exception>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/log/logger.h"
#include "base/steady_time.h"
#include "base/timer.h"

namespace base {
namespace detail {

// One registered callback. Its own small state machine lets an unregistering thread wait for a run that is under way
// on another thread, without holding any lock while the callback runs.
struct DoneEntry {
  enum class Phase { kPending, kRunning, kFinished };

  explicit DoneEntry(std::function<void(const Error&)> f) : fn(std::move(f)) {}

  void Run(const Error& err) {
    {
      std::lock_guard lock(mu);
      if (phase != Phase::kPending) return;
      phase = Phase::kRunning;
      runner = std::this_thread::get_id();
    }
    try {
      fn(err);
    } catch (const std::exception& e) {
      log::Default().Error("context callback failed", {{"panic", e.what()}});
    } catch (...) {
      log::Default().Error("context callback failed", {{"panic", "unknown exception"}});
    }
    std::function<void(const Error&)> drop;
    {
      std::lock_guard lock(mu);
      phase = Phase::kFinished;
      drop = std::move(fn);  // captured state is released outside the lock
    }
    cv.notify_all();
  }

  // True when the callback had not started and now never will.
  bool Cancel() {
    std::function<void(const Error&)> drop;
    std::unique_lock lock(mu);
    if (phase == Phase::kPending) {
      phase = Phase::kFinished;
      drop = std::move(fn);
      lock.unlock();
      return true;
    }
    // A callback that unregisters itself (directly or through what it calls) must not wait for itself.
    if (phase == Phase::kRunning && runner != std::this_thread::get_id()) {
      cv.wait(lock, [&] { return phase == Phase::kFinished; });
    }
    return false;
  }

  std::mutex mu;  // guards phase, runner and fn
  std::condition_variable cv;
  Phase phase = Phase::kPending;
  std::thread::id runner;
  std::function<void(const Error&)> fn;
};

struct CancelState {
  ~CancelState() {
    if (timer_id != 0) CancelScheduled(timer_id);
  }

  void Cancel(const Error& err) {
    std::unordered_map<DoneEntry*, std::shared_ptr<DoneEntry>> to_run;
    DoneRegistration link;
    uint64_t timer = 0;
    {
      std::lock_guard lock(mu);
      if (done.load(std::memory_order_relaxed)) return;
      error = err;
      done.store(true, std::memory_order_release);
      to_run.swap(entries);
      link = std::move(parent_link);
      timer = std::exchange(timer_id, 0);
    }
    cv.notify_all();
    if (timer != 0) CancelScheduled(timer);
    for (auto& [_, entry] : to_run) entry->Run(err);
    link.Release();
  }

  // Registers fn, or runs it at once when already done.
  std::shared_ptr<DoneEntry> Add(std::function<void(const Error&)> fn) {
    auto entry = std::make_shared<DoneEntry>(std::move(fn));
    std::optional<Error> already;
    {
      std::lock_guard lock(mu);
      if (done.load(std::memory_order_relaxed)) {
        already = error;
      } else {
        entries.emplace(entry.get(), entry);
      }
    }
    if (already) entry->Run(*already);
    return entry;
  }

  void Remove(DoneEntry* entry) {
    std::shared_ptr<DoneEntry> keep;
    std::lock_guard lock(mu);
    auto it = entries.find(entry);
    if (it != entries.end()) {
      keep = std::move(it->second);
      entries.erase(it);
    }
    // keep is destroyed after the lock is released.
  }

  // Guards error, entries, parent_link and timer_id, and every change of done (which is read without it).
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  std::optional<Error> error;
  std::optional<std::chrono::steady_clock::time_point> deadline;  // the earliest in the chain; fixed at creation
  std::unordered_map<DoneEntry*, std::shared_ptr<DoneEntry>> entries;
  DoneRegistration parent_link;
  uint64_t timer_id = 0;
};

struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  std::shared_ptr<CancelState> state;  // the nearest cancellable ancestor (or this node's own), null for none
  const void* key = nullptr;
  std::shared_ptr<const void> value;
};

}  // namespace detail

using detail::CancelState;
using detail::ContextNode;
using detail::DoneEntry;

// DoneRegistration

DoneRegistration::DoneRegistration(std::weak_ptr<CancelState> state, std::shared_ptr<DoneEntry> entry)
    : state_(std::move(state)), entry_(std::move(entry)) {}

DoneRegistration::DoneRegistration(DoneRegistration&& other) noexcept
    : state_(std::move(other.state_)), entry_(std::move(other.entry_)) {}

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& other) noexcept {
  if (this != &other) {
    Release();
    state_ = std::move(other.state_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

DoneRegistration::~DoneRegistration() { Release(); }

bool DoneRegistration::Release() {
  auto entry = std::move(entry_);
  auto state = std::exchange(state_, {}).lock();
  if (!entry) return false;
  bool not_started = entry->Cancel();
  if (state) state->Remove(entry.get());
  return not_started;
}

// Context

namespace {
const std::shared_ptr<CancelState> kNoState;
}

Context Context::Background() { return Context(); }

const std::shared_ptr<CancelState>& Context::State() const { return node_ ? node_->state : kNoState; }

std::pair<Context, CancelFunc> Context::WithCancel() const { return Derive(std::nullopt); }

std::pair<Context, CancelFunc> Context::WithDeadline(std::chrono::steady_clock::time_point deadline) const {
  return Derive(deadline);
}

std::pair<Context, CancelFunc> Context::WithTimeout(std::chrono::steady_clock::duration timeout) const {
  return Derive(SteadyAfter(timeout));
}

std::pair<Context, CancelFunc> Context::Derive(std::optional<std::chrono::steady_clock::time_point> deadline) const {
  auto state = std::make_shared<CancelState>();
  const auto& parent = State();
  auto parent_deadline = Deadline();
  // A parent that ends first makes a timer of our own useless: its end reaches us anyway.
  bool own_timer = deadline && (!parent_deadline || *deadline < *parent_deadline);
  state->deadline = own_timer ? deadline : parent_deadline;

  auto node = std::make_shared<ContextNode>();
  node->parent = node_;
  node->state = state;

  if (parent) {
    std::weak_ptr<CancelState> weak = state;
    auto entry = parent->Add([weak](const Error& err) {
      if (auto s = weak.lock()) s->Cancel(err);
    });
    DoneRegistration link(parent, std::move(entry));
    std::lock_guard lock(state->mu);
    if (!state->done.load(std::memory_order_relaxed)) state->parent_link = std::move(link);
  }
  if (own_timer && !state->done.load(std::memory_order_acquire)) {
    if (*deadline <= std::chrono::steady_clock::now()) {
      state->Cancel(kDeadlineExceeded);
    } else {
      std::weak_ptr<CancelState> weak = state;
      uint64_t id = detail::ScheduleAt(*deadline, [weak] {
        if (auto s = weak.lock()) s->Cancel(kDeadlineExceeded);
      });
      std::lock_guard lock(state->mu);
      if (state->done.load(std::memory_order_relaxed)) {
        detail::CancelScheduled(id);
      } else {
        state->timer_id = id;
      }
    }
  }

  std::weak_ptr<CancelState> weak = state;
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->Cancel(kCanceled);
  };
  return {Context(std::move(node)), std::move(cancel)};
}

Context Context::WithoutCancel() const {
  if (!node_) return Context();
  auto node = std::make_shared<ContextNode>();
  node->parent = node_;  // for the values only: the lookup walks the chain, the end state is not inherited
  return Context(std::move(node));
}

Context Context::WithValueErased(const void* key, std::shared_ptr<const void> value) const {
  auto node = std::make_shared<ContextNode>();
  node->parent = node_;
  node->state = State();
  node->key = key;
  node->value = std::move(value);
  return Context(std::move(node));
}

const void* Context::ValueErased(const void* key) const {
  for (const ContextNode* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

bool Context::Done() const {
  const auto& s = State();
  return s && s->done.load(std::memory_order_acquire);
}

std::optional<Error> Context::Err() const {
  const auto& s = State();
  if (!s) return std::nullopt;
  std::lock_guard lock(s->mu);
  return s->error;
}

std::optional<std::chrono::steady_clock::time_point> Context::Deadline() const {
  const auto& s = State();
  return s ? s->deadline : std::nullopt;
}

bool Context::WaitFor(std::chrono::steady_clock::duration timeout) const {
  return WaitUntil(SteadyAfter(timeout));
}

bool Context::WaitUntil(std::chrono::steady_clock::time_point when) const {
  const auto& s = State();
  if (!s) {
    std::this_thread::sleep_until(when);
    return false;
  }
  std::unique_lock lock(s->mu);
  return s->cv.wait_until(lock, when, [&] { return s->done.load(std::memory_order_relaxed); });
}

void Context::Wait() const {
  const auto& s = State();
  if (!s) {
    // Background never ends.
    std::mutex mu;  // guards nothing: the wait needs a lock of its own
    std::condition_variable cv;
    std::unique_lock lock(mu);
    cv.wait(lock, [] { return false; });
    return;
  }
  std::unique_lock lock(s->mu);
  s->cv.wait(lock, [&] { return s->done.load(std::memory_order_relaxed); });
}

DoneRegistration Context::OnDone(std::function<void()> fn) const {
  const auto& s = State();
  if (!s) return {};
  auto entry = s->Add([fn = std::move(fn)](const Error&) { fn(); });
  return DoneRegistration(s, std::move(entry));
}

}  // namespace base
