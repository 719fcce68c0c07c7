// Databases left at an intermediate migration file, with rows in them, then brought to the last file.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/log/capture_sink.h"
#include "base/sqlite/test_temp_dir.h"
#include "gateway/core/db/sqlite/migrations.h"

namespace tolm::gateway::core::sqlite {
namespace {

using base::sqlite::Database;
using base::sqlite::testing::TempDir;

// Each test brings path_ to some file index, writes rows in the shape that the tables have at that
// point, then runs the remaining files and reads the rows back. The helpers open path_ for each
// statement, so the steps share nothing but the file on disk.
class UpgradeTest : public ::testing::Test {
 protected:
  // Applies files 0..last (all when last is negative) to the file at path.
  base::Status Migrate(const std::string& path, int last = -1) {
    MigrationOptions opts;
    opts.logger = base::log::Logger(std::make_shared<base::log::CaptureSink>());
    // The index counts from zero, so the prefix is one longer: last = 2 keeps three files, 0, 1
    // and 2. A second call on the same path goes on from there.
    if (last >= 0) opts.files = EmbeddedMigrations().first(static_cast<size_t>(last) + 1);
    return ApplyMigrations({}, path, opts);
  }
  std::shared_ptr<Database> Open() { return Database::Open(path_).value(); }
  // A failed ASSERT returns from this helper only. The calling test is marked as failed but runs
  // on.
  void Exec(const std::string& sql) { ASSERT_TRUE(Open()->Exec({}, sql)) << sql; }
  base::sqlite::Row Row(const std::string& sql) { return Open()->QueryRow({}, sql).value(); }
  std::vector<std::string> Schema(const std::string& path) {
    auto db = Database::Open(path).value();
    // An index that SQLite makes by itself has NULL as its sql, and NULL would swallow the whole
    // concatenation, hence coalesce. Ordering by name hides the order of creation, which differs
    // after a table was rebuilt.
    auto rows = db->Query({}, "SELECT type || ' ' || name || ': ' || coalesce(sql, '') FROM sqlite_master "
                              "WHERE name <> '_sqlite_migrations' ORDER BY name").value();
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.GetText(0).value());
    return out;
  }
  // One row per applied file: 3 after files 0 to 2, 30 after the full run.
  int64_t Ledger() { return Row("SELECT count(*) FROM _sqlite_migrations").GetInt64(0).value(); }

