// The core module's event pipeline: unit of work, domain-event repository, both mediators, the domain lane's
// wake-up, the outbox dispatcher, and the hooks that start and stop them.
#pragma once

#include <memory>

#include "base/error.h"
#include "gateway/core/registry/container.h"
#include "gateway/core/services/mediator/external_mediator.h"
#include "gateway/core/services/mediator/internal_mediator.h"
#include "gateway/core/services/outbox/sqlite_outbox_dispatcher.h"

namespace tolm::gateway::core::module {

// Entries 3 to 9 of the core module, in that order.
std::vector<Option> pipelineProviders();

// The arguments of startMediators, as the container fills them.
struct mediatorParams {
  core::Lifecycle& Lifecycle;
  std::shared_ptr<mediator::InternalMediator> Internal;
  std::shared_ptr<mediator::ExternalMediator> External;
};

// Adds the mediators' hook. Start: the internal mediator, then the external one (its failure fails the start,
// logged as "failed to start external mediator"). Stop: the external one (a failure is logged and passed over),
// then the internal one; it never fails.
void startMediators(const mediatorParams& p);
// Adds the outbox dispatcher's hook; neither of its actions fails.
void startSqliteOutboxDispatcher(Lifecycle& lifecycle, std::shared_ptr<outbox::SqliteOutboxDispatcher> d);

// Entries 14 and 15 as the container's invocations.
base::Status invokeStartMediators(Container& c);
base::Status invokeStartSqliteOutboxDispatcher(Container& c);

}  // namespace tolm::gateway::core::module
