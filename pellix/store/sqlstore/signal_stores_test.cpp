// Identity keys, sessions, pre-keys and sender keys on a real database file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "pellix/store/sqlstore/sql.h"
#include "pellix/store/sqlstore/sql_store.h"
#include "pellix/store/sqlstore/store_fixture_test.h"

namespace pellix::sqlstore {
namespace {

using types::JID;

// Supplies one saved device to the tests, which reach its stores through device_. The context,
// database, container, statement counter and logger (ctx_, db_, container_, statements_, logger_)
// are inherited from StoreTest.
class SignalStoreTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The device has to be saved, not merely built: a session whose owner has no device row breaks
    // the foreign key, so the session writes in the tests would fail.
    device_ = SavedDevice("100");
  }
  std::shared_ptr<store::Device> device_;
};

// Repeats one byte over the whole key, so keys with different fills always differ and keys with
// the same fill always compare equal.
keys::Key32 Key(uint8_t fill) {
  keys::Key32 k;
  k.fill(fill);
  return k;
}

// Trust is given on first use: an address with no stored key accepts whatever key is offered, and
// after a put only the stored key passes.
TEST_F(SignalStoreTest, IdentityTrust) {
  auto& ids = *device_->Identities;
  EXPECT_TRUE(*ids.IsTrustedIdentity(ctx_, "123:0", Key(1)));  // never seen
  ASSERT_TRUE(ids.PutIdentity(ctx_, "123:0", Key(1)).has_value());
  EXPECT_TRUE(*ids.IsTrustedIdentity(ctx_, "123:0", Key(1)));
  EXPECT_FALSE(*ids.IsTrustedIdentity(ctx_, "123:0", Key(2)));
  // A second put for the same address replaces the key instead of failing on the duplicate, which
  // is how a changed identity becomes trusted.
  ASSERT_TRUE(ids.PutIdentity(ctx_, "123:0", Key(2)).has_value());
  EXPECT_TRUE(*ids.IsTrustedIdentity(ctx_, "123:0", Key(2)));
}

TEST_F(SignalStoreTest, DeletesByAddressMatchOnlyThatAddress) {
  auto& ids = *device_->Identities;
  auto& sessions = *device_->Sessions;
  // The near misses matter here. "45601:0" and "456x1:0" would match "456_1" if "_" stood for any
  // character, and "1234:0" would match "123" if the name were not required to end at the colon.
  for (const char* address : {"456_1:0", "456_1:5", "45601:0", "456x1:0", "123:0", "123:5", "1234:0"}) {
    ASSERT_TRUE(ids.PutIdentity(ctx_, address, Key(3)).has_value());
    ASSERT_TRUE(sessions.PutSession(ctx_, address, Bytes{1}).has_value());
  }
  // "_" in a LID user is a character like any other, never a wildcard.
  ASSERT_TRUE(ids.DeleteIdentity(ctx_, "456_1:0").has_value());
  // The exact delete before this took only "456_1:0", so "456_1:5" is still there for the delete
  // by name to find.
  ASSERT_TRUE(ids.DeleteAllIdentities(ctx_, "456_1").has_value());
  // Only the sessions of "123" go. Its two identity keys must survive, which shows that the stores
  // do not delete from each other's tables.
  ASSERT_TRUE(sessions.DeleteAllSessions(ctx_, "123").has_value());
  ASSERT_TRUE(sessions.DeleteAllSessions(ctx_, "456_1").has_value());
  // Reads the table directly, without the store and without an owner filter, so a row left under
  // any device would show up. The table name is joined into the text because SQL parameters can
  // stand for values but not for table names.
  auto left = [&](const std::string& table) {
    std::set<std::string> out;
    auto rows = db_->Query(ctx_, "SELECT their_id FROM " + table);
    for (const auto& row : *rows) out.insert(*row.GetText(0));
    return out;
  };
  // Seven addresses went in and the two of "456_1" were removed, which leaves five.
  EXPECT_EQ(left("pellix_identity_keys"), (std::set<std::string>{"45601:0", "456x1:0", "123:0", "123:5", "1234:0"}));
  // Here "123" lost its two sessions as well, so three of the seven remain.
  EXPECT_EQ(left("pellix_sessions"), (std::set<std::string>{"45601:0", "456x1:0", "1234:0"}));
}

