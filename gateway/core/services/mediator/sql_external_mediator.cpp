/*
 * Stores integration events as rows of the shared outbox table and, on a consuming mediator, feeds
 * the rows of its lane to the registered handlers. Publishing inserts the row and then tells
 * callbacks and the lane's poller, at once or after the surrounding transaction commits. The
 * consume loop calls drainOnce, which claims a batch under a lease, rebuilds an event from each
 * row, dispatches it and records success or failure. A row left unmarked becomes claimable again
 * when its lease runs out, so handlers can see an event more than once. Handlers and callbacks are
 * copied out under the mutex and called without it.
 */
#include "gateway/core/services/mediator/sql_external_mediator.h"

#include <array>

#include "base/json/raw.h"
#include "base/json/record.h"
#include "base/sqlite/tx.h"
#include "base/uuid.h"
#include "gateway/core/services/mediator/safe_handle.h"
#include "gateway/core/services/outbox/claim.h"

namespace tolm::gateway::core::mediator {

namespace {

constexpr std::string_view kPanicked = "sql external mediator: handler panicked";
// lease_until is left as it is, since a set processed_at already keeps the row out of later
// claims.
constexpr std::string_view kMarkProcessed =
    "UPDATE shared_outbox SET processed_at = ?, claimed_by = NULL WHERE id = ?";
// This lane's dead letters are marked through processed_at; dead_at belongs to the domain lane.
constexpr std::string_view kDeadLetter =
    "UPDATE shared_outbox SET attempts = ?, last_error = ?, processed_at = ?, claimed_by = NULL WHERE id = ?";

// The keys read back from a stored integration event; "time" and the rest are ignored.
struct integrationEventEnvelope {
  std::string ID;
  std::string OwnerID;
  std::string Name;
  // Kept raw, so the mediator need not know the payload's shape; handlers receive its text.
  base::json::RawJson Payload;

