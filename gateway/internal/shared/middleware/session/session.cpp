/*
 * Resolves a session cookie to an owner id and passes it on in a request header. The cookie is cut
 * down to its token, which is looked up among unexpired sessions. Nothing is refused here: without
 * a cookie, a live session or an owner, the next handler still runs.
 */
#include "gateway/internal/shared/middleware/session/session.h"

#include "base/log/logger.h"
#include "gateway/core/pkg/httputil/cookies.h"

namespace tolm::gateway::shared::middleware {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// When CookieValue finds nothing, the first Cookie line is split by hand at semicolons.
std::string extractCookie(const core::Request& req, std::string_view name) {
  if (auto v = core::CookieValue(req.headers, name)) return *v;
  const std::vector<std::string> lines = req.headers.Values("Cookie");
  if (lines.empty()) return {};
  std::string_view rest = lines.front();
  while (!rest.empty()) {
    const size_t semi = rest.find(';');
    std::string_view piece = Trim(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    // The length test keeps the index in range, and the '=' test stops a name from matching a
    // longer one that begins with it.
    if (piece.size() > name.size() && piece.starts_with(name) && piece[name.size()] == '=') {
      return std::string(piece.substr(name.size() + 1));
    }
  }
  return {};
}

// Falls back to the raw value if decoding fails. "abc.def" becomes "abc", while ".def" stays whole
// because a leading dot would leave an empty token.
std::string SessionToken(std::string_view cookie_value) {
  std::string token = core::Unescape(cookie_value, true).value_or(std::string(cookie_value));
  if (const size_t dot = token.find('.'); dot != std::string::npos && dot > 0) token.resize(dot);
  return token;
}

core::Middleware Session(std::shared_ptr<base::sqlite::Database> db, std::shared_ptr<const base::Clock> clock) {
  return [db = std::move(db), clock = std::move(clock)](core::Handler next) -> core::Handler {
    return [db, clock, next = std::move(next)](core::ResponseWriter& w, core::Request& req) {
      const std::string cookie = extractCookie(req, SessionCookieName);
      if (cookie.empty()) return next(w, req);
      const std::string token = SessionToken(cookie);
      // A session that expires at exactly the current millisecond no longer matches.
      auto row = db->QueryRow(req.ctx,
                              "SELECT active_owner_id FROM authentication_sessions WHERE token = ? AND expires_at > ?",
                              token, base::Millis(clock->Now()));
      base::Result<std::optional<std::string>> owner =
          row ? row->GetNullText(0) : base::Result<std::optional<std::string>>(base::Fail(row.error()));
      if (!owner) {
        // A token that no live session holds lands here too (no rows).
        base::log::Default().Debug("session middleware: DB query failed", {{"error", owner.error()}});
      } else if (*owner && !(*owner)->empty()) {
        // Reached only with a non-empty owner; a NULL or empty one sets no header.
        req.headers.Set(OwnerHeader, **owner);
        base::log::Default().Debug("session middleware: resolved", {{"ownerId", **owner}});
      }
      next(w, req);
    };
  };
}

}  // namespace tolm::gateway::shared::middleware
