// The identifier value of an entity: a UUID with its canonical text form.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/json/codec.h"
#include "base/uuid.h"

namespace tolm::gateway::core {

// A plain value: copied by assignment, compared by content, never changed once made. The all-zero UUID is the zero ID.
class ID {
 public:
  constexpr ID() = default;

  const base::Uuid& UUID() const { return uuid_; }
  // 36 characters, lowercase hexadecimal in groups of 8-4-4-4-12.
  std::string String() const { return uuid_.String(); }
  // The same text as String, the form rows and answers carry.
  std::string Value() const { return uuid_.String(); }
  bool Equals(const ID& other) const { return uuid_ == other.uuid_; }
  bool IsZero() const { return uuid_.IsZero(); }
  const std::array<uint8_t, 16>& Bytes() const { return uuid_.Bytes(); }

  friend bool operator==(const ID&, const ID&) = default;

 private:
  friend ID IDFromUUID(const base::Uuid& uuid);
  explicit ID(const base::Uuid& uuid) : uuid_(uuid) {}

  base::Uuid uuid_;
};

// A new ID holding a random version-4 UUID; the process stops when the random source fails.
ID NewID();
// The ID holding exactly that UUID.
ID IDFromUUID(const base::Uuid& uuid);

}  // namespace tolm::gateway::core

namespace base::json {

// Entities never need it; when written, an ID takes its 36-character text form.
template <>
struct Codec<tolm::gateway::core::ID> {
  static Status Write(Writer& w, const tolm::gateway::core::ID& v) {
    w.String(v.String());
    return Ok();
  }
  static Status Read(const Input& in, tolm::gateway::core::ID& v) {
    base::Uuid uuid = v.UUID();
    if (Status s = Codec<base::Uuid>::Read(in, uuid); !s) return s;
    v = tolm::gateway::core::IDFromUUID(uuid);
    return Ok();
  }
  static bool IsEmpty(const tolm::gateway::core::ID&) { return false; }
};

}  // namespace base::json
