#include "gateway/internal/channel/services/gateway/whatsapp/pellix_store.h"

#include <gtest/gtest.h>

#include "base/log/capture_sink.h"
#include "base/sqlite/test_temp_dir.h"

namespace tolm::gateway::channel::whatsapp {
namespace {

// Keeps the hooks instead of running them, so a store stays open until a test calls OnStop itself.
struct RecordingLifecycle : core::Lifecycle {
  void Append(core::Hook hook) override { hooks.push_back(std::move(hook)); }
  std::vector<core::Hook> hooks;
};

class PellixStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::sqlite::MigrationOptions options;
    // The migrations log to a sink of their own, so their records do not mix with those the tests
    // look for in sink_.
    options.logger = base::log::Logger(std::make_shared<base::log::CaptureSink>());
    auto store = core::sqlite::NewSqliteStore(dir_.File("gateway.db"), options);
    ASSERT_TRUE(store) << store.error().Text();
    gateway_ = *store;
  }
  void TearDown() override {
    // TearDown runs even when an assertion in SetUp failed, and gateway_ is then still null.
    if (gateway_) (void)gateway_->Close();
  }

  std::shared_ptr<PellixStore> Open() {
    auto store = NewPellixStore(lifecycle_, *gateway_, Config{.LogLevel = "ERROR"}, logger_);
    EXPECT_TRUE(store) << store.error().Text();
    // The EXPECT above does not stop the test; the null result lets the caller's ASSERT_TRUE do
    // that.
    return store ? *store : nullptr;
  }

  // A paired device of the account 5511999990000 with the given device number, stored.
  void StoreDevice(pellix::sqlstore::Container& container, uint16_t number) {
    auto device = container.NewDevice();
    auto account = std::make_shared<WAAdv::ADVSignedDeviceIdentity>();
    account->set_accountsignature(std::string(64, 'a'));
    account->set_accountsignaturekey(std::string(32, 'k'));
    account->set_devicesignature(std::string(64, 'd'));
    device->UpdateIdentity([&](pellix::store::DeviceIdentity& id) {
      id.ID = pellix::types::JID{"5511999990000", 0, number, 0, "s.whatsapp.net"};
      id.Account = account;
    });
    auto put = container.PutDevice(base::Context::Background(), *device);
    ASSERT_TRUE(put) << put.error().Text();
  }

  // Members are destroyed in reverse order, so the directory outlives the store whose file lies in
  // it.
  base::sqlite::testing::TempDir dir_;
  std::shared_ptr<core::sqlite::SqliteStore> gateway_;
  RecordingLifecycle lifecycle_;
  std::shared_ptr<base::log::CaptureSink> sink_ = std::make_shared<base::log::CaptureSink>();
  base::log::Logger logger_{sink_};
};

TEST_F(PellixStoreTest, SharesTheGatewayFileWithItsSchemaAndClosesOnStop) {
  auto store = Open();
  ASSERT_TRUE(store);
  // Pellix's tables now live in the gateway's file, and the handle enforces foreign keys.
  auto tables = gateway_->DB()->QueryRow(base::Context::Background(),
                                         "SELECT count(*) FROM sqlite_master WHERE name = 'pellix_device'");
  auto fk = store->DB->QueryRow(base::Context::Background(), "PRAGMA foreign_keys");
  auto mode = store->DB->QueryRow(base::Context::Background(), "PRAGMA journal_mode");
  ASSERT_TRUE(tables && fk && mode);
  EXPECT_EQ(*tables->GetInt64(0), 1);
  EXPECT_EQ(*fk->GetInt64(0), 1);
  EXPECT_EQ(*mode->GetText(0), "wal");
  // The two handles count their deferred commits together: a gateway commit that waits for the disk covers
  // Pellix's, so the sync before a receipt is not made again.
  const base::Context bg = base::Context::Background();
  // Created through one handle and written through the other, which works only because both have
  // the same file open.
  ASSERT_TRUE(gateway_->DB()->Exec(bg, "CREATE TABLE scratch (x INTEGER)"));
  ASSERT_TRUE(store->DB->Exec(store->DB->WithDeferredSync(bg), "INSERT INTO scratch VALUES (1)"));
  // Read straight after the deferred insert, so this count marks that commit. Nothing has synced
  // it yet, hence Covers is false; the plain insert through the gateway handle then makes it true.
  const uint64_t decrypted = store->DB->DeferredCommits();
  const base::sqlite::LogSync& log = *store->DB->options().log_sync;
  EXPECT_FALSE(log.Covers(decrypted));
  ASSERT_TRUE(gateway_->DB()->Exec(bg, "INSERT INTO scratch VALUES (2)"));
  EXPECT_TRUE(log.Covers(decrypted));
  ASSERT_EQ(lifecycle_.hooks.size(), 1u);
  EXPECT_TRUE(lifecycle_.hooks[0].OnStop(base::Context::Background()));
  // A failing ping shows that the hook closed the handle, so queries through store->DB have to
  // come before OnStop.
  EXPECT_FALSE(store->DB->Ping(base::Context::Background()));
  bool closing = false, initialized = false;
  for (const auto& r : sink_->Records()) {
    closing |= r.message == "pellix store closing";
    initialized |= r.message == "pellix sqlstore initialized (shared sqlite)";
  }
  EXPECT_TRUE(closing && initialized);
}

TEST_F(PellixStoreTest, AnUnreachableFileIsAnErrorNamingIt) {
  auto store = newPellixStoreAt(lifecycle_, dir_.File("no/such/dir/gateway.db"), Config{}, logger_);
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().Text().starts_with("pellix store: ")) << store.error().Text();
  EXPECT_NE(store.error().Text().find("no/such/dir/gateway.db"), std::string::npos);
  // A failed open registers no hook, so shutdown is not left with a store that never existed.
  EXPECT_TRUE(lifecycle_.hooks.empty());
}

TEST_F(PellixStoreTest, AnAccountWithoutDevicePartFindsItsHighestDevice) {
  auto store = Open();
  ASSERT_TRUE(store);
  EXPECT_EQ(findDeviceByUserJID(*store->Container, "5511999990000@s.whatsapp.net", logger_), nullptr);
  StoreDevice(*store->Container, 3);
  // As text "3" sorts after "12", so this pair also shows that device numbers are compared as
  // numbers.
  StoreDevice(*store->Container, 12);
  auto chosen = findDeviceByUserJID(*store->Container, "5511999990000@s.whatsapp.net", logger_);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->GetJID().Device, 12);
  int warnings = 0;
  for (const auto& r : sink_->Records()) {
    if (r.message.starts_with("legacy JID scan matched multiple devices")) ++warnings;
  }
  // The lookup that met devices 3 and 12 warned once; the earlier one, on a store without devices,
  // added no warning.
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(findDeviceByUserJID(*store->Container, "5511888880000@s.whatsapp.net", logger_), nullptr);
}

}  // namespace
}  // namespace tolm::gateway::channel::whatsapp
