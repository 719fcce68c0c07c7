#include "gateway/core/types/events/hash_event_id.h"

#include <openssl/evp.h>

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
  // Fetched once: naming the digest on every call makes OpenSSL look it up again under a lock each time.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  std::array<uint8_t, 32> digest{};
  unsigned int len = 0;
  if (sha256 == nullptr || EVP_Digest(json.data(), json.size(), digest.data(), &len, sha256, nullptr) != 1 ||
      len != digest.size()) {
    std::abort();  // SHA-256 over memory does not fail; if it did, identifiers would silently change
  }
  return base::Uuid::NewV5(eventIDNamespace(), std::span<const uint8_t>(digest));
}

}  // namespace detail
}  // namespace tolm::gateway::core
