// Test builds only: points a client at a scripted service with its own endpoint, root key and trust anchor. This code
// is compiled into the test library alone; the production library has no way to change these.
#pragma once

#include "pellix/client.h"
#include "pellix/service.h"

namespace pellix::testing {

void SetService(Client& client, ServiceEndpoint service);

}  // namespace pellix::testing
