// A ResponseWriter that keeps the answer in memory, for tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/core/pkg/httputil/response_writer.h"

namespace tolm::gateway::core {

class ResponseRecorder final : public ResponseWriter {
 public:
  void SetHeader(std::string_view name, std::string_view value) override;
  void WriteHeader(int status) override;
  base::Status Write(std::string_view data) override;

  // Makes every later Write fail with err, as a client that went away would.
  void FailWritesWith(base::Error err) { write_error_ = std::move(err); }

  // The status sent, 200 when only body bytes were written, 0 when nothing was sent.
  int Code() const { return code_; }
  const std::string& Body() const { return body_; }
  // The header as it stood when the status line went out (or now, when none has gone out yet).
  std::optional<std::string> Header(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> headers_;
  std::vector<std::pair<std::string, std::string>> sent_headers_;
  bool header_sent_ = false;
  int code_ = 0;
  std::string body_;
  std::optional<base::Error> write_error_;
};

}  // namespace tolm::gateway::core
