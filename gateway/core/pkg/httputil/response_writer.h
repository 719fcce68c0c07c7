// The seam between the gateway's answer-writing code and the HTTP server behind it.
#pragma once

#include <string_view>

#include "base/error.h"

namespace tolm::gateway::core {

// One HTTP answer in the making: headers first, then the status line, then the body.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Sets a response header, replacing any value set before under that name (names compare case-insensitively).
  // Has no effect once the status line has gone out.
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  // Sends the status line with the headers set so far. Only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes, sending status 200 first when no status was sent. Fails when the client has gone.
  virtual base::Status Write(std::string_view data) = 0;
  // Pushes what was written so far to the client now (a long-lived stream needs this); a writer that keeps the
  // whole answer until the handler returns does nothing. Fails when the client has gone.
  virtual base::Status Flush() { return base::Ok(); }
  // True when Flush really pushes bytes out while the handler runs: a stream needs a writer that can.
  virtual bool CanFlush() const { return false; }
  // The writer this one wraps, or null: lets code reach the connection's own writer through wrappers.
  virtual ResponseWriter* Unwrap() { return nullptr; }
};

}  // namespace tolm::gateway::core
