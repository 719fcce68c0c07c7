/*
 * Keeps one answer in memory: headers collect in a list until the first WriteHeader, or a Write
 * that comes before it, freezes a copy, and lookups read that copy from then on.
 */
#include "gateway/core/pkg/httputil/response_recorder.h"

#include <algorithm>
#include <cctype>

namespace tolm::gateway::core {
namespace {

bool SameName(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

void ResponseRecorder::SetHeader(std::string_view name, std::string_view value) {
  if (header_sent_) return;
  // Keeps one entry per name with its first spelling: setting "content-type" after "Content-Type"
  // changes only the value.
  for (auto& [k, v] : headers_) {
    if (SameName(k, name)) {
      v = std::string(value);
      return;
    }
  }
  headers_.emplace_back(std::string(name), std::string(value));
}

void ResponseRecorder::WriteHeader(int status) {
  if (header_sent_) return;
  header_sent_ = true;
  code_ = status;
  sent_headers_ = headers_;
}

base::Status ResponseRecorder::Write(std::string_view data) {
  if (!header_sent_) WriteHeader(200);
  // Checked after the implicit status, so a failing first write still records code 200 while the
  // body stays empty.
  if (write_error_) return base::Fail(*write_error_);
  body_.append(data);
  return base::Ok();
}

std::optional<std::string> ResponseRecorder::Header(std::string_view name) const {
  for (const auto& [k, v] : header_sent_ ? sent_headers_ : headers_) {
    if (SameName(k, name)) return v;
  }
  return std::nullopt;
}

}  // namespace tolm::gateway::core
