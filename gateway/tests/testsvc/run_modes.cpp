// The test build of the gateway: the shipped run modes, and in the "real" mode every WhatsApp client pointed at the
// scripted chat service that the test's environment names.
#include "base/log/logger.h"
#include "gateway/cmd/api/modules.h"
#include "gateway/internal/channel/module.h"
#include "gateway/internal/channel/services/gateway/whatsapp/pellix_channel.h"
#include "gateway/tests/testsvc/service_environment.h"
#include "pellix/testing/service_override.h"

namespace tolm::gateway::cmd {

namespace {

using channel::whatsapp::ClientSetup;

core::Option scriptedService() {
  return [](core::Container& c) {
    c.Decorate<ClientSetup>([](core::Container&) -> base::Result<std::shared_ptr<ClientSetup>> {
      auto service = testsvc::ServiceFromEnvironment();
      if (!service) return base::Fail(service.error());
      if (!*service) return std::make_shared<ClientSetup>();
      base::log::Default().Info("test build: clients use the scripted chat service", {{"url", (*service)->ChatURL}});
      return std::make_shared<ClientSetup>(
          [endpoint = **service](pellix::Client& client) { pellix::testing::SetService(client, endpoint); });
    });
  };
}

}  // namespace

core::Overlays RunModeOverlays() {
  core::Overlays overlays = channel::Overlays();
  overlays[core::EnvReal] = scriptedService();
  return overlays;
}

}  // namespace tolm::gateway::cmd
