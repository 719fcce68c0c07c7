/*
 * Turns the Cookie header lines of a request into name and value pairs, dropping a malformed pair
 * without giving up the rest of its line. ParseCookies cuts string views out of a line and copies
 * into strings just the pairs that pass. CookieValue parses all the lines again on each call, so a
 * caller that wants several cookies does better with one ParseCookies.
 */
#include "gateway/core/pkg/httputil/cookies.h"

#include <cstring>

namespace tolm::gateway::core {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsTokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7f && std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

bool ValidName(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// Values may hold spaces and commas inside, as browsers send them.
bool ValidValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

}  // namespace

std::vector<std::pair<std::string, std::string>> ParseCookies(const Headers& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& line : headers.Values("Cookie")) {
    std::string_view rest = Trim(line);
    while (!rest.empty()) {
      const size_t semi = rest.find(';');
      std::string_view part = Trim(rest.substr(0, semi));
      // Moves on before the checks, so the skips below cannot loop forever on one pair.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      if (part.empty()) continue;
      const size_t eq = part.find('=');
      std::string_view name = part.substr(0, eq);
      // Splits at the first '=' alone: a=b=c gives a and b=c, and a bare a gives an empty value.
      std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (!ValidName(name)) continue;
      // The size test keeps a lone quote from counting as both ends.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      bool ok = true;
      for (unsigned char c : value) ok = ok && ValidValueByte(c);
      if (!ok) continue;
      out.emplace_back(std::string(name), std::string(value));
    }
  }
  return out;
}

std::optional<std::string> CookieValue(const Headers& headers, std::string_view name) {
  for (auto& [k, v] : ParseCookies(headers)) {
    if (k == name) return std::move(v);
  }
  return std::nullopt;
}

}  // namespace tolm::gateway::core
