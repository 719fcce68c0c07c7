/*
 * Replaces the client's endpoint in place, moving the given value in.
 */
#include "pellix/testing/service_override.h"

namespace pellix::testing {

void SetService(Client& client, ServiceEndpoint service) { client.service_ = std::move(service); }

}  // namespace pellix::testing
