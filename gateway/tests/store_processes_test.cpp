// The store's guarantees between processes: concurrent migration of one file and the data-directory lock.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/sqlite/database.h"
#include "base/sqlite/test_temp_dir.h"
#include "testkit/eventually.h"
#include "testkit/live_child.h"
#include "testkit/subprocess.h"

namespace {

using base::sqlite::testing::TempDir;
using testkit::Subprocess;

// The helper takes the mode and the path as its two arguments. In the lock and outbox modes it
// then blocks on standard input, so the caller decides when the work begins.
std::unique_ptr<Subprocess> Helper(const std::string& mode, const std::string& path) {
  return std::make_unique<Subprocess>(std::vector<std::string>{TOLM_STORE_HELPER, mode, path});
}

// A file that cannot be opened reads as an empty string, so a comparison with a pid fails instead
// of throwing.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(StoreProcessesTest, ProcessesMigratingOneFileAtOnceAllSucceedAndRecordEachFileOnce) {
  TempDir dir;
  const std::string db = dir.File("shared.db");
  std::vector<std::unique_ptr<Subprocess>> procs;
  // All four are started before any is waited for, so that their migrations can overlap.
  for (int i = 0; i < 4; ++i) procs.push_back(Helper("migrate", db));
  for (auto& p : procs) {
    EXPECT_EQ(p->ReadLine(), "ok");
    EXPECT_EQ(p->Wait(), 0);
  }
  auto handle = base::sqlite::Database::Open(db).value();
  // The total stays 30 however many processes ran; a file recorded twice would raise it. Adding a
  // migration changes this number.
  EXPECT_EQ(handle->QueryRow({}, "SELECT count(*) FROM _sqlite_migrations").value().GetInt64(0).value(), 30);
}

// Starts n lock holders on one path at the same moment; returns them with what each reported.
std::vector<std::pair<std::unique_ptr<Subprocess>, std::string>> Race(const std::string& lock, int n) {
  // Three separate passes: every helper exists before the first "go", and every "go" is out before
  // the first answer is awaited. Reading inside the second loop would let one helper finish before
  // the next began. The winner keeps the lock until its input closes, so callers can still inspect
  // the file.
  std::vector<std::pair<std::unique_ptr<Subprocess>, std::string>> out;
  for (int i = 0; i < n; ++i) out.emplace_back(Helper("lock", lock), "");
  for (auto& [p, _] : out) p->WriteLine("go");
  for (auto& [p, said] : out) said = p->ReadLine().value_or("<nothing>");
  return out;
}

// Call this while the racers' inputs are still open, since the winner removes the file on release.
// With winner 4242 the file must hold "4242" and the other racers must say "locked 4242".
void ExpectOneWinner(const std::vector<std::pair<std::unique_ptr<Subprocess>, std::string>>& racers,
                     const std::string& lock) {
  int winners = 0;
  pid_t winner = -1;
  for (const auto& [p, said] : racers) {
    if (said == "won") {
      ++winners;
      winner = p->pid();
    }
  }
  ASSERT_EQ(winners, 1);
  EXPECT_EQ(ReadFile(lock), std::to_string(winner));
  for (const auto& [p, said] : racers) {
    if (p->pid() != winner) {
      EXPECT_EQ(said, "locked " + std::to_string(winner));
    }
  }
}

TEST(StoreProcessesTest, RaceForAFreeLockHasExactlyOneWinner) {
  TempDir dir;
  const std::string lock = dir.File("tolm.db.lock");
  auto racers = Race(lock, 8);
  ExpectOneWinner(racers, lock);
  // Every input is closed before the first wait; the winner releases the lock before it exits, so
  // the file is gone once all waits return.
  for (auto& [p, _] : racers) p->CloseStdin();
  for (auto& [p, _] : racers) EXPECT_EQ(p->Wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(lock));  // the winner released it, the others left it alone
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.File("")), {}), 0) << "no temporary file left";
}

