// The facade over sending: the send paths, the stanza and its fan-out, reporting tokens, and media transfer.
#include "pellix/facade/dangerous_internal_client.h"

namespace pellix::facade {

bool DangerousInternalClient::ShouldIncludeReportingToken(const WAWebProtobufsE2E::Message& message) const {
  return send::reportingTokenWanted(c->SendReportingTokens, message);
}

}  // namespace pellix::facade
