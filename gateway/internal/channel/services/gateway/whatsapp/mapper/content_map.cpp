/*
 * Builds a JSON object from members that are turned into JSON text as soon as they are set, so
 * JSON() only has to join them. Setting a key again replaces its earlier value. A value that
 * cannot be written marks the map as broken, and nothing resets that mark, not even overwriting
 * the key.
 */
#include "gateway/internal/channel/services/gateway/whatsapp/mapper/content_map.h"

#include "base/base64.h"
#include "base/json/writer.h"

namespace tolm::gateway::channel::whatsapp::mapper {

void ContentMap::String(std::string_view key, std::string_view value) {
  members_.insert_or_assign(std::string(key), base::json::Quoted(value));
}

void ContentMap::Bool(std::string_view key, bool value) {
  members_.insert_or_assign(std::string(key), value ? "true" : "false");
}

void ContentMap::Uint(std::string_view key, uint64_t value) {
  members_.insert_or_assign(std::string(key), std::to_string(value));
}

void ContentMap::Double(std::string_view key, double value) {
  std::string text;
  base::json::Writer w(text);
  if (!w.Double(value)) broken_ = true;
  members_.insert_or_assign(std::string(key), std::move(text));
}

void ContentMap::Bytes(std::string_view key, std::string_view value) { String(key, base::Base64Encode(value)); }

void ContentMap::Strings(std::string_view key, const std::vector<std::string>& values) {
  std::string text;
  base::json::Writer w(text);
  w.BeginArray();
  for (const auto& v : values) w.String(v);
  w.EndArray();
  members_.insert_or_assign(std::string(key), std::move(text));
}

// Takes the nested text as it is now, so later changes to the nested map do not show here. A
// broken nested map breaks this one as well.
void ContentMap::Object(std::string_view key, const ContentMap& value) {
  auto text = value.JSON();
  if (!text) broken_ = true;
  members_.insert_or_assign(std::string(key), text.value_or(std::string()));
}

// The text is pasted unchecked, so the caller must pass one complete JSON value.
void ContentMap::Raw(std::string_view key, std::string value) {
  members_.insert_or_assign(std::string(key), std::move(value));
}

// The map iterates in key order, which gives the sorted output. An empty map gives {}.
std::optional<std::string> ContentMap::JSON() const {
  if (broken_) return std::nullopt;
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : members_) {
    if (!first) out += ',';
    first = false;
    base::json::AppendQuoted(out, key);
    out += ':';
    out += value;
  }
  out += '}';
  return out;
}

}  // namespace tolm::gateway::channel::whatsapp::mapper