TEST_F(SignalStoreTest, Sessions) {
  auto& sessions = *device_->Sessions;
  // A missing session is a successful result holding empty bytes, not an error, so callers have to
  // test for emptiness or ask HasSession.
  EXPECT_TRUE(sessions.GetSession(ctx_, "1:0")->empty());
  EXPECT_FALSE(*sessions.HasSession(ctx_, "1:0"));
  ASSERT_TRUE(sessions.PutSession(ctx_, "2:0", Bytes{9, 9}).has_value());
  EXPECT_TRUE(*sessions.HasSession(ctx_, "2:0"));
  // The map has an entry for each address asked for, with empty bytes where nothing is stored.
  // That is why at() can be used on "1:0" and "3:0" without throwing.
  auto many = sessions.GetManySessions(ctx_, {"1:0", "2:0", "3:0"});
  ASSERT_TRUE(many.has_value());
  EXPECT_EQ(many->size(), 3u);
  EXPECT_EQ(many->at("2:0"), (Bytes{9, 9}));
  EXPECT_TRUE(many->at("1:0").empty());
  EXPECT_TRUE(many->at("3:0").empty());
  EXPECT_TRUE(sessions.GetManySessions(ctx_, {})->empty());

  ASSERT_TRUE(sessions.PutManySessions(ctx_, {{"4:0", Bytes{4}}, {"5:0", Bytes{5}}}).has_value());
  EXPECT_EQ(*sessions.GetSession(ctx_, "5:0"), Bytes{5});
  ASSERT_TRUE(sessions.DeleteSession(ctx_, "5:0").has_value());
  EXPECT_FALSE(*sessions.HasSession(ctx_, "5:0"));
}

TEST_F(SignalStoreTest, PutManySessionsIsAllOrNothing) {
  // A batch of one is a single statement, a larger one a transaction: both write every row, or none when a session
  // for a device row that does not exist breaks the foreign key (half way through, for two).
  struct Case {
    store::SessionMap sessions;
    // The number of statements the successful write is expected to send: 1 for a single session,
    // and 4 for two, which fits a begin, two inserts and a commit.
    int statements;
  };
  for (const Case& c : {Case{{{"1:0", Bytes{1}}}, 1}, Case{{{"1:0", Bytes{1}}, {"2:0", Bytes{2}}}, 4}}) {
    // Built straight on the shared container for an address that was never saved as a device, so
    // its inserts have no parent row and are refused.
    auto other = std::make_shared<SQLStore>(container_, "nobody@s.whatsapp.net");
    auto failed = other->PutManySessions(ctx_, c.sessions);
    EXPECT_FALSE(failed.has_value());
    // Counts the whole table, so even one row left from a half-finished batch is seen. This relies
    // on the deletes at the end of the loop body having emptied it after the previous case.
    EXPECT_EQ(CountRows("SELECT COUNT(*) FROM pellix_sessions"), 0);

    // Clears what the failed attempt and the row count added, so that only the next call is
    // measured.
    statements_.Reset();
    ASSERT_TRUE(device_->Sessions->PutManySessions(ctx_, c.sessions).has_value());
    EXPECT_EQ(statements_.Count(), c.statements) << c.sessions.size();
    for (const auto& [address, session] : c.sessions) EXPECT_EQ(*device_->Sessions->GetSession(ctx_, address), session);
    // Empties the table for the next case. In the first case there is no "2:0" to remove, and
    // deleting nothing still succeeds.
    ASSERT_TRUE(device_->Sessions->DeleteAllSessions(ctx_, "1").has_value());
    ASSERT_TRUE(device_->Sessions->DeleteAllSessions(ctx_, "2").has_value());
  }
}

TEST_F(SignalStoreTest, MigratePNToLIDMovesEverythingOnce) {
  auto& sessions = *device_->Sessions;
  // "123:0" and "123:5" belong to the migrated number, while "1234:0" merely starts with the same
  // digits and must stay where it is.
  for (const char* address : {"123:0", "123:5", "1234:0"}) {
    ASSERT_TRUE(sessions.PutSession(ctx_, address, Bytes{7}).has_value());
  }
  ASSERT_TRUE(device_->Identities->PutIdentity(ctx_, "123:0", Key(4)).has_value());
  ASSERT_TRUE(device_->SenderKeys->PutSenderKey(ctx_, "g1@g.us", "123:5", Bytes{8}).has_value());
  const JID pn = types::NewJID("123", types::DefaultUserServer);
  const JID lid = types::NewJID("456", types::HiddenUserServer);
  ASSERT_TRUE(sessions.MigratePNToLID(ctx_, pn, lid).has_value());
  // The LID user 456 appears as "456_1" in stored addresses, and the device number after the colon
  // is carried over unchanged.
  EXPECT_EQ(*sessions.GetSession(ctx_, "456_1:0"), Bytes{7});
  EXPECT_EQ(*sessions.GetSession(ctx_, "456_1:5"), Bytes{7});
  EXPECT_FALSE(*sessions.HasSession(ctx_, "123:0"));
  EXPECT_TRUE(*sessions.HasSession(ctx_, "1234:0"));
  // A trusted answer would prove nothing, since unknown addresses are trusted too. Only the
  // refusal of a different key shows that the identity row arrived under the new name.
  EXPECT_FALSE(*device_->Identities->IsTrustedIdentity(ctx_, "456_1:0", Key(5)));
  EXPECT_EQ(*device_->SenderKeys->GetSenderKey(ctx_, "g1@g.us", "456_1:5"), Bytes{8});
  auto lines = logger_->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().message, "Migrated 2 sessions, 1 identity keys and 1 sender keys from 123 to 456_1");

  // A second call for the same number does nothing, even with new rows.
  ASSERT_TRUE(sessions.PutSession(ctx_, "123:9", Bytes{1}).has_value());
  // Counting from zero shows that the repeated call returns before it sends any SQL, so the store
  // must remember the number in memory.
  statements_.Reset();
  ASSERT_TRUE(sessions.MigratePNToLID(ctx_, pn, lid).has_value());
  EXPECT_EQ(statements_.Count(), 0);
  // The consequence of migrating once: a session stored under the old number afterwards stays
  // there.
  EXPECT_TRUE(*sessions.HasSession(ctx_, "123:9"));
}

