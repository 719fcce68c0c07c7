// The test build of the gateway: the shipped run modes, and in the "real" mode every WhatsApp client pointed at the
// scripted chat service that the test's environment names.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/log/logger.h"
#include "gateway/core/repositories/sqlite_domain_event_repository.h"
#include "gateway/core/services/outbox/sqlite_outbox_dispatcher.h"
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

// With TOLM_TEST_HOLD_AFTER_HANDLING naming an event, the dispatcher handles the rows of that name on their own and
// stops for good once the first of them has been handled and before it is marked processed: a test kills the
// program there.
core::Option holdAfterHandling() {
  return [](core::Container& c) {
    const char* name = std::getenv("TOLM_TEST_HOLD_AFTER_HANDLING");
    if (name == nullptr || *name == '\0') return;
    c.Decorate<core::outbox::DispatchProbe>([held = std::string(name)](core::Container&)
                                                -> base::Result<std::shared_ptr<core::outbox::DispatchProbe>> {
      return std::make_shared<core::outbox::DispatchProbe>(core::outbox::DispatchProbe{
          .handled =
              [held](const core::outbox::outboxRow& row) {
                if (row.name != held) return;
                base::log::Default().Info("test build: holding after handling",
                                          {{"id", row.id}, {"event", row.name}});
                for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
              },
          // Handled with their own commits, so that the window exists.
          .alone = [held](std::string_view name) { return name == held; },
          .savepointFault = {}});
    });
  };
}

// With TOLM_TEST_HOLD_BETWEEN_EVENT_WRITES naming an event, the first save of an event of that name stops for good
// after its row in the event log and before its outbox row: a test kills the program there.
core::Option holdBetweenEventWrites() {
  return [](core::Container& c) {
    const char* name = std::getenv("TOLM_TEST_HOLD_BETWEEN_EVENT_WRITES");
    if (name == nullptr || *name == '\0') return;
    c.Decorate<core::repositories::SaveProbe>([held = std::string(name)](core::Container&)
                                                  -> base::Result<std::shared_ptr<core::repositories::SaveProbe>> {
      return std::make_shared<core::repositories::SaveProbe>(core::repositories::SaveProbe{
          .betweenWrites = [held](const core::DomainEventI& event) {
            if (event.GetEventName() != held) return;
            base::log::Default().Info("test build: holding between event writes", {{"event", held}});
            for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
          }});
    });
  };
}

// Runs a, then b.
core::Option both(core::Option a, core::Option b) {
  return [a = std::move(a), b = std::move(b)](core::Container& c) {
    if (a) a(c);
    b(c);
  };
}

}  // namespace

core::Overlays RunModeOverlays() {
  core::Overlays overlays = channel::Overlays();
  overlays[core::EnvReal] = scriptedService();
  for (const char* env : {core::EnvReal, core::EnvIntegration, core::EnvE2E}) {
    overlays[env] = both(both(overlays[env], holdAfterHandling()), holdBetweenEventWrites());
  }
  return overlays;
}

}  // namespace tolm::gateway::cmd
