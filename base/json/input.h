// The value a codec decodes from: the member's compact text, with a parsed document on demand.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/error.h"

namespace base::json {

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
// "null", "bool", "number", "string", "array", "object": the words used in decoding errors.
std::string_view KindName(Kind kind);

namespace detail {
// For compact, valid JSON text (as AppendCompact writes it): the end of the value that starts at pos.
size_t ValueEnd(std::string_view text, size_t pos);
// The decoded text of a JSON string token (quotes included); escapes of lone surrogates become U+FFFD.
std::string Unquote(std::string_view token);
}  // namespace detail

// Decoding works on text rather than on a parsed tree so that a raw fragment keeps its bytes (numbers as written).
// Not copyable: an Input is a view handed down to codecs.
class Input {
 public:
  // Implicit, so that codecs can be called with a parsed document; the text is its canonical form.
  Input(const boost::json::value& v);  // NOLINT(google-explicit-constructor)
  // text must be compact, valid JSON as AppendCompact writes it; it is not copied.
  static Input FromCompact(std::string_view text) { return Input(text); }

  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input();

  std::string_view Text() const { return text_; }
  Kind kind() const;
  bool IsNull() const { return kind() == Kind::kNull; }
  // The value as a parsed document, built on first use.
  const boost::json::value& Value() const;
  operator const boost::json::value&() const { return Value(); }  // NOLINT(google-explicit-constructor)

  // The decoded text of a string value.
  std::string String() const { return detail::Unquote(text_); }

  // fn(std::string_view key, const Input& value) -> Status, for every member in order; stops at the first error.
  template <class F>
  Status ForEachMember(F&& fn) const;
  // fn(const Input& element) -> Status, for every element in order; stops at the first error.
  template <class F>
  Status ForEachElement(F&& fn) const;

 private:
  explicit Input(std::string_view text) : text_(text) {}

  std::string owned_;
  std::string_view text_;
  const boost::json::value* external_ = nullptr;
  mutable std::unique_ptr<boost::json::value> parsed_;
};

template <class F>
Status Input::ForEachMember(F&& fn) const {
  if (kind() != Kind::kObject) return Ok();
  size_t pos = 1;
  while (pos < text_.size() && text_[pos] != '}') {
    const size_t key_end = detail::ValueEnd(text_, pos);
    const std::string key = detail::Unquote(text_.substr(pos, key_end - pos));
    const size_t value_start = key_end + 1;  // past ':'
    const size_t value_end = detail::ValueEnd(text_, value_start);
    const Input value(text_.substr(value_start, value_end - value_start));
    if (Status s = fn(std::string_view(key), value); !s) return s;
    pos = value_end;
    if (pos < text_.size() && text_[pos] == ',') ++pos;
  }
  return Ok();
}

template <class F>
Status Input::ForEachElement(F&& fn) const {
  if (kind() != Kind::kArray) return Ok();
  size_t pos = 1;
  while (pos < text_.size() && text_[pos] != ']') {
    const size_t end = detail::ValueEnd(text_, pos);
    const Input element(text_.substr(pos, end - pos));
    if (Status s = fn(element); !s) return s;
    pos = end;
    if (pos < text_.size() && text_[pos] == ',') ++pos;
  }
  return Ok();
}

}  // namespace base::json
