// The schema that the embedded migrations leave, compared with testdata/schema.txt (written from the table
// definitions, not from the migration files), and the behaviours that its constraints promise.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/log/capture_sink.h"
#include "base/sqlite/test_temp_dir.h"
#include "gateway/core/db/sqlite/migrations.h"

namespace tolm::gateway::core::sqlite {
namespace {

using base::sqlite::Database;
using base::sqlite::testing::TempDir;

// One table in the text form of the fixture, so that both sides compare as plain vectors of
// strings. Column order is part of the schema and is kept; the order in which SQLite lists checks,
// indexes and foreign keys is not.
struct TableShape {
  std::vector<std::string> columns;  // in column order
  std::vector<std::string> checks, indexes, fks;  // sorted
  // Both readers call this before they return; without it two equal schemas could differ by
  // listing order alone.
  void Sort() {
    std::sort(checks.begin(), checks.end());
    std::sort(indexes.begin(), indexes.end());
    std::sort(fks.begin(), fks.end());
  }
};
using Schema = std::map<std::string, TableShape>;

// SQLite reports declared types in upper case; compare them without case.
std::string LowerType(std::string col) {
  // Changes the second word only: "id TEXT nn" becomes "id text nn", and a default further on
  // keeps its case. For a column without a type, start lands on the end of the string and nothing
  // changes.
  auto start = col.find(' ') + 1;
  auto end = col.find(' ', start);
  // When the type is the last word, end is npos, and the min stops the loop at the end of the
  // string.
  for (size_t i = start; i < std::min(end, col.size()); ++i) col[i] = static_cast<char>(std::tolower(col[i]));
  return col;
}

Schema ReadFixture() {
  std::ifstream in(std::string(TOLM_SOURCE_DIR) + "/gateway/core/db/sqlite/testdata/schema.txt");
  // EXPECT and not ASSERT, since a function that returns a value cannot use ASSERT. With no file
  // the loop reads nothing, and the caller then fails on the list of tables.
  EXPECT_TRUE(in.good()) << "schema fixture missing";
  Schema schema;
  // The table that the following lines belong to, so each col, check, index or fk line needs a
  // table line before it. The pointer stays valid as the map grows, because std::map does not move
  // its elements.
  TableShape* table = nullptr;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.front() == '#') continue;
    auto space = line.find(' ');
    // Split at the first space only, as the rest may hold spaces itself: "col id text nn" gives
    // "col" and "id text nn".
    std::string kind = line.substr(0, space), rest = line.substr(space + 1);
    if (kind == "table") {
      table = &schema[rest];
    } else if (kind == "col") {
      // Lowered here as well as in ReadDatabase, so the fixture may use either case for types.
      table->columns.push_back(LowerType(rest));
    } else if (kind == "check") {
      table->checks.push_back(rest);
    } else if (kind == "index") {
      table->indexes.push_back(rest);
    } else if (kind == "fk") {
      table->fks.push_back(rest);
    } else {
      // An unknown word fails the test but reading goes on, so one run reports all such lines.
      ADD_FAILURE() << "bad fixture line: " << line;
    }
  }
  for (auto& [name, shape] : schema) shape.Sort();
  return schema;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  // No space after the comma, so lists in the fixture have to be written the same way: a,b desc.
  for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

// "a" IS NULL -> a IS NULL, white space collapsed.
std::string Normalise(std::string text) {
  // Quoting and line breaks depend on how the statement was typed, not on what it means. Quotes go
  // from the whole text, so the fixture's conditions are written without them.
  text.erase(std::remove(text.begin(), text.end(), '"'), text.end());
  text = std::regex_replace(text, std::regex(R"(\s+)"), " ");
  while (!text.empty() && (text.back() == ' ' || text.back() == ';')) text.pop_back();
  return text;
}

Schema ReadDatabase(Database& db) {
  Schema schema;
  // The pattern drops SQLite's own tables, but not _sqlite_migrations, which starts with an
  // underscore. The fixture therefore has to list that table too.
  auto tables = db.Query({}, "SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'").value();
  for (const auto& t : tables) {
    const std::string name = t.GetText(0).value();
    const std::string sql = t.GetText(1).value();
    TableShape& shape = schema[name];

    // The xinfo form also reports generated and hidden columns, which table_info leaves out, so
    // such a column cannot slip past the comparison.
    auto rows1 = db.Query({}, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_xinfo(?) ORDER BY cid", name).value();
    for (const auto& c : rows1) {
      std::string col = LowerType(c.GetText(0).value() + " " + c.GetText(1).value());
      if (c.GetInt64(2).value() != 0) col += " nn";
      // SQLite gives the position within the primary key, counted from 1, and 0 for other columns.
      // A key over two columns shows as pk=1 and pk=2, which fixes their order as well.
      if (int64_t pk = c.GetInt64(4).value(); pk > 0) col += " pk=" + std::to_string(pk);
      // This is the SQL text of the default, so a text default keeps its single quotes.
      if (!c.IsNull(3)) col += " default=" + c.GetText(3).value();
      shape.columns.push_back(col);
    }

    // Every CHECK is a named list of allowed texts for one column.
    static const std::regex check(R"re(CONSTRAINT\s+"?(\w+)"?\s+CHECK\s*\(\s*"?(\w+)"?\s+IN\s*\(([^)]*)\)\s*\))re",
                                  std::regex::icase);
    for (std::sregex_iterator it(sql.begin(), sql.end(), check), end; it != end; ++it) {
      std::vector<std::string> values;
      // Needs a name of its own: the iterator below keeps positions inside this string, which a
      // temporary would not outlive.
      std::string list = (*it)[3];
      static const std::regex value(R"('([^']*)')");
      // The values stay in declared order, so a reordered list counts as a difference.
      for (std::sregex_iterator v(list.begin(), list.end(), value); v != end; ++v) values.push_back((*v)[1]);
      shape.checks.push_back(std::string((*it)[1]) + " " + std::string((*it)[2]) + " " + Join(values));
    }
    // Counts each CHECK, whatever its form. One that the stricter pattern above does not
    // understand makes the two numbers differ, instead of being left out unnoticed.
    static const std::regex any_check(R"(\bCHECK\s*\()", std::regex::icase);
    const auto all_checks = std::distance(std::sregex_iterator(sql.begin(), sql.end(), any_check), std::sregex_iterator());
    EXPECT_EQ(static_cast<size_t>(all_checks), shape.checks.size()) << name << ": a CHECK that is not a named list";

    auto rows2 = db.Query({}, "SELECT name, \"unique\", origin, partial FROM pragma_index_list(?)", name).value();
    for (const auto& i : rows2) {
      // The index behind a primary key is skipped, as the pk= marks on the columns already
      // describe it. Indexes from UNIQUE constraints and CREATE INDEX stay.
      if (i.GetText(2).value() == "pk") continue;
      const std::string index = i.GetText(0).value();
      std::vector<std::string> cols;
      // Rows with key = 0 are columns that SQLite adds to find the table row, such as the rowid;
      // they are not part of the declared index.
      auto rows3 = db.Query({}, "SELECT name, \"desc\" FROM pragma_index_xinfo(?) WHERE key = 1 ORDER BY seqno", index).value();
      for (const auto& k : rows3) {
        cols.push_back(k.GetText(0).value() + (k.GetInt64(1).value() != 0 ? " desc" : ""));
      }
      // The result reads like "idx unique a,b desc", or "idx a,b desc" when the index is not
      // unique.
      std::string line = index + (i.GetInt64(1).value() != 0 ? " unique " : " ") + Join(cols);
      if (i.GetInt64(3).value() != 0) {
        std::string isql = db.QueryRow({}, "SELECT sql FROM sqlite_master WHERE name = ?", index).value().GetText(0).value();
        // Seven is the length of " WHERE " with both spaces. The search expects the word in
        // capitals between plain spaces.
        line += " where " + Normalise(isql.substr(isql.find(" WHERE ") + 7));
      }
      shape.indexes.push_back(line);
    }

    // A foreign key over several columns comes back as one row per column pair under the same id.
    // Grouping by id turns these into one line, and the seq order keeps the pairs aligned.
    std::map<int64_t, std::vector<std::vector<std::string>>> fks;  // id -> rows
    auto rows4 = db.Query({}, "SELECT id, \"table\", \"from\", \"to\", on_update, on_delete FROM pragma_foreign_key_list(?) ORDER BY id, seq", name).value();
    for (const auto& f : rows4) {
      fks[f.GetInt64(0).value()].push_back({f.GetText(1).value(), f.GetText(2).value(), f.GetText(3).value(),
                                            f.GetText(4).value(), f.GetText(5).value()});
    }
    for (const auto& [id, rows] : fks) {
      std::vector<std::string> from, to;
      for (const auto& r : rows) {
        from.push_back(r[1]);
        to.push_back(r[2]);
      }
      // The target table and the actions are the same in all rows of one key, so the first row
      // supplies them. Fields 4 and 3 are on_delete and on_update, giving for instance "a,b -> t
      // x,y delete=CASCADE update=NO ACTION".
      shape.fks.push_back(Join(from) + " -> " + rows[0][0] + " " + Join(to) + " delete=" + rows[0][4] +
                          " update=" + rows[0][3]);
    }
    shape.Sort();
  }
  return schema;
}

// Each test gets its own directory and a file with all migrations applied. The handle in db_ is
// opened after that run, with default options.
class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MigrationOptions quiet;
    quiet.logger = base::log::Logger(std::make_shared<base::log::CaptureSink>());
    ASSERT_TRUE(ApplyMigrations({}, path_, quiet));
    db_ = Database::Open(path_).value();
  }
  // The order of these members matters: path_ is computed from dir_, and db_, declared last, is
  // let go before the directory object is destroyed.
  TempDir dir_;
  std::string path_ = dir_.File("tolm.db");
  std::shared_ptr<Database> db_;
};

