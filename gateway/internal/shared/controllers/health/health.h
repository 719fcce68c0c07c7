// GET /api/health: ready when the shared database answers; the newest channel's status rides along as a diagnostic
// that never decides readiness.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "base/context.h"
#include "base/json/record.h"
#include "base/sqlite/database.h"
#include "gateway/core/services/httprouter/controller.h"

namespace tolm::gateway::shared::controllers {

struct HealthComponent {
  std::string Status;  // "up" or "down"
  bool Gate = false;   // true: this component decides readiness
  std::string Detail;

  static constexpr auto Fields() {
    using base::json::Field;
    return std::tuple{
        Field{.name = "Status", .key = "status", .member = &HealthComponent::Status},
        Field{.name = "Gate", .key = "gate", .member = &HealthComponent::Gate},
        Field{.name = "Detail", .key = "detail", .member = &HealthComponent::Detail, .omit = base::json::Omit::kEmpty},
    };
  }
  bool operator==(const HealthComponent&) const = default;
};

struct HealthOutput {
  std::string Status;  // "ok" or "not_ready"
  std::map<std::string, HealthComponent> Components;

  static constexpr auto Fields() {
    using base::json::Field;
    return std::tuple{
        Field{.name = "Status", .key = "status", .member = &HealthOutput::Status},
        Field{.name = "Components", .key = "components", .member = &HealthOutput::Components},
    };
  }
};

class HealthController final : public core::Controller {
 public:
  // deadline bounds both checks of one request together.
  explicit HealthController(std::shared_ptr<base::sqlite::Database> db,
                            std::chrono::milliseconds deadline = std::chrono::seconds(2));

  static core::ControllerMetadata Describe();
  core::ControllerMetadata Metadata() const override { return Describe(); }
  void Handle(core::ResponseWriter& w, core::Request& req) override;

  // The readiness gate: "SELECT 1" through the pool.
  HealthComponent checkDB(const base::Context& ctx) const;
  // The status of the most recently updated channel, "NONE" without one.
  HealthComponent channelDiagnostic(const base::Context& ctx) const;

 private:
  std::shared_ptr<base::sqlite::Database> db_;
  std::chrono::milliseconds deadline_;
};

std::shared_ptr<HealthController> NewHealthController(std::shared_ptr<base::sqlite::Database> db);

}  // namespace tolm::gateway::shared::controllers
