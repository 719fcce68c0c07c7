// Typed reading of a node's attributes that collects every problem instead of stopping at the first.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "pellix/binary/node.h"

namespace pellix::binary {

// Read all attributes with the short forms, then test OK once. Belongs to the one task that parses the node; the
// node must outlive it.
class AttrUtility {
 public:
  explicit AttrUtility(const AttrMap& attrs) : Attrs(attrs) {}

  std::pair<types::JID, bool> GetJID(std::string_view key, bool require);
  std::pair<std::string, bool> GetString(std::string_view key, bool require);
  std::pair<int64_t, bool> GetInt64(std::string_view key, bool require);
  std::pair<uint64_t, bool> GetUint64(std::string_view key, bool require);
  std::pair<bool, bool> GetBool(std::string_view key, bool require);
  std::pair<base::Time, bool> GetUnixTime(std::string_view key, bool require);
  std::pair<base::Time, bool> GetUnixMilli(std::string_view key, bool require);

  types::JID JID(std::string_view key) { return GetJID(key, true).first; }
  std::optional<types::JID> OptionalJID(std::string_view key);
  types::JID OptionalJIDOrEmpty(std::string_view key) { return GetJID(key, false).first; }
  std::string String(std::string_view key) { return GetString(key, true).first; }
  std::string OptionalString(std::string_view key) { return GetString(key, false).first; }
  int64_t Int(std::string_view key) { return GetInt64(key, true).first; }
  int64_t Int64(std::string_view key) { return GetInt64(key, true).first; }
  int64_t OptionalInt(std::string_view key) { return GetInt64(key, false).first; }
  uint64_t Uint64(std::string_view key) { return GetUint64(key, true).first; }
  bool Bool(std::string_view key) { return GetBool(key, true).first; }
  bool OptionalBool(std::string_view key) { return GetBool(key, false).first; }
  base::Time UnixTime(std::string_view key) { return GetUnixTime(key, true).first; }
  base::Time OptionalUnixTime(std::string_view key) { return GetUnixTime(key, false).first; }
  base::Time UnixMilli(std::string_view key) { return GetUnixMilli(key, true).first; }
  base::Time OptionalUnixMilli(std::string_view key) { return GetUnixMilli(key, false).first; }

  bool OK() const { return Errors.empty(); }
  // Nothing when every read succeeded, else the problems as one ErrorList.
  std::optional<base::Error> Error() const;

  const AttrMap& Attrs;
  std::vector<base::Error> Errors;
};

}  // namespace pellix::binary
