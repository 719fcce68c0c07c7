// App state, contacts, chat settings, secrets, privacy tokens, the NCT salt and the buffers on a real database file.
#include <gtest/gtest.h>

#include "pellix/store/sqlstore/sql.h"
#include "pellix/store/sqlstore/store_fixture_test.h"

namespace pellix::sqlstore {
namespace {

using types::JID;

// Gives each test a saved device with its stores attached, so that the rows written through them
// have an owner.
class DeviceStoreTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    // The base set-up has to run first, because SavedDevice needs the database it prepares.
    StoreTest::SetUp();
    device_ = SavedDevice("100");
  }
  std::shared_ptr<store::Device> device_;
};

// Plain user addresses. Several tests pair the same user number with a device number to show that
// the stores treat both as one user.
const JID kAna = types::NewJID("5511", types::DefaultUserServer);
const JID kBia = types::NewJID("5522", types::DefaultUserServer);

// Covers the rule that a key is replaced only by a strictly newer timestamp, and that the latest
// id follows the timestamps, not the order of insertion.
TEST_F(DeviceStoreTest, AppStateSyncKeysKeepTheNewest) {
  auto& keys = *device_->AppStateKeys;
  // With nothing stored the latest id is empty, and looking up a key gives an empty optional.
  // Neither is an error.
  EXPECT_TRUE(keys.GetLatestAppStateSyncKeyID(ctx_)->empty());
  EXPECT_FALSE(keys.GetAppStateSyncKey(ctx_, Bytes{1})->has_value());
  ASSERT_TRUE(keys.PutAppStateSyncKey(ctx_, Bytes{1}, {Bytes{0xa}, Bytes{0xf}, 100}).has_value());
  ASSERT_TRUE(keys.PutAppStateSyncKey(ctx_, Bytes{2}, {Bytes{0xb}, Bytes{0xf}, 200}).has_value());
  // Older or equal timestamps change nothing.
  ASSERT_TRUE(keys.PutAppStateSyncKey(ctx_, Bytes{1}, {Bytes{0xc}, Bytes{0xf}, 100}).has_value());
  ASSERT_TRUE(keys.PutAppStateSyncKey(ctx_, Bytes{1}, {Bytes{0xc}, Bytes{0xf}, 50}).has_value());
  EXPECT_EQ((*keys.GetAppStateSyncKey(ctx_, Bytes{1}))->Data, Bytes{0xa});
  // Key 2 at time 200 leads key 1, which still stands at 100 after the two ignored writes.
  EXPECT_EQ(*keys.GetLatestAppStateSyncKeyID(ctx_), Bytes{2});
  auto all = keys.GetAllAppStateSyncKeys(ctx_);
  ASSERT_EQ(all->size(), 2u);
  // The list comes newest first, so index 0 is the key with time 200.
  EXPECT_EQ((*all)[0].Timestamp, 200);
  // 300 is later than the stored 100, so the data is replaced, and key 1 also overtakes key 2 as
  // the latest.
  ASSERT_TRUE(keys.PutAppStateSyncKey(ctx_, Bytes{1}, {Bytes{0xd}, Bytes{0xe}, 300}).has_value());
  EXPECT_EQ((*keys.GetAppStateSyncKey(ctx_, Bytes{1}))->Data, Bytes{0xd});
  EXPECT_EQ(*keys.GetLatestAppStateSyncKeyID(ctx_), Bytes{1});
}

// A state hash of 128 equal bytes, easy to tell apart by its fill value.
std::array<uint8_t, 128> Hash(uint8_t fill) {
  std::array<uint8_t, 128> h;
  h.fill(fill);
  return h;
}

// Writes n into the first four index bytes, lowest byte first, so different numbers give different
// index MACs: 400 is 0x190 and starts 0x90, 0x01. The value MAC is the same for all of them.
store::AppStateMutationMAC MAC(uint32_t n) {
  Bytes index(32, 0), value(32, 1);
  for (int i = 0; i < 4; ++i) index[i] = static_cast<uint8_t>(n >> (8 * i));
  return {index, value};
}

