/*
 * Extracts the raw inputs that DecodeRequest turns into fields. The body's first JSON value is
 * compacted into one buffer and its wanted members become views into it; path, query, cookie and
 * header values come out as plain text. Malformed bodies become BAD_REQUEST errors, while an error
 * from the progress counter passes through unchanged, so a cancellation stays recognizable.
 */
#include "gateway/core/pkg/validation/decode.h"

#include <algorithm>

#include "base/json/input.h"
#include "base/json/writer.h"
#include "gateway/core/errors/app_error.h"
#include "gateway/core/pkg/httputil/cookies.h"

namespace tolm::gateway::core::validation::detail {
namespace {

base::Error BadBody(std::string_view description) {
  return NewBaseError("BAD_REQUEST", "invalid request body: " + std::string(description));
}

}  // namespace

base::Status ReadBodyObject(std::string_view body, std::span<const std::string_view> keys, DecodeProgress& progress,
                            BodyObject& out) {
  size_t start = 0;
  while (start < body.size() && (body[start] == ' ' || body[start] == '\t' || body[start] == '\n' ||
                                 body[start] == '\r')) {
    ++start;
  }
  // A body of nothing but whitespace ends here too.
  if (start == body.size()) return base::Fail(BadBody("EOF"));
  out.text.reserve(body.size() - start);
  // Only the first value is read: whatever follows it is never looked at.
  if (auto end = base::json::AppendCompactFirst(out.text, body.substr(start)); !end) {
    return base::Fail(BadBody(end.error().Text()));
  }
  // The text must not change from here on: an append could move the buffer and leave the member
  // views dangling.
  const base::json::Input value = base::json::Input::FromCompact(out.text);
  if (value.IsNull()) return base::Ok();
  if (value.kind() != base::json::Kind::kObject) {
    return base::Fail(BadBody("cannot read " + std::string(base::json::KindName(value.kind())) + " as an object"));
  }
  return value.ForEachMember([&](std::string_view key, const base::json::Input& member) {
    // Counts unwanted members as well, so a body full of unknown keys still notices that its
    // request has ended.
    if (base::Status p = progress.Step(); !p) return p;
    if (std::ranges::find(keys, key) != keys.end()) {
      out.members.insert_or_assign(std::string(key), member.Text());  // a view of out.text itself
    }
    return base::Ok();
  });
}

base::Error InvalidField(std::string_view key, const base::Error& cause) {
  return NewBaseError("BAD_REQUEST", "invalid field " + std::string(key) + ": " + cause.Text());
}

std::string SourceText(const Request& req, std::string_view from, std::string_view name) {
  if (from == "param") return req.PathValue(name);
  // An absent parameter and an empty one look alike; DecodeRequest skips both.
  if (from == "query") return req.QueryValue(name).value_or("");
  if (from == "cookie") return CookieValue(req.headers, name).value_or("");
  if (from == "header") return req.headers.Get(name);
  return {};
}

// Other spellings, such as "tRUE" or "yes", give nullopt, and StoreText then leaves the field as
// it was.
std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

}  // namespace tolm::gateway::core::validation::detail
