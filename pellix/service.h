// Where the client connects and what it trusts: the chat endpoint, its origin, and the root of the service's
// certificate chain.
#pragma once

#include <cstdint>
#include <string>

#include "pellix/util/keys/keys.h"

namespace pellix {

struct ServiceEndpoint {
  std::string ChatURL = "wss://web.whatsapp.com/ws/chat";
  std::string Origin = "https://web.whatsapp.com";
  // The service's root key and its serial. Their real values are not known to this build: the all-zero key verifies
  // no signature, so a handshake against the live service is refused at the certificate check rather than trusting
  // an unknown chain.
  keys::Key32 WACertPubKey{};
  uint32_t RootSerial = 0;
  // PEM trust anchors for the TLS connection; empty means the system's roots.
  std::string TrustAnchorPEM;
};

}  // namespace pellix
