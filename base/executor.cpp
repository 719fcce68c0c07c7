/*
 * Runs posted tasks on threads started on demand, and keeps a strand's tasks in order by putting a
 * single drain task on that pool. Both classes hold their queue and flags in a state that the
 * worker lambdas co-own, so a loop or drain can finish after its owner object is gone. Tasks run
 * with the mutex released, so a task may itself post. A worker that times out hands its thread
 * object to the ended list, and a later Post or Stop joins it.
 */
#include "base/executor.h"

#include <exception>
#include <utility>

#include "base/log/logger.h"

namespace base {

void RunCatching(std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log::Default().Error("task panicked", {{"panic", e.what()}});
  } catch (...) {
    log::Default().Error("task panicked", {{"panic", "unknown exception"}});
  }
}

Executor::Executor(Options options) : s_(std::make_shared<State>()) {
  // With a limit of zero, Post would queue tasks that no thread ever runs.
  if (options.max_threads == 0) options.max_threads = 1;
  s_->options = options;
}

Executor::~Executor() { Stop(); }

bool Executor::Post(std::function<void()> fn) {
  std::vector<std::thread> reap;  // joined outside the lock
  {
    std::lock_guard lock(s_->mu);
    if (s_->stopped) return false;
    s_->queue.push_back(std::move(fn));
    reap.swap(s_->ended);
    // A thread is added only when queued tasks outnumber the idle threads: with one idle thread
    // and two tasks queued, 1 >= 2 fails and a second thread starts. At the limit the notify may
    // find nobody waiting, which loses nothing because a busy worker checks the queue before it
    // waits.
    if (s_->idle >= s_->queue.size() || s_->threads.size() >= s_->options.max_threads) {
      s_->work.notify_one();
    } else {
      std::thread t([s = s_] { Loop(s); });
      auto id = t.get_id();
      s_->threads.emplace(id, std::move(t));  // before the thread can take the lock
    }
  }
  // A thread shows up in ended only after it has given up the mutex, so these joins wait just for
  // it to return.
  for (auto& t : reap) t.join();
  return true;
}

void Executor::Loop(const std::shared_ptr<State>& s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    if (s->stopped) break;
    if (!s->queue.empty()) {
      auto fn = std::move(s->queue.front());
      s->queue.pop_front();
      lock.unlock();
      RunCatching(fn);
      fn = nullptr;  // what the task held goes before the next one starts
      lock.lock();
      continue;
    }
    ++s->idle;
    bool woke;
    if (s->options.idle_timeout.count() > 0) {
      // The predicate is checked once more at the timeout, so woke is false only when there is
      // neither a task nor a stop.
      woke = s->work.wait_for(lock, s->options.idle_timeout, [&] { return s->stopped || !s->queue.empty(); });
    } else {
      s->work.wait(lock, [&] { return s->stopped || !s->queue.empty(); });
      woke = true;
    }
    --s->idle;
    if (!woke) break;
  }
  // Leave the thread object to be joined by whoever comes next; Stop may already have taken (or detached) it.
  auto self = s->threads.find(std::this_thread::get_id());
  if (self != s->threads.end()) {
    s->ended.push_back(std::move(self->second));
    s->threads.erase(self);
  }
}

void Executor::Stop() {
  std::deque<std::function<void()>> dropped;
  std::vector<std::thread> join;
  {
    std::lock_guard lock(s_->mu);
    s_->stopped = true;
    dropped.swap(s_->queue);
    for (auto& [id, t] : s_->threads) {
      if (id == std::this_thread::get_id()) {
        t.detach();  // the caller's own thread: it ends by itself once its task returns
      } else {
        join.push_back(std::move(t));
      }
    }
    s_->threads.clear();
    for (auto& t : s_->ended) join.push_back(std::move(t));
    s_->ended.clear();
    s_->work.notify_all();
  }
  dropped.clear();  // outside the lock: a dropped task may own things whose release posts or stops
  for (auto& t : join) t.join();
}

size_t Executor::Threads() const {
  std::lock_guard lock(s_->mu);
  return s_->threads.size();
}

Strand::Strand(Executor& executor) : executor_(executor), s_(std::make_shared<State>()) {}

Strand::~Strand() {
  // Declared ahead of the locked scope so that the dropped tasks are destroyed after the mutex is
  // released.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    dropped.swap(s_->queue);
  }
}

bool Strand::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return false;
    s_->queue.push_back(std::move(fn));
    // The current drain will reach this task, since it clears running under the same mutex and
    // only when the queue is empty or the strand closed.
    if (s_->running) return true;
    s_->running = true;
  }
  if (executor_.Post([s = s_] { Drain(s); })) return true;
  std::deque<std::function<void()>> dropped;
  std::lock_guard lock(s_->mu);
  // No drain was queued to clear the flag; left set, it would make later posts queue their task
  // and return true with nothing to run it.
  s_->running = false;
  dropped.swap(s_->queue);
  return false;
}

void Strand::Drain(const std::shared_ptr<State>& s) {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(s->mu);
      if (s->closed || s->queue.empty()) {
        s->running = false;
        return;
      }
      fn = std::move(s->queue.front());
      s->queue.pop_front();
    }
    RunCatching(fn);
  }
}

}  // namespace base
