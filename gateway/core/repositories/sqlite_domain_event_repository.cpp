/*
 * Stores each domain event twice, as an event-log row and an outbox row under the same id, within
 * one transaction. SaveAll opens that transaction or joins the caller's and words begin and commit
 * failures; write does the inserts and words its own failures. An event's optional interfaces
 * decide where its id and payload come from, with fallbacks for events that lack them.
 */
#include "gateway/core/repositories/sqlite_domain_event_repository.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/sqlite/tx.h"
#include "gateway/core/db/dbutil/dbutil.h"
#include "gateway/core/services/unitofwork/unit_of_work.h"
#include "gateway/core/types/events/unmarshal_domain_event.h"

namespace tolm::gateway::core::repositories {
namespace {

base::Result<std::string> MarshalEvent(const DomainEventI& event) {
  if (const auto* m = dynamic_cast<const EventMarshaler*>(&event)) return m->MarshalJSON();
  return base::Fail(base::Error::New("json: unsupported event type " + eventTypeName(event)));
}

// The "time" member of the event's JSON, when it holds a non-zero RFC 3339 time.
std::optional<base::Time> EventTime(const base::Result<std::string>& json) {
  if (!json) return std::nullopt;
  // Passing an error code makes malformed JSON a reported error instead of an exception, so it
  // simply yields no time.
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(*json, ec);
  if (ec || !doc.is_object()) return std::nullopt;
  const auto* time = doc.as_object().if_contains("time");
  if (time == nullptr || !time->is_string()) return std::nullopt;
  auto parsed = base::Time::ParseRFC3339(std::string_view(time->as_string()));
  if (!parsed || parsed->IsZero()) return std::nullopt;
  return *parsed;
}

}  // namespace

SqliteDomainEventRepository::SqliteDomainEventRepository(std::shared_ptr<const sqlite::SqliteStore> store,
                                                         std::string source,
                                                         std::shared_ptr<const base::Clock> clock,
                                                         SaveProbe probe)
    : store_(std::move(store)), source_(std::move(source)), clock_(std::move(clock)), probe_(std::move(probe)) {}

base::Status SqliteDomainEventRepository::Save(const base::Context& ctx, const DomainEventPtr& event) {
  return SaveAll(ctx, {event});
}

base::Status SqliteDomainEventRepository::SaveAll(const base::Context& ctx,
                                                  const std::vector<DomainEventPtr>& events) {
  if (events.empty()) return base::Ok();
  // Joins the caller's transaction when there is one; its owner then decides the fate of these rows.
  base::Status done = base::sqlite::RunInTx(*store_->DB(), ctx,
                                            [&](const base::Context& tx) { return write(tx, events); });
  if (done) return done;
  const auto* failure = done.error().Payload<base::sqlite::TxFailure>();
  // No transaction failure attached means the error came from write, which has already given it
  // its prefix.
  if (failure == nullptr) return done;
  // Takes the underlying cause where there is one, so the prefix below stands in place of the
  // transaction helper's own text.
  const base::Error& cause = done.error().Cause() != nullptr ? *done.error().Cause() : done.error();
  return base::Fail(base::Error::Wrap(failure->phase == base::sqlite::TxPhase::kBegin
                                          ? "sqlite domain event repo: begin"
                                          : "sqlite domain event repo: commit",
                                      cause));
}

base::Status SqliteDomainEventRepository::write(const base::Context& ctx, const std::vector<DomainEventPtr>& events) {
  auto tx = unitofwork::TxFromContext(ctx, *store_->DB());
  if (!tx) return base::Fail(base::Error::New("sqlite domain event repo: no transaction"));  // RunInTx gives one
  // Binds the generated queries to this transaction; exec below runs the handwritten outbox
  // statement in the same one.
  const sqlite::gen::Queries queries = store_->Queries().WithTx(tx);
  base::sqlite::DBTX* exec = tx.get();

  // Read once, so the outbox rows of one call share a creation time even if the clock moves on
  // during the loop.
  const int64_t batch = dbutil::Millis(clock_->Now());
  for (const auto& event : events) {
    const std::string name = event->GetEventName();
    std::string id;
    if (const auto* p = dynamic_cast<const EventIDProvider*>(event.get())) id = p->GetEventID();
    if (id.empty()) {
      const base::Time now = clock_->Now();
      // Entity id plus nanoseconds since the epoch: at 12:00:00 UTC on 17 December 2026 the suffix
      // is 1797508800000000000. A later save of the same event gets a new id and is stored again.
      id = fmt::format("{}-{}", event->GetEntityID().String(), now.Unix() * 1'000'000'000 + now.Nanosecond());
    }
    const std::string entity = event->GetEntityID().String();
    const std::optional<std::string> owner = dbutil::NullString(event->GetOwnerID());

    // The whole event's JSON: the outbox payload, the source of the occurrence time, and the event-log payload
    // of an event that cannot give its payload alone.
    const base::Result<std::string> envelope = MarshalEvent(*event);
    // Stays empty when the event offers no payload and cannot be encoded; the envelope check below
    // then fails the call, so that row is not kept.
    std::string payload;
    if (const auto* p = dynamic_cast<const PayloadProvider*>(event.get())) {
      payload = p->GetPayload();
    } else if (envelope) {
      payload = *envelope;
    }
    const auto time = EventTime(envelope);
    // An event without a usable time is taken to have occurred at the batch time.
    const int64_t occurred = time ? dbutil::Millis(*time) : batch;

    if (auto st = queries.InsertEvent(ctx, {id, name, entity, owner, payload, source_, occurred}); !st) {
      return base::Fail(base::Error::Wrap("sqlite domain event repo: insert event " + name, st.error()));
    }
    // The transaction is still open here, so a process that ends at this point leaves neither row
    // behind.
    if (probe_.betweenWrites) probe_.betweenWrites(*event);
    // Checked after the event row is written. The error makes the transaction's owner undo that
    // row.
    if (!envelope) {
      return base::Fail(base::Error::Wrap("sqlite domain event repo: marshal envelope " + name, envelope.error()));
    }
    // The outbox carries the whole envelope and the batch time, where the event log has the
    // payload and the occurrence time. An id already present is left untouched and is not an
    // error.
    if (auto r = exec->Exec(ctx, kInsertOutboxIgnoringRepeats, id, name, entity, owner, *envelope, source_, batch);
        !r) {
      return base::Fail(base::Error::Wrap("sqlite domain event repo: insert outbox " + name, r.error()));
    }
  }
  return base::Ok();
}

std::shared_ptr<SqliteDomainEventRepository> NewSqliteDomainEventRepository(
    std::shared_ptr<const sqlite::SqliteStore> store, std::string source, SaveProbe probe) {
  return std::make_shared<SqliteDomainEventRepository>(std::move(store), std::move(source), base::Clock::Real(),
                                                       std::move(probe));
}

}  // namespace tolm::gateway::core::repositories