// Follows one state name from absent, through its version and MAC rows, to deletion.
TEST_F(DeviceStoreTest, AppStateVersionsAndMACs) {
  auto& state = *device_->AppState;
  auto empty = state.GetAppStateVersion(ctx_, "regular");
  ASSERT_TRUE(empty.has_value());
  // An absent state reads as version 0 with a zero hash, not as an error.
  EXPECT_EQ(empty->Version, 0u);
  EXPECT_EQ(empty->Hash, Hash(0));
  ASSERT_TRUE(state.PutAppStateVersion(ctx_, "regular", 5, Hash(7)).has_value());
  EXPECT_EQ(state.GetAppStateVersion(ctx_, "regular")->Version, 5u);

  std::vector<store::AppStateMutationMAC> macs;
  for (uint32_t i = 0; i < 401; ++i) macs.push_back(MAC(i));
  // Clears the recorded statements so that the count below covers this one call.
  statements_.Reset();
  ASSERT_TRUE(state.PutAppStateMutationMACs(ctx_, "regular", 5, macs).has_value());
  // 401 entries do not fit into one insert, and two are enough.
  EXPECT_EQ(statements_.Count("INSERT INTO pellix_app_state_mutation_macs"), 2);
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM pellix_app_state_mutation_macs"), 401);
  // MAC 400 is the last entry, so finding it shows that the second insert was stored too.
  EXPECT_EQ(*state.GetAppStateMutationMAC(ctx_, "regular", MAC(400).IndexMAC), Bytes(32, 1));
  EXPECT_TRUE(state.GetAppStateMutationMAC(ctx_, "regular", MAC(999).IndexMAC)->empty());

  // A duplicate anywhere rolls back the whole list.
  std::vector<store::AppStateMutationMAC> with_dup;
  for (uint32_t i = 1000; i < 1401; ++i) with_dup.push_back(MAC(i));
  // The list holds 1000 to 1400, which is 401 entries, and then 1000 again. The repeat falls after
  // the first chunk, so rows already inserted have to be undone when it fails.
  with_dup.push_back(MAC(1000));
  EXPECT_FALSE(state.PutAppStateMutationMACs(ctx_, "regular", 6, with_dup).has_value());
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM pellix_app_state_mutation_macs"), 401);

  ASSERT_TRUE(state.DeleteAppStateMutationMACs(ctx_, "regular", {MAC(0).IndexMAC, MAC(1).IndexMAC}).has_value());
  // 401 less the two deleted leaves 399.
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM pellix_app_state_mutation_macs"), 399);
  ASSERT_TRUE(state.DeleteAppStateVersion(ctx_, "regular").has_value());
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM pellix_app_state_mutation_macs"), 0);  // cascade
}

// Version 0 is what an absent state reads as, so a stored row with that number is reported as
// invalid instead of being mistaken for a missing one.
TEST_F(DeviceStoreTest, AStoredVersionZeroIsAnError) {
  ASSERT_TRUE(device_->AppState->PutAppStateVersion(ctx_, "critical_block", 0, Hash(0xab)).has_value());
  auto bad = device_->AppState->GetAppStateVersion(ctx_, "critical_block");
  ASSERT_FALSE(bad.has_value());
  // The message carries the whole hash, 128 bytes written as 256 hex digits.
  EXPECT_EQ(bad.error().Text(),
            "invalid saved app state version 0 for name critical_block (hash " + Hex(Bytes(128, 0xab)) + ")");
}

