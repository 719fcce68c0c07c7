// The versioned schema of the device store: an ordered table of upgrade steps, each an embedded SQL file whose
// first line names its versions, and the procedure that runs them.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/database.h"

namespace pellix::sqlstore {

struct EmbeddedFile {
  std::string_view name;
  std::string_view text;
};
// Every upgrade file, in name order.
const std::vector<EmbeddedFile>& EmbeddedUpgradeFiles();

// One step: from a version to a target, leaving the given compat version.
struct UpgradeStep {
  int from = 0;
  int to = 0;
  int compat = 0;
  std::string description;
  std::string sql;
};

// Parses a step's header line: "-- vN: d", "-- vN (compatible with vM+): d" or "-- vA -> vB (compatible with vM+): d".
base::Result<UpgradeStep> ParseUpgradeStep(std::string_view file_text);

// The steps keyed by the version they start from. The latest known version is the table's length.
struct UpgradeTable {
  std::map<int, UpgradeStep> steps;
  int latest = 0;
};
const UpgradeTable& Upgrades();

// The version table's name.
inline constexpr std::string_view kVersionTable = "pellix_version";

// Brings the schema to the latest version, one committed step at a time.
base::Status Upgrade(base::sqlite::Database& db, const base::Context& ctx, const UpgradeTable& table = Upgrades());

}  // namespace pellix::sqlstore
