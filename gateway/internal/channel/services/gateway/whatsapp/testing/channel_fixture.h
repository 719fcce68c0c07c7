// WhatsApp channel tests: the gateway's SQLite file with its repositories, the Pellix device store on it, a captured
// log, and channels whose clients talk to a scripted service over a real loopback socket.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/log/capture_sink.h"
#include "base/sqlite/tx.h"
#include "base/sqlite/test_temp_dir.h"
#include "gateway/core/db/sqlite/store.h"
#include "gateway/core/registry/container.h"
#include "gateway/core/repositories/sqlite_domain_event_repository.h"
#include "gateway/core/services/unitofwork/unit_of_work.h"
#include "gateway/internal/channel/repositories/message_projection_repository.h"
#include "gateway/internal/channel/repositories/remote_projection_repository.h"
#include "gateway/internal/channel/services/gateway/whatsapp/pellix_channel.h"
#include "gateway/internal/channel/services/gateway/whatsapp/pellix_store.h"
#include "gateway/internal/shared/db/sqlite/handles.h"
#include "pellix/client.h"
#include "pellix/testing/service_override.h"
#include "pellix/tests/client_fixture.h"
#include "pellix/tests/internals.h"
#include "pellix/types/servers.h"
#include "testkit/eventually.h"
#include "testkit/pellix/placeholder_account.h"
#include "testkit/pellix/scripted_service.h"

namespace tolm::gateway::channel::whatsapp {

// The private parts of a channel that tests drive directly.
class PellixChannelInternals {
 public:
  static bool HandleEvent(PellixChannel& c, const pellix::events::Event& e) { return c.handleEvent(e); }
  // Hands the event to the channel the way the client does, through the client's own dispatch; false when a handler
  // reported failure. The caller's reference goes first, and the client is held meanwhile, as its own tasks hold it.
  static bool Dispatch(std::shared_ptr<PellixChannel> c, const pellix::events::Event& e) {
    std::shared_ptr<pellix::Client> client = c->client_;
    c.reset();
    return !pellix::testing::Internals(*client).dispatchEvent(e);
  }
  static void ApplyHistorySyncBatch(PellixChannel& c, const base::Context& ctx,
                                    std::shared_ptr<const WAWebProtobufsHistorySync::HistorySync> data) {
    c.applyHistorySyncBatch(ctx, std::move(data));
  }
  static void PurgeStaleDevices(PellixChannel& c) { c.purgeStaleDevices(base::Context::Background()); }
  static base::Context StopContext(const PellixChannel& c) { return c.stopContext(); }
  static pellix::Client& Client(PellixChannel& c) { return *c.client_; }
  static const std::shared_ptr<pellix::store::Device>& Device(PellixChannel& c) { return c.device_; }
};

namespace testing {

using namespace std::chrono_literals;

inline constexpr char kOwner[] = "owner-1";

inline pellix::types::JID PN(std::string user, uint16_t device = 0) {
  return pellix::types::JID{std::move(user), 0, device, 0, std::string(pellix::types::DefaultUserServer)};
}

struct RecordingLifecycle : core::Lifecycle {
  void Append(core::Hook hook) override { hooks.push_back(std::move(hook)); }
  std::vector<core::Hook> hooks;
};

// A unit of work over the gateway's database whose commit can be refused: what was written inside is rolled back.
class RefusableUnitOfWork final : public core::unitofwork::UnitOfWork {
 public:
  explicit RefusableUnitOfWork(std::shared_ptr<base::sqlite::Database> db) : db_(std::move(db)) {}
  base::Status Execute(const base::Context& ctx, const core::unitofwork::Work& fn) override {
    return base::sqlite::RunInTx(*db_, ctx, [&](const base::Context& tx) -> base::Status {
      if (auto s = fn(tx); !s) return s;
      if (refuse.load()) return base::Fail(base::Error::New("commit refused"));
      return base::Ok();
    });
  }
  std::atomic<bool> refuse{false};

 private:
  std::shared_ptr<base::sqlite::Database> db_;
};

struct StoredEvent {
  std::string name;
  std::string payload;
};

// Shrunk waits of the client: every path of a test ends in well under a second.
using pellix::testing::FastTimings;

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::sqlite::MigrationOptions options;
    options.logger = base::log::Logger(std::make_shared<base::log::CaptureSink>());
    auto store = core::sqlite::NewSqliteStore(dir_.File("gateway.db"), options);
    ASSERT_TRUE(store) << store.error().Text();
    gateway_ = *store;
    auto pellix = NewPellixStore(lifecycle_, *gateway_, Config{.LogLevel = "ERROR"}, log_);
    ASSERT_TRUE(pellix) << pellix.error().Text();
    pellix_ = *pellix;
    auto handles = std::make_shared<shared::sqlite::PoolHandles>(gateway_->DB());
    deps_ = PellixChannelDeps{
        .container = pellix_->Container,
        .db = pellix_->DB,
        .domainEventRepo = std::make_shared<core::repositories::SqliteDomainEventRepository>(gateway_, "gateway"),
        .uow = nullptr,
        .remoteProjRepo = std::make_shared<repositories::SqliteRemoteProjectionRepository>(handles),
        .messageProjRepo = std::make_shared<repositories::SqliteMessageProjectionRepository>(handles),
        .mediaStore = nullptr,
        .log = log_,
        .claims = std::make_shared<DeviceClaims>(),
        .clientSetup = [this](pellix::Client& c) {
          pellix::testing::SetService(c, service_.Endpoint());
          c.Timing = FastTimings();
        },
        .endings = std::make_shared<ClientEndings>(),
    };
  }
  void TearDown() override {
    channels_.clear();
    for (auto& hook : lifecycle_.hooks) (void)hook.OnStop(base::Context::Background());
    if (gateway_) (void)gateway_->Close();
  }

