/*
 * Judges a request head in a fixed order: Host count, Transfer-Encoding, Expect, then the target.
 * The first rule broken ends the check with a refusal. CheckTransferEncoding and AbsoluteForm
 * return nullopt when they have nothing to say, and CheckRequestHead goes on; a verdict from
 * AbsoluteForm is either a refusal or, with status 0, a rewritten target and host.
 */
#include "gateway/core/pkg/httpserver/request_checks.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

#include <boost/beast/http/field.hpp>
#include <boost/url/parse.hpp>

namespace tolm::gateway::core::httpserver {

namespace http = boost::beast::http;

namespace {

HeadVerdict Refuse(int status, std::string reason) {
  return HeadVerdict{.refuse_status = status, .refuse_reason = std::move(reason)};
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for most negative values, so a char above 0x7F must be made
           // unsigned first.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The elements of a comma-separated field over all its lines, empty elements left out.
std::vector<std::string_view> ListElements(const http::request_header<>& head, http::field name) {
  // The elements are views into head's own storage and must not outlive it. A line ", gzip,,
  // chunked" yields "gzip" and "chunked".
  std::vector<std::string_view> out;
  auto [first, last] = head.equal_range(name);
  for (auto it = first; it != last; ++it) {
    std::string_view value = it->value();
    while (true) {
      const size_t comma = value.find(',');
      std::string_view element = Trim(value.substr(0, comma));
      if (!element.empty()) out.push_back(element);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return out;
}

std::optional<HeadVerdict> CheckTransferEncoding(const http::request_header<>& head) {
  if (head.count(http::field::transfer_encoding) == 0) return std::nullopt;
  if (head.version() < 11) return Refuse(400, "Bad Request");
  if (head.count(http::field::content_length) != 0) return Refuse(400, "Bad Request");
  const std::vector<std::string_view> codings = ListElements(head, http::field::transfer_encoding);
  if (codings.empty() || !IEquals(codings.back(), "chunked")) {
    // Without chunked last nothing marks where the body ends.
    const bool chunked_inside = std::ranges::any_of(codings, [](auto c) { return IEquals(c, "chunked"); });
    // "chunked, gzip" and a bare "," give 400, while "gzip" alone gives 501.
    return chunked_inside || codings.empty() ? Refuse(400, "Bad Request") : Refuse(501, "Not Implemented");
  }
  // The last coding is chunked from here on: "chunked, chunked" counts 2 and gets 400, while
  // "gzip, chunked" goes on to the 501.
  const auto chunked = std::ranges::count_if(codings, [](auto c) { return IEquals(c, "chunked"); });
  if (chunked > 1) return Refuse(400, "Bad Request");
  if (codings.size() > 1) return Refuse(501, "Not Implemented");  // a coding applied before chunked
  return std::nullopt;
}

// "http://host:port/p?q" -> target "/p?q", host "host:port". Nullopt for every other form of target; a refusal for
// an absolute target the server cannot read.
std::optional<HeadVerdict> AbsoluteForm(std::string_view target) {
  if (target.empty() || target.front() == '/' || target == "*") return std::nullopt;
  auto url = boost::urls::parse_absolute_uri(target);
  if (!url) return std::nullopt;  // not absolute: left to routing, which finds nothing there
  // A target such as "host:443" parses as scheme "host" with path "443", so it leaves here.
  if (!IEquals(url->scheme(), "http") && !IEquals(url->scheme(), "https")) return std::nullopt;
  if (!url->has_authority() || url->encoded_host().empty()) return Refuse(400, "Bad Request");
  HeadVerdict v;
  // The encoded parts keep percent escapes as received. An authority "h:8080" followed directly by
  // "?q=1" has an empty path and becomes target "/?q=1" with host "h:8080".
  std::string path(url->encoded_path());
  if (path.empty()) path = "/";
  if (url->has_query()) path += "?" + std::string(url->encoded_query());
  v.target = std::move(path);
  v.host = std::string(url->encoded_host_and_port());
  return v;
}

}  // namespace

HeadVerdict CheckRequestHead(const http::request_header<>& head) {
  const size_t hosts = head.count(http::field::host);
  // Counted before the target is read, so an absolute-form target does not excuse an HTTP/1.1
  // request from sending Host.
  if (hosts > 1 || (hosts == 0 && head.version() >= 11)) return Refuse(400, "Bad Request");
  if (auto refused = CheckTransferEncoding(head)) return *refused;

  HeadVerdict verdict;
  if (head.count(http::field::expect) != 0) {
    const std::vector<std::string_view> expectations = ListElements(head, http::field::expect);
    // The size test comes first because front() on an empty list is undefined; an Expect field
    // without elements is refused too.
    if (expectations.size() != 1 || !IEquals(expectations.front(), "100-continue")) {
      return Refuse(417, "Expectation Failed");
    }
    verdict.send_continue = head.version() >= 11;
  }
  if (auto absolute = AbsoluteForm(head.target())) {
    if (absolute->refuse_status != 0) return *absolute;
    verdict.target = std::move(absolute->target);
    verdict.host = std::move(absolute->host);
  }
  return verdict;
}

}  // namespace tolm::gateway::core::httpserver
