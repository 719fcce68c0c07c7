/*
 * Checks the cached LID map against the database table, counting statements to tell answers from
 * memory from answers that needed a query. Rows are seeded either by puts, which also teach the
 * cache, or by direct inserts, which it does not see. Resetting statements_ before the part under
 * test keeps the setup out of the count.
 */
#include "pellix/store/sqlstore/lid_map.h"

#include <gtest/gtest.h>

#include "base/sqlite/tx.h"
#include "pellix/store/sqlstore/store_fixture_test.h"

namespace pellix::sqlstore {
namespace {

using types::JID;

class LIDMapTest : public testing::StoreTest {
 protected:
  CachedLIDMap& map() { return *container_->LIDMap(); }
  static JID PN(const std::string& user, uint16_t device = 0) { return JID{user, 0, device, 0, "s.whatsapp.net"}; }
  static JID LID(const std::string& user, uint16_t device = 0) { return JID{user, 0, device, 0, "lid"}; }
  // Matches a fragment that the single and batch lookups share. The delete inside a put contains
  // it too, so tests reset statements_ between a put and this count.
  int Lookups() { return statements_.Count("FROM pellix_lid_map WHERE"); }
};

// Single calls report a wrong server as an error, while the batch lookup skips such a JID and
// succeeds with an empty result.
TEST_F(LIDMapTest, WrongServersAreRefused) {
  EXPECT_EQ(map().GetLIDForPN(ctx_, types::NewJID("1", types::GroupServer)).error().Text(),
            "invalid GetLIDForPN call with non-PN JID 1@g.us");
  EXPECT_EQ(map().GetPNForLID(ctx_, PN("1")).error().Text(), "invalid GetPNForLID call with non-LID JID 1@s.whatsapp.net");
  EXPECT_EQ(map().PutLIDMapping(ctx_, PN("1"), PN("2")).error().Text(),
            "invalid PutLIDMapping call 1@s.whatsapp.net/2@s.whatsapp.net");
  auto many = map().GetManyLIDsForPNs(ctx_, {types::NewJID("1", types::GroupServer)});
  ASSERT_TRUE(many.has_value());
  EXPECT_TRUE(many->empty());
}

// The first lookup has to query and stores the user parts both ways, so device 2 and the reverse
// lookup need no query of their own.
TEST_F(LIDMapTest, LookupsKeepTheDeviceAndAreCached) {
  ASSERT_TRUE(db_->Exec(ctx_, "INSERT INTO pellix_lid_map VALUES ('456', '123')").has_value());
  statements_.Reset();
  EXPECT_EQ(map().GetLIDForPN(ctx_, PN("123", 7))->String(), "456:7@lid");
  EXPECT_EQ(map().GetLIDForPN(ctx_, PN("123", 2))->String(), "456:2@lid");
  EXPECT_EQ(map().GetPNForLID(ctx_, LID("456"))->String(), "123@s.whatsapp.net");  // the reverse came along
  EXPECT_EQ(Lookups(), 1);
}

// The first lookup stores an empty string for 999, which answers the second. The batch lookup
// takes that empty string as unknown and queries again, making 2.
TEST_F(LIDMapTest, MissesAreRememberedBySingleLookupsOnly) {
  statements_.Reset();
  EXPECT_TRUE(map().GetLIDForPN(ctx_, PN("999"))->IsEmpty());
  EXPECT_TRUE(map().GetLIDForPN(ctx_, PN("999"))->IsEmpty());
  EXPECT_EQ(Lookups(), 1);
  EXPECT_TRUE(map().GetManyLIDsForPNs(ctx_, {PN("999")})->empty());
  EXPECT_EQ(Lookups(), 2);
}

TEST_F(LIDMapTest, ManyLookupsAnswerWhatIsKnown) {
  ASSERT_TRUE(db_->Exec(ctx_, "INSERT INTO pellix_lid_map VALUES ('456', '123'), ('789', '321')").has_value());
  // 555 has no row and the LID address is skipped for its server, which leaves two of the four
  // inputs.
  auto got = map().GetManyLIDsForPNs(ctx_, {PN("123", 1), PN("321"), PN("555"), LID("1")});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 2u);
  EXPECT_EQ(got->at(PN("123", 1)).String(), "456:1@lid");
  statements_.Reset();
  // Asking for 123 with another device still hits the cache, since the maps hold user parts.
  EXPECT_EQ(map().GetManyLIDsForPNs(ctx_, {PN("123"), PN("321")})->size(), 2u);
  EXPECT_EQ(Lookups(), 0);
  EXPECT_TRUE(map().GetManyLIDsForPNs(ctx_, {})->empty());
}

TEST_F(LIDMapTest, ANewLIDForANumberReplacesTheOldPair) {
  ASSERT_TRUE(map().PutLIDMapping(ctx_, LID("456"), PN("123")).has_value());
  ASSERT_TRUE(map().PutLIDMapping(ctx_, LID("789"), PN("123")).has_value());
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM pellix_lid_map"), 1);
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM pellix_lid_map WHERE lid='789' AND pn='123'"), 1);
  statements_.Reset();
  EXPECT_EQ(map().GetLIDForPN(ctx_, PN("123"))->User, "789");
  EXPECT_EQ(Lookups(), 0);
  // 456 was erased from the reverse map, not marked as a miss, hence the one query.
  EXPECT_TRUE(map().GetPNForLID(ctx_, LID("456"))->IsEmpty());
  EXPECT_EQ(Lookups(), 1);
}

// Here the lid conflicts, so the upsert changes pn in place. The cache entry for 123 is erased,
// and the lookup asks the table once.
TEST_F(LIDMapTest, ANewNumberForALIDDropsTheOldNumber) {
  ASSERT_TRUE(map().PutLIDMapping(ctx_, LID("456"), PN("123")).has_value());
  ASSERT_TRUE(map().PutLIDMapping(ctx_, LID("456"), PN("999")).has_value());
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM pellix_lid_map WHERE lid='456' AND pn='999'"), 1);
  statements_.Reset();
  EXPECT_TRUE(map().GetLIDForPN(ctx_, PN("123"))->IsEmpty());
  EXPECT_EQ(Lookups(), 1);
}

// Both repeated puts find the pair in the cache and return before WriteAll, so no statement runs
// at all.
TEST_F(LIDMapTest, KnownPairsWriteNothing) {
  ASSERT_TRUE(map().PutLIDMapping(ctx_, LID("456"), PN("123")).has_value());
  statements_.Reset();
  ASSERT_TRUE(map().PutLIDMapping(ctx_, LID("456"), PN("123")).has_value());
  ASSERT_TRUE(map().PutManyLIDMappings(ctx_, {{LID("456"), PN("123")}}).has_value());
  EXPECT_EQ(statements_.Count(), 0);
}

// An invalid entry does not fail the batch, and the repeated 10/20 is dropped before writing: four
// entries leave two rows.
TEST_F(LIDMapTest, ManyMappingsSkipInvalidAndRepeatedEntries) {
  ASSERT_TRUE(map()
                  .PutManyLIDMappings(ctx_, {{PN("1"), PN("2")},  // LID on the user server: ignored
                                             {LID("10"), PN("20")},
                                             {LID("10"), PN("20")},
                                             {LID("11"), PN("21")}})
                  .has_value());
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM pellix_lid_map"), 2);
  auto lines = logger_->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.front().message.starts_with("Ignoring invalid entry in PutManyLIDMappings"));
  EXPECT_EQ(lines.front().level, log::Level::kDebug);
}

