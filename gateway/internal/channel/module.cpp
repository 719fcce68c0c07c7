/*
 * Assembles the channel module: how its components are built, what runs at start-up and what is
 * undone at the stop. Module returns a list of options; most of them register makers with the
 * container, and the last ones are steps that connect the built parts. A moduleState object is
 * shared by those steps and by the lifecycle hook, which carries the reconnect group, the evictor
 * and the snapshot projector from start to stop. At the start the active channels are reconnected
 * in a background task; the stop ends that task first, then disconnects the pool, and then closes
 * what the channels used.
 */
#include "gateway/internal/channel/module.h"

#include <future>
#include <optional>
#include <tuple>

#include "gateway/core/config/config.h"
#include "gateway/core/db/sqlite/store.h"
#include "gateway/core/module/module.h"
#include "gateway/core/repositories/domain_event_repository.h"
#include "gateway/core/services/mediator/external_mediator.h"
#include "gateway/core/services/mediator/internal_mediator.h"
#include "gateway/core/services/unitofwork/sqlite_unit_of_work.h"
#include "gateway/core/services/unitofwork/unit_of_work.h"
#include "gateway/internal/channel/controllers/controllers.h"
#include "gateway/internal/channel/errors/codes.h"
#include "gateway/internal/channel/handlers/register.h"
#include "gateway/internal/channel/repositories/message_projection_repository.h"
#include "gateway/internal/channel/repositories/message_repository.h"
#include "gateway/internal/channel/repositories/remote_projection_repository.h"
#include "gateway/internal/channel/repositories/remote_repository.h"
#include "gateway/internal/channel/services/gateway/whatsapp/channel_factory.h"
#include "gateway/internal/channel/services/gateway/whatsapp/config.h"
#include "gateway/internal/channel/services/gateway/whatsapp/media_store.h"
#include "gateway/internal/channel/services/gateway/whatsapp/lid_map_phones.h"
#include "gateway/internal/channel/services/gateway/whatsapp/pellix_store.h"
#include "gateway/internal/shared/db/sqlite/handles.h"