TEST_F(SignalStoreTest, MigrationRewritesOnlyTheNameInFrontOfTheDevice) {
  // A short number that also reads as a device number: only the name part moves.
  auto& sessions = *device_->Sessions;
  // Replacing every "5" in the text would turn "5:5" into "77_1:77_1". The right result is
  // "77_1:5", and likewise "5:55" becomes "77_1:55".
  ASSERT_TRUE(sessions.PutSession(ctx_, "5:5", Bytes{1}).has_value());
  ASSERT_TRUE(device_->Identities->PutIdentity(ctx_, "5:55", Key(6)).has_value());
  ASSERT_TRUE(device_->SenderKeys->PutSenderKey(ctx_, "g@g.us", "5:5", Bytes{2}).has_value());
  ASSERT_TRUE(sessions
                  .MigratePNToLID(ctx_, types::NewJID("5", types::DefaultUserServer),
                                  types::NewJID("77", types::HiddenUserServer))
                  .has_value());
  EXPECT_EQ(*sessions.GetSession(ctx_, "77_1:5"), Bytes{1});
  EXPECT_TRUE(*device_->Identities->IsTrustedIdentity(ctx_, "77_1:55", Key(6)));
  // Needed beside the check before it, which would also pass if no key were stored at the new
  // address.
  EXPECT_FALSE(*device_->Identities->IsTrustedIdentity(ctx_, "77_1:55", Key(7)));
  EXPECT_EQ(*device_->SenderKeys->GetSenderKey(ctx_, "g@g.us", "77_1:5"), Bytes{2});
  // One row in total means the session was moved, not copied.
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM pellix_sessions"), 1);
}

TEST_F(SignalStoreTest, PreKeyLifecycle) {
  auto& pre = *device_->PreKeys;
  auto first = pre.GetOrGenPreKeys(ctx_, 5);
  ASSERT_TRUE(first.has_value());
  std::vector<uint32_t> ids;
  for (const auto& k : *first) ids.push_back(k.KeyID);
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(*pre.UploadedPreKeyCount(ctx_), 0);
  // The bound is inclusive: keys 1, 2 and 3 now count as uploaded, while 4 and 5 do not.
  ASSERT_TRUE(pre.MarkPreKeysAsUploaded(ctx_, 3).has_value());
  // Keys not yet uploaded are handed out again before new ones are made, so a request for five
  // returns the stored 4 and 5 and generates 6, 7 and 8.
  auto second = pre.GetOrGenPreKeys(ctx_, 5);
  ids.clear();
  for (const auto& k : *second) ids.push_back(k.KeyID);
  EXPECT_EQ(ids, (std::vector<uint32_t>{4, 5, 6, 7, 8}));
  // Both positions hold key 4: index 0 of the second batch and index 3 of the first.
  EXPECT_EQ((*second)[0].Pub, (*first)[3].Pub);  // stored keys come back with their public halves
  EXPECT_EQ(*pre.UploadedPreKeyCount(ctx_), 3);
  auto one = pre.GenOnePreKey(ctx_);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->KeyID, 9u);
  // A key made singly counts as uploaded at once, so the count goes from 3 to 4 without a call to
  // MarkPreKeysAsUploaded.
  EXPECT_EQ(*pre.UploadedPreKeyCount(ctx_), 4);
  auto got = pre.GetPreKey(ctx_, 9);
  // Two layers are checked: the outer one says the query succeeded, the inner one that a key with
  // this id exists.
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->Priv, one->Priv);
  EXPECT_FALSE((*got)->Signature.has_value());
  ASSERT_TRUE(pre.RemovePreKey(ctx_, 9).has_value());
  EXPECT_FALSE(pre.GetPreKey(ctx_, 9)->has_value());
}

