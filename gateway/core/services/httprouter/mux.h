// The method-and-path pattern multiplexer under the router: "GET /api/channel/channels/{id}".
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/core/pkg/httputil/handler.h"

namespace tolm::gateway::core {

// What the server may know of a request's route before it reads the body.
struct RouteFacts {
  bool guarded = false;    // under the application's middlewares
  bool reads_body = true;  // its handler reads the request body
};
// What the router knows of a request's route: nullopt when no route takes it.
using RouteTest = std::function<std::optional<RouteFacts>(const Request&)>;

// Patterns are "METHOD /path" with "{name}" segments that match one whole, non-empty segment (its value
// percent-decoded, available as a path value). Where a literal and a wildcard could both match, the literal wins;
// GET also answers HEAD. A path ending in "/" ("GET /") matches every path below it and yields to any other pattern
// that matches. A path matching no route answers "404 page not found", one matching only routes of other
// methods answers 405 with "Allow"; an unclean path (repeated slashes, "." or "..") is redirected (301) to its
// clean form. Registration happens before serving; serving only reads.
class ServeMux {
 public:
  // Throws std::logic_error for a malformed pattern or one equal to, or conflicting with, a registered one.
  // `blocks` false promises that the handler answers at once, without waiting on anything.
  // `guarded` marks a route under the application's middlewares (identity, API key); `reads_body` false one whose
  // handler never reads the request body.
  void Handle(std::string_view pattern, Handler handler, bool blocks = true, bool guarded = false,
              bool reads_body = true);
  void ServeHTTP(ResponseWriter& w, Request& req) const;
  // False when the request is answered by the multiplexer itself (redirect, 404, 405) or by a route registered as
  // not blocking.
  bool MayBlock(const Request& req) const;
  // Nullopt when the request is answered by the multiplexer itself (redirect, 404, 405); otherwise what its route
  // is.
  std::optional<RouteFacts> Facts(const Request& req) const;

 private:
  struct Segment {
    std::string text;  // the literal, or the wildcard's name
    bool wildcard = false;
  };
  struct Route {
    std::string pattern;
    std::string method;
    std::vector<Segment> segments;  // for a subtree, those before the final "/"
    bool subtree = false;
    Handler handler;
    bool blocks = true;
    bool guarded = false;
    bool reads_body = true;
  };

  static bool Redirects(const Request& req);
  static std::vector<std::string> DecodedSegments(std::string_view raw_path);
  // The most specific route for the method, or null; `allowed` (when given) collects the other methods that match.
  const Route* Best(const std::string& method, const std::vector<std::string>& segments,
                    std::set<std::string>* allowed) const;

  static bool Overlap(const Route& a, const Route& b);
  // -1: a is more specific, 1: b is, 0: neither (they conflict when they overlap).
  static int Compare(const Route& a, const Route& b);
  static bool Matches(const Route& route, const std::vector<std::string>& segments);

  std::vector<Route> routes_;
};

// The clean form of a path: one slash between segments, "." and ".." resolved, a trailing slash kept.
std::string CleanPath(std::string_view path);

}  // namespace tolm::gateway::core