namespace tolm::gateway::channel {

namespace {

using core::Container;
using core::Option;
using DomainEventRepository = core::repositories::DomainEventRepository;
using UnitOfWork = core::unitofwork::UnitOfWork;

// What the makers below return: a shared object, or the error that kept it from being built.
template <class T>
using Made = base::Result<std::shared_ptr<T>>;

// Every dependency from the container, or the first failure.
template <class... D>
base::Result<std::tuple<std::shared_ptr<D>...>> need(Container& c) {
  // The braces make the lookups run left to right in the order of D. All of them run even when an
  // early one fails, so a failing dependency does not keep the later ones from being requested.
  std::tuple<base::Result<std::shared_ptr<D>>...> got{c.Get<D>()...};
  std::optional<base::Error> failure;
  // Keeps the first error and skips the rest: with results ok, E1, E2 the second sets failure to
  // E1, and the third is passed over because failure is already set.
  std::apply([&](auto&... r) { ((failure || r ? void() : void(failure = r.error())), ...); }, got);
  if (failure) return base::Fail(*failure);
  // Each result holds a value here, because a single error would have returned above. The pointers
  // are copied out, so the caller shares ownership.
  return std::apply([](auto&... r) { return std::tuple<std::shared_ptr<D>...>{*r...}; }, got);
}

// T built from D..., offered as T.
template <class T, class... D>
Option provide() {
  // Two stages: the outer function runs when the module's options are applied and only registers a
  // maker; the inner one looks up the dependencies when the container calls it. The order of the
  // options therefore need not follow the dependencies among the components.
  return [](Container& c) {
    c.Provide<T>([](Container& cc) -> Made<T> {
      auto deps = need<D...>(cc);
      if (!deps) return base::Fail(deps.error());
      // The dependencies reach the constructor in the order they are listed.
      // provide<ConnectChannelHandler, ChannelRepository, ChannelPool, UnitOfWork>() makes
      // ConnectChannelHandler(repository, pool, unit of work), so the list has to follow the
      // constructor's parameters.
      return std::apply([](auto&... d) { return std::make_shared<T>(d...); }, *deps);
    });
  };
}

// The counterpart of provide for controllers: C is built from the single use case H and goes
// through ProvideController instead of the container's plain Provide. H must be provided in the
// same container, or the maker returns the lookup's error.
template <class C, class H>
Option controller() {
  return [](Container& c) {
    core::module::ProvideController<C>(c, [](Container& cc) -> Made<C> {
      auto h = cc.Get<H>();
      if (!h) return base::Fail(h.error());
      return std::make_shared<C>(*h);
    });
  };
}

// Makes a new handles object at each call, over the one database of the store. The repositories
// thus have separate handles objects but work on the same data.
std::shared_ptr<shared::sqlite::Handles> handlesOf(const core::sqlite::SqliteStore& store) {
  return std::make_shared<shared::sqlite::PoolHandles>(store.DB());
}

// Offers Impl under its interface I, so that the rest of the module asks for the interface alone.
// WithEvents says whether Impl's constructor also takes the domain event repository:
// SqliteChannelRepository is listed with true and gets handles and events,
// SqliteRemoteProjectionRepository with false and gets handles only.
template <class I, class Impl, bool WithEvents>
Option repository() {
  return [](Container& c) {
    c.Provide<I>([](Container& cc) -> Made<I> {
      auto store = cc.Get<core::sqlite::SqliteStore>();
      if (!store) return base::Fail(store.error());
      // The choice has to be made at compile time, since the branch not taken is then not
      // instantiated and Impl needs only the one constructor it has.
      if constexpr (WithEvents) {
        auto events = cc.Get<DomainEventRepository>();
        if (!events) return base::Fail(events.error());
        return std::shared_ptr<I>(std::make_shared<Impl>(handlesOf(**store), *events));
      } else {
        return std::shared_ptr<I>(std::make_shared<Impl>(handlesOf(**store)));
      }
    });
  };
}

// The WhatsApp adapter: its settings, the Pellix device store on the gateway's file, the media store beside it,
// and the factory of real channels.
Option whatsappAdapter() {
  // Only registers makers. The settings are loaded and the stores opened when something asks for
  // them, which happens at the latest when the evictor step requests the channel factory.
  return [](Container& c) {
    c.Provide<whatsapp::Config>([](Container&) -> Made<whatsapp::Config> {
      // A configuration that cannot be loaded becomes an error of this component, and through need
      // it also fails the device store and the channel factory.
      auto cfg = whatsapp::LoadConfig();
      if (!cfg) return base::Fail(cfg.error());
      return std::make_shared<whatsapp::Config>(std::move(*cfg));
    });
    c.Provide<whatsapp::PellixStore>([](Container& cc) -> Made<whatsapp::PellixStore> {
      auto deps = need<core::sqlite::SqliteStore, whatsapp::Config>(cc);
      if (!deps) return base::Fail(deps.error());
      auto& [store, cfg] = *deps;
      // The store gets the container's lifecycle, whereas the media store below is made from the
      // gateway's store alone.
      return whatsapp::NewPellixStore(cc.lifecycle(), *store, *cfg, base::log::Default());
    });
    c.Provide<whatsapp::MediaStore>([](Container& cc) -> Made<whatsapp::MediaStore> {
      auto store = cc.Get<core::sqlite::SqliteStore>();
      if (!store) return base::Fail(store.error());
      return whatsapp::NewMediaStore(**store);
    });
    // The phone forms of LID addresses for the message projector, from the client's LID map in the shared file.
    c.Provide<projectors::PhoneAddresses>([](Container& cc) -> Made<projectors::PhoneAddresses> {
      auto store = cc.Get<core::sqlite::SqliteStore>();
      if (!store) return base::Fail(store.error());
      return whatsapp::NewLIDMapPhoneAddresses(handlesOf(**store));
    });
    // Nothing to set up in the shipped program; only a test build replaces it.
    c.Provide<whatsapp::ClientSetup>(
        [](Container&) -> Made<whatsapp::ClientSetup> { return std::make_shared<whatsapp::ClientSetup>(); });
    // One for the process: the stop joins it once the pool has let go of every channel.
    c.Provide<whatsapp::ClientEndings>(
        [](Container&) -> Made<whatsapp::ClientEndings> { return std::make_shared<whatsapp::ClientEndings>(); });
    c.Provide<gateway::ChannelFactory>([](Container& cc) -> Made<gateway::ChannelFactory> {
      // The names in the binding below are matched by position, so this list and that one have to
      // be changed together.
      auto deps = need<whatsapp::PellixStore, DomainEventRepository, repositories::RemoteProjectionRepository,
                       repositories::MessageProjectionRepository, whatsapp::MediaStore, whatsapp::ClientSetup,
                       core::sqlite::SqliteStore, whatsapp::ClientEndings>(cc);
      if (!deps) return base::Fail(deps.error());
      auto& [store, events, remotes, messages, media, setup, gatewayStore, endings] = *deps;
      // The platform's events are written with their outbox rows in one transaction, but without the nudge that
      // the shared unit of work gives after each commit: inbound traffic would wake the dispatcher once per event,
      // and its claim, handler and marking commits would take SQLite's write lock from the intake between every
      // two messages. The lane's polling takes these rows in batches instead.
      auto uow = core::unitofwork::NewSqliteUnitOfWork(gatewayStore->DB(), nullptr);
      // The result is offered as the general ChannelFactory. Abilities beyond that interface,
      // taking an evictor and closing, are found later by dynamic_cast in evictorStep and in the
      // stop hook.
      return std::shared_ptr<gateway::ChannelFactory>(whatsapp::NewPellixChannelFactory(
          *store, events, remotes, messages, media, endings, base::log::Default(), *setup, std::move(uow)));
    });
  };
}

// Comes first among the start-up steps, so the product name is set before the evictor step asks
// for the channel factory and, through it, the device store.
base::Status deviceNameStep(Container& c) {
  auto cfg = c.Get<core::Config>();
  if (!cfg) return base::Fail(cfg.error());
  whatsapp::SetDeviceProps((*cfg)->ProductName);
  return base::Ok();
}

// What the hooks and the evictor keep alive for the life of the process.
struct moduleState {
  // Made at each start, a child of the container's stop signal: no reconnection begins once the stop has begun,
  // however long the stop actions before this module's take.
  std::unique_ptr<base::TaskGroup> reconnect;
  // Stays null when the factory takes no evictor.
  std::shared_ptr<AsyncEvictor> evictor;
  // Null until registerDomainEventHandlers has run, which comes after the hook is registered. The
  // hook therefore reads it through the state at the stop and checks it for null.
  std::shared_ptr<projectors::RemoteSnapshotProjector> snapshot;
};

// Closes a circle that construction cannot: the pool is built from the factory, while the factory
// needs a way to remove channels from the pool. Both are built first, and the evictor is then
// handed to the factory.
base::Status evictorStep(Container& c, const std::shared_ptr<moduleState>& state) {
  auto deps = need<gateway::ChannelFactory, pool::ChannelPool>(c);
  if (!deps) return base::Fail(deps.error());
  auto& [factory, pool] = *deps;
  // A factory without this ability is accepted as it is; the step still succeeds and no evictor is
  // made.
  if (auto* setter = dynamic_cast<gateway::EvictorSetter*>(factory.get())) {
    state->evictor = std::make_shared<AsyncEvictor>(pool);
    setter->SetEvictor(state->evictor);
  }
  return base::Ok();
}

// Adds one hook that starts the reconnection and takes the module down in a fixed order. The
// hook's functions hold copies of the shared pointers, so the pool, the repository, the factory
// and the endings live at least as long as the hook.
base::Status registerLifecycleHooks(Container& c, const std::shared_ptr<moduleState>& state, ReconnectTimings timings) {
  auto deps = need<pool::ChannelPool, repositories::ChannelRepository, gateway::ChannelFactory,
                   whatsapp::ClientEndings>(c);
  if (!deps) return base::Fail(deps.error());
  auto [pool, repo, factory, endings] = *deps;
  core::Lifecycle* lifecycle = &c.lifecycle();  // the container, which outlives its hooks
  c.lifecycle().Append(core::Hook{
      .name = "channel",
      .OnStart = [state, pool, repo, timings, lifecycle](const base::Context& ctx) -> base::Status {
        // Has to be in place before StartReconnect, which puts its task into this group. A second
        // start replaces the group of the first.
        state->reconnect = std::make_unique<base::TaskGroup>(lifecycle->Stopping());
        // Returns without waiting for any connection and reports failures only to the log, so
        // channels that cannot be reached do not fail the start of the program.
        StartReconnect(ctx, *repo, pool, *state->reconnect, timings);
        return base::Ok();
      },
      .OnStop = [state, pool, factory, endings](const base::Context&) -> base::Status {
        base::log::Default().Info("disconnecting all instances...");
        // A connect under way finishes first, so that the disconnection below finds it in the pool.
        if (state->reconnect) state->reconnect->Stop();
        // Comes after the reconnect group has stopped; in the other order, a task still running
        // could register a channel in a pool that had just been emptied.
        pool->DisconnectAll();
        // The instances let go of during a call, and the clients let go of inside their own handlers, end there.
        endings->Wait();
        // The factory is closed only after the pool has disconnected and the endings have been
        // waited for, since the channels came from it. The result of the close is dropped, so a
        // failed close does not keep the snapshot projector from being stopped.
        if (auto* closer = dynamic_cast<gateway::FactoryCloser*>(factory.get())) (void)closer->Close();
        if (state->snapshot) state->snapshot->Stop();
        return base::Ok();
      },
  });
  return base::Ok();
}

// Collects what the handlers need and passes it to the function of the same name in the handlers
// namespace. The snapshot projector that comes back is kept in the state, where the stop hook
// finds it.
base::Status registerDomainEventHandlers(Container& c, const std::shared_ptr<moduleState>& state) {
  auto deps = need<core::mediator::InternalMediator, core::mediator::ExternalMediator, repositories::ChannelRepository,
                   pool::ChannelPool, DomainEventRepository, UnitOfWork, repositories::RemoteProjectionRepository,
                   repositories::MessageProjectionRepository, projectors::PhoneAddresses>(c);
  if (!deps) return base::Fail(deps.error());
  auto& [internal, external, repo, pool, events, uow, remotes, messages, phones] = *deps;
  // The arguments go by position and have to follow the order of the declaration in register.h.
  state->snapshot = handlers::registerDomainEventHandlers(*internal, external, repo, pool, events, uow, remotes,
                                                          messages, phones);
  return base::Ok();
}

}  // namespace

// Removes a channel from the pool on a task of its own and blocks the caller until that task is
// through. The caller thus sees the removal finished, although the pool's work runs on another
// thread than the caller's.
void AsyncEvictor::Remove(const base::Uuid& channelID) {
  // Shared between this call and the task, so the promise exists until the later of the two is
  // done with it.
  auto removed = std::make_shared<std::promise<void>>();
  std::future<void> done = removed->get_future();
  const bool started = tasks_.Go("evict channel", [pool = pool_, channelID, removed](const base::Context&) {
    // The pool is held weakly: the evictor does not keep it alive, and when the pool is already
    // gone there is nothing to remove. The promise is fulfilled in that case too, or the caller
    // would wait for good.
    if (auto p = pool.lock()) p->Remove(channelID);
    removed->set_value();
  });
  // If the task was not started, nobody will fulfil the promise, and waiting here would never end.
  if (started) done.wait();
}

// Reads the active channels on the caller's thread and connects them one after another in a
// background task. It returns nothing, because each failure is logged and dealt with here.
void StartReconnect(const base::Context& ctx, repositories::ChannelRepository& repo,
                    std::shared_ptr<pool::ChannelPool> pool, base::TaskGroup& tasks, ReconnectTimings timings,
                    base::log::Logger log) {
  // Uses the caller's context, as the query is part of the start. When it fails no task is
  // started, and no channel is reconnected by this call.
  auto active = repo.FindAllActive(ctx);
  if (!active) {
    log.Warn("startup: failed to load active channels", {{"error", active.error()}});
    return;
  }
  // Logged before the list is moved into the task below; afterwards the size could no longer be
  // relied on. An empty list is logged as count 0 and still starts the task, which then has
  // nothing to do.
  log.Info("startup: reconnecting channels", {{"count", static_cast<int64_t>(active->size())}});
  // The task owns the list and a share of the pool, since this function returns long before the
  // task ends. The repository is not captured, so channels added after the query are not picked up
  // here.
  tasks.Go("reconnect channels", [channels = std::move(*active), pool = std::move(pool), timings,
                                  log](const base::Context& group) {
    // A true result ends the task before any channel is registered, so a stop during the delay
    // need not wait for connections to be made.
    if (group.WaitFor(timings.delay)) return;
    // Registration and connection do not get the group's context, so a stop does not cancel them
    // halfway. The stop hook relies on this: it waits for the running connect and then finds the
    // channel in the pool.
    const base::Context background = base::Context::Background();
    for (const auto& ch : channels) {
      // Checked once per channel. With five channels and a stop during the second, the second is
      // finished and the third to fifth are not tried.
      if (group.Done()) return;  // the stop has begun
      const std::string id = ch.ID.String();
      auto live = pool->Register(
          background, ch.ID.UUID(),
          gateway::ChannelConfig{.ProxyURL = "", .OwnerRemoteID = ch.OwnerRemoteID, .OwnerID = ch.OwnerID});
      // A channel that cannot be registered has nothing to connect, so the loop goes on to the
      // next; one bad channel does not hold up the others.
      if (!live) {
        log.Warn("startup: failed to register channel", {{"channelId", id}, {"error", live.error()}});
        continue;
      }
      // A failed connection is only logged. This code does not take the channel out of the pool
      // again and does not try a second time.
      if (base::Status s = (*live)->Connect(background); !s) {
        log.Warn("startup: failed to connect channel", {{"channelId", id}, {"error", s.error()}});
      }
    }
  });
}

// The entry point for the program's set-up. The timings are passed through to the reconnection,
// and the rest is fixed by the list below.
core::Option Module(ReconnectTimings timings) {
  using namespace usecases;
  using namespace controllers;
  using repositories::ChannelRepository;
  using pool::ChannelPool;
  // Made once per call and captured by the start-up steps, so they all work on the same state.
  auto state = std::make_shared<moduleState>();
  // The error codes are registered as soon as Module is called, before the container has applied
  // any of the options.
  errors::RegisterChannelErrorCodes();
  errors::RegisterMessagingErrorCodes();
  return core::Module(
      "channel",
      {
          // Components.
          whatsappAdapter(),
          repository<ChannelRepository, repositories::SqliteChannelRepository, true>(),
          repository<repositories::RemoteProjectionRepository, repositories::SqliteRemoteProjectionRepository,
                     false>(),
          repository<repositories::MessageProjectionRepository, repositories::SqliteMessageProjectionRepository,
                     false>(),
          repository<repositories::RemoteRepository, repositories::SqliteRemoteRepository, true>(),
          repository<repositories::MessageRepository, repositories::SqliteMessageRepository, true>(),
          [](Container& c) {
            // Building the pool also builds the factory and everything the factory needs, so a
            // failure in the WhatsApp adapter shows up here as the pool's error.
            c.Provide<ChannelPool>([](Container& cc) -> Made<ChannelPool> {
              auto factory = cc.Get<gateway::ChannelFactory>();
              if (!factory) return base::Fail(factory.error());
              return std::shared_ptr<ChannelPool>(pool::NewChannelPool(*factory));
            });
          },
          // The 37 use cases.
          provide<CreateChannelHandler, ChannelRepository, UnitOfWork>(),
          provide<ConnectChannelHandler, ChannelRepository, ChannelPool, UnitOfWork>(),
          provide<ListChannelsHandler, ChannelRepository>(),
          provide<GetChannelHandler, ChannelRepository>(),
          provide<DeleteChannelHandler, ChannelRepository, ChannelPool, UnitOfWork>(),
          provide<RestartChannelHandler, ChannelRepository, ChannelPool, UnitOfWork>(),
          provide<LogoutChannelHandler, ChannelRepository, ChannelPool>(),
          provide<SetPresenceHandler, ChannelRepository, ChannelPool>(),
          provide<GetOrCreateChannelHandler, ChannelRepository, UnitOfWork>(),
          provide<SendTextHandler, ChannelRepository, ChannelPool>(),
          provide<SendMediaHandler, ChannelRepository, ChannelPool>(),
          provide<CheckIsOnPlatformHandler, ChannelRepository, ChannelPool>(),
          provide<DeleteMessageHandler, ChannelRepository, ChannelPool, DomainEventRepository, UnitOfWork>(),
          provide<SendImageHandler, ChannelRepository, ChannelPool>(),
          provide<SendVideoHandler, ChannelRepository, ChannelPool>(),
          provide<SendFileHandler, ChannelRepository, ChannelPool>(),
          provide<SendAudioHandler, ChannelRepository, ChannelPool>(),
          provide<SendStickerHandler, ChannelRepository, ChannelPool>(),
          provide<SendLinkHandler, ChannelRepository, ChannelPool>(),
          provide<SendLocationHandler, ChannelRepository, ChannelPool>(),
          provide<SendContactHandler, ChannelRepository, ChannelPool>(),
          provide<SendReactionHandler, ChannelRepository, ChannelPool>(),
          provide<SendPollHandler, ChannelRepository, ChannelPool>(),
          provide<SendListHandler, ChannelRepository, ChannelPool>(),
          provide<SendButtonHandler, ChannelRepository, ChannelPool>(),
          provide<SendStatusHandler, ChannelRepository, ChannelPool>(),
          provide<EditMessageHandler, ChannelRepository, ChannelPool>(),
          provide<ForwardMessageHandler, ChannelRepository, ChannelPool>(),
          provide<SendChatPresenceHandler, ChannelRepository, ChannelPool>(),
          provide<PinRemoteHandler, ChannelRepository, ChannelPool, DomainEventRepository, UnitOfWork>(),
          provide<UnpinRemoteHandler, ChannelRepository, ChannelPool, DomainEventRepository, UnitOfWork>(),
          provide<ArchiveRemoteHandler, ChannelRepository, ChannelPool, DomainEventRepository, UnitOfWork>(),
          provide<UnarchiveRemoteHandler, ChannelRepository, ChannelPool, DomainEventRepository, UnitOfWork>(),
          provide<MuteRemoteHandler, ChannelRepository, ChannelPool, DomainEventRepository, UnitOfWork>(),
          provide<UnmuteRemoteHandler, ChannelRepository, ChannelPool, DomainEventRepository, UnitOfWork>(),
          provide<MarkRemoteAsUnreadHandler, ChannelRepository, ChannelPool, DomainEventRepository, UnitOfWork>(),
          provide<MarkRemoteAsSeenHandler, ChannelRepository, ChannelPool, DomainEventRepository, UnitOfWork>(),
          // The 37 controllers.
          controller<CreateWhatsAppChannelController, CreateChannelHandler>(),
          controller<ListChannelsController, ListChannelsHandler>(),
          controller<GetChannelController, GetChannelHandler>(),
          controller<DeleteChannelController, DeleteChannelHandler>(),
          controller<ConnectChannelController, ConnectChannelHandler>(),
          controller<RestartChannelController, RestartChannelHandler>(),
          controller<LogoutChannelController, LogoutChannelHandler>(),
          controller<SetPresenceController, SetPresenceHandler>(),
          controller<GetOrCreateChannelController, GetOrCreateChannelHandler>(),
          controller<SendTextController, SendTextHandler>(),
          controller<SendMediaController, SendMediaHandler>(),
          controller<CheckIsOnPlatformController, CheckIsOnPlatformHandler>(),
          controller<DeleteMessageController, DeleteMessageHandler>(),
          controller<SendImageController, SendImageHandler>(),
          controller<SendVideoController, SendVideoHandler>(),
          controller<SendFileController, SendFileHandler>(),
          controller<SendAudioController, SendAudioHandler>(),
          controller<SendStickerController, SendStickerHandler>(),
          controller<SendLinkController, SendLinkHandler>(),
          controller<SendLocationController, SendLocationHandler>(),
          controller<SendContactController, SendContactHandler>(),
          controller<SendReactionController, SendReactionHandler>(),
          controller<SendPollController, SendPollHandler>(),
          controller<SendListController, SendListHandler>(),
          controller<SendButtonController, SendButtonHandler>(),
          controller<SendStatusController, SendStatusHandler>(),
          controller<EditMessageController, EditMessageHandler>(),
          controller<ForwardMessageController, ForwardMessageHandler>(),
          controller<SendChatPresenceController, SendChatPresenceHandler>(),
          controller<PinRemoteController, PinRemoteHandler>(),
          controller<UnpinRemoteController, UnpinRemoteHandler>(),
          controller<ArchiveRemoteController, ArchiveRemoteHandler>(),
          controller<UnarchiveRemoteController, UnarchiveRemoteHandler>(),
          controller<MuteRemoteController, MuteRemoteHandler>(),
          controller<UnmuteRemoteController, UnmuteRemoteHandler>(),
          controller<MarkRemoteAsUnreadController, MarkRemoteAsUnreadHandler>(),
          controller<MarkRemoteAsSeenController, MarkRemoteAsSeenHandler>(),
          // Start-up steps, in this order.
          [](Container& c) { c.Invoke("channel device name", deviceNameStep); },
          [state](Container& c) {
            // The name passed to Invoke labels the step. The state is captured by value as a
            // shared pointer, so it outlives this call to Module.
            c.Invoke("channel evictor", [state](Container& cc) { return evictorStep(cc, state); });
          },
          [state, timings](Container& c) {
            // Comes before the handlers are registered, which works because the hook looks up the
            // snapshot projector in the state only when it stops.
            c.Invoke("registerLifecycleHooks",
                     [state, timings](Container& cc) { return registerLifecycleHooks(cc, state, timings); });
          },
          [state](Container& c) {
            // Fills in the last part of the state. Without this step the internal mediator would
            // have none of the channel handlers, and the hook would find no snapshot projector to
            // stop.
            c.Invoke("registerDomainEventHandlers",
                     [state](Container& cc) { return registerDomainEventHandlers(cc, state); });
          },
      });
}

}  // namespace tolm::gateway::channel
