/*
 * Carries a chat service endpoint from a test to a child process through environment variables.
 * One function writes the endpoint as "KEY=VALUE" entries, with the binary key in base64, and the
 * other reads and checks them in the child. Both use the same name constants, so a field added to
 * one side needs its counterpart in the other.
 */
#include "gateway/tests/testsvc/service_environment.h"

#include <cstdlib>
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "base/base64.h"
#include "base/strconv.h"

namespace tolm::gateway::testsvc {

namespace {

constexpr char kChatURL[] = "TOLM_TEST_CHAT_URL";
constexpr char kOrigin[] = "TOLM_TEST_CHAT_ORIGIN";
constexpr char kRootKey[] = "TOLM_TEST_ROOT_KEY";
constexpr char kRootSerial[] = "TOLM_TEST_ROOT_SERIAL";
constexpr char kTrustAnchor[] = "TOLM_TEST_TRUST_ANCHOR";

// Keeps an unset variable (nullopt) apart from one set to an empty string.
std::optional<std::string> env(const char* key) {
  const char* v = std::getenv(key);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::vector<std::string> ServiceEnvironment(const pellix::ServiceEndpoint& service) {
  const std::string_view key(reinterpret_cast<const char*>(service.WACertPubKey.data()), service.WACertPubKey.size());
  return {
      std::string(kChatURL) + "=" + service.ChatURL,
      std::string(kOrigin) + "=" + service.Origin,
      std::string(kRootKey) + "=" + base::Base64Encode(key),
      std::string(kRootSerial) + "=" + std::to_string(service.RootSerial),
      std::string(kTrustAnchor) + "=" + service.TrustAnchorPEM,
  };
}

base::Result<std::optional<pellix::ServiceEndpoint>> ServiceFromEnvironment() {
  auto url = env(kChatURL);
  // The URL alone decides whether a service is named; without it the other variables are not
  // looked at.
  if (!url) return std::optional<pellix::ServiceEndpoint>{};
  pellix::ServiceEndpoint service;
  service.ChatURL = *url;
  auto origin = env(kOrigin);
  auto key = env(kRootKey);
  auto serial = env(kRootSerial);
  if (!origin || !key || !serial) {
    return base::Fail(base::Error::New("test service: origin, root key and root serial must all be set"));
  }
  service.Origin = *origin;
  auto raw = base::Base64Decode(*key);
  // The size must match before the copy below, which writes into a fixed-size array.
  if (!raw || raw->size() != service.WACertPubKey.size()) {
    return base::Fail(base::Error::New("test service: the root key must be 32 bytes in base64"));
  }
  std::copy(raw->begin(), raw->end(), service.WACertPubKey.begin());
  auto n = base::ParseInt64(*serial);
  // Checked before narrowing: 4294967295 passes, 4294967296 is refused.
  if (!n || *n < 0 || *n > UINT32_MAX) return base::Fail(base::Error::New("test service: the root serial is not a 32-bit number"));
  service.RootSerial = static_cast<uint32_t>(*n);
  // The trust anchor is optional: unset and empty read the same.
  service.TrustAnchorPEM = env(kTrustAnchor).value_or("");
  return std::optional<pellix::ServiceEndpoint>{std::move(service)};
}

}  // namespace tolm::gateway::testsvc
