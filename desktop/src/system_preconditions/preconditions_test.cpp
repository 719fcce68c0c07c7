/*
 * Checks the table, the search for an application bundle and the file probe without starting any
 * repair step: the default platform is Linux, and the only row is for macOS. The probe is given
 * its home folder as an argument, so the real HOME plays no part.
 */
#include "desktop/src/system_preconditions/preconditions.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/sqlite/test_temp_dir.h"

namespace tolm::desktop::preconditions {
namespace {

TEST(Preconditions, NoneAppliesHereAndARepairRunsNothing) {
  EXPECT_TRUE(system_precondition_statuses().empty());
  EXPECT_EQ(repair_system_precondition(SystemPreconditionId::FullDiskAccess, "app.tolm.desktop"), std::nullopt);
  ASSERT_EQ(PreconditionTable().size(), 1u);
  EXPECT_EQ(PreconditionTable()[0].platforms, std::vector<Platform>{Platform::MacOs});
  // Building a plan runs nothing, so its steps can be read on a platform where they do not apply.
  const auto plan = PreconditionTable()[0].repair_plan("app.tolm.desktop");
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(plan[0].program, "tccutil");
  EXPECT_EQ(plan[0].args, (std::vector<std::string>{"reset", "SystemPolicyAllFiles", "app.tolm.desktop"}));
  EXPECT_FALSE(plan[1].program);
  EXPECT_EQ(plan[2].program, "open");
  EXPECT_TRUE(plan[2].args.at(0).ends_with("Privacy_AllFiles"));
}

TEST(Preconditions, AttributableIdentityLooksForAnAppBundle) {
  EXPECT_TRUE(has_attributable_identity("/Applications/Tolm.app/Contents/MacOS/tolm_desktop"));
  // The path itself may be the bundle, not only a folder above it.
  EXPECT_TRUE(has_attributable_identity("/x/Tolm.app"));
  EXPECT_FALSE(has_attributable_identity("/home/dev/tolm/build/desktop/tolm_desktop"));
  // The extension is compared whole, so ".apps" does not match ".app".
  EXPECT_FALSE(has_attributable_identity("/x/Tolm.apps/tolm"));
  EXPECT_FALSE(has_attributable_identity(std::nullopt));
}

TEST(Preconditions, FullDiskAccessProbe) {
  base::sqlite::testing::TempDir dir;
  const std::filesystem::path home = dir.File("home");
  EXPECT_TRUE(full_disk_access_probe_at(std::nullopt));
  EXPECT_TRUE(full_disk_access_probe_at(home));  // no such file: satisfied
  const auto db = home / "Library/Application Support/com.apple.TCC/TCC.db";
  std::filesystem::create_directories(db.parent_path());
  std::ofstream(db) << "x";
  // The probe only opens the file and reads nothing, so a single letter serves in place of a real
  // database.
  EXPECT_TRUE(full_disk_access_probe_at(home));
}

}  // namespace
}  // namespace tolm::desktop::preconditions
