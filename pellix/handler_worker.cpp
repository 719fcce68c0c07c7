/*
 * Each thread serves one lane, a job queue with its flags, which it co-owns so that the lane
 * outlives the worker after a detach. Run feeds the current lane and starts a thread when there is
 * none, Abandon moves it to the retired ones, and Stop ends them all. Where both locks are needed,
 * mu_ is taken before a lane's mu.
 */
#include "pellix/handler_worker.h"

#include "base/executor.h"

namespace pellix {

HandlerWorker::~HandlerWorker() { Stop(); }

void HandlerWorker::Stop() {
  std::vector<Thread> all;
  {
    std::lock_guard g(mu_);
    stopped_ = true;
    if (current_) all.push_back(std::move(*current_));
    current_.reset();
    for (auto& t : retired_) all.push_back(std::move(t));
    retired_.clear();
  }
  for (auto& t : all) {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard g(t.lane->mu);
      t.lane->stopped = true;
      dropped.swap(t.lane->jobs);
    }
    t.lane->cv.notify_all();
  }
  // Joined without mu_ held, since a running handler may itself call Run or Abandon and would
  // otherwise wait for it forever.
  for (auto& t : all) {
    if (t.thread.get_id() == std::this_thread::get_id()) {
      t.thread.detach();
    } else {
      t.thread.join();
    }
  }
}

void HandlerWorker::Loop(const std::shared_ptr<Lane>& lane) {
  std::unique_lock lock(lane->mu);
  for (;;) {
    lane->cv.wait(lock, [&] { return lane->stopped || lane->retiring || !lane->jobs.empty(); });
    // A retiring lane still works off its queue before it ends; a stopped one leaves at once.
    if (lane->stopped || lane->jobs.empty()) break;
    auto fn = std::move(lane->jobs.front());
    lane->jobs.pop_front();
    lock.unlock();
    base::RunCatching(fn);
    // Destroys what the handler captured before the lock is taken again.
    fn = nullptr;
    lock.lock();
  }
  lane->ended = true;
}

void HandlerWorker::Run(std::function<void()> fn) {
  std::vector<Thread> reap;
  {
    std::lock_guard g(mu_);
    if (stopped_) return;
    for (auto it = retired_.begin(); it != retired_.end();) {
      bool ended;
      {
        std::lock_guard lg(it->lane->mu);
        ended = it->lane->ended;
      }
      if (ended) {
        reap.push_back(std::move(*it));
        it = retired_.erase(it);
      } else {
        ++it;
      }
    }
    if (!current_) {
      auto lane = std::make_shared<Lane>();
      current_ = Thread{lane, std::thread([lane] { Loop(lane); })};
    }
    {
      std::lock_guard lg(current_->lane->mu);
      current_->lane->jobs.push_back(std::move(fn));
    }
    current_->lane->cv.notify_one();
  }
  for (auto& t : reap) t.thread.join();
}

void HandlerWorker::Abandon() {
  std::lock_guard g(mu_);
  if (!current_) return;
  {
    std::lock_guard lg(current_->lane->mu);
    current_->lane->retiring = true;
  }
  current_->lane->cv.notify_all();
  retired_.push_back(std::move(*current_));
  current_.reset();
}

}  // namespace pellix