  // A channel on the given device (a new unpaired one when null); kept until the test ends.
  std::shared_ptr<PellixChannel> Channel(std::shared_ptr<pellix::store::Device> device = nullptr,
                                         std::string ownerRemoteID = "",
                                         std::weak_ptr<gateway::PoolEvictor> evictor = {},
                                         base::Uuid id = base::Uuid::NewV4()) {
    if (!device) device = pellix_->Container->NewDevice();
    auto c = NewPellixChannel(id, kOwner, std::move(ownerRemoteID), deps_, std::move(device), std::move(evictor));
    channels_.push_back(c);
    return c;
  }

  // A paired device of the account stored in the device store. With keys_ready the device and the service hold
  // enough pre-keys, so that a login uploads none.
  std::shared_ptr<pellix::store::Device> StoredDevice(const pellix::types::JID& jid, bool keys_ready = false) {
    auto d = pellix_->Container->NewDevice();
    d->UpdateIdentity([&](pellix::store::DeviceIdentity& identity) {
      identity.ID = jid;
      identity.Account = testkit::PlaceholderAccount();
    });
    auto saved = d->Save(ctx_);
    EXPECT_TRUE(saved) << saved.error().Text();
    if (keys_ready) {
      service_.SetServerPreKeyCount(pellix::WantedPreKeyCount);
      EXPECT_TRUE(d->PreKeys->GetOrGenPreKeys(ctx_, pellix::MinPreKeyCount).has_value());
      EXPECT_TRUE(d->PreKeys->MarkPreKeysAsUploaded(ctx_, pellix::MinPreKeyCount).has_value());
    }
    return d;
  }

  // The addresses of the stored devices, sorted.
  std::vector<std::string> StoredDeviceJIDs() {
    std::vector<std::string> out;
    auto all = pellix_->Container->GetAllDevices(ctx_);
    EXPECT_TRUE(all.has_value());
    if (all) {
      for (const auto& d : *all) out.push_back(d->GetJID().String());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The channel's stored events in the order they were written.
  std::vector<StoredEvent> Events(const base::Uuid& channelID) {
    std::vector<StoredEvent> out;
    auto rows = gateway_->DB()->Query(
        ctx_, "SELECT name, payload FROM shared_events WHERE entity_id = ? ORDER BY rowid", channelID.String());
    EXPECT_TRUE(rows.has_value());
    if (!rows) return out;
    for (const auto& row : *rows) out.push_back({*row.GetText(0), *row.GetText(1)});
    return out;
  }
  std::vector<StoredEvent> Events(const base::Uuid& channelID, std::string_view name) {
    std::vector<StoredEvent> out;
    for (auto& e : Events(channelID)) {
      if (e.name == name) out.push_back(std::move(e));
    }
    return out;
  }
  int64_t Count(const std::string& sql) {
    auto row = gateway_->DB()->QueryRow(ctx_, sql);
    EXPECT_TRUE(row.has_value());
    return row ? *row->GetInt64(0) : -1;
  }

  // The log records with this message.
  std::vector<base::log::Record> Logged(std::string_view message) const { return sink_->WithMessage(message); }
  static std::string AttrText(const base::log::Record& r, std::string_view key) {
    for (const auto& a : r.attrs) {
      if (a.key != key) continue;
      if (const auto* s = std::get_if<std::string>(&a.value)) return *s;
      if (const auto* e = std::get_if<base::Error>(&a.value)) return e->Text();
      if (const auto* i = std::get_if<int64_t>(&a.value)) return std::to_string(*i);
      if (const auto* u = std::get_if<uint64_t>(&a.value)) return std::to_string(*u);
    }
    return "<absent>";
  }

  base::sqlite::testing::TempDir dir_;
  base::Context ctx_ = base::Context::Background();
  testkit::ScriptedService service_;
  std::shared_ptr<core::sqlite::SqliteStore> gateway_;
  RecordingLifecycle lifecycle_;
  std::shared_ptr<PellixStore> pellix_;
  std::shared_ptr<base::log::CaptureSink> sink_ = std::make_shared<base::log::CaptureSink>();
  base::log::Logger log_{sink_};
  PellixChannelDeps deps_;
  std::vector<std::shared_ptr<PellixChannel>> channels_;
};

}  // namespace testing
}  // namespace tolm::gateway::channel::whatsapp
