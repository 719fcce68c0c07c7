// The canonical JSON writer: compact text with fixed escaping, so that equal values always give equal bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/error.h"
#include "base/time.h"
#include "base/uuid.h"

namespace base::json {

// Appends s as a JSON string, quotes included. Besides the usual escapes, '<' '>' '&' become \u003c \u003e \u0026,
// U+2028 and U+2029 are escaped, and every byte that is not part of valid UTF-8 becomes \ufffd.
void AppendQuoted(std::string& out, std::string_view s);
std::string Quoted(std::string_view s);

// Validates a JSON text and appends it without white space between tokens. Numbers and escape sequences are kept
// as written; literal characters inside strings get the escaping of AppendQuoted. Nothing is appended on error.
Status AppendCompact(std::string& out, std::string_view fragment);
Result<std::string> Compact(std::string_view fragment);

// Appends values to a string; commas and colons are placed by the writer.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  // A key as Key writes it, given as ',' then the key quoted and ':' (for keys known ahead, prepared once); the
  // comma is left out where no separator belongs.
  void QuotedKey(std::string_view comma_quoted);

  void String(std::string_view s);
  void Bool(bool b);
  void Null();
  void Int(int64_t v);
  void Uint(uint64_t v);
  // Shortest text that reads back as the same double; an error for NaN and infinities.
  Status Double(double v);
  // A JSON fragment, compacted; an error when it is not valid JSON.
  Status Raw(std::string_view fragment);
  // An RFC 3339 string; an error outside the years 0 to 9999.
  Status TimeValue(const base::Time& t);
  // The UUID's canonical text as a string.
  void UuidValue(const base::Uuid& u);
  // A parsed document, with the same escaping and number forms.
  void Value(const boost::json::value& v);

  std::string& Out() { return out_; }

 private:
  void Separate();

  // Appends text that needs no escaping, after the separator the position needs.
  void Token(const char* text, size_t n);

  std::string& out_;
  bool need_comma_ = false;
};

}  // namespace base::json
