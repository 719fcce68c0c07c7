// Passkey pairing: the assertion request the service sends and the answer written back. Bytes are unpadded
// URL-safe base64 in JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/raw.h"
#include "base/json/record.h"
#include "pellix/types/json_forms.h"

namespace pellix::types {

// One credential the relying party accepts for this assertion. ID holds the decoded bytes, so "AQ"
// in the JSON becomes the single byte 0x01; the text form exists only on the wire.
struct AllowedCredential {
  URLBase64Bytes ID;
  std::string Type;
  std::vector<std::string> Transports;
  static constexpr auto Fields() {
    using base::json::Field;
    using A = AllowedCredential;
    return std::tuple{Field{.name = "ID", .key = "id", .member = &A::ID},
                      Field{.name = "Type", .key = "type", .member = &A::Type},
                      Field{.name = "Transports", .key = "transports", .member = &A::Transports}};
  }
};

struct WebAuthnPublicKey {
  URLBase64Bytes Challenge;
  // Milliseconds by the WebAuthn standard, so 60000 is one minute. A fresh record also holds 0, so
  // 0 cannot be told from a value that was never set.
  int64_t Timeout = 0;
  std::string RelyingPartID;
  // In WebAuthn an empty list does not forbid signing: it lets the authenticator pick a
  // discoverable credential for the relying party.
  std::vector<AllowedCredential> AllowCredentials;
  std::string UserVerification;
  base::json::RawJson Extensions;  // an object of any values, kept as it came
  static constexpr auto Fields() {
    using base::json::Field;
    using W = WebAuthnPublicKey;
    return std::tuple{Field{.name = "Challenge", .key = "challenge", .member = &W::Challenge},
                      Field{.name = "Timeout", .key = "timeout", .member = &W::Timeout},
                      Field{.name = "RelyingPartID", .key = "rpId", .member = &W::RelyingPartID},
                      Field{.name = "AllowCredentials", .key = "allowCredentials", .member = &W::AllowCredentials},
                      Field{.name = "UserVerification", .key = "userVerification", .member = &W::UserVerification},
                      Field{.name = "Extensions", .key = "extensions", .member = &W::Extensions}};
  }
};

struct WebAuthnResponseData {
  // The signature covers the authenticator data followed by the SHA-256 of these exact bytes.
  // Parsing and rewriting them, even with equal meaning, would make verification fail.
  URLBase64Bytes ClientDataJSON;
  URLBase64Bytes AuthenticatorData;
  URLBase64Bytes Signature;
  // Optional because an authenticator may return no handle. The field has no omit rule below, so
  // an unset handle is written as "userHandle":null and the key stays present.
  std::optional<URLBase64Bytes> UserHandle;
  static constexpr auto Fields() {
    using base::json::Field;
    using W = WebAuthnResponseData;
    return std::tuple{Field{.name = "ClientDataJSON", .key = "clientDataJSON", .member = &W::ClientDataJSON},
                      Field{.name = "AuthenticatorData", .key = "authenticatorData", .member = &W::AuthenticatorData},
                      Field{.name = "Signature", .key = "signature", .member = &W::Signature},
                      Field{.name = "UserHandle", .key = "userHandle", .member = &W::UserHandle}};
  }
};

struct WebAuthnResponse {
  // WebAuthn defines the text id as the URL-safe base64 of the raw id. Nothing here derives one
  // from the other, so whoever fills the record must keep ID and RawID in step.
  std::string ID;
  URLBase64Bytes RawID;
  std::string Type;
  WebAuthnResponseData Response;
  static constexpr auto Fields() {
    using base::json::Field;
    using W = WebAuthnResponse;
    return std::tuple{Field{.name = "ID", .key = "id", .member = &W::ID},
                      Field{.name = "RawID", .key = "rawId", .member = &W::RawID},
                      Field{.name = "Type", .key = "type", .member = &W::Type},
                      Field{.name = "Response", .key = "response", .member = &W::Response}};
  }
};

}  // namespace pellix::types
