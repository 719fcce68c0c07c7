// A token bucket: `rate` tokens per second flow into a bucket that holds at most `burst`; each event takes one.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/context.h"
#include "base/steady_time.h"

namespace base {

inline const Error& kRateLimitDeadline = Error::Sentinel("rate: Wait would exceed context deadline");
inline const Error& kRateLimitBurst = Error::Sentinel("rate: Wait exceeds limiter's burst");

class RateLimiter {
 public:
  // The bucket starts full.
  RateLimiter(double rate_per_second, int64_t burst, std::shared_ptr<const Clock> clock = Clock::Real())
      : rate_(rate_per_second), burst_(burst), clock_(std::move(clock)), tokens_(static_cast<double>(burst)),
        last_(clock_->Steady()) {}
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Takes a token when one is there now.
  bool Allow() {
    std::lock_guard lock(mu_);
    RefillLocked();
    if (tokens_ >= 1) {
      tokens_ -= 1;
      return true;
    }
    return false;
  }

  // Waits for a token. Fails at once when the context's deadline comes before the token would, or when the burst is
  // zero; fails with the context's error when it ends while waiting (the token is then given back).
  Status Wait(const Context& ctx) {
    std::chrono::steady_clock::duration wait{};
    bool forever = false;  // no refill at all: only the context's end can stop the wait
    {
      std::lock_guard lock(mu_);
      if (burst_ < 1) return Fail(kRateLimitBurst);
      if (ctx.Done()) return Fail(*ctx.Err());
      RefillLocked();
      tokens_ -= 1;  // reserved now; a later caller waits behind us
      if (tokens_ >= 0) return Ok();
      if (rate_ <= 0) {
        tokens_ += 1;
        forever = true;
      } else {
        wait = SaturatingDuration(std::chrono::duration<double>(-tokens_ / rate_));
        auto deadline = ctx.Deadline();
        if (deadline && *deadline < SteadyAfter(wait)) {
          tokens_ += 1;
          return Fail(kRateLimitDeadline);
        }
      }
    }
    if (forever) {
      ctx.Wait();
      return Fail(*ctx.Err());
    }
    if (ctx.WaitFor(wait)) {
      std::lock_guard lock(mu_);
      tokens_ = std::min(tokens_ + 1, static_cast<double>(burst_));
      return Fail(*ctx.Err());
    }
    return Ok();
  }

 private:
  void RefillLocked() {
    auto now = clock_->Steady();
    if (now > last_) {
      double secs = std::chrono::duration<double>(now - last_).count();
      tokens_ = std::min(static_cast<double>(burst_), tokens_ + secs * rate_);
      last_ = now;
    }
  }

  std::mutex mu_;  // guards tokens_ and last_
  const double rate_;
  const int64_t burst_;
  std::shared_ptr<const Clock> clock_;
  double tokens_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace base
