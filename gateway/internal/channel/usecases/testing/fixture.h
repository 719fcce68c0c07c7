// Test support for the use cases: a migrated database with the real channel repository, event store and unit of
// work, and a pool whose factory makes scriptable instances.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/sqlite/tx.h"
#include "gateway/core/repositories/sqlite_domain_event_repository.h"
#include "gateway/core/services/unitofwork/sqlite_unit_of_work.h"
#include "gateway/internal/channel/repositories/channel_repository.h"
#include "gateway/internal/channel/repositories/testing/store_fixture.h"
#include "gateway/internal/channel/services/gateway/testing/fake_channel.h"
#include "gateway/internal/channel/services/pool/pool.h"

namespace tolm::gateway::channel::usecases::testing {

// A fake instance whose status, QR stream and failures a test sets, and which records what it was asked.
class ScriptedChannel : public gateway::testing::FakeChannel {
 public:
  explicit ScriptedChannel(base::Uuid id) : FakeChannel(id) {}

  void SetStatus(std::string s) {
    std::lock_guard lock(mu_);
    status_ = std::move(s);
  }
  gateway::ConnectionStatus Status() const override {
    std::lock_guard lock(mu_);
    return status_;
  }

  // Set: GetQRChannel returns it; unset: refuses with "already logged in".
  std::optional<base::Chan<gateway::QRCodeData>> qr;
  // Each stays in force until reset. sendError affects SendMessage; portError affects
  // CheckIsOnPlatform and the operations that go through note.
  std::optional<base::Error> connectError, logoutError, sendError, portError;
  gateway::SendMessageResult sendResult{.MessageID = "MSG-1", .Timestamp = 1700000000, .PersistContent = {}};
  // Attempts are counted before the scripted error is looked at, so failed ones are included.
  std::atomic<int> connects{0}, logouts{0};
  // Runs once a platform call has been made (connect, disconnect, chat operation, message action): a test makes
  // its caller leave at that moment.
  std::function<void()> afterPlatformCall;

  base::Result<base::Chan<gateway::QRCodeData>> GetQRChannel(const base::Context&) override {
    if (!qr) return base::Fail(base::Error::New("already logged in"));
    return *qr;
  }
  // A scripted failure returns before the hook. The live status is left alone, so a test that
  // needs CONNECTED must call SetStatus.
  base::Status Connect(const base::Context&) override {
    connects.fetch_add(1);
    if (connectError) return base::Fail(*connectError);
    if (afterPlatformCall) afterPlatformCall();
    return base::Ok();
  }
  // The hook runs whatever the base class returned, and that result is then passed on.
  base::Status Disconnect() override {
    base::Status s = FakeChannel::Disconnect();
    if (afterPlatformCall) afterPlatformCall();
    return s;
  }
  base::Status Logout(const base::Context&) override {
    logouts.fetch_add(1);
    if (logoutError) return base::Fail(*logoutError);
    return base::Ok();
  }
  base::Result<gateway::SendMessageResult> SendMessage(const base::Context&,
                                                       const gateway::SendMessageParams& p) override {
    std::lock_guard lock(mu_);
    // Recorded before the error check, so Sent also lists sends that were refused. An empty Sent
    // therefore means the port was never asked.
    sent.push_back(p);
    if (sendError) return base::Fail(*sendError);
    return sendResult;
  }
  // One list per operation kind, as "Op remote flag".
  base::Status ArchiveChat(const base::Context&, const std::string& r, bool f) override { return note("archive", r, f); }
  base::Status PinChat(const base::Context&, const std::string& r, bool f) override { return note("pin", r, f); }
  base::Status MarkChatRead(const base::Context&, const std::string& r, bool f) override { return note("read", r, f); }
  // The end time is folded into the argument: remote "r", flag true and end 0 are recorded as
  // "mute r 0 true".
  base::Status MuteChat(const base::Context&, const std::string& r, bool f, int64_t end) override {
    return note("mute", r + " " + std::to_string(end), f);
  }
  // Operations without a flag of their own pass true, so their entries end in "true" whatever the
  // outcome.
  base::Status SetPresence(const base::Context&, const contracts::PresenceType& p) override {
    return note("presence", p, true);
  }
  base::Status SendChatPresence(const base::Context&, const std::string& r, const contracts::ChatPresenceType& p) override {
    return note("chat_presence", r + " " + p, true);
  }
  base::Status EditMessage(const base::Context&, const std::string& r, const std::string& m,
                           const std::string& t) override {
    return note("edit", r + " " + m + " " + t, true);
  }
  base::Status DeleteMessage(const base::Context&, const std::string& r, const std::string& m) override {
    return note("delete", r + " " + m, true);
  }
  base::Result<std::vector<gateway::ContactValidation>> CheckIsOnPlatform(
      const base::Context&, const std::vector<std::string>& ids) override {
    if (portError) return base::Fail(*portError);
    std::vector<gateway::ContactValidation> out;
    for (const auto& id : ids) out.push_back({.Identifier = id, .IsOnPlatform = true, .PlatformID = id + "@s.whatsapp.net"});
    return out;
  }

  // Returns a copy made under the lock, so a test can inspect it while other calls go on
  // recording.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<gateway::SendMessageParams> Sent() const {
    std::lock_guard lock(mu_);
    return sent;
  }