TEST(StoreProcessesTest, RaceToReclaimADeadHoldersLockHasExactlyOneWinner) {
  TempDir dir;
  const std::string lock = dir.File("tolm.db.lock");
  testkit::LiveChild dead;
  dead.Finish();
  // The temporary stream closes at the end of this statement, so the pid is in the file before the
  // race starts.
  std::ofstream(lock) << dead.pid();
  auto racers = Race(lock, 8);
  ExpectOneWinner(racers, lock);
}

TEST(StoreProcessesTest, KilledHolderLeavesTheLockAndTheNextProcessReclaimsIt) {
  TempDir dir;
  const std::string lock = dir.File("tolm.db.lock");
  auto first = Helper("lock", lock);
  first->WriteLine("go");
  ASSERT_EQ(first->ReadLine(), "won");

  auto second = Helper("lock", lock);
  second->WriteLine("go");
  EXPECT_EQ(second->ReadLine(), "locked " + std::to_string(first->pid()));
  second->CloseStdin();
  EXPECT_EQ(second->Wait(), 0);
  EXPECT_EQ(ReadFile(lock), std::to_string(first->pid()));  // the loser left the file alone

  // A killed helper never reaches its release call, so the lock file stays behind with a dead pid
  // in it.
  first->Kill();
  ASSERT_EQ(first->Wait(), 128 + SIGKILL);
  EXPECT_TRUE(std::filesystem::exists(lock));

  auto third = Helper("lock", lock);
  third->WriteLine("go");
  // The file still names the first process, but as that one is gone the third takes the lock over
  // instead of reporting "locked".
  EXPECT_EQ(third->ReadLine(), "won");
  EXPECT_EQ(ReadFile(lock), std::to_string(third->pid()));
}

}  // namespace

TEST(StoreProcessesTest, TwoOutboxDispatchersOnOneFileNeverHandleARowTwice) {
  TempDir dir;
  const std::string db = dir.File("shared.db");
  {
    // The tables must exist before the rows below are inserted.
    auto migrate = Helper("migrate", db);
    ASSERT_EQ(migrate->ReadLine(), "ok");
  }
  auto handle = base::sqlite::Database::Open(db).value();
  constexpr int kRows = 600;
  // Row 7 belongs to "owner-7", so a printed owner identifies exactly one row.
  for (int i = 0; i < kRows; ++i) {
    ASSERT_TRUE(handle->Exec({},
                             "INSERT INTO shared_outbox (id, name, owner_id, payload, source, created_at) "
                             "VALUES (?, 'proc.event', ?, '{}', 'gateway', ?)",
                             "row-" + std::to_string(i), "owner-" + std::to_string(i), i));
  }
  auto a = Helper("outbox", db);
  auto b = Helper("outbox", db);
  a->WriteLine("go");
  b->WriteLine("go");
  // Taking "started" off the output here leaves only "handled" lines for the loop below.
  ASSERT_EQ(a->ReadLine(), "started");
  ASSERT_EQ(b->ReadLine(), "started");
  ASSERT_TRUE(testkit::EventuallyWithin(std::chrono::seconds(30), [&] {
    return handle->QueryRow({}, "SELECT count(*) FROM shared_outbox WHERE processed_at IS NULL")
               .value()
               .GetInt64(0)
               .value() == 0;
  }));
  // Closing the inputs makes the helpers stop and exit, which ends their output and so the reading
  // loops below.
  a->CloseStdin();
  b->CloseStdin();
  std::map<std::string, int> handled;
  std::map<Subprocess*, int> perProcess;
  for (auto* p : {a.get(), b.get()}) {
    while (auto line = p->ReadLine(std::chrono::seconds(10))) {
      ASSERT_TRUE(line->starts_with("handled ")) << *line;
      // Skips the 8 characters of "handled ", leaving for example "owner-7".
      handled[line->substr(8)]++;
      perProcess[p]++;
    }
    EXPECT_EQ(p->Wait(), 0);
  }
  // 600 distinct owners show that no row was missed; the counts of 1 below show that none was
  // repeated.
  EXPECT_EQ(handled.size(), static_cast<size_t>(kRows));
  for (const auto& [owner, times] : handled) EXPECT_EQ(times, 1) << owner;
  // Both took turns at the lane.
  EXPECT_GT(perProcess[a.get()], 0);
  EXPECT_GT(perProcess[b.get()], 0);
}
