// A writer wrapper that remembers the status the handler answered with.
#pragma once

#include "gateway/core/pkg/httputil/response_writer.h"

namespace tolm::gateway::core {

class statusRecorder final : public ResponseWriter {
 public:
  explicit statusRecorder(ResponseWriter& w) : w_(w) {}

  void SetHeader(std::string_view name, std::string_view value) override { w_.SetHeader(name, value); }
  // The last code passed counts, even when the client already received an earlier one.
  void WriteHeader(int code) override {
    status = code;
    w_.WriteHeader(code);
  }
  base::Status Write(std::string_view data) override { return w_.Write(data); }
  base::Status Flush() override { return w_.Flush(); }
  bool CanFlush() const override { return w_.CanFlush(); }
  ResponseWriter* Unwrap() override { return &w_; }

  int status = 200;

 private:
  ResponseWriter& w_;
};

}  // namespace tolm::gateway::core