 private:
  // Shared path of the chat operations and message actions: record the call, fail if portError is
  // set, otherwise run the hook. Entries read "op argument flag", for example "pin r false".
  base::Status note(const std::string& op, const std::string& arg, bool flag) {
    {
      // The inner block releases the lock before the hook runs. A hook that calls Calls, Sent or
      // SetStatus would otherwise lock the same non-recursive mutex twice.
      std::lock_guard lock(mu_);
      calls_.push_back(op + " " + arg + " " + (flag ? "true" : "false"));
      if (portError) return base::Fail(*portError);
    }
    if (afterPlatformCall) afterPlatformCall();
    return base::Ok();
  }

  // Guards the status and the two records below, and is mutable so that const readers can lock it.
  // The public script fields are read without a common lock, so set them before the call that uses
  // them.
  mutable std::mutex mu_;
  std::string status_ = gateway::StatusDisconnected;
  std::vector<std::string> calls_;
  std::vector<gateway::SendMessageParams> sent;
};

// Makes ScriptedChannel instances and keeps every one it made; a test can make Create fail.
class ScriptedFactory : public gateway::ChannelFactory {
 public:
  base::Result<std::shared_ptr<gateway::Channel>> Create(const base::Uuid& id,
                                                         const gateway::ChannelConfig& config) override {
    std::lock_guard lock(mu_);
    // A scripted failure leaves no trace in made or configs.
    if (fail) return base::Fail(*fail);
    auto ch = std::make_shared<ScriptedChannel>(id);
    // Runs while the factory's lock is held, so the callback must not call Last or Made. The
    // instance is ready before the caller sees it.
    if (prepare) prepare(*ch);
    // The factory shares ownership, so a test can still inspect an instance after the pool has let
    // go of it. configs grows in step, so equal indexes belong together.
    made.push_back(ch);
    configs.push_back(config);
    return std::shared_ptr<gateway::Channel>(ch);
  }
  // Gives null when nothing has been made yet.
  std::shared_ptr<ScriptedChannel> Last() {
    std::lock_guard lock(mu_);
    return made.empty() ? nullptr : made.back();
  }
  int Made() {
    std::lock_guard lock(mu_);
    return static_cast<int>(made.size());
  }

  std::optional<base::Error> fail;
  std::function<void(ScriptedChannel&)> prepare;
  std::vector<gateway::ChannelConfig> configs;

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<ScriptedChannel>> made;
};

// Members are initialised in the order they are declared, and later ones use earlier ones: events
// needs t, repo needs events, and pool needs factory. Keep that order when adding one.
struct UseCaseFixture {
  repositories::testing::TestStore t;
  std::shared_ptr<core::repositories::SqliteDomainEventRepository> events =
      core::repositories::NewSqliteDomainEventRepository(t.store, "gateway");
  std::shared_ptr<repositories::SqliteChannelRepository> repo =
      std::make_shared<repositories::SqliteChannelRepository>(t.pool, events);
  std::shared_ptr<core::unitofwork::SqliteUnitOfWork> uow = core::unitofwork::NewSqliteUnitOfWork(t.store->DB(), nullptr);
  std::shared_ptr<ScriptedFactory> factory = std::make_shared<ScriptedFactory>();
  std::shared_ptr<pool::ChannelPoolImpl> pool = pool::NewChannelPool(factory);
  base::Context ctx = base::Context::Background();

  // A stored channel in that status, with its owner.
  entities::Channel Stored(const std::string& name, const std::string& owner, const std::string& status,
                           const std::string& ownerRemote = "") {
    auto ch = entities::NewChannel({.Name = name, .Platform = "WHATSAPP", .OwnerID = owner});
    // The status is set directly, so a test can start from one without going through the steps
    // that lead there.
    ch->Status = status;
    ch->OwnerRemoteID = ownerRemote;
    (void)ch->PullDomainEvents();
    // The events of the new channel were pulled and dropped just before, so tests that count
    // EventNames start from none.
    auto s = repo->Save(ctx, *ch);
    // Throws because a gtest ASSERT cannot be used in a function that returns a value.
    if (!s) throw std::runtime_error(s.error().Text());
    return *ch;
  }
  // A pooled instance for the channel, with that live status.
  std::shared_ptr<ScriptedChannel> Pooled(const entities::Channel& ch, const std::string& liveStatus) {
    auto r = pool->Register(ctx, ch.ID.UUID(), {});
    if (!r) throw std::runtime_error(r.error().Text());
    auto live = std::dynamic_pointer_cast<ScriptedChannel>(*r);
    // Sets the live status only; the stored row keeps its own, and tests rely on the two being
    // able to differ.
    live->SetStatus(liveStatus);
    return live;
  }
  // Names of the stored events, oldest first.
  std::vector<std::string> EventNames() {
    auto rows = t.db().Query(ctx, "SELECT name FROM shared_events ORDER BY rowid");
    std::vector<std::string> out;
    // A failed query gives the same empty list as a table without events.
    if (!rows) return out;
    for (const auto& r : *rows) out.push_back(*r.GetText(0));
    return out;
  }
  // Reads the row directly, past the repository. The result is empty when there is no such channel
  // or the query fails.
  std::string StoredStatus(const std::string& id) {
    auto row = t.db().QueryRow(ctx, "SELECT status FROM gateway_channels WHERE id = ?", id);
    return row ? *row->GetText(0) : "";
  }
};

}  // namespace tolm::gateway::channel::usecases::testing
