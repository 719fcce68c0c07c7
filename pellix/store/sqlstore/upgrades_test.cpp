/*
 * Checks header parsing, the real step table and the upgrade procedure against real SQLite files.
 * The database tests start from an empty file, a hand-written version table or the v2 schema, run
 * Upgrade, and then read back the version row, the table names or a text form of the whole schema.
 * Some pass a table of their own, to stop at a chosen version or to make a step fail. The central
 * check is that an old database upgraded in steps ends with the same schema as a new one.
 */
#include "pellix/store/sqlstore/upgrades.h"

#include <gtest/gtest.h>

#include <map>

#include "pellix/store/sqlstore/store_fixture_test.h"

namespace pellix::sqlstore {
namespace {

using testing::StoreOptions;

// The store as an early version left it (v2), written by hand: no message secrets, privacy tokens, LID columns or
// map, buffers or NCT salt, and a version table from before the compat column.
constexpr const char* kVersion2Schema = R"sql(
CREATE TABLE pellix_version (version INTEGER);
INSERT INTO pellix_version VALUES (2);
CREATE TABLE pellix_device (
  jid TEXT PRIMARY KEY,
  registration_id BIGINT NOT NULL CHECK ( registration_id >= 0 AND registration_id < 4294967296 ),
  noise_key bytea NOT NULL CHECK ( length(noise_key) = 32 ),
  identity_key bytea NOT NULL CHECK ( length(identity_key) = 32 ),
  signed_pre_key bytea NOT NULL CHECK ( length(signed_pre_key) = 32 ),
  signed_pre_key_id INTEGER NOT NULL CHECK ( signed_pre_key_id >= 0 AND signed_pre_key_id < 16777216 ),
  signed_pre_key_sig bytea NOT NULL CHECK ( length(signed_pre_key_sig) = 64 ),
  adv_key bytea NOT NULL,
  adv_details bytea NOT NULL,
  adv_account_sig bytea NOT NULL CHECK ( length(adv_account_sig) = 64 ),
  adv_account_sig_key bytea NOT NULL CHECK ( length(adv_account_sig_key) = 32 ),
  adv_device_sig bytea NOT NULL CHECK ( length(adv_device_sig) = 64 ),
  platform TEXT NOT NULL DEFAULT '',
  business_name TEXT NOT NULL DEFAULT '',
  push_name TEXT NOT NULL DEFAULT ''
);
CREATE TABLE pellix_identity_keys (our_jid TEXT, their_id TEXT, identity bytea NOT NULL CHECK ( length(identity) = 32 ),
  PRIMARY KEY (our_jid, their_id),
  FOREIGN KEY (our_jid) REFERENCES pellix_device(jid) ON DELETE CASCADE ON UPDATE CASCADE);
CREATE TABLE pellix_pre_keys (jid TEXT, key_id INTEGER CHECK ( key_id >= 0 AND key_id < 16777216 ),
  key bytea NOT NULL CHECK ( length(key) = 32 ), uploaded BOOLEAN NOT NULL,
  PRIMARY KEY (jid, key_id),
  FOREIGN KEY (jid) REFERENCES pellix_device(jid) ON DELETE CASCADE ON UPDATE CASCADE);
CREATE TABLE pellix_sessions (our_jid TEXT, their_id TEXT, session bytea,
  PRIMARY KEY (our_jid, their_id),
  FOREIGN KEY (our_jid) REFERENCES pellix_device(jid) ON DELETE CASCADE ON UPDATE CASCADE);
CREATE TABLE pellix_sender_keys (our_jid TEXT, chat_id TEXT, sender_id TEXT, sender_key bytea NOT NULL,
  PRIMARY KEY (our_jid, chat_id, sender_id),
  FOREIGN KEY (our_jid) REFERENCES pellix_device(jid) ON DELETE CASCADE ON UPDATE CASCADE);
CREATE TABLE pellix_app_state_sync_keys (jid TEXT, key_id bytea, key_data bytea NOT NULL, timestamp BIGINT NOT NULL,
  fingerprint bytea NOT NULL,
  PRIMARY KEY (jid, key_id),
  FOREIGN KEY (jid) REFERENCES pellix_device(jid) ON DELETE CASCADE ON UPDATE CASCADE);
CREATE TABLE pellix_app_state_version (jid TEXT, name TEXT, version BIGINT NOT NULL,
  hash bytea NOT NULL CHECK ( length(hash) = 128 ),
  PRIMARY KEY (jid, name),
  FOREIGN KEY (jid) REFERENCES pellix_device(jid) ON DELETE CASCADE ON UPDATE CASCADE);
CREATE TABLE pellix_app_state_mutation_macs (jid TEXT, name TEXT, version BIGINT,
  index_mac bytea CHECK ( length(index_mac) = 32 ), value_mac bytea NOT NULL CHECK ( length(value_mac) = 32 ),
  PRIMARY KEY (jid, name, version, index_mac),
  FOREIGN KEY (jid, name) REFERENCES pellix_app_state_version(jid, name) ON DELETE CASCADE ON UPDATE CASCADE);
CREATE TABLE pellix_contacts (our_jid TEXT, their_jid TEXT, first_name TEXT, full_name TEXT, push_name TEXT,
  business_name TEXT,
  PRIMARY KEY (our_jid, their_jid),
  FOREIGN KEY (our_jid) REFERENCES pellix_device(jid) ON DELETE CASCADE ON UPDATE CASCADE);
CREATE TABLE pellix_chat_settings (our_jid TEXT, chat_jid TEXT, muted_until BIGINT NOT NULL DEFAULT 0,
  pinned BOOLEAN NOT NULL DEFAULT false, archived BOOLEAN NOT NULL DEFAULT false,
  PRIMARY KEY (our_jid, chat_jid),
  FOREIGN KEY (our_jid) REFERENCES pellix_device(jid) ON DELETE CASCADE ON UPDATE CASCADE);
)sql";

// Opens plain databases without a Container, so each test decides what the file holds before
// Upgrade first runs.
class UpgradeTest : public ::testing::Test {
 protected:
  std::shared_ptr<base::sqlite::Database> Open(const std::string& name, bool foreign_keys = true) {
    // No statement counter is needed here, so the trace hook stays unset.
    auto db = base::sqlite::Database::Open(dir_.File(name), StoreOptions(nullptr, foreign_keys));
    EXPECT_TRUE(db.has_value());
    return *db;
  }

