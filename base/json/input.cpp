/*
 * Reads values out of compact JSON text and builds a boost tree only when one is asked for. The
 * first character of the text tells its kind. ValueEnd finds where a nested value stops, which is
 * how the header's ForEachMember and ForEachElement step along, and Unquote decodes keys and
 * strings. Value() runs Build once and keeps the tree, while an Input made from a tree writes its
 * text at construction. The scans check no syntax, so the text must already be valid and compact.
 */
#include "base/json/input.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "base/json/number.h"
#include "base/json/writer.h"

namespace base::json {
namespace {

// Meant for hex digits only: whatever is not 0-9 or a-f is taken as A-F.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

uint32_t Hex4(std::string_view s) {
  uint32_t v = 0;
  for (char c : s.substr(0, 4)) v = v << 4 | static_cast<uint32_t>(HexDigit(c));
  return v;
}

// Does not look for surrogates; Unquote replaces them before calling. 0xE9 takes the two-byte
// branch: 0xC0 | 3 and 0x80 | 0x29, so C3 A9.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Integers stay exact where they can: int64 is tried first, then uint64, so 9223372036854775808 is
// held unsigned, and 18446744073709551616 falls through to double.
boost::json::value NumberValue(std::string_view t) {
  const char* first = t.data();
  const char* last = t.data() + t.size();
  if (t.find_first_of(".eE") == std::string_view::npos) {
    int64_t i = 0;
    if (auto r = std::from_chars(first, last, i); r.ec == std::errc() && r.ptr == last) return i;
    uint64_t u = 0;
    if (auto r = std::from_chars(first, last, u); r.ec == std::errc() && r.ptr == last) return u;
  }
  // A tree holds no number beyond the doubles: such a text (which ParseDouble refuses) becomes the infinity of its
  // sign, which the writer turns into null. Decoding reads the text itself and refuses it.
  if (std::optional<double> d = ParseDouble(t)) return *d;
  return t.starts_with('-') ? -HUGE_VAL : HUGE_VAL;
}

boost::json::value Build(const Input& in) {
  switch (in.kind()) {
    case Kind::kNull: return nullptr;
    case Kind::kBool: return in.Text() == "true";
    case Kind::kNumber: return NumberValue(in.Text());
    case Kind::kString: return boost::json::string(in.String());
    case Kind::kArray: {
      boost::json::array a;
      (void)in.ForEachElement([&](const Input& e) {
        a.push_back(Build(e));
        return Ok();
      });
      return a;
    }
    case Kind::kObject: {
      boost::json::object o;
      (void)in.ForEachMember([&](std::string_view key, const Input& v) {
        o[key] = Build(v);  // a repeated key: the last value wins
        return Ok();
      });
      return o;
    }
  }
  return nullptr;
}

}  // namespace

std::optional<double> ParseDouble(std::string_view text) {
  // from_chars would also accept "inf" and "nan", so texts with other characters are turned away
  // first.
  if (text.empty() || text.find_first_not_of("0123456789+-.eE") != std::string_view::npos) return std::nullopt;
  const char* const last = text.data() + text.size();
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), last, v);
  // Stopping early means leftover text: "1e" reads as 1 with the e still there.
  if (end != last) return std::nullopt;
  if (ec == std::errc()) return v;
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  // from_chars says "out of range" both above the largest double and below the smallest: strtod tells them apart
  // (±HUGE_VAL above), under the C locale whatever the process's is.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  // strtod_l needs a terminating null, which a string_view does not promise.
  const std::string copy(text);
  const double r = strtod_l(copy.c_str(), nullptr, c_locale);
  if (std::isinf(r)) return std::nullopt;
  return r;
}

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

namespace detail {

size_t ValueEnd(std::string_view text, size_t pos) {
  const char c = text[pos];
  if (c == '"') {
    // A backslash takes the next character with it, so an escaped quote does not end the string.
    size_t i = pos + 1;
    while (text[i] != '"') i += text[i] == '\\' ? 2 : 1;
    return i + 1;
  }
  if (c == '{' || c == '[') {
    int depth = 0;
    size_t i = pos;
    do {
      const char d = text[i];
      if (d == '"') {
        // Strings are skipped whole, so a bracket inside one does not change the depth.
        i = ValueEnd(text, i);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') --depth;
      ++i;
    } while (depth > 0);
    return i;
  }
  // Numbers and literals run to a separator or the end of the text; white space would be counted
  // in.
  size_t i = pos;
  while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && text[i] != ':') ++i;
  return i;
}

std::string Unquote(std::string_view token) {
  std::string out;
  const std::string_view s = token.substr(1, token.size() - 2);
  // No escape decodes to more bytes than it takes up, so this room is enough.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '\\') {
      out += s[i++];
      continue;
    }
    const char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        uint32_t cp = Hex4(s.substr(i));
        i += 4;
        if (cp >= 0xD800 && cp < 0xE000) {
          // A high surrogate pairs with an escaped low one that follows; anything else is U+FFFD.
          if (cp < 0xDC00 && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
            const uint32_t low = Hex4(s.substr(i + 2));
            if (low >= 0xDC00 && low < 0xE000) {
              // For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              i += 6;
              AppendUtf8(out, cp);
              break;
            }
          }
          cp = 0xFFFD;
        }
        AppendUtf8(out, cp);
        break;
      }
      default: out += e; break;  // " \ /
    }
  }
  return out;
}

}  // namespace detail

Input::Input(const boost::json::value& v) : external_(&v) {
  // text_ views owned_, so it is set only after the writing; v is kept by address and must outlive
  // this Input.
  Writer(owned_).Value(v);
  text_ = owned_;
}

Input::~Input() = default;

Kind Input::kind() const {
  // Empty text counts as null, and front() is not called on it.
  switch (text_.empty() ? 'n' : text_.front()) {
    case 'n': return Kind::kNull;
    case 't':
    case 'f': return Kind::kBool;
    case '"': return Kind::kString;
    case '[': return Kind::kArray;
    case '{': return Kind::kObject;
    default: return Kind::kNumber;
  }
}

const boost::json::value& Input::Value() const {
  if (external_ != nullptr) return *external_;
  if (!parsed_) parsed_ = std::make_unique<boost::json::value>(Build(*this));
  return *parsed_;
}

}  // namespace base::json
