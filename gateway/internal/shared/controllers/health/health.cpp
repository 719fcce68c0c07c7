/*
 * Answers a readiness request by probing the database and reporting one entry per component.
 * Handle runs the two probes in turn under a single deadline, then derives the overall status from
 * the components marked as gates. The channel's state is shown for information and does not affect
 * readiness.
 */
#include "gateway/internal/shared/controllers/health/health.h"

#include "base/sqlite/errors.h"
#include "gateway/core/pkg/httputil/respond.h"

namespace tolm::gateway::shared::controllers {

HealthController::HealthController(std::shared_ptr<base::sqlite::Database> db, std::chrono::milliseconds deadline)
    : db_(std::move(db)), deadline_(deadline) {}

std::shared_ptr<HealthController> NewHealthController(std::shared_ptr<base::sqlite::Database> db) {
  return std::make_shared<HealthController>(std::move(db));
}

core::ControllerMetadata HealthController::Describe() {
  core::ControllerMetadata meta;
  meta.Context = "";
  meta.Path = "/health";
  meta.Method = "GET";
  meta.Description =
      "Readiness do gateway: o SQLite compartilhado responde (canal WhatsApp entra só como diagnóstico)";
  meta.Tags = {"Health"};
  meta.Public = true;
  meta.Response = core::DocOf<HealthOutput>();
  meta.Status = 200;
  meta.OperationID = "Health";
  return meta;
}

// Reading the value matters too: a query that succeeds but yields no readable integer still counts
// as down.
HealthComponent HealthController::checkDB(const base::Context& ctx) const {
  auto row = db_->QueryRow(ctx, "SELECT 1");
  if (row) {
    if (auto v = row->GetInt64(0); !v) return {.Status = "down", .Gate = true, .Detail = v.error().Text()};
    return {.Status = "up", .Gate = true, .Detail = ""};
  }
  return {.Status = "down", .Gate = true, .Detail = row.error().Text()};
}

// Status stays "up" and Gate false on every path; what was found, or why it could not be read,
// goes into Detail.
HealthComponent HealthController::channelDiagnostic(const base::Context& ctx) const {
  auto row = db_->QueryRow(ctx, "SELECT status FROM gateway_channels ORDER BY updated_at DESC LIMIT 1");
  if (!row) {
    // Having no stored channel is a normal state, kept apart from a failed read.
    if (row.error().Is(base::sqlite::kNoRows)) return {.Status = "up", .Gate = false, .Detail = "NONE"};
    return {.Status = "up", .Gate = false, .Detail = "unreadable: " + row.error().Text()};
  }
  auto status = row->GetText(0);
  if (!status) return {.Status = "up", .Gate = false, .Detail = "unreadable: " + status.error().Text()};
  return {.Status = "up", .Gate = false, .Detail = *status};
}

void HealthController::Handle(core::ResponseWriter& w, core::Request& req) {
  // Both probes share this deadline, so a slow first one leaves less time for the second.
  auto [ctx, cancel] = req.ctx.WithTimeout(deadline_);
  HealthOutput out;
  out.Components["db"] = checkDB(ctx);
  out.Components["channel"] = channelDiagnostic(ctx);
  cancel();
  bool ready = true;
  for (const auto& [name, component] : out.Components) {
    // A database that is down gives 503; a DISCONNECTED channel with a working database still
    // gives 200.
    if (component.Gate && component.Status != "up") ready = false;
  }
  out.Status = ready ? "ok" : "not_ready";
  core::RespondJSON(w, ready ? 200 : 503, out);
}

}  // namespace tolm::gateway::shared::controllers