  static std::vector<std::string> Tables(base::sqlite::Database& db) {
    auto rows = db.Query(base::Context::Background(), "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
    std::vector<std::string> names;
    for (const auto& row : *rows) names.push_back(*row.GetText(0));
    return names;
  }

  // Text for an integer or string value; a value of another kind becomes "NULL", which is how a
  // column without a default appears in a shape.
  static std::string Cell(const base::sqlite::Row& row, size_t i) {
    const auto& v = row.At(i);
    if (const auto* n = std::get_if<int64_t>(&v)) return std::to_string(*n);
    if (const auto* t = std::get_if<std::string>(&v)) return *t;
    return "NULL";
  }

  // Every table's columns, indexes and foreign keys as text, for comparing two schemas.
  static std::map<std::string, std::string> Shape(base::sqlite::Database& db) {
    std::map<std::string, std::string> shape;
    const auto ctx = base::Context::Background();
    for (const std::string& table : Tables(db)) {
      // Upgrade itself creates or widens this table, not a step, and VersionRow checks its
      // contents.
      if (table == "pellix_version") continue;
      std::string text;
      auto columns = db.Query(ctx, "SELECT cid, name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)", table);
      // Sorted by name, because the list's own order depends on how the indexes were created.
      auto indexes = db.Query(ctx, "SELECT name, \"unique\", origin, partial FROM pragma_index_list(?1) ORDER BY name", table);
      auto keys = db.Query(ctx, "SELECT \"table\", \"from\", \"to\", on_update, on_delete FROM pragma_foreign_key_list(?1)", table);
      for (const auto& row : *columns) {
        // The bar after each cell keeps neighbouring values apart: "1" and "23" can't look like
        // "12" and "3".
        for (size_t i = 0; i < row.size(); ++i) text += Cell(row, i) + "|";
        text += "\n";
      }
      for (const auto& row : *indexes) {
        for (size_t i = 0; i < row.size(); ++i) text += Cell(row, i) + "|";
        text += "\n";
      }
      for (const auto& row : *keys) {
        for (size_t i = 0; i < row.size(); ++i) text += Cell(row, i) + "|";
        text += "\n";
      }
      shape[table] = text;
    }
    return shape;
  }

  // Reads both columns, so it suits a database after Upgrade or one whose table was created with
  // compat; the bare v2 table would fail the query.
  static std::pair<int64_t, int64_t> VersionRow(base::sqlite::Database& db) {
    auto row = db.QueryRow(base::Context::Background(), "SELECT version, compat FROM pellix_version");
    EXPECT_TRUE(row.has_value());
    return {*row->GetInt64(0), *row->GetInt64(1)};
  }

  base::sqlite::testing::TempDir dir_;
  base::Context ctx_ = base::Context::Background();
};

TEST(UpgradeStepTest, ParsesTheThreeHeaderForms) {
  struct Case {
    const char* text;
    int from, to, compat;
    const char* description;
  };
  // The first case has from = 3 - 1 = 2 and compat equal to its target, and its second line shows
  // that the description ends at the line break. The second lowers compat to 6 while still going
  // from 6 to 7. The third takes both ends from the arrow.
  const Case cases[] = {
      {"-- v3: Add message secrets table\nCREATE ...", 2, 3, 3, "Add message secrets table"},
      {"-- v7 (compatible with v6+): Add lid column to device table\n", 6, 7, 6, "Add lid column to device table"},
      {"-- v0 -> v16 (compatible with v8+): Latest schema\n", 0, 16, 8, "Latest schema"},
  };
  for (const auto& c : cases) {
    auto step = ParseUpgradeStep(c.text);
    ASSERT_TRUE(step.has_value()) << c.text;
    EXPECT_EQ(step->from, c.from);
    EXPECT_EQ(step->to, c.to);
    EXPECT_EQ(step->compat, c.compat);
    EXPECT_EQ(step->description, c.description);
  }
  // Each text breaks a different rule: the leading "-- ", the "v" before the number, the "+)" that
  // closes the compat clause, and the ": " before the description.
  for (const char* bad : {"v3: no comment", "-- 3: no v", "-- v3 (compatible with v2): no plus", "-- v3 missing colon"}) {
    EXPECT_FALSE(ParseUpgradeStep(bad).has_value()) << bad;
  }
}

TEST(UpgradeStepTest, TableHasEveryStep) {
  const UpgradeTable& table = Upgrades();
  // The highest start version is 16, and latest is that plus one.
  EXPECT_EQ(table.latest, 17);
  std::vector<int> froms;
  for (const auto& [from, step] : table.steps) froms.push_back(from);
  // No step starts from 1. An empty database leaves from 0, and one stored at v1 would be passed
  // on to the step from 2 by the gap rule in Upgrade.
  EXPECT_EQ(froms, (std::vector<int>{0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
  // Keys are start versions, so at(6) is the step that leads to v7.
  EXPECT_EQ(table.steps.at(6).compat, 6);
  EXPECT_EQ(table.steps.at(12).description, "Add buffer for outgoing events to accept retry receipts");
}

TEST_F(UpgradeTest, EmptyDatabaseGetsTheLatestSchemaOnce) {
  auto db = Open("empty.db");
  ASSERT_TRUE(Upgrade(*db, ctx_).has_value());
  auto tables = Tables(*db);
  EXPECT_EQ(tables.size(), 17u);  // 16 tables and the version table
  // The row holds what the last step wrote: its target 17 and its compat 8.
  EXPECT_EQ(VersionRow(*db), (std::pair<int64_t, int64_t>{17, 8}));
  auto before = Shape(*db);
  // The stored version now equals latest, so the second call runs no step, and both the shape and
  // the row must stay the same.
  ASSERT_TRUE(Upgrade(*db, ctx_).has_value());
  EXPECT_EQ(Shape(*db), before);
  EXPECT_EQ(VersionRow(*db), (std::pair<int64_t, int64_t>{17, 8}));
  // Each step deletes the old row before inserting its own, so several steps still leave a single
  // row.
  EXPECT_EQ(*db->QueryRow(ctx_, "SELECT COUNT(*) FROM pellix_version")->GetInt64(0), 1);
}

TEST_F(UpgradeTest, RefusesNewerIncompatibleSchemas) {
  auto db = Open("newer.db");
  ASSERT_TRUE(db->Exec(ctx_, "CREATE TABLE pellix_version (version INTEGER, compat INTEGER)").has_value());
  // One version above the latest known, and compatible with nothing older, so 17 < 18 refuses it.
  ASSERT_TRUE(db->Exec(ctx_, "INSERT INTO pellix_version VALUES (18, 18)").has_value());
  auto refused = Upgrade(*db, ctx_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            "unsupported database schema version: currently on v18 (compatible down to v18), latest known: v17");
  // The refusal comes before the first step, so the version table is still the only one.
  EXPECT_EQ(Tables(*db).size(), 1u);

  // With compat 8 the check passes, as 17 is not below 8, and with version 18 there is nothing to
  // run. The row must stay at 18 and not be lowered to 17.
  ASSERT_TRUE(db->Exec(ctx_, "UPDATE pellix_version SET compat=8").has_value());
  ASSERT_TRUE(Upgrade(*db, ctx_).has_value());
  EXPECT_EQ(Tables(*db).size(), 1u);  // accepted and left alone
  EXPECT_EQ(VersionRow(*db), (std::pair<int64_t, int64_t>{18, 8}));
}

TEST_F(UpgradeTest, RefusesWithoutForeignKeys) {
  auto db = Open("nofk.db", false);
  auto refused = Upgrade(*db, ctx_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "foreign keys are not enabled");
  // The foreign key check comes before the version table is created, so not even that table
  // exists.
  EXPECT_TRUE(Tables(*db).empty());
}

TEST_F(UpgradeTest, EarlyVersionUpgradedStepByStepEqualsAFreshSchema) {
  // The reference schema, which the upgraded v2 database must match.
  auto fresh = Open("fresh.db");
  ASSERT_TRUE(Upgrade(*fresh, ctx_).has_value());

  auto old = Open("v2.db");
  ASSERT_TRUE(old->Exec(ctx_, kVersion2Schema).has_value());
  // A device stored in the old address form, with rows that must follow its rename.
  ASSERT_TRUE(old->Exec(ctx_,
                        "INSERT INTO pellix_device (jid, registration_id, noise_key, identity_key, signed_pre_key, "
                        "signed_pre_key_id, signed_pre_key_sig, adv_key, adv_details, adv_account_sig, "
                        "adv_account_sig_key, adv_device_sig) VALUES ('123.0:4@s.whatsapp.net', 1, zeroblob(32), "
                        "zeroblob(32), zeroblob(32), 1, zeroblob(64), x'00', x'00', zeroblob(64), zeroblob(32), "
                        "zeroblob(64))")
                  .has_value());
  // This row and the contact below refer to the device by its jid, so they show whether child rows
  // follow when that key changes.
  ASSERT_TRUE(old->Exec(ctx_, "INSERT INTO pellix_sessions VALUES ('123.0:4@s.whatsapp.net', '999:0', x'01')").has_value());
  ASSERT_TRUE(old->Exec(ctx_, "INSERT INTO pellix_contacts (our_jid, their_jid, push_name) "
                              "VALUES ('123.0:4@s.whatsapp.net', '5@s.whatsapp.net', 'Ana')")
                  .has_value());

  ASSERT_TRUE(Upgrade(*old, ctx_).has_value());
  // The v2 table had no compat column, so this also shows that Upgrade added it and the steps
  // filled it.
  EXPECT_EQ(VersionRow(*old), (std::pair<int64_t, int64_t>{17, 8}));
  EXPECT_EQ(Shape(*old), Shape(*fresh));

  // The device address loses its ".0" part: 123.0:4 becomes 123:4. The child tables are declared
  // with ON UPDATE CASCADE, which SQLite carries out only while foreign keys are enabled.
  EXPECT_EQ(*old->QueryRow(ctx_, "SELECT jid FROM pellix_device")->GetText(0), "123:4@s.whatsapp.net");
  EXPECT_EQ(*old->QueryRow(ctx_, "SELECT our_jid FROM pellix_sessions")->GetText(0), "123:4@s.whatsapp.net");
  auto contact = old->QueryRow(ctx_, "SELECT our_jid, push_name, redacted_phone FROM pellix_contacts");
  EXPECT_EQ(*contact->GetText(0), "123:4@s.whatsapp.net");
  EXPECT_EQ(*contact->GetText(1), "Ana");
  // The v2 table had no redacted_phone column, so the old contact has NULL there while its push
  // name is kept.
  EXPECT_TRUE(contact->IsNull(2));
  // Selecting the columns already proves that they exist, as none of the four is in the v2 table.
  // The old row must read 0, an empty string and NULL in the first three.
  auto device = old->QueryRow(ctx_, "SELECT lid_migration_ts, companion_meta_nonce, lid, facebook_uuid FROM pellix_device");
  EXPECT_EQ(*device->GetInt64(0), 0);
  EXPECT_EQ(*device->GetText(1), "");
  EXPECT_TRUE(device->IsNull(2));
}

TEST_F(UpgradeTest, VersionEightRunsTheRemainingStepsOneByOne) {
  auto db = Open("v8.db");
  ASSERT_TRUE(db->Exec(ctx_, kVersion2Schema).has_value());
  // Bring it to v8 with the real steps, then stop a step short by hand to see the later ones run in order.
  UpgradeTable to8;
  for (const auto& [from, step] : Upgrades().steps) {
    // Takes the real steps that start from 2 to 7. The step from 0 isn't needed, since the
    // database already stands at v2.
    if (from >= 2 && from < 8) to8.steps.emplace(from, step);
  }
  // Set by hand, because the table is filled here and not by Upgrades(); the loop in Upgrade stops
  // at this version.
  to8.latest = 8;
  ASSERT_TRUE(Upgrade(*db, ctx_, to8).has_value());
  EXPECT_EQ(VersionRow(*db), (std::pair<int64_t, int64_t>{8, 8}));
  // The full table now picks up at the stored version 8, so the steps already done are not run
  // again.
  ASSERT_TRUE(Upgrade(*db, ctx_).has_value());
  EXPECT_EQ(VersionRow(*db), (std::pair<int64_t, int64_t>{17, 8}));
}

TEST_F(UpgradeTest, FailedStepRollsBackAndKeepsEarlierSteps) {
  auto db = Open("broken.db");
  ASSERT_TRUE(db->Exec(ctx_, kVersion2Schema).has_value());
  UpgradeTable table;
  // A real step that succeeds and is committed before the broken one starts.
  table.steps.emplace(2, Upgrades().steps.at(2));
  // The first statement is valid and the second fails, so there is a half-done step to undo.
  table.steps.emplace(3, UpgradeStep{3, 4, 4, "broken", "-- v4: broken\nCREATE TABLE t (x); SELECT nope FROM nowhere;"});
  // Higher than the broken step's target, so a loop that went on after the failure would have
  // further versions to pass.
  table.latest = 5;
  auto failed = Upgrade(*db, ctx_, table);
  ASSERT_FALSE(failed.has_value());
  // Compares only the start, since the rest is the database's own error text.
  EXPECT_TRUE(failed.error().Text().starts_with("failed to run upgrade v3->v4: ")) << failed.error().Text();
  // The row comes from the step to v3. The broken step failed before its own version row was
  // written.
  EXPECT_EQ(VersionRow(*db), (std::pair<int64_t, int64_t>{3, 3}));
  auto tables = Tables(*db);
  // SQLite can roll back CREATE TABLE, so t must be gone although its statement succeeded.
  EXPECT_EQ(std::count(tables.begin(), tables.end(), "t"), 0);
  // The table added by the step to v3 is still there, because that step had its own transaction.
  EXPECT_EQ(std::count(tables.begin(), tables.end(), "pellix_message_secrets"), 1);
}

}  // namespace
}  // namespace pellix::sqlstore