TEST_F(SchemaTest, FreshlyMigratedFileMatchesTheFixture) {
  const Schema want = ReadFixture();
  const Schema got = ReadDatabase(*db_);
  std::vector<std::string> want_tables, got_tables;
  for (const auto& [name, _] : want) want_tables.push_back(name);
  for (const auto& [name, _] : got) got_tables.push_back(name);
  // Stops the test when the names differ, because the at() below throws for a table that the
  // database lacks.
  ASSERT_EQ(got_tables, want_tables);
  for (const auto& [name, shape] : want) {
    const TableShape& actual = got.at(name);
    EXPECT_EQ(actual.columns, shape.columns) << name;
    EXPECT_EQ(actual.checks, shape.checks) << name;
    EXPECT_EQ(actual.indexes, shape.indexes) << name;
    EXPECT_EQ(actual.fks, shape.fks) << name;
  }
  // ReadDatabase asks for tables only, so a view or trigger would go unnoticed without this count.
  EXPECT_EQ(db_->QueryRow({}, "SELECT count(*) FROM sqlite_master WHERE type IN ('view', 'trigger')").value().GetInt64(0).value(), 0);
}

// The cases run in order on one database, and a refusal often depends on a row accepted before it.
// For example, m2 repeats the channel and platform id of m1 and is refused, while m3 has the same
// platform id in another channel and passes.
TEST_F(SchemaTest, ConstraintsBehaveAsDeclared) {
  // The sessions show two rules: without an issue a second CODEX session on the same thread is
  // refused (a2), and with an issue it is the issue that may not repeat, even on another thread
  // (a4). The event e2 is refused as a repeat of e1, which e3 avoids by its name.
  struct Case {
    const char* sql;
    // False means that a constraint must refuse the row: a repeated key, or a text outside a CHECK
    // list such as the buffer size 75. The dedup key of b2 collides with b1 although the target
    // kinds differ.
    bool ok;
  } cases[] = {
      {"INSERT INTO gateway_messages (id, channel_id, remote_id, platform_message_id, direction, platform, sender_remote_id, content, occurred_at, observed_at) VALUES ('m1', 'c1', 'r', 'p1', 'SENT', 'WHATSAPP', 's', '{}', 1, 1)", true},
      {"INSERT INTO gateway_messages (id, channel_id, remote_id, platform_message_id, direction, platform, sender_remote_id, content, occurred_at, observed_at) VALUES ('m2', 'c1', 'r', 'p1', 'SENT', 'WHATSAPP', 's', '{}', 1, 1)", false},
      {"INSERT INTO gateway_messages (id, channel_id, remote_id, platform_message_id, direction, platform, sender_remote_id, content, occurred_at, observed_at) VALUES ('m3', 'c2', 'r', 'p1', 'SENT', 'WHATSAPP', 's', '{}', 1, 1)", true},
      {"INSERT INTO gateway_messages (id, channel_id, remote_id, platform_message_id, direction, platform, sender_remote_id, message_type, content, occurred_at, observed_at) VALUES ('m4', 'c3', 'r', 'p', 'SENT', 'WHATSAPP', 's', 'GIF', '{}', 1, 1)", false},
      {"INSERT INTO gateway_channels (id, owner_id, platform, name, credentials, status, created_at, updated_at) VALUES ('c1', 'o', 'WHATSAPP', 'n', '{}', 'PAUSED', 1, 1)", false},
      {"INSERT INTO shared_events (id, name, entity_id, payload, source, occurred_at) VALUES ('e1', 'billing.webhook.received', 'x', '{}', 'd', 1)", true},
      {"INSERT INTO shared_events (id, name, entity_id, payload, source, occurred_at) VALUES ('e2', 'billing.webhook.received', 'x', '{}', 'd', 1)", false},
      {"INSERT INTO shared_events (id, name, entity_id, payload, source, occurred_at) VALUES ('e3', 'other', 'x', '{}', 'd', 1)", true},
      {"INSERT INTO agent_agent_sessions (id, owner_id, thread_id, provider, cwd, agent_session_id, last_turn_at, created_at, updated_at) VALUES ('a1', 'o', 't', 'CODEX', '/', 's', 1, 1, 1)", true},
      {"INSERT INTO agent_agent_sessions (id, owner_id, thread_id, provider, cwd, agent_session_id, last_turn_at, created_at, updated_at) VALUES ('a2', 'o', 't', 'CODEX', '/', 's', 1, 1, 1)", false},
      {"INSERT INTO agent_agent_sessions (id, owner_id, issue_id, thread_id, provider, cwd, agent_session_id, last_turn_at, created_at, updated_at) VALUES ('a3', 'o', 'i1', 't', 'CODEX', '/', 's', 1, 1, 1)", true},
      {"INSERT INTO agent_agent_sessions (id, owner_id, issue_id, thread_id, provider, cwd, agent_session_id, last_turn_at, created_at, updated_at) VALUES ('a4', 'o', 'i1', 't2', 'CODEX', '/', 's', 1, 1, 1)", false},
      {"INSERT INTO agent_mailbox (id, owner_id, target_kind, target_id, kind, payload, dedup_key, created_at) VALUES ('b1', 'o', 'THREAD', 't', 'WORK', '{}', 'k', 1)", true},
      {"INSERT INTO agent_mailbox (id, owner_id, target_kind, target_id, kind, payload, dedup_key, created_at) VALUES ('b2', 'o', 'ISSUE', 'i', 'STEER', '{}', 'k', 1)", false},
      {"INSERT INTO thread_threads (id, owner_id, channel_id, contact_external_id, contact_display_name, contact_kind, workspace_id, providers, participants, buffer_size, status, created_at, updated_at) VALUES ('t1', 'o', 'c', 'x', 'X', 'USER', 'w', '[]', '[]', '75', 'IDLE', 1, 1)", false},
      {"INSERT INTO thread_loops (id, owner_id, thread_id, prompt, every_minutes, created_at, updated_at) VALUES ('l1', 'o', 't', 'p', 5, 1, 1)", true},
  };
  for (const auto& c : cases) EXPECT_EQ(db_->Exec({}, c.sql).has_value(), c.ok) << c.sql;
}

