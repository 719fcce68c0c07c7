/*
 * Backs the templates in validate.h: splits a field's rule text into tags and parameters, tests
 * strings for format, and turns collected failures into an error or a printable report.
 * CheckRecord feeds ParseRules and CheckValue records failures through Collector, whose list ends
 * in FailuresToError or Report. Parsed rules are views into the caller's text, which must
 * therefore outlive them.
 */
#include "gateway/core/pkg/validation/validate.h"

#include <charconv>
#include <regex>
#include <stdexcept>

#include <boost/url/parse.hpp>

#include "base/json/codec.h"

namespace tolm::gateway::core::validation {

// "omitempty,min=1" yields {omitempty, ""} and {min, "1"}. Empty tokens are skipped, and only the
// first '=' splits, so a parameter may hold '=' but no comma.
std::vector<Rule> ParseRules(std::string_view rules) {
  std::vector<Rule> out;
  while (!rules.empty()) {
    const size_t comma = rules.find(',');
    std::string_view token = rules.substr(0, comma);
    rules = comma == std::string_view::npos ? std::string_view() : rules.substr(comma + 1);
    if (token.empty()) continue;
    const size_t eq = token.find('=');
    out.push_back(Rule{.tag = token.substr(0, eq),
                       .param = eq == std::string_view::npos ? std::string_view() : token.substr(eq + 1)});
  }
  return out;
}

namespace detail {

bool IsUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

bool IsURL(std::string_view s) {
  auto url = boost::urls::parse_absolute_uri(s);
  if (!url || url->scheme().empty()) return false;
  if (url->scheme() == "file") return !url->path().empty();
  return url->has_authority() && !url->host().empty();
}

bool IsEmail(std::string_view s) {
  // local part of atext and dots (no leading, trailing or doubled dot), '@', a dotted host of letters, digits and
  // hyphens.
  static const std::regex kEmail(
      R"(^[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+(\.[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+)*@[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?(\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*$)");
  // The length test comes first, so the regex does not run on longer input. The dotted suffix may
  // be absent: "a@localhost" passes.
  return s.size() <= 320 && std::regex_match(s.begin(), s.end(), kEmail);
}

// Compares whole words: "as" does not match in "asc desc". An empty list matches nothing.
bool OneOf(std::string_view value, std::string_view words) {
  while (!words.empty()) {
    const size_t space = words.find(' ');
    if (words.substr(0, space) == value) return true;
    words = space == std::string_view::npos ? std::string_view() : words.substr(space + 1);
  }
  return false;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;  // every byte that does not continue a sequence starts a code point
  }
  return n;
}

double NumberParam(const Rule& rule) {
  double value = 0;
  const auto [end, ec] = std::from_chars(rule.param.data(), rule.param.data() + rule.param.size(), value);
  // Both tests are needed: "" fails to parse, while "10x" parses as 10 but leaves "x" unread.
  if (ec != std::errc() || end != rule.param.data() + rule.param.size()) {
    throw std::logic_error("validation: rule " + std::string(rule.tag) + " needs a number, got " +
                           std::string(rule.param));
  }
  return value;
}

void UnknownRule(const Rule& rule) {
  throw std::logic_error("validation: undefined rule " + std::string(rule.tag));
}

// Copies the rule's views into strings, so that a failure outlives the parsed rules.
void Collector::Add(const std::string& path, const std::string& field, const Rule& rule) {
  errors_.push_back(FieldError{
      .Field = field,
      .Tag = std::string(rule.tag),
      .Value = std::string(rule.param),
      .Message = "Key: '" + path + "' Error:Field validation for '" + field + "' failed on the '" +
                 std::string(rule.tag) + "' tag",
  });
}

}  // namespace detail

base::Status FailuresToError(std::vector<FieldError> failures, const ErrorCode& code) {
  if (failures.empty()) return base::Ok();
  auto details = base::json::Marshal(failures);
  AppError app{.Code = code, .Message = "validation failed", .Details = {}};
  // If encoding fails, the error still goes out, only without details.
  if (details) app.Details = base::json::RawJson{std::move(*details)};
  return base::Fail(app.AsError());
}

std::string Report(const std::vector<FieldError>& failures) {
  std::string out;
  for (const FieldError& f : failures) {
    if (!out.empty()) out.push_back('\n');
    out += f.Message;
  }
  return out;
}

}  // namespace tolm::gateway::core::validation
