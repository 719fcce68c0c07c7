// OpenSSL 3.0 marks its direct digest calls deprecated in favour of EVP, but the EVP path builds and frees a
// digest context on every call, which costs about a tenth of an event's identifier; the direct calls use the
// same implementation and give the same digest. Set before any OpenSSL header is read.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "gateway/core/types/events/hash_event_id.h"

#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <cstdlib>

namespace tolm::gateway::core {

const base::Uuid& eventIDNamespace() {
  static const base::Uuid ns = [] {
    auto parsed = base::Uuid::Parse("a3bb189e-8bf9-3888-9912-ace4e6543002");
    if (!parsed) std::abort();  // a constant: cannot happen
    return *parsed;
  }();
  return ns;
}

namespace detail {

base::Uuid hashEventJSON(const base::Result<std::string>& json) {
  if (!json) return base::Uuid::NewV4();
  return hashEventText(*json);
}

base::Uuid hashEventText(std::string_view json) {
  std::array<uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256_CTX ctx;
  if (SHA256_Init(&ctx) != 1 || SHA256_Update(&ctx, json.data(), json.size()) != 1 ||
      SHA256_Final(digest.data(), &ctx) != 1) {
    std::abort();  // SHA-256 over memory does not fail; if it did, identifiers would silently change
  }
  return base::Uuid::NewV5(eventIDNamespace(), std::span<const uint8_t>(digest));
}

}  // namespace detail
}  // namespace tolm::gateway::core
