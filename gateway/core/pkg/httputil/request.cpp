/*
 * Looks up headers and query parameters by scanning them in order, and splits a request-target
 * into its parts. Nothing is indexed or cached: QueryValue decodes pairs of raw_query afresh on
 * each call, so SetTarget has to fill that field first. A bad escape makes a query pair be passed
 * over, but leaves the path as received.
 */
#include "gateway/core/pkg/httputil/request.h"

#include <algorithm>
#include <cctype>

#include "base/strconv.h"

namespace tolm::gateway::core {

bool EqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    // tolower is undefined for negative values, which a plain char may hold for bytes above 0x7f.
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

void Headers::Set(std::string_view name, std::string value) {
  Del(name);
  // The new line goes to the end, whatever place the old ones had.
  lines_.emplace_back(std::string(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(lines_, [&](const auto& line) { return EqualFold(line.first, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : lines_) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : lines_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

std::optional<std::string> Unescape(std::string_view s, bool plus_as_space) {
  auto decoded = base::PercentDecode(s, plus_as_space);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

std::string Request::PathValue(std::string_view name) const {
  auto it = path_values.find(name);
  return it == path_values.end() ? std::string() : it->second;
}

std::optional<std::string> Request::QueryValue(std::string_view name) const {
  std::string_view rest = raw_query;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;  // a ';' makes the pair invalid
    const size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq), true);
    // Compared after decoding, so %61=1 answers to the name a.
    if (!key || *key != name) continue;
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!value) continue;
    return value;
  }
  return std::nullopt;
}

void SetTarget(Request& req, std::string target) {
  req.target = std::move(target);
  // Views the stored string, since the parameter has been moved from.
  std::string_view t = req.target;
  // The first '?' splits: /a+b%20c?x=1?y gives raw_path /a+b%20c, path "/a+b c" and raw_query
  // x=1?y.
  const size_t q = t.find('?');
  req.raw_path = std::string(t.substr(0, q));
  req.raw_query = q == std::string_view::npos ? std::string() : std::string(t.substr(q + 1));
  auto decoded = Unescape(req.raw_path, false);
  req.path = decoded ? *decoded : req.raw_path;
}

}  // namespace tolm::gateway::core
