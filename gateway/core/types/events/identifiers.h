// Distinct argument types for the entity and the owner of an event. Producers pass them in different orders in
// different places; with these types a swapped pair does not compile.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/uuid.h"
#include "gateway/core/objects/id.h"

namespace tolm::gateway::core {

// The entity an event is about (a channel, a chat).
class EntityID {
 public:
  EntityID() = default;
  EntityID(const base::Uuid& uuid) : uuid_(uuid) {}  // NOLINT: implicit by design
  EntityID(const ID& id) : uuid_(id.UUID()) {}       // NOLINT: implicit by design

  const base::Uuid& UUID() const { return uuid_; }
  operator const base::Uuid&() const { return uuid_; }  // NOLINT: usable wherever a UUID is wanted

 private:
  base::Uuid uuid_;
};

// The owner on whose behalf the entity exists: free text, may be empty.
class OwnerID {
 public:
  OwnerID() = default;
  OwnerID(std::string text) : text_(std::move(text)) {}       // NOLINT: implicit by design
  OwnerID(std::string_view text) : text_(text) {}             // NOLINT
  OwnerID(const char* text) : text_(text) {}                  // NOLINT

  const std::string& Text() const& { return text_; }
  std::string Text() && { return std::move(text_); }
  operator const std::string&() const { return text_; }  // NOLINT: usable wherever text is wanted

 private:
  std::string text_;
};

}  // namespace tolm::gateway::core
