/*
 * Registers the providers of the event pipeline and adds the hooks that run it. Events are saved
 * by the repository, a commit in the unit of work nudges the shared wake-up, and the dispatcher
 * built on that wake-up works with the internal mediator. The external mediator stands apart, with
 * its own source and wake-up. A provider that needs other components looks them up first and
 * returns the first failed lookup as its own error, building nothing.
 */
#include "gateway/core/module/pipeline.h"

#include "base/log/logger.h"
#include "gateway/core/config/config.h"
#include "gateway/core/db/sqlite/store.h"
#include "gateway/core/repositories/sqlite_domain_event_repository.h"
#include "gateway/core/services/mediator/sql_external_mediator.h"
#include "gateway/core/services/mediator/sqlite_wal_polling_strategy.h"
#include "gateway/core/services/unitofwork/sqlite_unit_of_work.h"

namespace tolm::gateway::core::module {

namespace {

template <class T>
using Made = base::Result<std::shared_ptr<T>>;

// Makes a new strategy on each call, so whoever needs the shared one must get it from the
// container instead.
std::shared_ptr<mediator::SqliteWalPollingStrategy> newWakeUp() {
  return mediator::NewSqliteWalPollingStrategy(mediator::kMinPollInterval, mediator::kMaxPollInterval);
}

}  // namespace

// Entries may depend on later ones: the unit of work needs the wake-up of entry 5, and the
// dispatcher the mediator of entry 7. That works because the lookups sit inside the provider
// functions; a Get made directly in an entry would run before the later types are registered.
std::vector<Option> pipelineProviders() {
  return {
      // 3. The unit of work, nudging the domain lane's wake-up after each commit.
      [](Container& c) {
        c.Provide<unitofwork::UnitOfWork>([](Container& cc) -> Made<unitofwork::UnitOfWork> {
          auto store = cc.Get<sqlite::SqliteStore>();
          if (!store) return base::Fail(store.error());
          // This must be the container's instance, the one the dispatcher also receives; with a
          // separate one, the nudge after a commit would not reach the dispatcher.
          auto wake = cc.Get<mediator::SqliteWalPollingStrategy>();
          if (!wake) return base::Fail(wake.error());
          return unitofwork::NewSqliteUnitOfWork((*store)->DB(), *wake);
        });
      },
      // 4. The external mediator: egress only, with a wake-up of its own.
      [](Container& c) {
        c.Provide<mediator::ExternalMediator>([](Container& cc) -> Made<mediator::ExternalMediator> {
          auto store = cc.Get<sqlite::SqliteStore>();
          if (!store) return base::Fail(store.error());
          auto cfg = cc.Get<Config>();
          if (!cfg) return base::Fail(cfg.error());
          // The direct newWakeUp() call keeps this strategy apart from the container's, so commits
          // in the unit of work do not nudge it.
          return mediator::NewSqlExternalMediatorWithoutIngress((*store)->DB(), (*cfg)->IntegrationOutboxSource,
                                                                newWakeUp());
        });
      },
      // 5. The domain lane's wake-up, shared by the unit of work and the dispatcher.
      [](Container& c) {
        c.Provide<mediator::SqliteWalPollingStrategy>(
            [](Container&) -> Made<mediator::SqliteWalPollingStrategy> { return newWakeUp(); });
      },
      // 6. The outbox dispatcher of the domain lane.
      [](Container& c) {
        // The repository of entry 8 is built with the same OutboxSource, so a change to one must
        // be made to the other. The external mediator uses IntegrationOutboxSource instead.
        c.Provide<outbox::SqliteOutboxDispatcher>([](Container& cc) -> Made<outbox::SqliteOutboxDispatcher> {
          auto store = cc.Get<sqlite::SqliteStore>();
          if (!store) return base::Fail(store.error());
          auto cfg = cc.Get<Config>();
          if (!cfg) return base::Fail(cfg.error());
          auto m = cc.Get<mediator::InternalMediator>();
          if (!m) return base::Fail(m.error());
          auto wake = cc.Get<mediator::SqliteWalPollingStrategy>();
          if (!wake) return base::Fail(wake.error());
          auto probe = cc.Get<outbox::DispatchProbe>();
          if (!probe) return base::Fail(probe.error());
          // The store holds the data directory's lock, so this process is the lane's only consumer.
          return outbox::NewSqliteOutboxDispatcher((*store)->DB(), *m, (*cfg)->OutboxSource, *wake,
                                                   {.ownsLane = true, .probe = **probe});
        });
      },
      // 6a. What the dispatcher shows of its rows: nothing, but in the test build.
      [](Container& c) {
        c.Provide<outbox::DispatchProbe>(
            [](Container&) -> Made<outbox::DispatchProbe> { return std::make_shared<outbox::DispatchProbe>(); });
      },
      // 7. The internal mediator.
      [](Container& c) {
        c.Provide<mediator::InternalMediator>(
            [](Container&) -> Made<mediator::InternalMediator> { return mediator::NewChannelMediator(); });
      },
      // 8. The domain-event repository.
      [](Container& c) {
        c.Provide<repositories::SqliteDomainEventRepository>(
            [](Container& cc) -> Made<repositories::SqliteDomainEventRepository> {
              auto store = cc.Get<sqlite::SqliteStore>();
              if (!store) return base::Fail(store.error());
              auto cfg = cc.Get<Config>();
              if (!cfg) return base::Fail(cfg.error());
              auto probe = cc.Get<repositories::SaveProbe>();
              if (!probe) return base::Fail(probe.error());
              return repositories::NewSqliteDomainEventRepository(*store, (*cfg)->OutboxSource, **probe);
            });
      },
      // 8a. What the repository shows between an event's two writes: nothing, but in the test build.
      [](Container& c) {
        c.Provide<repositories::SaveProbe>(
            [](Container&) -> Made<repositories::SaveProbe> { return std::make_shared<repositories::SaveProbe>(); });
      },
      // 9. The same object as the interface.
      [](Container& c) {
        // Looks up the concrete repository rather than building a second one. The converted
        // pointer shares ownership with the original, so the object lives as long as either is
        // held.
        c.Provide<repositories::DomainEventRepository>([](Container& cc) -> Made<repositories::DomainEventRepository> {
          auto repo = cc.Get<repositories::SqliteDomainEventRepository>();
          if (!repo) return base::Fail(repo.error());
          return std::shared_ptr<repositories::DomainEventRepository>(*repo);
        });
      },
  };
}

void startMediators(const mediatorParams& p) {
  // The hook outlives this call, and p may be a temporary, as it is in invokeStartMediators. Both
  // actions therefore capture their own copies of the shared pointers and never p itself.
  p.Lifecycle.Append(Hook{
      .name = "mediators",
      .OnStart = [internal = p.Internal, external = p.External](const base::Context& ctx) -> base::Status {
        const auto log = base::log::Default();
        internal->Start(ctx);
        log.Info("internal mediator started");
        // Returning the error here makes the whole start action fail, by which time the internal
        // mediator has already been started.
        if (base::Status s = external->Start(ctx); !s) {
          log.Error("failed to start external mediator", {{"error", s.error()}});
          return s;
        }
        log.Info("external mediator started");
        return base::Ok();
      },
      .OnStop = [internal = p.Internal, external = p.External](const base::Context& ctx) -> base::Status {
        const auto log = base::log::Default();
        // The error is only logged, so that the internal mediator below is still stopped.
        if (base::Status s = external->Stop(ctx); !s) {
          log.Error("failed to stop external mediator", {{"error", s.error()}});
        }
        // Takes no context, so the deadline carried by ctx bounds only the external mediator's
        // stop.
        internal->Stop();
        log.Info("mediators stopped");
        return base::Ok();
      },
  });
}

// Each action holds its own shared pointer, which keeps the dispatcher alive for as long as the
// hook exists.
void startSqliteOutboxDispatcher(Lifecycle& lifecycle, std::shared_ptr<outbox::SqliteOutboxDispatcher> d) {
  lifecycle.Append(Hook{
      .name = "sqlite outbox dispatcher",
      .OnStart = [d](const base::Context& ctx) -> base::Status {
        d->Start(ctx);
        base::log::Default().Info("sqlite outbox dispatcher started");
        return base::Ok();
      },
      .OnStop = [d](const base::Context&) -> base::Status {
        d->Stop();
        base::log::Default().Info("sqlite outbox dispatcher stopped");
        return base::Ok();
      },
  });
}

// Looking up the external mediator also requires the store, whose provider appends its closing
// hook. That hook is therefore in the lifecycle before the mediators' hook is added. If either
// lookup fails, no hook is added.
base::Status invokeStartMediators(Container& c) {
  auto internal = c.Get<mediator::InternalMediator>();
  if (!internal) return base::Fail(internal.error());
  auto external = c.Get<mediator::ExternalMediator>();
  if (!external) return base::Fail(external.error());
  startMediators({.Lifecycle = c.lifecycle(), .Internal = *internal, .External = *external});
  return base::Ok();
}

// The lookup brings in the dispatcher's own needs, the internal mediator among them, so an error
// in any of them surfaces here, before the hook is added.
base::Status invokeStartSqliteOutboxDispatcher(Container& c) {
  auto d = c.Get<outbox::SqliteOutboxDispatcher>();
  if (!d) return base::Fail(d.error());
  startSqliteOutboxDispatcher(c.lifecycle(), *d);
  return base::Ok();
}

}  // namespace tolm::gateway::core::module