// A name change is reported with the previous name, and only when the value differs from what is
// stored.
TEST_F(DeviceStoreTest, PushNamesReportChangesOnce) {
  auto& contacts = *device_->Contacts;
  auto first = contacts.PutPushName(ctx_, kAna, "Ana");
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->Changed);
  EXPECT_EQ(first->Previous, "");
  auto again = contacts.PutPushName(ctx_, kAna, "Ana");
  EXPECT_FALSE(again->Changed);
  auto renamed = contacts.PutPushName(ctx_, kAna, "Ana B");
  EXPECT_TRUE(renamed->Changed);
  EXPECT_EQ(renamed->Previous, "Ana");
  auto business = contacts.PutBusinessName(ctx_, kAna, "Ana Ltda");
  // The business name is a field of its own: it counts as changed although the push name was set
  // before, and the push name stays as it is.
  EXPECT_TRUE(business->Changed);
  auto info = contacts.GetContact(ctx_, kAna);
  EXPECT_TRUE(info->Found);
  EXPECT_EQ(info->PushName, "Ana B");
  EXPECT_EQ(info->BusinessName, "Ana Ltda");
  EXPECT_FALSE(contacts.GetContact(ctx_, kBia)->Found);
}

// Counts statements to show that both known and unknown contacts are answered from the cache.
TEST_F(DeviceStoreTest, ContactCacheAnswersRepeatedReadsWithoutSQL) {
  auto& contacts = *device_->Contacts;
  ASSERT_TRUE(contacts.PutContactName(ctx_, kAna, "Ana", "Ana Souza").has_value());
  // Reset after the write, because PutContactName itself reads the contact first and thereby puts
  // kAna into the cache.
  statements_.Reset();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(contacts.GetContact(ctx_, kAna)->FullName, "Ana Souza");
    // The first round queries kBia and caches the miss; the other four rounds are answered by that
    // entry.
    EXPECT_FALSE(contacts.GetContact(ctx_, kBia)->Found);
  }
  EXPECT_EQ(statements_.Count("FROM pellix_contacts"), 1);  // only the first miss of kBia
  ASSERT_TRUE(contacts.PutContactName(ctx_, kAna, "Ana", "Ana Souza").has_value());
  EXPECT_EQ(statements_.Count("INSERT INTO pellix_contacts"), 0);  // same names: nothing written
}

TEST_F(DeviceStoreTest, PutAllContactNamesDropsRepeatsAndResetsTheCache) {
  auto& contacts = *device_->Contacts;
  // Plants an outdated entry on purpose. If the bulk write left the cache alone, the later read of
  // kAna would still say not found.
  EXPECT_FALSE(contacts.GetContact(ctx_, kAna)->Found);  // cached as not found
  std::vector<store::ContactEntry> entries{{kAna, "Ana", "Ana Souza"}, {kBia, "Bia", "Bia Lima"}, {kAna, "X", "X Y"}};
  // Three entries plus 600 make 603, and the repeated kAna leaves 602 to write, in chunks of 300,
  // 300 and 2.
  for (int i = 0; i < 600; ++i) entries.push_back({types::NewJID("9" + std::to_string(i), types::DefaultUserServer), "n", "n"});
  statements_.Reset();
  ASSERT_TRUE(contacts.PutAllContactNames(ctx_, entries).has_value());
  EXPECT_EQ(statements_.Count("INSERT INTO pellix_contacts"), 3);  // 602 entries in chunks of 300
  EXPECT_EQ(contacts.GetContact(ctx_, kAna)->FirstName, "Ana");  // the first wins, and the cache was reset
  auto lines = logger_->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().message, "1 duplicate contacts found in PutAllContactNames");
  EXPECT_EQ(lines.back().level, log::Level::kWarn);
  auto all = contacts.GetAllContacts(ctx_);
  ASSERT_TRUE(all.has_value());
  // One row per distinct address: 600 generated ones, kAna and kBia.
  EXPECT_EQ(all->size(), 602u);
  EXPECT_EQ(all->at(kBia).FullName, "Bia Lima");
}

