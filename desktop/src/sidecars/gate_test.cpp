/*
 * Checks the gate's bounded tails and its outcome count, then the search for error codes that
 * chooses a remedy. The gate tests drive one object from a single thread, so they cover counting
 * and order, not locking. The last test joins both halves by looking for a code through the gate's
 * tail.
 */
#include "desktop/src/sidecars/gate.h"

#include <gtest/gtest.h>

#include "desktop/src/sidecars/remedy.h"

namespace tolm::desktop::sidecars {
namespace {

TEST(GateTest, TailKeepsFiftyLinesAndFailureCopiesTheLastThirty) {
  ReadinessGate gate(1);
  for (int i = 1; i <= 120; ++i) gate.record_output("tolm-daemon", "line " + std::to_string(i));
  // Names are compared exactly, so the upper-case spelling opens a second tail and leaves the
  // first untouched.
  gate.record_output("TOLM-DAEMON", "other tail");
  const auto f = gate.failure_for("tolm-daemon", "no healthy response", std::string("/logs/d.log"));
  ASSERT_EQ(f.output.size(), 30u);
  EXPECT_EQ(f.output.front(), "line 91");
  EXPECT_EQ(f.output.back(), "line 120");
  EXPECT_EQ(f.logPath, "/logs/d.log");
  EXPECT_EQ(f.remedy, std::nullopt);
  EXPECT_EQ(gate.failure_for("TOLM-DAEMON", "r", std::nullopt).output, (std::vector<std::string>{"other tail"}));
  EXPECT_TRUE(gate.failure_for("never printed", "r", std::nullopt).output.empty());
  EXPECT_TRUE(gate.failures().empty());  // building a failure records nothing
}

TEST(GateTest, VerdictComesWithTheExpectedCountAndLateFailuresAppend) {
  ReadinessGate gate(2);
  EXPECT_EQ(gate.settle(std::nullopt), std::nullopt);
  // The second of two outcomes completes the count, and the failure passed in is already part of
  // the verdict.
  auto verdict = gate.settle(gate.failure_for("tolm-gateway", "spawn failed: x", std::nullopt));
  ASSERT_TRUE(verdict.has_value());
  ASSERT_EQ(verdict->size(), 1u);
  EXPECT_EQ((*verdict)[0].name, "tolm-gateway");
  EXPECT_TRUE(gate.settle(std::nullopt).has_value());  // every later call also answers
  // Appended after the gateway's failure without touching the outcome count, so the list now holds
  // two entries.
  const auto all = gate.record_late_failure("tolm-daemon", "sidecar died while the app was running", std::nullopt);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].name, "tolm-daemon");
  EXPECT_EQ(gate.failures(), all);
}

TEST(GateTest, BothServicesUpGiveAnEmptyVerdict) {
  ReadinessGate gate(2);
  EXPECT_FALSE(gate.settle(std::nullopt).has_value());
  auto verdict = gate.settle(std::nullopt);
  ASSERT_TRUE(verdict.has_value());
  EXPECT_TRUE(verdict->empty());
}

TEST(RemedyTest, OnlyTheLockCodeAsAWholePieceGivesTheRemedy) {
  const struct {
    std::string line;
    bool remedy;
  } cases[] = {
      {"error: DATA_DIR_LOCKED: held by pid 4242", true},
      {"DATA_DIR_LOCKED", true},
      {"  DATA_DIR_LOCKED \t", true},
      {"x:\xC2\xA0" "DATA_DIR_LOCKED\xE2\x80\x83:y", true},  // Unicode blanks are trimmed too
      {"data_dir_locked", false},
      {"code=DATA_DIR_LOCKED", false},
      {R"({"code":"DATA_DIR_LOCKED"})", false},
      {"error: MIGRATIONS_PENDING: run them", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // The text is cut at colons and each piece is trimmed, then compared whole and with its case.
    // "code=DATA_DIR_LOCKED" is a single piece that differs from the code, so it gives nothing.
    EXPECT_EQ(remedy_of("no healthy response", {c.line}).has_value(), c.remedy) << c.line;
  }
  // The reason is searched as well, so a code there is enough without any output.
  EXPECT_EQ(remedy_of("boot: DATA_DIR_LOCKED", {}), Remedy::ReleaseDataDirLock);
}

TEST(RemedyTest, CodesAreFoundInOrderWithRepeats) {
  // The pieces "x" and the empty ones at the end are no codes and are skipped, which leaves three.
  const auto codes = error_codes_in("FORBIDDEN:x: DATA_DIR_LOCKED :FORBIDDEN::");
  ASSERT_EQ(codes.size(), 3u);
  EXPECT_EQ(client::Name(codes[0]), "FORBIDDEN");
  EXPECT_EQ(client::Name(codes[1]), "DATA_DIR_LOCKED");
  EXPECT_EQ(client::Name(codes[2]), "FORBIDDEN");
}

TEST(RemedyTest, LockCodeOutsideTheLastThirtyLinesIsNotSeen) {
  ReadinessGate gate(1);
  for (int i = 1; i <= 40; ++i) gate.record_output("tolm-daemon", i == 6 ? "fatal: DATA_DIR_LOCKED" : "ok");
  // Line 6 is the 35th from the end: retained, but not in the failure.
  EXPECT_EQ(gate.failure_for("tolm-daemon", "r", std::nullopt).remedy, std::nullopt);
  gate.record_output("tolm-daemon", "fatal: DATA_DIR_LOCKED");
  EXPECT_EQ(gate.failure_for("tolm-daemon", "r", std::nullopt).remedy, Remedy::ReleaseDataDirLock);
}

}  // namespace
}  // namespace tolm::desktop::sidecars