  // Must stay above path_, whose initialiser calls it.
  TempDir dir_;
  std::string path_ = dir_.File("tolm.db");
};

TEST_F(UpgradeTest, FromEveryIntermediateFileTheRunEndsAtTheSameSchema) {
  const std::string fresh = dir_.File("fresh.db");
  ASSERT_TRUE(Migrate(fresh));
  // The reference is a file migrated in one go. The comparison is on the stored SQL text, so even
  // a difference in quoting between two routes would show.
  const auto want = Schema(fresh);
  // One file per starting point, several at a time: each run waits mostly on the disk.
  auto from = [&](int k) {
    // A database of its own for each starting point, so that no two workers touch the same file;
    // they share only want and the lambda, which they read.
    const std::string path = dir_.File("at" + std::to_string(k) + ".db");
    // A failure here ends this starting point only, and the worker goes on with its next one.
    ASSERT_TRUE(Migrate(path, k)) << k;
    auto st = Migrate(path);
    ASSERT_TRUE(st) << k << ": " << st.error().Text();
    EXPECT_EQ(Schema(path), want) << "from file " << k;
  };
  // Declared last and so destroyed first: the jthread destructors join, which keeps from, want and
  // the test itself alive while workers still use them by reference.
  std::vector<std::jthread> workers;
  for (int w = 0; w < 7; ++w) {
    workers.emplace_back([&, w] {
      // Steps of seven give each starting point to exactly one worker: w = 0 takes 0, 7, 14, 21
      // and 28, w = 1 takes 1, 8, 15 and 22. The bound is 29 because index 29 is the last file,
      // and starting there would leave nothing to run.
      for (int k = w; k < 29; k += 7) from(k);
    });
  }
}

TEST_F(UpgradeTest, RowsWrittenAtTheFirstFileSurviveEveryRebuildAndAddition) {
  ASSERT_TRUE(Migrate(path_, 0));
  // Without a column list the values go by position, so this statement fits only the table as file
  // 0 leaves it. The same holds for the other inserts here that name no columns.
  Exec("INSERT INTO thread_transcript_entries VALUES ('e1', 'o', 't', 'CONTACT', 'oi', 'i', 'q', 's', 'CODEX', "
       "'NEW_ISSUE', 10, 11)");
  Exec("INSERT INTO gateway_messages VALUES ('m1', 'c', 'r', 'p', 'RECEIVED', 'WHATSAPP', 's', '{\"text\":\"x\"}', "
       "1, 2, 3, 4, 5, NULL, 7)");
  Exec("INSERT INTO shared_outbox (id, name, entity_id, owner_id, payload, source, processed_at, attempts, "
       "last_error, created_at) VALUES ('o1', 'n', 'e', 'w', '{}', 'gateway', NULL, 2, 'boom', 9)");
  Exec("INSERT INTO artifact_artifacts VALUES ('a1', 'o', 't', NULL, 'FILE', 'n', 'r', '{}', 1, 2)");
  Exec("INSERT INTO issue_stops VALUES ('s1', 'o', 'i', 't', 'HUMAN_REQUESTED', 'ti', 'd', 1, 'RETRY', 2)");
  Exec("INSERT INTO thread_threads (id, owner_id, channel_id, contact_external_id, contact_display_name, "
       "contact_kind, workspace_id, providers, participants, buffer_size, status, created_at, updated_at) VALUES "
       "('t1', 'o', 'c', 'x', 'X', 'GROUP', 'w', '[]', '[]', '100', 'IDLE', 1, 2)");
  ASSERT_TRUE(Migrate(path_));
  EXPECT_EQ(Ledger(), 30);

  auto e = Row("SELECT id, kind, sender_external_id, fired_by_loop, provider, classification, message_type, "
               "media_path, at, created_at, artifact_id FROM thread_transcript_entries");
  EXPECT_EQ(e.GetText(1).value(), "CONTACT");
  EXPECT_EQ(e.GetText(2).value(), "s");
  // The insert gave no value for this column, and the upgrade must leave it NULL rather than make
  // one up for old rows.
  EXPECT_TRUE(e.IsNull(3));
  EXPECT_EQ(e.GetText(4).value(), "CODEX");
  EXPECT_EQ(e.GetText(5).value(), "NEW_ISSUE");
  EXPECT_TRUE(e.IsNull(6));
  EXPECT_TRUE(e.IsNull(7));
  EXPECT_EQ(e.GetInt64(8).value(), 10);
  EXPECT_TRUE(e.IsNull(10));

  auto m = Row("SELECT message_type, content, delivered_at, seen_at, edited_at, deleted_at, version "
               "FROM gateway_messages");
  EXPECT_TRUE(m.IsNull(0));
  EXPECT_EQ(m.GetText(1).value(), "{\"text\":\"x\"}");
  // The last three inserted values, 5, NULL and 7, must come back as edited_at, deleted_at and
  // version. A copy that slipped by one column would show here.
  EXPECT_EQ(m.GetInt64(4).value(), 5);
  EXPECT_TRUE(m.IsNull(5));
  EXPECT_EQ(m.GetInt64(6).value(), 7);

  auto o = Row("SELECT attempts, last_error, created_at, claimed_by, lease_until, dead_at FROM shared_outbox");
  EXPECT_EQ(o.GetInt64(0).value(), 2);
  EXPECT_EQ(o.GetText(1).value(), "boom");
  // An old entry must look unclaimed and alive after the upgrade, with the same NULLs that a newly
  // inserted one gets, while its attempts and last error are kept.
  EXPECT_TRUE(o.IsNull(3) && o.IsNull(4) && o.IsNull(5));

  EXPECT_EQ(Row("SELECT kind FROM artifact_artifacts").GetText(0).value(), "FILE");
  EXPECT_EQ(Row("SELECT issue_id, resolution FROM issue_stops").GetText(1).value(), "RETRY");
  auto t = Row("SELECT buffer_size, model_by_provider, thinking_indicator_enabled, reactions_enabled, "
               "streaming_enabled, deleted_at, language FROM thread_threads");
  EXPECT_EQ(t.GetText(0).value(), "100");
  // The insert named none of the next four columns; old threads get the values that a new thread
  // gets by default.
  EXPECT_EQ(t.GetText(1).value(), "{}");
  EXPECT_EQ(t.GetInt64(2).value(), 1);
  EXPECT_EQ(t.GetInt64(3).value(), 1);
  EXPECT_EQ(t.GetInt64(4).value(), 1);
  EXPECT_TRUE(t.IsNull(5) && t.IsNull(6));
}

// The rows an earlier version stored learn their source: a received row delivered at its own time that no live
// event names came from a history batch; a live message's row, one a live message took over, and own messages did not.
TEST_F(UpgradeTest, HistoryRowsOfEarlierVersionsAreMarkedAsSuch) {
  // Only the file with index 29 is left to run, so the marks checked below are its work.
  ASSERT_TRUE(Migrate(path_, 28));
  // The first event names the row "taken" by its id and, as p3, by its platform id. The second
  // belongs to the same channel but names no message, so it must not count as a live event.
  Exec("INSERT INTO shared_events (id, name, entity_id, owner_id, payload, source, occurred_at) VALUES ('e1', "
       "'channel.message_received', 'c', 'o', '{\"messageId\":\"p3\",\"internalMessageId\":\"taken\"}', 'gateway', 1), "
       "('e2', 'channel.gateway.history_sync', 'c', 'o', '{}', 'gateway', 1)");
  const char* rows[][3] = {
      {"history", "RECEIVED", "5000"},  // delivered at its own time, named by no event
      {"live", "RECEIVED", "NULL"},     // a live row, no receipt
      {"taken", "RECEIVED", "5000"},    // a history row that a live message took over: its event names it
      {"own", "SENT", "5000"},          // an own message from history
      {"receipt", "RECEIVED", "6000"},  // delivered later than it happened
  };
  int n = 0;
  for (const auto& r : rows) {
    // The counter makes the platform ids p1 to p5 in row order, so "taken" has to stay third to
    // match p3 in the event. The delivery time goes in without quotes, which lets "NULL" become a
    // real NULL.
    Exec(std::string("INSERT INTO gateway_messages (id, channel_id, remote_id, platform_message_id, direction, platform, "
                     "sender_remote_id, content, occurred_at, observed_at, delivered_at) VALUES ('") +
         r[0] + "', 'c', 'r', 'p" + std::to_string(++n) + "', '" + r[1] + "', 'WHATSAPP', 's', '{}', 5000, 5001, " + r[2] +
         ")");
  }
  ASSERT_TRUE(Migrate(path_));
  auto marked = Open()->Query({}, "SELECT id FROM gateway_messages WHERE from_history ORDER BY id").value();
  ASSERT_EQ(marked.size(), 1u);
  EXPECT_EQ(marked[0].GetText(0).value(), "history");
}

TEST_F(UpgradeTest, LaterRebuildsFillTheirNewColumns) {
  // Three stops, because each row has to be written in the shape its table has at that point: the
  // session after file 3, the loop after file 10.
  ASSERT_TRUE(Migrate(path_, 3));
  Exec("INSERT INTO agent_agent_sessions VALUES ('a1', 'o', 'i', 't', 'CLAUDE_CODE', '/w', 'sid', 'HAIKU', 'lm', "
       "1, 2, 3, 4)");
  ASSERT_TRUE(Migrate(path_, 10));
  Exec("INSERT INTO thread_loops VALUES ('l1', 'o', 't', 'p', '09:00', '[1]', 'UTC', 1, NULL, NULL, 1, 2, 3)");
  ASSERT_TRUE(Migrate(path_));

  auto a = Row("SELECT issue_id, model, last_message_id, last_context_tokens, last_turn_at, version "
               "FROM agent_agent_sessions");
  EXPECT_EQ(a.GetText(0).value(), "i");
  EXPECT_EQ(a.GetText(1).value(), "HAIKU");
  EXPECT_TRUE(a.IsNull(3));
  EXPECT_EQ(a.GetInt64(5).value(), 4);
  auto l = Row("SELECT kind, time_of_day, every_minutes, enabled, version FROM thread_loops");
  // The inserted loop had a time of day but no kind; the rebuild has to fill in DAILY and leave
  // every_minutes NULL.
  EXPECT_EQ(l.GetText(0).value(), "DAILY");
  EXPECT_EQ(l.GetText(1).value(), "09:00");
  EXPECT_TRUE(l.IsNull(2));
  EXPECT_EQ(l.GetInt64(4).value(), 3);
}

TEST_F(UpgradeTest, FileThreeFailsWholeOnATranscriptKindItNoLongerAllows) {
  ASSERT_TRUE(Migrate(path_, 2));
  // Files 0 to 2 still accept the kind AGENT. File 3 copies the rows into a table whose CHECK
  // refuses it, so the copy fails.
  Exec("INSERT INTO thread_transcript_entries (id, owner_id, thread_id, kind, text, at, created_at) VALUES "
       "('e1', 'o', 't', 'AGENT', 'x', 1, 1)");
  auto st = Migrate(path_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with(
      "sqlite store: apply migration \"0003_stormy_may_parker.sql\" statement \"INSERT INTO "))
      << st.error().Text();
  EXPECT_TRUE(st.error().Text().ends_with("CHECK constraint failed: thread_transcript_entries_kind_check"))
      << st.error().Text();
  // Files 0, 1 and 2 are recorded; the failed one is not.
  EXPECT_EQ(Ledger(), 3);
  // The old table stands as it was, with its row.
  EXPECT_EQ(Row("SELECT kind FROM thread_transcript_entries").GetText(0).value(), "AGENT");
  // No half-built table may stay behind. An underscore is a wildcard in LIKE, so the pattern
  // covers slightly more than the literal prefix.
  EXPECT_EQ(Row("SELECT count(*) FROM sqlite_master WHERE name LIKE '__new_%'").GetInt64(0).value(), 0);
}

TEST_F(UpgradeTest, FileTwentyEightMovesRetiredModelsAndDropsOnlyRetiredCodexChoices) {
  ASSERT_TRUE(Migrate(path_, 27));
  Exec("INSERT INTO agent_agent_sessions (id, owner_id, thread_id, provider, cwd, agent_session_id, model, "
       "last_turn_at, created_at, updated_at) VALUES "
       "('a1', 'o', 't1', 'CODEX', '/', 's', 'GPT_5_2_CODEX', 1, 1, 1), "
       "('a2', 'o', 't2', 'CLAUDE_CODE', '/', 's', 'OPUS', 1, 1, 1)");
  // Paired by index with want below. A retired name goes only when it stands under CODEX: entry 0
  // loses that key and keeps the other, while entry 3 keeps its null and entry 4 keeps the same
  // name under CLAUDE_CODE.
  const char* models[] = {
      R"({"CODEX":"GPT_5_2_CODEX","CLAUDE_CODE":"OPUS"})",
      R"({"CODEX":"SONNET"})",
      R"({})",
      R"({"CODEX":null,"OPENCODE":"x"})",
      R"({"CLAUDE_CODE":"GPT_5_1_CODEX"})",
  };
  for (int i = 0; i < 5; ++i) {
    Exec("INSERT INTO thread_threads (id, owner_id, channel_id, contact_external_id, contact_display_name, "
         "contact_kind, workspace_id, providers, participants, buffer_size, status, created_at, updated_at, "
         "model_by_provider) VALUES ('t" + std::to_string(i) + "', 'o', 'c', 'x" + std::to_string(i) +
         "', 'X', 'USER', 'w', '[]', '[]', '25', 'IDLE', 1, 1, '" + models[i] + "')");
  }
  ASSERT_TRUE(Migrate(path_));

  // A session's retired model is replaced by DEFAULT, whereas in a thread's map the key is
  // removed.
  EXPECT_EQ(Row("SELECT model FROM agent_agent_sessions WHERE id = 'a1'").GetText(0).value(), "DEFAULT");
  EXPECT_EQ(Row("SELECT model FROM agent_agent_sessions WHERE id = 'a2'").GetText(0).value(), "OPUS");
  const char* want[] = {
      R"({"CLAUDE_CODE":"OPUS"})", R"({"CODEX":"SONNET"})", R"({})", R"({"CODEX":null,"OPENCODE":"x"})",
      R"({"CLAUDE_CODE":"GPT_5_1_CODEX"})",
  };
  for (int i = 0; i < 5; ++i) {
    // Compared as text, not as parsed JSON, so key order and spacing count too.
    EXPECT_EQ(Row("SELECT model_by_provider FROM thread_threads WHERE id = 't" + std::to_string(i) + "'")
                  .GetText(0)
                  .value(),
              want[i]);
  }
}

}  // namespace
}  // namespace tolm::gateway::core::sqlite