TEST_F(LIDMapTest, ARolledBackWriteLeavesTheCacheBehindTheTable) {
  // The caller's transaction fails after the mapping was written: neither the table nor the cache may keep it.
  auto failed = base::sqlite::RunInTx(*db_, ctx_, [&](const base::Context& tx) -> base::Status {
    // The put joins the outer transaction and reports success, but its cache update waits for a
    // commit that does not come.
    EXPECT_TRUE(map().PutManyLIDMappings(tx, {{LID("456"), PN("123")}}).has_value());
    return base::Fail(base::Error::New("later step failed"));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM pellix_lid_map"), 0);
  EXPECT_TRUE(map().GetLIDForPN(ctx_, PN("123"))->IsEmpty());

  // A failing entry part-way through a batch rolls back the earlier ones, and the cache learns none of them.
  ASSERT_TRUE(db_->Exec(ctx_, "CREATE TRIGGER no_bad BEFORE INSERT ON pellix_lid_map WHEN NEW.pn='bad' "
                              "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                  .has_value());
  // 1/2 is already written when the trigger refuses 3/bad, and WriteAll returns the error before
  // reaching Apply.
  EXPECT_FALSE(map().PutManyLIDMappings(ctx_, {{LID("1"), PN("2")}, {LID("3"), PN("bad")}}).has_value());
  statements_.Reset();
  EXPECT_TRUE(map().GetLIDForPN(ctx_, PN("2"))->IsEmpty());
  EXPECT_EQ(Lookups(), 1);  // asked the table, which has nothing

  // Committed through the caller's transaction, the cache follows.
  ASSERT_TRUE(base::sqlite::RunInTx(*db_, ctx_, [&](const base::Context& tx) {
                return map().PutLIDMapping(tx, LID("77"), PN("66"));
              }).has_value());
  statements_.Reset();
  EXPECT_EQ(map().GetLIDForPN(ctx_, PN("66"))->User, "77");
  EXPECT_EQ(Lookups(), 0);
}

// The row is inserted directly, so FillCache is what brings it into memory. User 1 has no row, and
// neither kind of lookup asks the table about it.
TEST_F(LIDMapTest, FilledCacheAnswersMissesWithoutTheTable) {
  ASSERT_TRUE(db_->Exec(ctx_, "INSERT INTO pellix_lid_map VALUES ('456', '123')").has_value());
  ASSERT_TRUE(map().FillCache(ctx_).has_value());
  statements_.Reset();
  EXPECT_EQ(map().GetPNForLID(ctx_, LID("456"))->User, "123");
  EXPECT_TRUE(map().GetLIDForPN(ctx_, PN("1"))->IsEmpty());
  EXPECT_TRUE(map().GetManyLIDsForPNs(ctx_, {PN("1")})->empty());
  EXPECT_EQ(Lookups(), 0);
}

}  // namespace
}  // namespace pellix::sqlstore
