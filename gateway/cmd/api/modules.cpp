/*
 * Builds the module list once and returns a single option that owns it; each call of that option
 * applies the modules to the given container in list order.
 */
#include "gateway/cmd/api/modules.h"

#include "gateway/core/module/module.h"
#include "gateway/internal/channel/config/config_service.h"
#include "gateway/internal/channel/module.h"
#include "gateway/internal/shared/module/module.h"
#include "gateway/public/openapi.h"

namespace tolm::gateway::cmd {

core::Option BaseModules() {
  std::vector<core::Option> modules{
      core::module::Module(channel::ConfigService),
      shared::module::Module(pub::OpenAPIJSON()),
      channel::Module(),
  };
  return [modules = std::move(modules)](core::Container& c) {
    for (const core::Option& m : modules) m(c);
  };
}

}  // namespace tolm::gateway::cmd