TEST_F(DeviceStoreTest, RedactedPhonesDropChangedCacheEntries) {
  auto& contacts = *device_->Contacts;
  const JID lid = types::NewJID("777", types::HiddenUserServer);
  // Caches the contact with an empty phone, so the next read can show the new number only if that
  // entry was dropped.
  EXPECT_EQ(contacts.GetContact(ctx_, lid)->RedactedPhone, "");
  // The same address appears twice; the first number is stored, and the second shows up only in
  // the warning.
  ASSERT_TRUE(contacts.PutManyRedactedPhones(ctx_, {{lid, "+55 11 ****-1234"}, {lid, "other"}}).has_value());
  EXPECT_EQ(contacts.GetContact(ctx_, lid)->RedactedPhone, "+55 11 ****-1234");
  EXPECT_EQ(logger_->Lines().back().message, "1 duplicate contacts found in PutManyRedactedPhones");
}

// Walks one chat through mute, pin and unmute to show that each write leaves the other settings
// alone.
TEST_F(DeviceStoreTest, ChatSettings) {
  auto& chats = *device_->ChatSettings;
  auto none = chats.GetChatSettings(ctx_, kAna);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->Found);
  ASSERT_TRUE(chats.PutMutedUntil(ctx_, kAna, store::MutedForever()).has_value());
  // CountRows returns the single integer a query yields, so it can read a column as well. Muted
  // forever is stored as -1.
  EXPECT_EQ(CountRows("SELECT muted_until FROM pellix_chat_settings"), -1);
  auto forever = chats.GetChatSettings(ctx_, kAna);
  EXPECT_TRUE(forever->Found);
  EXPECT_TRUE(forever->MutedUntil.Equal(store::MutedForever()));
  ASSERT_TRUE(chats.PutPinned(ctx_, kAna, true).has_value());
  // The zero time removes the mute.
  ASSERT_TRUE(chats.PutMutedUntil(ctx_, kAna, base::Time{}).has_value());
  auto s = chats.GetChatSettings(ctx_, kAna);
  EXPECT_TRUE(s->MutedUntil.IsZero());
  EXPECT_TRUE(s->Pinned);  // the other settings of an existing row are kept
  EXPECT_FALSE(s->Archived);
  ASSERT_TRUE(chats.PutMutedUntil(ctx_, kAna, base::Time::Unix(1700000000)).has_value());
  EXPECT_EQ(chats.GetChatSettings(ctx_, kAna)->MutedUntil.Unix(), 1700000000);
  // A chat without a row gives an empty id, not an error.
  EXPECT_EQ(*chats.GetWASARootSecretID(ctx_, kBia), "");
  ASSERT_TRUE(chats.PutWASARootSecretID(ctx_, kBia, "root-1").has_value());
  EXPECT_EQ(*chats.GetWASARootSecretID(ctx_, kBia), "root-1");
}

// Shows under which addresses a secret can be found again: device numbers are dropped from the
// sender, and a LID reaches secrets stored under the phone number once the mapping is known.
TEST_F(DeviceStoreTest, MessageSecretsMatchThroughTheLIDMap) {
  auto& secrets = *device_->MsgSecrets;
  const JID group = types::NewJID("1203", types::GroupServer);
  const JID ana_device{"5511", 0, 3, 0, "s.whatsapp.net"};
  ASSERT_TRUE(secrets.PutMessageSecret(ctx_, kAna, ana_device, "M1", Bytes{1, 2}).has_value());
  // Without the device number this is the same chat, sender and id as the line above, so the first
  // secret stays.
  ASSERT_TRUE(secrets.PutMessageSecret(ctx_, kAna, kAna, "M1", Bytes{9}).has_value());  // kept: same key
  auto found = secrets.GetMessageSecret(ctx_, kAna, kAna, "M1");
  EXPECT_EQ(found->Secret, (Bytes{1, 2}));
  EXPECT_EQ(found->Sender, kAna);
  const JID ana_lid = types::NewJID("777", types::HiddenUserServer);
  // No mapping exists yet, so the LID finds nothing. The same query succeeds after the mapping is
  // stored two lines down.
  EXPECT_TRUE(secrets.GetMessageSecret(ctx_, ana_lid, ana_lid, "M1")->Secret.empty());
  ASSERT_TRUE(device_->LIDs->PutLIDMapping(ctx_, ana_lid, kAna).has_value());
  EXPECT_EQ(secrets.GetMessageSecret(ctx_, ana_lid, ana_lid, "M1")->Secret, (Bytes{1, 2}));

  ASSERT_TRUE(secrets
                  .PutMessageSecrets(ctx_, {{group, kBia, "M2", Bytes{3}},
                                            {group, JID{}, "M3", Bytes{4}},  // skipped: no sender
                                            {group, kBia, "", Bytes{5}}})   // skipped: no id
                  .has_value());
  // M1 and M2. The entries without a sender or an id were left out, and they did not fail the
  // call.
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM pellix_message_secrets"), 2);
}