TEST_F(SchemaTest, OmittedColumnsTakeTheirDefaults) {
  ASSERT_TRUE(db_->Exec({}, "INSERT INTO gateway_remotes (channel_id, remote_id, type, platform, created_at, updated_at) VALUES ('c', 'r', 'USER', 'WHATSAPP', 1, 1)"));
  auto r = db_->QueryRow({}, "SELECT name, is_blocked, archived, marked_as_unread, unread_message_count, version FROM gateway_remotes").value();
  EXPECT_EQ(r.GetText(0).value(), "");
  // Index 0 is the name, tested above as an empty string rather than NULL; 1 to 5 are the flags
  // and counters.
  for (size_t i = 1; i < 6; ++i) EXPECT_EQ(r.GetInt64(i).value(), 0) << i;

  ASSERT_TRUE(db_->Exec({}, "INSERT INTO shared_outbox (id, name, entity_id, owner_id, payload, source, created_at) VALUES ('o', 'n', 'e', 'w', '{}', 'gateway', 1)"));
  auto o = db_->QueryRow({}, "SELECT attempts, processed_at, last_error, claimed_by, lease_until, dead_at FROM shared_outbox").value();
  EXPECT_EQ(o.GetInt64(0).value(), 0);
  // Only attempts starts at a number. The other five must be NULL, so that a new entry does not
  // look processed, claimed or dead.
  for (size_t i = 1; i < 6; ++i) EXPECT_TRUE(o.IsNull(i)) << i;

  ASSERT_TRUE(db_->Exec({}, "INSERT INTO thread_threads (id, owner_id, channel_id, contact_external_id, contact_display_name, contact_kind, workspace_id, providers, participants, buffer_size, status, created_at, updated_at) VALUES ('t1', 'o', 'c', 'x', 'X', 'USER', 'w', '[]', '[]', '25', 'IDLE', 1, 1)"));
  auto t = db_->QueryRow({}, "SELECT paused, mention_gate_enabled, thinking_indicator_enabled, reactions_enabled, streaming_enabled, model_by_provider FROM thread_threads").value();
  EXPECT_EQ(t.GetInt64(0).value(), 0);
  EXPECT_EQ(t.GetInt64(1).value(), 0);
  // The last three switches start on, unlike paused and the mention gate. Rows upgraded from older
  // files must show the same values.
  EXPECT_EQ(t.GetInt64(2).value(), 1);
  EXPECT_EQ(t.GetInt64(3).value(), 1);
  EXPECT_EQ(t.GetInt64(4).value(), 1);
  EXPECT_EQ(t.GetText(5).value(), "{}");

  ASSERT_TRUE(db_->Exec({}, "INSERT INTO thread_loops (id, owner_id, thread_id, prompt, created_at, updated_at) VALUES ('l', 'o', 't', 'p', 1, 1)"));
  EXPECT_EQ(db_->QueryRow({}, "SELECT kind FROM thread_loops").value().GetText(0).value(), "DAILY");
}

