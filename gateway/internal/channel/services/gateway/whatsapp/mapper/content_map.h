// A JSON object built member by member and written with its keys in ascending byte order, the form of received
// stored content. Values are kept as their JSON text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolm::gateway::channel::whatsapp::mapper {

class ContentMap {
 public:
  void String(std::string_view key, std::string_view value);
  void Bool(std::string_view key, bool value);
  void Uint(std::string_view key, uint64_t value);
  // NaN and infinities cannot be written: the whole object then has no JSON form.
  void Double(std::string_view key, double value);
  // Standard base64 with padding.
  void Bytes(std::string_view key, std::string_view value);
  void Strings(std::string_view key, const std::vector<std::string>& values);
  void Object(std::string_view key, const ContentMap& value);
  // A JSON text that is already compact.
  void Raw(std::string_view key, std::string value);

  bool empty() const { return members_.empty(); }
  // The object's text; nullopt when a member could not be written.
  std::optional<std::string> JSON() const;

 private:
  std::map<std::string, std::string, std::less<>> members_;
  bool broken_ = false;
};

}  // namespace tolm::gateway::channel::whatsapp::mapper