// Covers how tokens replace one another by timestamp, how they are found by device address or LID,
// and how they expire.
TEST_F(DeviceStoreTest, PrivacyTokens) {
  auto& tokens = *device_->PrivacyTokens;
  statements_.Reset();
  ASSERT_TRUE(tokens.PutPrivacyTokens(ctx_, {}).has_value());  // nothing to write, no statement
  EXPECT_EQ(statements_.Count(), 0);
  EXPECT_FALSE(tokens.GetPrivacyToken(ctx_, kAna)->has_value());

  // Stored and queried with device 4, yet the record names the plain user, so one token serves all
  // devices of a user.
  const JID ana_device{"5511", 0, 4, 0, "s.whatsapp.net"};
  ASSERT_TRUE(tokens.PutPrivacyTokens(ctx_, {{ana_device, Bytes{1}, base::Time::Unix(100), base::Time::Unix(90)},
                                             {kBia, Bytes{2}, base::Time::Unix(100), {}}})
                  .has_value());
  auto ana = tokens.GetPrivacyToken(ctx_, ana_device);
  ASSERT_TRUE(ana->has_value());
  EXPECT_EQ((*ana)->User, kAna);
  EXPECT_EQ((*ana)->Token, Bytes{1});
  EXPECT_EQ((*ana)->SenderTimestamp.Unix(), 90);
  // A token given without a sender time reads back with the zero time.
  EXPECT_TRUE((*tokens.GetPrivacyToken(ctx_, kBia))->SenderTimestamp.IsZero());

  // An older token is ignored; a newer one without a sender time keeps the stored sender time.
  ASSERT_TRUE(tokens.PutPrivacyTokens(ctx_, {{kAna, Bytes{3}, base::Time::Unix(50), {}}}).has_value());
  // The write at time 50 is older than the stored 100, so the token is still the first one.
  EXPECT_EQ((*tokens.GetPrivacyToken(ctx_, kAna))->Token, Bytes{1});
  ASSERT_TRUE(tokens.PutPrivacyTokens(ctx_, {{kAna, Bytes{4}, base::Time::Unix(200), {}}}).has_value());
  auto newer = *tokens.GetPrivacyToken(ctx_, kAna);
  EXPECT_EQ(newer->Token, Bytes{4});
  // The token moved on to time 200, but the write had no sender time, so the earlier 90 remains.
  EXPECT_EQ(newer->SenderTimestamp.Unix(), 90);

  const JID ana_lid = types::NewJID("777", types::HiddenUserServer);
  ASSERT_TRUE(device_->LIDs->PutLIDMapping(ctx_, ana_lid, kAna).has_value());
  EXPECT_EQ((*tokens.GetPrivacyToken(ctx_, ana_lid))->Token, Bytes{4});

  // With a cutoff of 150 the token at 100 goes and kAna's at 200 stays.
  auto removed = tokens.DeleteExpiredPrivacyTokens(ctx_, base::Time::Unix(150));
  EXPECT_EQ(*removed, 1);  // Bia's token at 100
  EXPECT_FALSE(tokens.GetPrivacyToken(ctx_, kBia)->has_value());
}

