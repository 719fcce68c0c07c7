/*
 * Turns a node's attributes into typed values and gathers the problems on the way. GetJID and
 * GetString look the attribute up; the number, bool and time readers build on GetString, so a
 * missing attribute or wrong type is recorded once, at the bottom. Each getter returns a value and
 * whether it was usable, and appends to the shared Errors instead of stopping. The require flag
 * decides only whether absence is a problem: a value that is present but malformed is recorded
 * either way. Callers read what they need and then check OK or Error.
 */
#include "pellix/binary/attr_utility.h"

#include <fmt/format.h>

#include <charconv>

namespace pellix::binary {

namespace {

// Follows the wording of Go's strconv errors, such as: strconv.ParseInt: parsing "12a": invalid
// syntax.
base::Error SyntaxError(std::string_view fn, std::string_view text, std::string_view why) {
  return base::Error::New(fmt::format("strconv.{}: parsing {}: {}", fn, base::Quote(text), why));
}

// Decimal digits with an optional sign; nothing else, and within range.
std::optional<base::Error> ParseSigned(std::string_view text, int64_t& out) {
  std::string_view digits = text;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  uint64_t mag = 0;
  // Needed on its own: with no digits from_chars stops at the end at once, and the comparison
  // below would take that for a full match.
  if (digits.empty()) return SyntaxError("ParseInt", text, "invalid syntax");
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
  // Comes before the range check because from_chars runs past all digits even on overflow. So
  // "12a" is a syntax error, while a string of thirty nines is a range error.
  if (p != digits.data() + digits.size()) return SyntaxError("ParseInt", text, "invalid syntax");
  // The negative side reaches one further: -9223372036854775808 is accepted, +9223372036854775808
  // is not.
  if (ec == std::errc::result_out_of_range || mag > (neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1)) {
    return SyntaxError("ParseInt", text, "value out of range");
  }
  // Negated while unsigned, since the magnitude 2^63 has no positive int64_t to negate. For "-5"
  // this gives 2^64 - 5, which converts to -5.
  out = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  return std::nullopt;
}

std::optional<base::Error> ParseUnsigned(std::string_view text, uint64_t& out) {
  // Unlike ParseSigned this takes no sign, so "+5" is a syntax error.
  if (text.empty() || text[0] < '0' || text[0] > '9') return SyntaxError("ParseUint", text, "invalid syntax");
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (p != text.data() + text.size()) return SyntaxError("ParseUint", text, "invalid syntax");
  if (ec == std::errc::result_out_of_range) return SyntaxError("ParseUint", text, "value out of range");
  return std::nullopt;
}

}  // namespace

std::pair<types::JID, bool> AttrUtility::GetJID(std::string_view key, bool require) {
  auto it = Attrs.find(key);
  // An attribute holding monostate counts as absent.
  if (it == Attrs.end() || std::holds_alternative<std::monostate>(it->second)) {
    if (require) Errors.push_back(base::Error::New(fmt::format("didn't find required JID attribute '{}'", key)));
    return {types::JID{}, false};
  }
  if (const auto* jid = std::get_if<types::JID>(&it->second)) return {*jid, true};
  Errors.push_back(
      base::Error::New(fmt::format("expected attribute '{}' to be JID, but was {}", key, KindName(it->second))));
  return {types::JID{}, false};
}

// Keeps a missing JID apart from an empty one, which OptionalJIDOrEmpty does not.
std::optional<types::JID> AttrUtility::OptionalJID(std::string_view key) {
  auto [jid, ok] = GetJID(key, false);
  if (!ok) return std::nullopt;
  return jid;
}

std::pair<std::string, bool> AttrUtility::GetString(std::string_view key, bool require) {
  auto it = Attrs.find(key);
  if (it == Attrs.end() || std::holds_alternative<std::monostate>(it->second)) {
    if (require) Errors.push_back(base::Error::New(fmt::format("didn't find required attribute '{}'", key)));
    return {std::string(), false};
  }
  if (const auto* s = std::get_if<std::string>(&it->second)) return {*s, true};
  Errors.push_back(
      base::Error::New(fmt::format("expected attribute '{}' to be string, but was {}", key, KindName(it->second))));
  return {std::string(), false};
}

// Parses text only; a value held as another type is reported by GetString.
std::pair<int64_t, bool> AttrUtility::GetInt64(std::string_view key, bool require) {
  auto [text, ok] = GetString(key, require);
  if (!ok) return {0, false};
  int64_t n = 0;
  if (auto err = ParseSigned(text, n)) {
    Errors.push_back(base::Error::WithCause(fmt::format("failed to parse int in attribute '{}': {}", key, err->Text()), *err));
    return {0, false};
  }
  return {n, true};
}

std::pair<uint64_t, bool> AttrUtility::GetUint64(std::string_view key, bool require) {
  auto [text, ok] = GetString(key, require);
  if (!ok) return {0, false};
  uint64_t n = 0;
  if (auto err = ParseUnsigned(text, n)) {
    Errors.push_back(base::Error::WithCause(fmt::format("failed to parse uint in attribute '{}': {}", key, err->Text()), *err));
    return {0, false};
  }
  return {n, true};
}

// The accepted spellings are exact, so "yes" or "tRUE" is an error. The second result tells a real
// false from an unreadable one.
std::pair<bool, bool> AttrUtility::GetBool(std::string_view key, bool require) {
  auto [text, ok] = GetString(key, require);
  if (!ok) return {false, false};
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") return {true, true};
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") {
    return {false, true};
  }
  auto err = SyntaxError("ParseBool", text, "invalid syntax");
  Errors.push_back(base::Error::WithCause(fmt::format("failed to parse bool in attribute '{}': {}", key, err.Text()), err));
  return {false, false};
}

std::pair<base::Time, bool> AttrUtility::GetUnixTime(std::string_view key, bool require) {
  auto [n, ok] = GetInt64(key, require);
  if (!ok) return {base::Time{}, false};
  // Zero stands for no time and gives the empty Time, still with true, rather than the start of
  // the Unix epoch.
  return {n == 0 ? base::Time{} : base::Time::Unix(n), true};
}

std::pair<base::Time, bool> AttrUtility::GetUnixMilli(std::string_view key, bool require) {
  auto [n, ok] = GetInt64(key, require);
  if (!ok) return {base::Time{}, false};
  return {n == 0 ? base::Time{} : base::TimeFromMillis(n), true};
}

std::optional<base::Error> AttrUtility::Error() const {
  if (Errors.empty()) return std::nullopt;
  return MakeErrorList(Errors);
}

}  // namespace pellix::binary
