// Test support for projectors: events are stored with the real domain event repository, then delivered to the
// handlers registered for their names in registration order, in one of two ways:
//  - kStandIn: each stored outbox row is rebuilt from its envelope here, as the outbox dispatcher does, and run
//    through the handlers; success marks the row processed; the first failure stops the delivery.
//  - kDispatcher: the real internal mediator and outbox dispatcher claim and deliver the rows; a failure is what
//    the dispatcher logged for it (the row then waits out its lease).
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "base/log/capture_sink.h"
#include "gateway/core/db/sqlite/gen/db.h"
#include "gateway/core/repositories/sqlite_domain_event_repository.h"
#include "gateway/core/services/mediator/internal_mediator.h"
#include "gateway/core/services/mediator/sqlite_wal_polling_strategy.h"
#include "gateway/core/services/outbox/sqlite_outbox_dispatcher.h"
#include "gateway/core/types/events/domain_event.h"
#include "gateway/internal/channel/projections/projectors/projector.h"
#include "gateway/internal/channel/repositories/testing/store_fixture.h"

namespace tolm::gateway::channel::projectors::testing {

class Delivery {
 public:
  enum class Mode { kStandIn, kDispatcher };

  explicit Delivery(const repositories::testing::TestStore& t, Mode mode = Mode::kStandIn)
      : store_(t.store), events_(core::repositories::NewSqliteDomainEventRepository(t.store, "gateway")),
        mode_(mode) {
    if (mode_ == Mode::kDispatcher) {
      mediator_ = core::mediator::NewChannelMediator(base::log::Logger(dispatcherLogs));
      // Never started: the test drives the dispatcher's drain itself, so no wake-up is ever waited on.
      dispatcher_ = core::outbox::NewSqliteOutboxDispatcher(
          store_->DB(), mediator_, "gateway",
          core::mediator::NewSqliteWalPollingStrategy(core::mediator::kMinPollInterval,
                                                      core::mediator::kMaxPollInterval),
          {.log = base::log::Logger(dispatcherLogs)});
    }
  }

  // The mediator's registration seam.
  void Register(namedHandler h) {
    if (mediator_) {
      mediator_->Register(std::make_shared<asMediatorHandler>(h));
    } else {
      handlers_.push_back(std::move(h));
    }
  }

  template <class P>
  void Store(const std::string& name, const base::Uuid& entity, const std::string& owner, P payload) {
    auto ev = std::make_shared<const core::DomainEvent<P>>(core::NewDomainEvent(name, entity, owner, std::move(payload)));
    auto s = events_->Save(base::Context::Background(), ev);
    if (!s) throw std::runtime_error("store event: " + s.error().Text());
  }

  // Delivers every unprocessed row, oldest first; the first failure is returned (its row stays pending).
  base::Status DeliverPending() { return mediator_ ? dispatch() : deliver(false); }
  // Delivers every stored row once more, processed or not, as after a lost processed mark or a lease run out.
  base::Status DeliverAllAgain() {
    if (!mediator_) return deliver(true);
    auto r = store_->DB()->Exec(base::Context::Background(),
                                "UPDATE shared_outbox SET processed_at = NULL, claimed_by = NULL, lease_until = NULL "
                                "WHERE source = 'gateway' AND dead_at IS NULL");
    if (!r) return base::Fail(r.error());
    return dispatch();
  }

  // What the real dispatcher and mediator logged (kDispatcher only).
  std::shared_ptr<base::log::CaptureSink> dispatcherLogs = std::make_shared<base::log::CaptureSink>();

 private:
  // A name-bound projector handler as the internal mediator takes it.
  class asMediatorHandler final : public core::mediator::DomainEventHandler {
   public:
    explicit asMediatorHandler(namedHandler h) : h_(std::move(h)) {}
    std::string EventName() const override { return h_.EventName(); }
    core::mediator::HandlerCommit Commit() const override { return core::mediator::HandlerCommit::kWithRow; }
    base::Status Handle(const base::Context& ctx, const core::DomainEventI& event) override {
      return h_.Handle(ctx, event);
    }

   private:
    namedHandler h_;
  };

  base::Status dispatch() {
    const size_t before = dispatcherLogs->Records().size();
    for (;;) {
      auto claimed = dispatcher_->drain(base::Context::Background());
      if (!claimed) return base::Fail(claimed.error());
      if (*claimed == 0) break;
    }
    auto records = dispatcherLogs->Records();
    for (size_t i = before; i < records.size(); ++i) {
      if (records[i].message != "sqlite outbox dispatcher: dispatch failed, will retry after lease") continue;
      for (const auto& a : records[i].attrs) {
        if (a.key == "error") return base::Fail(std::get<base::Error>(a.value));
      }
    }
    return base::Ok();
  }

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
  Mode mode_;
  std::vector<namedHandler> handlers_;
  std::shared_ptr<core::mediator::ChannelMediator> mediator_;
  std::shared_ptr<core::outbox::SqliteOutboxDispatcher> dispatcher_;
};

inline std::ostream& operator<<(std::ostream& os, Delivery::Mode m) {
  return os << (m == Delivery::Mode::kStandIn ? "StandIn" : "Dispatcher");
}

}  // namespace tolm::gateway::channel::projectors::testing