// SQLite enforces foreign keys per connection, not per file, so the same database behaves
// differently through the two handles opened here.
TEST_F(SchemaTest, ForeignKeyActionsRunOnlyWhereEnforcementIsOn) {
  // Parents come before their children, so the inserts also hold on a connection that enforces
  // foreign keys.
  ASSERT_TRUE(db_->Exec({},
      "INSERT INTO gateway_remotes (channel_id, remote_id, type, platform, created_at, updated_at) VALUES ('c', 'g', 'GROUP', 'WHATSAPP', 1, 1);"
      "INSERT INTO gateway_remote_memberships (channel_id, group_id, member_id, joined_at) VALUES ('c', 'g', 'm', 1);"
      "INSERT INTO authentication_users (id, email, created_at, updated_at) VALUES ('u', 'u@x', 1, 1);"
      "INSERT INTO authentication_sessions (id, user_id, token, expires_at, created_at, updated_at) VALUES ('s', 'u', 't', 9, 1, 1);"));
  // The gateway's own settings leave enforcement off: the memberships stay.
  auto gateway = Database::Open(path_, ConnectionSettings(std::chrono::milliseconds(5000))).value();
  ASSERT_TRUE(gateway->Exec({}, "DELETE FROM gateway_remotes"));
  // The membership in group g outlives its remote, so code that uses these settings has to delete
  // dependent rows itself.
  EXPECT_EQ(gateway->QueryRow({}, "SELECT count(*) FROM gateway_remote_memberships").value().GetInt64(0).value(), 1);

  base::sqlite::Options strict;
  strict.foreign_keys = true;
  auto enforcing = Database::Open(path_, strict).value();
  ASSERT_TRUE(enforcing->Exec({}, "DELETE FROM authentication_users"));
  // Only the user was deleted; the session went with it through the declared action.
  EXPECT_EQ(enforcing->QueryRow({}, "SELECT count(*) FROM authentication_sessions").value().GetInt64(0).value(), 0);
}

}  // namespace
}  // namespace tolm::gateway::core::sqlite
