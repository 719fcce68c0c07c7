// The method-and-path pattern multiplexer under the router: "GET /api/channel/channels/{id}".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "gateway/core/pkg/httputil/handler.h"

namespace tolm::gateway::core {

// Patterns are "METHOD /path" with "{name}" segments that match one whole, non-empty segment (its value
// percent-decoded, available as a path value). Where a literal and a wildcard could both match, the literal wins;
// GET also answers HEAD. A path matching no route answers "404 page not found", one matching only routes of other
// methods answers 405 with "Allow"; an unclean path (repeated slashes, "." or "..") is redirected (301) to its
// clean form. Registration happens before serving; serving only reads.
class ServeMux {
 public:
  // Throws std::logic_error for a malformed pattern or one equal to, or conflicting with, a registered one.
  void Handle(std::string_view pattern, Handler handler);
  void ServeHTTP(ResponseWriter& w, Request& req) const;

 private:
  struct Segment {
    std::string text;  // the literal, or the wildcard's name
    bool wildcard = false;
  };
  struct Route {
    std::string pattern;
    std::string method;
    std::vector<Segment> segments;
    Handler handler;
  };

  static bool Overlap(const Route& a, const Route& b);
  // -1: a is more specific, 1: b is, 0: neither (they conflict when they overlap).
  static int Compare(const Route& a, const Route& b);
  static bool Matches(const Route& route, const std::vector<std::string>& segments);

  std::vector<Route> routes_;
};

// The clean form of a path: one slash between segments, "." and ".." resolved, a trailing slash kept.
std::string CleanPath(std::string_view path);

}  // namespace tolm::gateway::core