// A device has one salt: a second write replaces the first, and reading after deletion gives an
// empty value.
TEST_F(DeviceStoreTest, NCTSalt) {
  auto& salt = *device_->NCTSalt;
  EXPECT_TRUE(salt.GetNCTSalt(ctx_)->empty());
  ASSERT_TRUE(salt.PutNCTSalt(ctx_, Bytes{1}).has_value());
  ASSERT_TRUE(salt.PutNCTSalt(ctx_, Bytes{2}).has_value());
  EXPECT_EQ(*salt.GetNCTSalt(ctx_), Bytes{2});
  ASSERT_TRUE(salt.DeleteNCTSalt(ctx_).has_value());
  EXPECT_TRUE(salt.GetNCTSalt(ctx_)->empty());
}

// Follows a buffered event from insertion, through the clearing of its plaintext, to the removal
// of old rows.
TEST_F(DeviceStoreTest, EventBuffer) {
  auto& buffer = *device_->EventBuffer;
  const Bytes hash(32, 0x11);
  // An unknown hash gives an empty optional, which differs from a known hash whose plaintext has
  // been cleared.
  EXPECT_FALSE(buffer.GetBufferedEvent(ctx_, hash)->has_value());
  ASSERT_TRUE(buffer.PutBufferedEvent(ctx_, hash, Bytes{'h', 'i'}, base::Time::Unix(1700000000)).has_value());
  EXPECT_FALSE(buffer.PutBufferedEvent(ctx_, hash, Bytes{'x'}, base::Time::Unix(1)).has_value());  // plain insert
  // The refused second insert must not have touched the first: text and server time are the
  // original ones.
  auto got = *buffer.GetBufferedEvent(ctx_, hash);
  EXPECT_EQ(got->Plaintext, (Bytes{'h', 'i'}));
  EXPECT_EQ(got->ServerTime.Unix(), 1700000000);
  EXPECT_FALSE(got->InsertTime.IsZero());
  EXPECT_EQ(statements_.Count("PRAGMA synchronous"), 0);  // the plaintext is stored durably
  // The clear, which every receipt waits for, does not wait for the disk.
  ASSERT_TRUE(buffer.ClearBufferedEventPlaintext(ctx_, hash, store::BufferedAnswer::kReceipt).has_value());
  EXPECT_EQ(statements_.Count("PRAGMA synchronous = 1"), 1);
  auto cleared = *buffer.GetBufferedEvent(ctx_, hash);
  // The row survives the clearing, so the hash can still be recognised afterwards.
  ASSERT_TRUE(cleared.has_value());
  EXPECT_TRUE(cleared->Plaintext.empty());

  // Old hashes go for every device, but not an old row that still holds its plaintext: its message was never
  // handled.
  auto other = SavedDevice("200");
  // Written with plain SQL to get an insert time of 0, which makes the row old. Its plaintext is
  // NULL, so it is due for removal although it belongs to another device.
  ASSERT_TRUE(db_->Exec(ctx_, "INSERT INTO pellix_event_buffer VALUES (?1, zeroblob(32), NULL, 0, 0, 0)", other->GetJID().String()).has_value());
  // Just as old, but it holds the plaintext byte 0x70, so it has to stay.
  ASSERT_TRUE(db_->Exec(ctx_, "INSERT INTO pellix_event_buffer VALUES (?1, randomblob(32), x'70', 0, 0, 0)", other->GetJID().String()).has_value());
  ASSERT_TRUE(buffer.DeleteOldBufferedHashes(ctx_).has_value());
  // What remains is the recent cleared row of the first device and the old row with plaintext of
  // the second.
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM pellix_event_buffer"), 2);
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM pellix_event_buffer WHERE insert_timestamp = 0 AND plaintext = x'70'"), 1);
}

