/*
 * Checks how devices are created, saved, loaded and deleted through a container. Apart from the
 * dialect test, which needs no database, the tests use the StoreTest fixture for the container,
 * the context and row counts. Most save a device, change it or its row, load it again and compare,
 * so writing and reading are exercised together. Direct SQL serves where the stored row itself
 * matters and not what the loader makes of it.
 */
#include "pellix/store/sqlstore/container.h"

#include <gtest/gtest.h>

#include "pellix/store/errors.h"
#include "pellix/store/sqlstore/lid_map.h"
#include "pellix/store/sqlstore/sql.h"
#include "pellix/store/sqlstore/store_fixture_test.h"

namespace pellix::sqlstore {
namespace {

using testing::StoreTest;
using types::JID;

// A null database is enough because neither the dialect check nor the construction uses the
// handle. "SQLite" in mixed case covers the lowering of the name.
TEST(ContainerDialectTest, OnlySQLiteNamesAreAccepted) {
  for (const char* name : {"sqlite3", "SQLite", "litestream"}) {
    EXPECT_TRUE(Container::NewWithDB(nullptr, name, nullptr).has_value()) << name;
  }
  EXPECT_EQ(Container::NewWithDB(nullptr, "mysql", nullptr).error().Text(), "unknown dialect 'mysql'");
  EXPECT_FALSE(Container::NewWithDB(nullptr, "postgres", nullptr).has_value());
}

// The two lookups treat absence differently: GetDevice gives a null pointer, GetFirstDevice a new
// device without address or stores.
TEST_F(StoreTest, MissingDevicesAreNotErrors) {
  auto none = container_->GetDevice(ctx_, types::NewJID("1", types::DefaultUserServer));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, nullptr);
  auto first = container_->GetFirstDevice(ctx_);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE((*first)->GetID().has_value());
  EXPECT_FALSE((*first)->Initialized);
  EXPECT_EQ((*first)->SignedPreKey.KeyID, 1u);
  EXPECT_TRUE(keys::VerifySignature((*first)->IdentityKey.Pub,
                                    [&] {
                                      // The signature covers the key type byte followed by the
                                      // public key, so the message is rebuilt in that layout
                                      // before it is verified.
                                      Bytes m{keys::kDjbType};
                                      m.insert(m.end(), (*first)->SignedPreKey.Pub.begin(),
                                               (*first)->SignedPreKey.Pub.end());
                                      return m;
                                    }(),
                                    *(*first)->SignedPreKey.Signature));
  EXPECT_EQ((*first)->Identity()->AdvSecretKey.size(), 32u);
  // Neither lookup may write: the device from GetFirstDevice exists in memory only.
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM pellix_device"), 0);
}

// SavedDevice has already inserted the row, so the Save below takes the conflict branch of the
// insert. That is why LID and PushName arrive while the UUID does not.
TEST_F(StoreTest, SavedDeviceLoadsBackWithItsKeys) {
  auto saved = SavedDevice("5511999", 3);
  saved->UpdateIdentity([](store::DeviceIdentity& identity) {
    identity.LID = JID{"777", 0, 3, 0, "lid"};
    identity.PushName = "Ana";
    identity.FacebookUUID = *base::Uuid::Parse("0f0e0d0c-0b0a-4908-8706-050403020100");
  });
  ASSERT_TRUE(saved->Save(ctx_).has_value());
  EXPECT_TRUE(saved->Initialized);

  auto loaded = container_->GetDevice(ctx_, *saved->GetID());
  ASSERT_TRUE(loaded.has_value() && *loaded);
  const store::Device& d = **loaded;
  const auto identity = d.Identity();
  EXPECT_EQ(identity->ID->String(), "5511999:3@s.whatsapp.net");
  EXPECT_EQ(identity->LID.String(), "777:3@lid");
  EXPECT_EQ(d.NoiseKey, saved->NoiseKey);
  EXPECT_EQ(d.IdentityKey, saved->IdentityKey);
  // The casts limit the comparison to the key pair; the signature is compared on its own in the
  // next line.
  EXPECT_EQ(static_cast<const keys::KeyPair&>(d.SignedPreKey), static_cast<const keys::KeyPair&>(saved->SignedPreKey));
  EXPECT_EQ(d.SignedPreKey.Signature, saved->SignedPreKey.Signature);
  EXPECT_EQ(d.RegistrationID, saved->RegistrationID);
  EXPECT_EQ(identity->AdvSecretKey, saved->Identity()->AdvSecretKey);
  EXPECT_EQ(identity->Account->accountsignaturekey(), std::string(32, 'k'));
  EXPECT_EQ(identity->PushName, "Ana");
  // The first save wrote it empty; later saves never change it.
  EXPECT_EQ(identity->FacebookUUID.String(), "00000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(d.Initialized);
  EXPECT_NE(d.Contacts, nullptr);
  // Compares pointers: a loaded device uses the container's own LID map, not a copy of it.
  EXPECT_EQ(d.LIDs, container_->LIDMap());

  auto all = container_->GetAllDevices(ctx_);
  ASSERT_TRUE(all.has_value());
  // Two saves under one address leave one row.
  EXPECT_EQ(all->size(), 1u);
}

// The device is built by hand because SavedDevice would already have done the first save, and a
// UUID added after that is not written.
TEST_F(StoreTest, FacebookUUIDIsStoredOnTheFirstSave) {
  auto d = container_->NewDevice();
  // PutDevice refuses a device without an account identity, so one with signatures of 64 bytes and
  // a key of 32 is supplied.
  auto account = std::make_shared<WAAdv::ADVSignedDeviceIdentity>();
  account->set_accountsignature(std::string(64, 'a'));
  account->set_accountsignaturekey(std::string(32, 'k'));
  account->set_devicesignature(std::string(64, 'd'));
  d->UpdateIdentity([&](store::DeviceIdentity& identity) {
    identity.ID = types::NewJID("77", types::MessengerServer);
    identity.Account = account;
    identity.FacebookUUID = *base::Uuid::Parse("0f0e0d0c-0b0a-4908-8706-050403020100");
  });
  ASSERT_TRUE(d->Save(ctx_).has_value());
  // Reads the column directly, so the stored text is checked apart from the parsing in ScanDevice.
  EXPECT_EQ(*db_->QueryRow(ctx_, "SELECT facebook_uuid FROM pellix_device")->GetText(0),
            "0f0e0d0c-0b0a-4908-8706-050403020100");
  EXPECT_EQ((*container_->GetDevice(ctx_, *d->GetID()))->Identity()->FacebookUUID.String(), "0f0e0d0c-0b0a-4908-8706-050403020100");
}

TEST_F(StoreTest, SaveKeepsStoredKeysButUpdatesNames) {
  auto saved = SavedDevice("42");
  const keys::KeyPair original = saved->IdentityKey;
  // A replaced identity key is not among the columns the conflict branch updates, so the load
  // below must still return the original.
  saved->IdentityKey = keys::NewKeyPair();
  saved->UpdateIdentity([](store::DeviceIdentity& identity) { identity.PushName = "New name"; });
  ASSERT_TRUE(saved->Save(ctx_).has_value());
  auto loaded = *container_->GetDevice(ctx_, *saved->GetID());
  EXPECT_EQ(loaded->IdentityKey, original);
  EXPECT_EQ(loaded->Identity()->PushName, "New name");
}

// Both calls stop at the address check, before they run a statement.
TEST_F(StoreTest, DevicesWithoutAddressCannotBeWritten) {
  auto fresh = container_->NewDevice();
  EXPECT_TRUE(container_->PutDevice(ctx_, *fresh).error().Is(ErrDeviceIDMustBeSet));
  EXPECT_TRUE(container_->DeleteDevice(ctx_, *fresh).error().Is(ErrDeviceIDMustBeSet));
  EXPECT_EQ(ErrDeviceIDMustBeSet.Text(), "device JID must be known before accessing database");
}

TEST_F(StoreTest, BadKeyLengthsAreRefusedOnLoad) {
  auto saved = SavedDevice("42");
  // The CHECK constraints keep a bad row out; a row written by something that ignored them is refused on load.
  auto raw = base::sqlite::Database::Open(db_->Path(), {.pragmas = {"ignore_check_constraints = ON"}});
  ASSERT_TRUE(raw.has_value());
  // 31 bytes is one short of what ScanDevice demands. The update goes through the second
  // connection, as the first would enforce the constraint.
  ASSERT_TRUE((*raw)->Exec(ctx_, "UPDATE pellix_device SET noise_key=zeroblob(31)").has_value());
  auto loaded = container_->GetDevice(ctx_, *saved->GetID());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().Is(ErrInvalidLength));
}

// Each table checked below first receives a row, so a count of 0 afterwards proves a deletion and
// not an empty start.
TEST_F(StoreTest, DeletingADeviceCascadesButKeepsTokensAndLIDs) {
  auto d = SavedDevice("42");
  const JID peer = types::NewJID("9", types::DefaultUserServer);
  ASSERT_TRUE(d->Sessions->PutSession(ctx_, "9:0", Bytes{1}).has_value());
  ASSERT_TRUE(d->PreKeys->GetOrGenPreKeys(ctx_, 2).has_value());
  ASSERT_TRUE(d->Contacts->PutPushName(ctx_, peer, "Bia").has_value());
  ASSERT_TRUE(d->ChatSettings->PutPinned(ctx_, peer, true).has_value());
  ASSERT_TRUE(d->PrivacyTokens->PutPrivacyTokens(ctx_, {{peer, Bytes{7}, base::Time::Unix(100), {}}}).has_value());
  ASSERT_TRUE(d->LIDs->PutLIDMapping(ctx_, types::NewJID("99", "lid"), peer).has_value());

  ASSERT_TRUE(d->Delete(ctx_).has_value());
  for (const char* table : {"pellix_device", "pellix_sessions", "pellix_pre_keys", "pellix_contacts", "pellix_chat_settings"}) {
    EXPECT_EQ(CountRows(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  // Privacy tokens and LID mappings outlive the device they were written through.
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM pellix_privacy_tokens"), 1);
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM pellix_lid_map"), 1);
  // The store objects remain after the deletion, but contact reads now report that the device is
  // gone.
  EXPECT_TRUE(d->Contacts->GetContact(ctx_, peer).error().Is(store::ErrDeviceDeleted));
  // The LID map belongs to the container and not to one device, so it still answers.
  EXPECT_EQ(d->LIDs->GetLIDForPN(ctx_, peer)->User, "99");
}

}  // namespace
}  // namespace pellix::sqlstore
