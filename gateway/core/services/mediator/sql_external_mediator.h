// ExternalMediator over the shared outbox table: Publish writes a row of the mediator's lane; a consuming mediator
// also claims due rows of its lane whose names it handles. One lane has one consumer, so a mediator publishing into
// a lane another party consumes is built egress-only and never claims, marks or changes a row of it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log/logger.h"
#include "base/sqlite/database.h"
#include "gateway/core/services/mediator/external_mediator.h"
#include "gateway/core/services/mediator/notify_strategy.h"
#include "gateway/core/services/outbox/consumer.h"
#include "gateway/core/services/outbox/outbox.h"

namespace tolm::gateway::core::mediator {

inline constexpr std::string_view kInsertIntegrationRow =
    "INSERT INTO shared_outbox (id, name, entity_id, owner_id, payload, source, created_at)\n"
    "VALUES (?, ?, NULL, ?, ?, ?, ?)\n"
    "ON CONFLICT(id) DO NOTHING";

// A claimed row of a consumed lane seen as an event.
class rawIntegrationEvent final : public IntegrationEventI, public EventIDProvider, public PayloadProvider {
 public:
  rawIntegrationEvent(std::string id, std::string ownerID, std::string name, std::string payload)
      : id_(std::move(id)), ownerID_(std::move(ownerID)), name_(std::move(name)), payload_(std::move(payload)) {}
  std::string GetEventName() const override { return name_; }
  std::string GetOwnerID() const override { return ownerID_; }
  std::string GetEventID() const override { return id_; }
  std::string GetPayload() const override { return payload_; }

 private:
  std::string id_, ownerID_, name_, payload_;
};

// A published event as it was stored, for the observers that see it once the transaction that holds it commits.
class storedIntegrationEvent final : public IntegrationEventI, public EventIDProvider, public EventMarshaler {
 public:
  storedIntegrationEvent(std::string id, std::string ownerID, std::string name, std::string json)
      : id_(std::move(id)), ownerID_(std::move(ownerID)), name_(std::move(name)), json_(std::move(json)) {}
  std::string GetEventName() const override { return name_; }
  std::string GetOwnerID() const override { return ownerID_; }
  std::string GetEventID() const override { return id_; }
  base::Result<std::string> MarshalJSON() const override { return json_; }

 private:
  std::string id_, ownerID_, name_, json_;
};

// The envelope's values where it has them, the row's otherwise; a payload that is no JSON is taken whole.
rawIntegrationEvent rawIntegrationEventFromRow(const outbox::outboxRow& row);

struct ExternalMediatorOptions {
  std::shared_ptr<const base::Clock> clock = base::Clock::Real();
  base::log::Logger log = base::log::Default();
};

class SqlExternalMediator final : public ExternalMediator {
 public:
  SqlExternalMediator(std::shared_ptr<base::sqlite::Database> db, std::string source,
                      std::shared_ptr<NotifyStrategy> notify, bool egressOnly, ExternalMediatorOptions options = {});
  ~SqlExternalMediator() override;
  SqlExternalMediator(const SqlExternalMediator&) = delete;
  SqlExternalMediator& operator=(const SqlExternalMediator&) = delete;

  // Errors: "sql external mediator: marshal event <name>: ...", "sql external mediator: insert outbox row for
  // <name>: ..."; either way no callback runs and nothing is nudged. A row with the same id already stored is no
  // failure: the callbacks still run. When ctx carries a transaction of the handle, the row is written in it and
  // the callbacks and the nudge wait for its commit (and are dropped when it rolls back).
  base::Status Publish(const base::Context& ctx, const IntegrationEventI& event) override;
  base::Status Register(std::shared_ptr<IntegrationEventHandler> handler) override;
  void RegisterCallback(IntegrationEventCallback callback) override;
  // Starts the consume loop on a context of its own; a second call does nothing. Always succeeds.
  base::Status Start(const base::Context& ctx) override;
  // Ends the loop and waits for it, then closes the wake-up. Always succeeds.
  base::Status Stop(const base::Context& ctx) override;

  // One claim and the processing of what it took (always 0 when egress-only). The loop's unit, open to tests.
  base::Result<size_t> drainOnce(const base::Context& ctx);

 private:
  std::vector<std::string> handlerNames() const;
  base::Result<std::vector<outbox::outboxRow>> claim(const base::Context& ctx, const std::vector<std::string>& names);
  void process(const base::Context& ctx, const outbox::outboxRow& row);
  base::Status dispatch(const base::Context& ctx, const IntegrationEventI& event);
  void fireCallbacks(const base::Context& ctx, const IntegrationEventI& event);
  // The callbacks and the nudge of a stored event.
  void published(const base::Context& ctx, const IntegrationEventI& event);
  int64_t nowMillis() const;

  std::shared_ptr<base::sqlite::Database> db_;
  std::string source_;
  std::shared_ptr<NotifyStrategy> notify_;
  bool egressOnly_;
  std::shared_ptr<const base::Clock> clock_;
  base::log::Logger log_;

  mutable std::shared_mutex mu_;  // guards handlers_ and callbacks_
  std::map<std::string, std::vector<std::shared_ptr<IntegrationEventHandler>>, std::less<>> handlers_;
  std::vector<IntegrationEventCallback> callbacks_;
  outbox::consumeLoop loop_;
};

std::shared_ptr<SqlExternalMediator> NewSqlExternalMediator(std::shared_ptr<base::sqlite::Database> db,
                                                            std::string source,
                                                            std::shared_ptr<NotifyStrategy> notify,
                                                            ExternalMediatorOptions options = {});
std::shared_ptr<SqlExternalMediator> NewSqlExternalMediatorWithoutIngress(std::shared_ptr<base::sqlite::Database> db,
                                                                          std::string source,
                                                                          std::shared_ptr<NotifyStrategy> notify,
                                                                          ExternalMediatorOptions options = {});

}  // namespace tolm::gateway::core::mediator