// Writes made through the transaction's context commit or vanish together, and the sync afterwards
// settles what their commits left unsynced.
TEST_F(DeviceStoreTest, DecryptionTransactionCommitsTogether) {
  auto& buffer = *device_->EventBuffer;
  auto failed = buffer.DoDecryptionTxn(ctx_, [&](const base::Context& tx) -> base::Status {
    // Both writes use tx and not ctx_; that is what places them inside the transaction.
    EXPECT_TRUE(device_->Sessions->PutSession(tx, "1:0", Bytes{1}).has_value());
    EXPECT_TRUE(buffer.PutBufferedEvent(tx, Bytes(32, 2), Bytes{3}, base::Time::Unix(1)).has_value());
    return base::Fail(base::Error::New("handler failed"));
  });
  // The handler's error reaches the caller unchanged, and the counts below show that neither write
  // was kept.
  EXPECT_EQ(failed.error().Text(), "handler failed");
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM pellix_sessions"), 0);
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM pellix_event_buffer"), 0);
  ASSERT_TRUE(buffer
                  .DoDecryptionTxn(ctx_, [&](const base::Context& tx) {
                    return device_->Sessions->PutSession(tx, "1:0", Bytes{1});
                  })
                  .has_value());
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM pellix_sessions"), 1);
  // Its commit does not wait for the disk; the sync that every answer waits for does.
  EXPECT_EQ(statements_.Count("PRAGMA synchronous = 1"), 2);
  const base::sqlite::LogSync& log = *db_->options().log_sync;
  // The log knows of a deferred write that no sync has covered yet. SyncDecryptionTxns below is
  // what covers it.
  EXPECT_FALSE(log.Covers(log.Deferred()));
  EXPECT_TRUE(buffer.SyncDecryptionTxns(ctx_).has_value());
  EXPECT_TRUE(log.Covers(log.Deferred()));

  // That sync is for the decryptions alone: once a commit that waits for the disk has covered them (the gateway's
  // handler storing the message), a later deferred write (a cleared plaintext) stays owed.
  ASSERT_TRUE(buffer.DoDecryptionTxn(ctx_, [&](const base::Context& tx) {
                      return device_->Sessions->PutSession(tx, "1:0", Bytes{2});
                    }).has_value());
  // Uses ctx_, so this is an ordinary commit outside a decryption transaction, one that waits for
  // the disk and covers the decryption before it.
  ASSERT_TRUE(device_->Sessions->PutSession(ctx_, "2:0", Bytes{3}).has_value());
  ASSERT_TRUE(buffer.ClearBufferedEventPlaintext(ctx_, Bytes(32, 2), store::BufferedAnswer::kReceipt).has_value());
  EXPECT_TRUE(buffer.SyncDecryptionTxns(ctx_).has_value());
  // The sync found no decryption left to settle and did nothing for the clear, which is therefore
  // still uncovered.
  EXPECT_FALSE(log.Covers(log.Deferred()));
}

// Covers the stored copies of outgoing messages: lookup by either address, replacement and expiry.
TEST_F(DeviceStoreTest, RetryBuffer) {
  auto& buffer = *device_->EventBuffer;
  auto missing = buffer.GetOutgoingEvent(ctx_, kAna, JID{}, "X");
  ASSERT_FALSE(missing.has_value());
  // A missing message is an error here, kNoRows, unlike a missing buffered event.
  EXPECT_TRUE(missing.error().Is(base::sqlite::kNoRows));
  const JID ana_lid = types::NewJID("777", types::HiddenUserServer);
  ASSERT_TRUE(buffer.AddOutgoingEvent(ctx_, ana_lid, "M1", "proto", Bytes{1}).has_value());
  // The same address and id again: the later format and payload replace the earlier ones.
  ASSERT_TRUE(buffer.AddOutgoingEvent(ctx_, ana_lid, "M1", "proto2", Bytes{2}).has_value());
  // The event was stored under the LID, so it is the second address that finds it, not the phone
  // number.
  auto got = buffer.GetOutgoingEvent(ctx_, kAna, ana_lid, "M1");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Format, "proto2");
  EXPECT_EQ(got->Plaintext, Bytes{2});
  // Sets the time back to 0 so that the row counts as old without waiting.
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE pellix_retry_buffer SET timestamp=0").has_value());
  ASSERT_TRUE(buffer.DeleteOldOutgoingEvents(ctx_).has_value());
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM pellix_retry_buffer"), 0);
}

}  // namespace
}  // namespace pellix::sqlstore
