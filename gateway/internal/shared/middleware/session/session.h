// Fills the owner header from the daemon's login session: the session cookie's token is looked up in
// `authentication_sessions`; a live session with an owner replaces X-Owner-Id. It never rejects a request.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/sqlite/database.h"
#include "gateway/core/services/httprouter/controller.h"

namespace tolm::gateway::shared::middleware {

inline constexpr char SessionCookieName[] = "better-auth.session_token";
inline constexpr char OwnerHeader[] = "X-Owner-Id";

// The value of the first valid cookie of that exact name over every "Cookie" line; failing that, the raw rest of
// the first "name=" piece of the first "Cookie" line (a value the standard syntax rejects); else "".
std::string extractCookie(const core::Request& req, std::string_view name);

// The token a cookie value carries: URL-unescaped with query-string rules (kept raw when that fails), then cut at
// its first "." unless the value begins with one.
std::string SessionToken(std::string_view cookie_value);

// Neither the token nor anything derived from it is ever logged; only a resolved owner id is.
core::Middleware Session(std::shared_ptr<base::sqlite::Database> db,
                         std::shared_ptr<const base::Clock> clock = base::Clock::Real());

}  // namespace tolm::gateway::shared::middleware