  static constexpr auto Fields() {
    using base::json::Field;
    return std::tuple{
        Field{.name = "ID", .key = "id", .member = &integrationEventEnvelope::ID},
        Field{.name = "OwnerID", .key = "ownerId", .member = &integrationEventEnvelope::OwnerID},
        Field{.name = "Name", .key = "name", .member = &integrationEventEnvelope::Name},
        Field{.name = "Payload", .key = "payload", .member = &integrationEventEnvelope::Payload},
    };
  }
};

// The event's own identifier when it offers a non-empty one, else a fresh random one.
std::string integrationEventID(const IntegrationEventI& event) {
  // Offering an identifier is optional: the cast yields null for an event that does not implement
  // the interface.
  if (const auto* p = dynamic_cast<const EventIDProvider*>(&event)) {
    if (std::string id = p->GetEventID(); !id.empty()) return id;
  }
  // A random id makes each publish a new row, whereas an event with its own id is stored once, as
  // the insert ignores a conflict on id.
  return base::Uuid::NewV4().String();
}

// An event without an owner is stored with no value in owner_id rather than with an empty text.
std::optional<std::string> nullableText(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// Returns a reference to one of its arguments, so both must outlive the use of the result.
const std::string& orElse(const std::string& a, const std::string& b) { return a.empty() ? b : a; }

}  // namespace

rawIntegrationEvent rawIntegrationEventFromRow(const outbox::outboxRow& row) {
  integrationEventEnvelope env;
  // When parsing fails, only the row's columns are used, so nothing from a half-filled envelope
  // leaks into the event.
  if (!base::json::Unmarshal(row.payload, env)) return rawIntegrationEvent(row.id, row.ownerID, row.name, row.payload);
  // The fallback is decided per field. A row "r1" named "n" that stores
  // {"id":"e1","payload":{"k":1}} gives id "e1", name "n" and payload {"k":1}; without the
  // "payload" key the whole stored text is the payload.
  return rawIntegrationEvent(orElse(env.ID, row.id), orElse(env.OwnerID, row.ownerID), orElse(env.Name, row.name),
                             env.Payload.empty() ? row.payload : env.Payload.text);
}

// loop_ is built from the members because the parameters have been moved from by then; this relies
// on it being declared after source_, notify_ and log_.
SqlExternalMediator::SqlExternalMediator(std::shared_ptr<base::sqlite::Database> db, std::string source,
                                         std::shared_ptr<NotifyStrategy> notify, bool egressOnly,
                                         ExternalMediatorOptions options)
    : db_(std::move(db)), source_(std::move(source)), notify_(std::move(notify)), egressOnly_(egressOnly),
      clock_(std::move(options.clock)), log_(std::move(options.log)),
      loop_(source_, notify_, log_, "sql external mediator: drain error") {}

// The loop's drain lambda holds this, so the loop has to end while the members it uses still
// exist.
SqlExternalMediator::~SqlExternalMediator() { (void)Stop({}); }

int64_t SqlExternalMediator::nowMillis() const { return base::Millis(clock_->Now()); }

base::Status SqlExternalMediator::Publish(const base::Context& ctx, const IntegrationEventI& event) {
  const std::string name = event.GetEventName();
  // Starts out as a failure, so an event that is no EventMarshaler is refused before anything is
  // stored.
  base::Result<std::string> json = base::Fail(base::Error::New("the event has no JSON form"));
  if (const auto* m = dynamic_cast<const EventMarshaler*>(&event)) json = m->MarshalJSON();
  if (!json) return base::Fail(base::Error::Wrap("sql external mediator: marshal event " + name, json.error()));

  // Inside the caller's transaction when the context carries one (an outbox row's handlers, whose writes commit
  // with the row's processed mark): the event is stored exactly when the work that published it is.
  const std::string id = integrationEventID(event);
  std::shared_ptr<base::sqlite::Tx> tx = base::sqlite::TxFromContext(ctx, *db_);
  // Six values in the order of the placeholders: id, name, owner, payload, source, created_at. The
  // statement itself sets entity_id to NULL.
  if (auto r = db_->ForContext(ctx).Exec(ctx, kInsertIntegrationRow, id, name, nullableText(event.GetOwnerID()), *json,
                                         source_, nowMillis());
      !r) {
    return base::Fail(base::Error::Wrap("sql external mediator: insert outbox row for " + name, r.error()));
  }
  // Without a transaction the insert already stands, so the callbacks run before Publish returns.
  if (!tx) {
    published(ctx, event);
    return base::Ok();
  }
  // Observers and the lane's consumer hear of it once it is committed, never of one rolled back.
  auto stored = std::make_shared<const storedIntegrationEvent>(id, event.GetOwnerID(), name, std::move(*json));
  // The caller's event may be gone by commit time, hence the stored copy, and the context is
  // stripped of a transaction that will be over by then. The raw this means the mediator must
  // outlive the transaction.
  tx->AfterCommit([this, ctx = db_->WithoutTx(ctx), stored] { published(ctx, *stored); });
  return base::Ok();
}

void SqlExternalMediator::published(const base::Context& ctx, const IntegrationEventI& event) {
  fireCallbacks(ctx, event);
  // The result is dropped because the row is already stored: a lost nudge only delays its pickup
  // until the poller's next look.
  if (notify_) (void)notify_->Notify(ctx, source_);
}

void SqlExternalMediator::fireCallbacks(const base::Context& ctx, const IntegrationEventI& event) {
  std::vector<IntegrationEventCallback> callbacks;
  {
    std::shared_lock lock(mu_);
    // Copied so the lock is released before the calls. A callback that registers another would
    // otherwise deadlock on the exclusive lock; the new one first hears the next event.
    callbacks = callbacks_;
  }
  for (const auto& cb : callbacks) cb(ctx, event);
}

base::Status SqlExternalMediator::Register(std::shared_ptr<IntegrationEventHandler> handler) {
  // Read before the handler is moved into the map, and used again by the log line after the lock
  // is released.
  std::string name = handler->EventName();
  {
    std::unique_lock lock(mu_);
    if (egressOnly_) {
      return base::Fail(base::Error::New("sql external mediator: refusing to register ingress handler for " +
                                         base::Quote(name) + ": this mediator is egress-only on lane " +
                                         base::Quote(source_) +
                                         "; give the consumer its own lane instead of sharing this one"));
    }
    // Appended without a check for duplicates, so a handler registered twice runs twice, and
    // registration order is dispatch order.
    handlers_[name].push_back(std::move(handler));
  }
  log_.Info("sql external mediator: registered handler", {{"event", name}});
  return base::Ok();
}

void SqlExternalMediator::RegisterCallback(IntegrationEventCallback callback) {
  std::unique_lock lock(mu_);
  callbacks_.push_back(std::move(callback));
}

base::Status SqlExternalMediator::Start(const base::Context&) {
  if (loop_.Start([this](const base::Context& ctx) { return drainOnce(ctx); })) {
    log_.Info("sql external mediator: started", {{"source", source_}});
  }
  return base::Ok();
}

base::Status SqlExternalMediator::Stop(const base::Context&) {
  // Stop also runs from the destructor, possibly after an explicit call, so the log line depends
  // on the loop's answer.
  if (loop_.Stop()) log_.Info("sql external mediator: stopped", {{"source", source_}});
  return base::Ok();
}

base::Result<size_t> SqlExternalMediator::drainOnce(const base::Context& ctx) {
  if (egressOnly_) return 0;
  // Collected anew for each drain, so a handler registered after Start is served from the next
  // drain on. Rows whose names nobody handles stay unclaimed.
  const auto names = handlerNames();
  if (names.empty()) return 0;
  auto rows = claim(ctx, names);
  if (!rows) return base::Fail(rows.error());
  // process reports nothing back: a row that fails does not keep the rest of the batch from
  // running.
  for (const auto& row : *rows) process(ctx, row);
  // Counts the rows claimed, including those whose handlers failed.
  return rows->size();
}

std::vector<std::string> SqlExternalMediator::handlerNames() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  for (const auto& [name, list] : handlers_) {
    if (!list.empty()) names.push_back(name);
  }
  return names;
}

base::Result<std::vector<outbox::outboxRow>> SqlExternalMediator::claim(const base::Context& ctx,
                                                                        const std::vector<std::string>& names) {
  // A fresh token per claim tells the rows taken now from those of other claims, including this
  // mediator's earlier ones.
  const std::string token = base::Uuid::NewV4().String();
  const int64_t now = nowMillis();
  std::string nameIn;
  // Three names give "?, ?, ?".
  for (size_t i = 0; i < names.size(); ++i) nameIn += i == 0 ? "?" : ", ?";
  // Choosing and marking in one statement leaves no gap for another claim to take the same rows.
  // The comparison is strict: a lease_until of 5000 still holds at 5000 and is up for claiming at
  // 5001. An expired lease serves both retries and rows whose consumer died. ORDER BY with LIMIT
  // takes the oldest first.
  const std::string update =
      "UPDATE shared_outbox\n"
      "SET claimed_by = ?, lease_until = ?\n"
      "WHERE id IN (\n"
      "SELECT id FROM shared_outbox\n"
      "WHERE source = ?\n"
      "AND processed_at IS NULL\n"
      "AND (lease_until IS NULL OR lease_until < ?)\n"
      "AND name IN (" + nameIn + ")\n"
      "ORDER BY created_at\n"
      "LIMIT ?\n"
      ")";
  // The values must follow the placeholders in the text. For names a and b they are token, lease
  // end, source, now, a, b and the batch size, seven in all.
  std::vector<base::sqlite::Value> args{token, now + outbox::kLeaseMillis, source_, now};
  for (const auto& n : names) args.emplace_back(n);  // bound, never spliced into the text
  args.emplace_back(outbox::kBatchSize);
  return outbox::claimRows(*db_, ctx, update, args, source_, token);
}

void SqlExternalMediator::process(const base::Context& ctx, const outbox::outboxRow& row) {
  const rawIntegrationEvent event = rawIntegrationEventFromRow(row);
  if (base::Status s = dispatch(ctx, event); !s) {
    // Whether the row is retried or dead-lettered is settled in recordFailure; this call supplies
    // the log texts and the lane's own dead-letter statement.
    outbox::recordFailure(*db_, ctx, row, s.error(), nowMillis(), log_,
                          {.retrying = "sql external mediator: dispatch failed, will retry after lease",
                           .retryUpdateFailed = "sql external mediator: retry update failed",
                           .deadLettering = "sql external mediator: dead-lettering event",
                           .deadLetterFailed = "sql external mediator: dead-letter update failed",
                           .deadLetterUpdate = kDeadLetter});
    // Going on to the mark below would set processed_at and rule out the retry.
    return;
  }
  // Runs after the handlers and apart from their work. If it fails, the row is claimed again after
  // its lease and they all run once more, so they must tolerate repeats.
  if (auto r = db_->Exec(ctx, kMarkProcessed, nowMillis(), row.id); !r) {
    log_.Error("sql external mediator: mark processed failed",
               {{"id", row.id}, {"event", row.name}, {"error", r.error()}});
  }
}

base::Status SqlExternalMediator::dispatch(const base::Context& ctx, const IntegrationEventI& event) {
  std::vector<std::shared_ptr<IntegrationEventHandler>> handlers;
  {
    std::shared_lock lock(mu_);
    // A copy, so a handler may call Register during the dispatch. A name without handlers leaves
    // the list empty and the result is Ok.
    if (auto it = handlers_.find(event.GetEventName()); it != handlers_.end()) handlers = it->second;
  }
  for (const auto& h : handlers) {
    // The first failure ends the run, and a thrown exception counts as one. If the second of two
    // handlers fails, the retry starts with the first again, although it had succeeded.
    if (base::Status s = detail::safeHandle(log_, kPanicked, ctx, *h, event); !s) return s;
  }
  return base::Ok();
}

std::shared_ptr<SqlExternalMediator> NewSqlExternalMediator(std::shared_ptr<base::sqlite::Database> db,
                                                            std::string source,
                                                            std::shared_ptr<NotifyStrategy> notify,
                                                            ExternalMediatorOptions options) {
  // The false makes this a consumer: it accepts handlers and claims rows once started.
  return std::make_shared<SqlExternalMediator>(std::move(db), std::move(source), std::move(notify), false,
                                               std::move(options));
}

std::shared_ptr<SqlExternalMediator> NewSqlExternalMediatorWithoutIngress(std::shared_ptr<base::sqlite::Database> db,
                                                                          std::string source,
                                                                          std::shared_ptr<NotifyStrategy> notify,
                                                                          ExternalMediatorOptions options) {
  // With true, Register refuses handlers and each drain returns 0 before it touches the table,
  // even when Start is called.
  return std::make_shared<SqlExternalMediator>(std::move(db), std::move(source), std::move(notify), true,
                                               std::move(options));
}

}  // namespace tolm::gateway::core::mediator
