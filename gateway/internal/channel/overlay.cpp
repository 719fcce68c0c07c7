// The run modes without a WhatsApp account: the scripted test gateway builds every channel.
#include "gateway/core/repositories/domain_event_repository.h"
#include "gateway/internal/channel/module.h"
#include "gateway/internal/channel/projections/projectors/phone_addresses.h"
#include "gateway/internal/channel/services/gateway/mock/mock_channel.h"

namespace tolm::gateway::channel {

namespace {

// Builds the option for one run mode. The scenario is passed as a function and called only when
// the container makes the factory, not when the overlays are listed. Neither decorator asks the
// container for the instance it replaces.
core::Option scripted(gateway::mock::Scenario (*scenario)()) {
  return [scenario](core::Container& c) {
    c.Decorate<gateway::ChannelFactory>(
        [scenario](core::Container& cc) -> base::Result<std::shared_ptr<gateway::ChannelFactory>> {
          // The scripted channels get the container's own event repository; if that cannot be
          // built, its error becomes the factory's.
          auto events = cc.Get<core::repositories::DomainEventRepository>();
          if (!events) return base::Fail(events.error());
          return std::shared_ptr<gateway::ChannelFactory>(
              std::make_shared<gateway::mock::MockChannelFactory>(scenario(), *events));
        });
    // The scripted channels keep no LID map.
    c.Decorate<projectors::PhoneAddresses>(
        [](core::Container&) -> base::Result<std::shared_ptr<projectors::PhoneAddresses>> {
          return projectors::NewUnchangedPhoneAddresses();
        });
  };
}

}  // namespace

// Modes other than these two have no entry here, so they keep what Module() registers.
core::Overlays Overlays() {
  return {{core::EnvIntegration, scripted(&gateway::mock::IntegrationScenario)},
          {core::EnvE2E, scripted(&gateway::mock::E2EScenario)}};
}

}  // namespace tolm::gateway::channel