TEST_F(SignalStoreTest, PreKeysMadeBeforeAFailedOneStayStored) {
  // Makes the database refuse key 3 only. ABORT undoes the failing insert but not the statements
  // that completed before it.
  ASSERT_TRUE(db_->Exec(ctx_, "CREATE TRIGGER no_third BEFORE INSERT ON pellix_pre_keys WHEN NEW.key_id = 3 "
                              "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                  .has_value());
  auto made = device_->PreKeys->GetOrGenPreKeys(ctx_, 5);
  ASSERT_FALSE(made.has_value());
  // Only the prefix is fixed by this check, so the rest of the text is free to carry the
  // database's own message.
  EXPECT_THAT(made.error().Text(), ::testing::StartsWith("failed to generate prekey: "));
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM pellix_pre_keys WHERE key_id IN (1, 2)"), 2);
  // Together with the count before it, this shows that keys 1 and 2 were kept and that generation
  // stopped at the failure without going on to 4 and 5.
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM pellix_pre_keys"), 2);
}

TEST_F(SignalStoreTest, PreKeyIdsRunOutAtTheColumnLimit) {
  // Puts a key at 16777215 directly, which spares generating millions of them. The next id would
  // be 16777216, which must give an error and not wrap round or reuse an id.
  ASSERT_TRUE(db_->Exec(ctx_, "INSERT INTO pellix_pre_keys VALUES (?1, 16777215, zeroblob(32), true)",
                        device_->GetJID().String())
                  .has_value());
  auto next = device_->PreKeys->GenOnePreKey(ctx_);
  EXPECT_FALSE(next.has_value());
}

TEST_F(SignalStoreTest, ConcurrentPreKeyGenerationNeverRepeatsAnId) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 10;
  std::mutex mu;
  std::vector<uint32_t> ids;
  std::vector<std::string> errors;
  {
    // The jthread destructors join at the end of this inner block, so the checks after it can read
    // ids and errors without the lock.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          if (t % 2 == 0) {
            auto key = device_->PreKeys->GenOnePreKey(ctx_);
            // Taken only after the store call has returned, so the generations really overlap. The
            // mutex protects the two vectors and does not serialise the store.
            std::lock_guard lock(mu);
            if (key) ids.push_back(key->KeyID);
            else errors.push_back(key.error().Text());
          } else {
            auto keys = device_->PreKeys->GetOrGenPreKeys(ctx_, 2);
            // Without marking, later rounds could be served from the same stored keys and would
            // generate nothing. Ids from batches are not collected, because two threads may
            // rightly be given the same key before it is marked.
            if (keys) (void)device_->PreKeys->MarkPreKeysAsUploaded(ctx_, keys->back().KeyID);
            std::lock_guard lock(mu);
            if (!keys) errors.push_back(keys.error().Text());
          }
        }
      });
    }
  }
  // The message is evaluated only when the check fails, so front() is never called on an empty
  // vector.
  EXPECT_TRUE(errors.empty()) << errors.front();
  std::set<uint32_t> unique(ids.begin(), ids.end());
  // The set drops duplicates, so equal sizes mean that none of the singly made ids, 40 when no
  // call fails, was repeated.
  EXPECT_EQ(unique.size(), ids.size());
  // Every stored id is distinct by the primary key; none was refused, so no two generations collided.
  EXPECT_EQ(CountRows("SELECT COUNT(DISTINCT key_id) FROM pellix_pre_keys"),
            CountRows("SELECT COUNT(*) FROM pellix_pre_keys"));
}

TEST_F(SignalStoreTest, SenderKeys) {
  auto& sk = *device_->SenderKeys;
  EXPECT_TRUE(sk.GetSenderKey(ctx_, "g@g.us", "1:0")->empty());
  ASSERT_TRUE(sk.PutSenderKey(ctx_, "g@g.us", "1:0", Bytes{1}).has_value());
  // A second put for the same group and user replaces the key. The last check shows that the group
  // is part of the lookup too.
  ASSERT_TRUE(sk.PutSenderKey(ctx_, "g@g.us", "1:0", Bytes{2}).has_value());
  EXPECT_EQ(*sk.GetSenderKey(ctx_, "g@g.us", "1:0"), Bytes{2});
  EXPECT_TRUE(sk.GetSenderKey(ctx_, "h@g.us", "1:0")->empty());
}

}  // namespace
}  // namespace pellix::sqlstore
