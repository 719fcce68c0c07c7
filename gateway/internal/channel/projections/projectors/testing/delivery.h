// Test support for projectors: events are stored with the real domain event repository, then each stored outbox
// row is rebuilt from its envelope, as the outbox dispatcher does, and run through the handlers registered for its
// name in registration order; success marks the row processed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "gateway/core/db/sqlite/gen/db.h"
#include "gateway/core/repositories/sqlite_domain_event_repository.h"
#include "gateway/core/types/events/domain_event.h"
#include "gateway/internal/channel/projections/projectors/projector.h"
#include "gateway/internal/channel/repositories/testing/store_fixture.h"

namespace tolm::gateway::channel::projectors::testing {

class Delivery {
 public:
  explicit Delivery(const repositories::testing::TestStore& t)
      : store_(t.store), events_(core::repositories::NewSqliteDomainEventRepository(t.store, "gateway")) {}

  // The mediator's registration seam.
  void Register(namedHandler h) { handlers_.push_back(std::move(h)); }

  template <class P>
  void Store(const std::string& name, const base::Uuid& entity, const std::string& owner, P payload) {
    auto ev = std::make_shared<const core::DomainEvent<P>>(core::NewDomainEvent(name, entity, owner, std::move(payload)));
    auto s = events_->Save(base::Context::Background(), ev);
    if (!s) throw std::runtime_error("store event: " + s.error().Text());
  }

  // Delivers every unprocessed row, oldest first; the first failure stops and is returned (its row stays pending).
  base::Status DeliverPending() { return deliver(false); }
  // Delivers every stored row once more, processed or not, as after a lost processed mark or a lease run out.
  base::Status DeliverAllAgain() { return deliver(true); }

 private:
  base::Status deliver(bool again) {
    const base::Context ctx = base::Context::Background();
    auto& db = *store_->DB();
    auto rows = db.Query(ctx,
                         std::string("SELECT id, payload FROM shared_outbox WHERE source = 'gateway'") +
                             (again ? "" : " AND processed_at IS NULL") + " ORDER BY created_at, rowid");
    if (!rows) return base::Fail(rows.error());
    for (const auto& row : *rows) {
      core::DomainEvent<base::json::RawJson> ev;
      if (auto s = base::json::Unmarshal(*row.GetText(1), ev); !s) return s;
      for (const auto& h : handlers_) {
        if (h.EventName() != ev.Name) continue;
        if (auto s = h.Handle(ctx, ev); !s) return s;
      }
      if (auto r = db.Exec(ctx, "UPDATE shared_outbox SET processed_at = 1 WHERE id = ?", *row.GetText(0)); !r) {
        return base::Fail(r.error());
      }
    }
    return base::Ok();
  }

  std::shared_ptr<core::sqlite::SqliteStore> store_;
  std::shared_ptr<core::repositories::SqliteDomainEventRepository> events_;
  std::vector<namedHandler> handlers_;
};

}  // namespace tolm::gateway::channel::projectors::testing
