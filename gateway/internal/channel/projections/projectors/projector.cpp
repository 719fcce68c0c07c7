/*
 * Expands one projector into handlers, one per served name, that share its ownership and so keep
 * it alive.
 */
#include "gateway/internal/channel/projections/projectors/projector.h"

namespace tolm::gateway::channel::projectors {

std::vector<namedHandler> NamedHandlers(const std::shared_ptr<MultiEventProjector>& p) {
  std::vector<namedHandler> out;
  for (auto& name : p->EventNames()) out.emplace_back(std::move(name), p);
  return out;
}

}  // namespace tolm::gateway::channel::projectors
