#include "gateway/core/pkg/validation/decode.h"

#include <boost/json/stream_parser.hpp>

#include "gateway/core/errors/app_error.h"
#include "gateway/core/pkg/httputil/cookies.h"

namespace tolm::gateway::core::validation::detail {
namespace {

base::Error BadBody(std::string_view description) {
  return NewBaseError("BAD_REQUEST", "invalid request body: " + std::string(description));
}

}  // namespace

base::Result<boost::json::object> ReadBodyObject(std::string_view body) {
  size_t start = 0;
  while (start < body.size() && (body[start] == ' ' || body[start] == '\t' || body[start] == '\n' ||
                                 body[start] == '\r')) {
    ++start;
  }
  if (start == body.size()) return base::Fail(BadBody("EOF"));
  boost::json::stream_parser parser;
  boost::system::error_code ec;
  // write_some stops at the end of the first complete value: whatever follows it is never looked at.
  parser.write_some(body.data() + start, body.size() - start, ec);
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec) {
    if (ec == boost::json::error::incomplete) return base::Fail(BadBody("unexpected EOF"));
    return base::Fail(BadBody(ec.message()));
  }
  boost::json::value value = parser.release();
  if (value.is_null()) return boost::json::object();
  if (!value.is_object()) {
    return base::Fail(BadBody("cannot read " + std::string(base::json::KindName(base::json::Input(value).kind())) +
                              " as an object"));
  }
  return std::move(value.as_object());
}

base::Error InvalidField(std::string_view key, const base::Error& cause) {
  return NewBaseError("BAD_REQUEST", "invalid field " + std::string(key) + ": " + cause.Text());
}

std::string SourceText(const Request& req, std::string_view from, std::string_view name) {
  if (from == "param") return req.PathValue(name);
  if (from == "query") return req.QueryValue(name).value_or("");
  if (from == "cookie") return CookieValue(req.headers, name).value_or("");
  if (from == "header") return req.headers.Get(name);
  return {};
}

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

}  // namespace tolm::gateway::core::validation::detail
