/*
 * Reads KEY=VALUE files into the process environment. ApplyEnvFile loads the whole text, ParseFile
 * turns it into pairs line by line with ValidKey and ParseValue, and only a complete parse reaches
 * setenv. An empty optional from any line therefore rejects the file before the environment has
 * changed.
 */
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "gateway/core/config/config.h"

namespace tolm::gateway::core {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool ValidKey(std::string_view k) {
  if (k.empty() || std::isdigit(static_cast<unsigned char>(k.front()))) return false;
  for (char c : k) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.') return false;
  }
  return true;
}

// A value: double-quoted (with \n, \", \\ escapes), single-quoted (verbatim) or bare (up to a " #" comment).
std::optional<std::string> ParseValue(std::string_view v) {
  v = Trim(v);
  if (v.empty()) return std::string();
  if (v.front() == '"' || v.front() == '\'') {
    const char q = v.front();
    std::string out;
    size_t i = 1;
    for (; i < v.size() && v[i] != q; ++i) {
      // The escaped character is consumed here, before the loop tests for the closing quote, so
      // "a\"b" gives a"b. An unknown escape keeps its character: \x gives x.
      if (q == '"' && v[i] == '\\' && i + 1 < v.size()) {
        const char e = v[++i];
        out.push_back(e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e);
      } else {
        out.push_back(v[i]);
      }
    }
    if (i >= v.size()) return std::nullopt;  // unterminated quote
    std::string_view rest = Trim(v.substr(i + 1));
    // Only a comment may follow the closing quote: "a" # note is accepted, "a" b rejects the file.
    if (!rest.empty() && rest.front() != '#') return std::nullopt;
    return out;
  }
  // The "#" needs a space before it, so a#b stays whole while a #b gives a.
  const size_t comment = v.find(" #");
  return std::string(Trim(v.substr(0, comment)));
}

std::optional<std::vector<std::pair<std::string, std::string>>> ParseFile(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = Trim(line);
    if (l.empty() || l.front() == '#') continue;
    if (l.starts_with("export ")) l = Trim(l.substr(7));
    // The first "=" splits the line, so A=b=c gives A the value b=c.
    const size_t eq = l.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = Trim(l.substr(0, eq));
    if (!ValidKey(key)) return std::nullopt;
    auto value = ParseValue(l.substr(eq + 1));
    if (!value) return std::nullopt;
    out.emplace_back(std::string(key), std::move(*value));
  }
  return out;
}

}  // namespace

bool ApplyEnvFile(const std::string& path, bool override_existing) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::stringstream buffer;
  buffer << file.rdbuf();
  if (file.bad()) return false;
  auto pairs = ParseFile(buffer.str());
  if (!pairs) return false;
  for (const auto& [key, value] : *pairs) {
    // The test runs per pair, after earlier pairs are set. For a key repeated in one file, the
    // first value therefore wins without override and the last one with it.
    if (!override_existing && std::getenv(key.c_str()) != nullptr) continue;
    ::setenv(key.c_str(), value.c_str(), 1);
  }
  return true;
}

}  // namespace tolm::gateway::core
