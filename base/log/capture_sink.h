// A sink that keeps every record in memory, for tests that assert on what was logged.
#pragma once

#include <mutex>
#include <string_view>
#include <vector>

#include "base/log/logger.h"

namespace base::log {

class CaptureSink : public Sink {
 public:
  void Write(const Record& record) override {
    std::lock_guard lock(mu_);
    records_.push_back(record);
  }

  std::vector<Record> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }

  // The records whose message equals msg, in order.
  std::vector<Record> WithMessage(std::string_view msg) const {
    std::lock_guard lock(mu_);
    std::vector<Record> out;
    for (const auto& r : records_) {
      if (r.message == msg) out.push_back(r);
    }
    return out;
  }

  void Clear() {
    std::lock_guard lock(mu_);
    records_.clear();
  }

 private:
  mutable std::mutex mu_;  // guards records_
  std::vector<Record> records_;
};

}  // namespace base::log
