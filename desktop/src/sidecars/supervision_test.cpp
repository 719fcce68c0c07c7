/*
 * Feeds the monitor hand-made probe outcomes and exits, with no process or network involved, and
 * checks the reported changes and the shown state. Most cases start from Armed(), which lists the
 * daemon before the gateway; the tie cases depend on that order. An empty result says only that
 * the shown state stayed the same, so some cases read current_state as well.
 */
#include "desktop/src/sidecars/supervision.h"

#include <gtest/gtest.h>

namespace tolm::desktop::sidecars {
namespace {

using S = SidecarService;

// Returned by pointer because the mutex inside makes the monitor neither copyable nor movable, so
// an armed local could not be returned by value.
std::unique_ptr<SupervisionMonitor> Armed() {
  auto m = std::make_unique<SupervisionMonitor>(
      std::vector<std::pair<S, std::string>>{{S::Daemon, "tolm-daemon"}, {S::Gateway, "tolm-gateway"}});
  m->arm();
  return m;
}

const ProbeOutcome kUnreachable = ProbeOutcome::Unreachable();
const ProbeOutcome kHealthy = ProbeOutcome::Healthy();

TEST(SupervisionTest, ThirdMissInARowChangesTheState) {
  auto m_owner = Armed();
  auto& m = *m_owner;
  // Misses one and two stay below the threshold of 3 and report nothing.
  EXPECT_EQ(m.observe_probe(S::Gateway, kUnreachable), std::nullopt);
  EXPECT_EQ(m.observe_probe(S::Gateway, kUnreachable), std::nullopt);
  EXPECT_EQ(m.observe_probe(S::Gateway, kUnreachable), SupervisionState::Down(S::Gateway));
  EXPECT_EQ(m.current_state(), SupervisionState::Down(S::Gateway));
}

TEST(SupervisionTest, MissesCountTogetherAndTheThirdDecidesTheKind) {
  auto m_owner = Armed();
  auto& m = *m_owner;
  m.observe_probe(S::Daemon, kUnreachable);
  m.observe_probe(S::Daemon, kUnreachable);
  // Two unreachable outcomes and one unhealthy make three misses; the last one is unhealthy, hence
  // Degraded and not Down.
  EXPECT_EQ(m.observe_probe(S::Daemon, ProbeOutcome::Unhealthy(503)), SupervisionState::Degraded(S::Daemon));
  // The count is past the threshold now, so a single further miss is enough to switch the kind, in
  // either direction.
  EXPECT_EQ(m.observe_probe(S::Daemon, kUnreachable), SupervisionState::Down(S::Daemon));
  EXPECT_EQ(m.observe_probe(S::Daemon, ProbeOutcome::Unhealthy(500)), SupervisionState::Degraded(S::Daemon));
  EXPECT_EQ(m.observe_probe(S::Daemon, kHealthy), SupervisionState::Healthy());
}

TEST(SupervisionTest, HealthyProbeResetsTheCount) {
  auto m_owner = Armed();
  auto& m = *m_owner;
  m.observe_probe(S::Gateway, kUnreachable);
  m.observe_probe(S::Gateway, kUnreachable);
  // Two misses had not changed the shown state, so the reset is no change either. The next three
  // misses count from one again.
  EXPECT_EQ(m.observe_probe(S::Gateway, kHealthy), std::nullopt);
  EXPECT_EQ(m.observe_probe(S::Gateway, kUnreachable), std::nullopt);
  EXPECT_EQ(m.observe_probe(S::Gateway, kUnreachable), std::nullopt);
  EXPECT_NE(m.observe_probe(S::Gateway, kUnreachable), std::nullopt);
}

TEST(SupervisionTest, TheDaemonIsNamedWhenItIsAtLeastAsBad) {
  auto m_owner = Armed();
  auto& m = *m_owner;
  EXPECT_EQ(m.on_exit(S::Gateway), SupervisionState::Down(S::Gateway));
  // The severity stays Down, but the tie goes to the daemon as the first entry, and the new name
  // alone makes this a change.
  EXPECT_EQ(m.on_exit(S::Daemon), SupervisionState::Down(S::Daemon));
  auto n_owner = Armed();
  auto& n = *n_owner;
  n.on_exit(S::Daemon);
  // In the opposite order the daemon is already named, and the gateway's equal status does not
  // displace it.
  EXPECT_EQ(n.on_exit(S::Gateway), std::nullopt);
  auto o_owner = Armed();
  auto& o = *o_owner;
  o.on_exit(S::Gateway);
  // Three unhealthy probes make the daemon Degraded, which ranks below the gateway's Down; coming
  // first in the list helps only on a tie.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(o.observe_probe(S::Daemon, ProbeOutcome::Unhealthy(503)), std::nullopt);
  EXPECT_EQ(o.current_state(), SupervisionState::Down(S::Gateway));
}

TEST(SupervisionTest, ExitedServiceStaysDownAndIgnoresProbes) {
  auto m_owner = Armed();
  auto& m = *m_owner;
  m.on_exit(S::Daemon);
  EXPECT_EQ(m.observe_probe(S::Daemon, kHealthy), std::nullopt);
  EXPECT_EQ(m.current_state(), SupervisionState::Down(S::Daemon));
}

TEST(SupervisionTest, NothingChangesBeforeArming) {
  // Built directly and not through Armed(), so the watch has not begun.
  SupervisionMonitor m({{S::Daemon, "tolm-daemon"}, {S::Gateway, "tolm-gateway"}});
  EXPECT_EQ(m.on_exit(S::Gateway), std::nullopt);
  // Three misses would be enough for Down if they were counted before arming.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(m.observe_probe(S::Daemon, kUnreachable), std::nullopt);
  m.arm();
  EXPECT_EQ(m.current_state(), SupervisionState::Healthy());
  // The gateway's early end did not count: its probes start from zero.
  EXPECT_EQ(m.observe_probe(S::Gateway, kUnreachable), std::nullopt);
  EXPECT_EQ(m.observe_probe(S::Gateway, kUnreachable), std::nullopt);
  EXPECT_EQ(m.observe_probe(S::Gateway, kUnreachable), SupervisionState::Down(S::Gateway));
}

// Once the shell stops its services on purpose, nothing they do is a change, and supervision never comes back.
TEST(SupervisionTest, NothingChangesOnceDisarmed) {
  auto m_owner = Armed();
  auto& m = *m_owner;
  // The count is left one short of the threshold, so the next miss would report Down if disarming
  // did not stop it.
  for (int i = 0; i < 2; ++i) m.observe_probe(S::Gateway, kUnreachable);
  m.disarm();
  EXPECT_EQ(m.observe_probe(S::Gateway, kUnreachable), std::nullopt);
  EXPECT_EQ(m.on_exit(S::Daemon), std::nullopt);
  m.arm();
  // Had the second arm() taken effect, this exit would be reported as Down.
  EXPECT_EQ(m.on_exit(S::Daemon), std::nullopt);
  EXPECT_EQ(m.current_state(), SupervisionState::Healthy());
}

TEST(SupervisionTest, EntriesNamesAndLogPaths) {
  SupervisionMonitor m({{S::Gateway, "tolm-gateway"}});
  EXPECT_EQ(m.name_of(S::Daemon), "unknown sidecar");
  EXPECT_EQ(m.log_path_of(S::Daemon), std::nullopt);
  // A path for a service without an entry is dropped and creates no entry.
  m.set_log_path(S::Daemon, "/ignored");
  m.set_log_path(S::Gateway, "/logs/g.log");
  EXPECT_EQ(m.log_path_of(S::Gateway), "/logs/g.log");
  EXPECT_EQ(m.log_path_of(S::Daemon), std::nullopt);
  EXPECT_EQ(SupervisionMonitor({}).current_state(), SupervisionState::Healthy());
  EXPECT_EQ(DebugText(ProbeOutcome::Unhealthy(503)), "Unhealthy(503)");
}

}  // namespace
}  // namespace tolm::desktop::sidecars
