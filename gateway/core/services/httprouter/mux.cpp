/*
 * Matches a request's method and path against a list of registered patterns and runs the handler
 * of the most specific match. Registration parses a pattern into segments and refuses one that
 * would tie with a route of the same method, so a lookup need not depend on registration order.
 * Serving and the two queries about a request repeat the same steps, a redirect check, then
 * decoding, then the search, so their answers agree. The route list has no lock, so registration
 * must end before lookups begin.
 */
#include "gateway/core/services/httprouter/mux.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "gateway/core/pkg/httputil/respond.h"

namespace tolm::gateway::core {
namespace {

// Empty pieces are kept: "/a/" gives "a" and "", and "/" gives one "". Callers tell a trailing
// slash by that last empty piece. A path without a leading slash gives no segments. The views
// point into the argument, which must outlive them.
std::vector<std::string_view> SplitSegments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  while (true) {
    const size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The path comes from the client: inside the page's attribute it must stay text.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

bool ValidMethod(std::string_view m) {
  return !m.empty() && std::ranges::all_of(m, [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace

// Keeps a stack of parts from which ".." pops one: "/a//b/../c/" leaves "a" and "c" and gives
// "/a/c/". Cleaning a clean path changes nothing, which keeps one redirect from leading to
// another.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> parts;
  std::string_view rest = path;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view p : parts) {
    out.push_back('/');
    out.append(p);
  }
  if (out.empty()) out = "/";
  // A final "." or ".." names a directory, so the slash stays: "/a/b/.." becomes "/a/".
  const bool trailing = path.back() == '/' || path.ends_with("/.") || path.ends_with("/..");
  if (trailing && out != "/") out.push_back('/');
  return out;
}

void ServeMux::Handle(std::string_view pattern, Handler handler, bool blocks, bool guarded, bool reads_body) {
  const size_t space = pattern.find(' ');
  if (space == std::string_view::npos) throw std::logic_error("mux: pattern without method: " + std::string(pattern));
  Route route{.pattern = std::string(pattern), .method = std::string(pattern.substr(0, space)), .segments = {},
              .handler = std::move(handler), .blocks = blocks, .guarded = guarded,
              .reads_body = reads_body};
  std::string_view path = pattern.substr(space + 1);
  // This check comes before the split because only a path with a leading slash is sure to give a
  // last part to look at below.
  if (!ValidMethod(route.method) || path.empty() || path.front() != '/') {
    throw std::logic_error("mux: malformed pattern: " + std::string(pattern));
  }
  std::set<std::string, std::less<>> names;
  std::vector<std::string_view> parts = SplitSegments(path);
  if (parts.back().empty()) {
    route.subtree = true;
    parts.pop_back();
  }
  for (std::string_view seg : parts) {
    Segment s;
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      s.wildcard = true;
      s.text = std::string(seg.substr(1, seg.size() - 2));
      // Path values are stored by name, so a second wildcard of the same name would overwrite the
      // first.
      if (s.text.empty() || !names.insert(s.text).second) {
        throw std::logic_error("mux: bad wildcard in pattern: " + std::string(pattern));
      }
    } else if (seg.find_first_of("{}") != std::string_view::npos) {
      throw std::logic_error("mux: bad segment in pattern: " + std::string(pattern));
    } else {
      s.text = std::string(seg);
    }
    route.segments.push_back(std::move(s));
  }
  // A tie matters only where one path can match both routes. "/a/{x}" and "/{y}/b" both take
  // "/a/b" with neither ahead, so the second is refused; "/a/{x}" and "/b/{y}" also tie but never
  // meet, so both stay. The new route is stored last, so a throw leaves the list as it was.
  for (const Route& other : routes_) {
    if (other.method == route.method && Overlap(other, route) && Compare(other, route) == 0) {
      throw std::logic_error("mux: pattern " + route.pattern + " conflicts with " + other.pattern);
    }
  }
  routes_.push_back(std::move(route));
}

bool ServeMux::Overlap(const Route& a, const Route& b) {
  if (a.subtree || b.subtree) {
    // A path matching both has at least the longer pattern's segments (one more below a subtree).
    const Route& shorter = a.segments.size() <= b.segments.size() ? a : b;
    const Route& longer = &shorter == &a ? b : a;
    // A subtree needs at least one piece beyond its own segments, and the path "/a/" supplies it
    // as an empty one. So the patterns "/a/" and "/a" share no path, while "/a/" and "/a/b" do.
    if (!shorter.subtree || (longer.segments.size() == shorter.segments.size() && !longer.subtree)) return false;
  } else if (a.segments.size() != b.segments.size()) {
    return false;
  }
  for (size_t i = 0; i < a.segments.size() && i < b.segments.size(); ++i) {
    const Segment& x = a.segments[i];
    const Segment& y = b.segments[i];
    if (!x.wildcard && !y.wildcard && x.text != y.text) return false;
  }
  return true;
}

int ServeMux::Compare(const Route& a, const Route& b) {
  // An exact route beats a subtree, then the subtree with more segments wins, and only then do
  // literals count, position by position.
  if (a.subtree != b.subtree) return a.subtree ? 1 : -1;
  if (a.subtree && a.segments.size() != b.segments.size()) return a.segments.size() > b.segments.size() ? -1 : 1;
  bool a_more = false;
  bool b_more = false;
  for (size_t i = 0; i < a.segments.size() && i < b.segments.size(); ++i) {
    if (a.segments[i].wildcard == b.segments[i].wildcard) continue;
    (a.segments[i].wildcard ? b_more : a_more) = true;
  }
  if (a_more == b_more) return 0;
  return a_more ? -1 : 1;
}

bool ServeMux::Matches(const Route& route, const std::vector<std::string>& segments) {
  if (route.subtree ? segments.size() <= route.segments.size() : route.segments.size() != segments.size()) {
    return false;
  }
  for (size_t i = 0; i < route.segments.size(); ++i) {
    const Segment& s = route.segments[i];
    // An empty segment never fills a wildcard, so "/channels/" does not match "/channels/{id}".
    if (s.wildcard ? segments[i].empty() : s.text != segments[i]) return false;
  }
  return true;
}

bool ServeMux::Redirects(const Request& req) {
  return req.method != "CONNECT" && CleanPath(req.raw_path) != req.raw_path;
}

std::vector<std::string> ServeMux::DecodedSegments(std::string_view raw_path) {
  // Segments are compared decoded, so an escaped literal still matches its route.
  std::vector<std::string> segments;
  // Splitting comes before decoding, so "%2F" inside a segment becomes part of its value and not a
  // separator.
  for (std::string_view raw : SplitSegments(raw_path)) {
    auto decoded = Unescape(raw, false);
    segments.push_back(decoded ? *decoded : std::string(raw));
  }
  return segments;
}

const ServeMux::Route* ServeMux::Best(const std::string& method, const std::vector<std::string>& segments,
                                      std::set<std::string>* allowed) const {
  const Route* best = nullptr;
  for (const Route& route : routes_) {
    if (!Matches(route, segments)) continue;
    const bool method_ok = route.method == method || (route.method == "GET" && method == "HEAD");
    if (!method_ok) {
      if (allowed != nullptr) {
        allowed->insert(route.method);
        if (route.method == "GET") allowed->insert("HEAD");
      }
      continue;
    }
    // For HEAD, a GET route and a HEAD route can tie, since registration compares only equal
    // methods. The route with the request's own method then wins in either order, but a more
    // specific GET route still comes first.
    if (best == nullptr || Compare(route, *best) < 0 || (Compare(route, *best) == 0 && route.method == method)) {
      best = &route;
    }
  }
  return best;
}

std::optional<RouteFacts> ServeMux::Facts(const Request& req) const {
  if (Redirects(req)) return std::nullopt;
  const Route* best = Best(req.method, DecodedSegments(req.raw_path), nullptr);
  if (best == nullptr) return std::nullopt;
  return RouteFacts{.guarded = best->guarded, .reads_body = best->reads_body};
}

bool ServeMux::MayBlock(const Request& req) const {
  if (Redirects(req)) return false;
  const Route* best = Best(req.method, DecodedSegments(req.raw_path), nullptr);
  return best != nullptr && best->blocks;
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& req) const {
  if (Redirects(req)) {
    std::string location = CleanPath(req.raw_path);
    if (!req.raw_query.empty()) location += "?" + req.raw_query;
    w.SetHeader("Location", location);
    w.SetHeader("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(301);
    if (req.method == "GET") (void)w.Write("<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n");
    return;
  }
  const std::vector<std::string> segments = DecodedSegments(req.raw_path);
  std::set<std::string> allowed;
  const Route* best = Best(req.method, segments, &allowed);
  if (best == nullptr) {
    if (allowed.empty()) return PlainError(w, "404 page not found", 404);
    std::string allow;
    // The set sorts the methods and drops duplicates: routes for POST and GET give "GET, HEAD,
    // POST".
    for (const std::string& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    w.SetHeader("Allow", allow);
    return PlainError(w, "Method Not Allowed", 405);
  }
  req.path_values.clear();
  for (size_t i = 0; i < best->segments.size(); ++i) {
    // Matches has made sure that the request has at least as many segments as the route. What lies
    // below a subtree is not captured.
    if (best->segments[i].wildcard) req.path_values[best->segments[i].text] = segments[i];
  }
  best->handler(w, req);
}

}  // namespace tolm::gateway::core
