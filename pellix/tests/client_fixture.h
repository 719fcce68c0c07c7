// A client on a real SQLite device store, pointed at a scripted service over a real loopback socket, with its log
// lines and events collected for the assertions.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/sqlite/test_temp_dir.h"
#include "base/task_group.h"
#include "pellix/client.h"
#include "pellix/tests/internals.h"
#include "pellix/store/sqlstore/container.h"
#include "pellix/testing/service_override.h"
#include "testkit/eventually.h"
#include "testkit/pellix/scripted_service.h"
#include "testkit/pellix/placeholder_account.h"

namespace pellix::testing {

using namespace std::chrono_literals;

// Keeps every line of a logger and its sub-loggers, with the module path.
class LineLog {
 public:
  struct Line {
    std::string module;
    log::Level level;
    std::string message;
  };
  void Add(Line l) {
    std::lock_guard g(mu_);
    lines_.push_back(std::move(l));
  }
  std::vector<Line> Lines() const {
    std::lock_guard g(mu_);
    return lines_;
  }
  // Lines whose message contains the text.
  int Count(std::string_view text) const {
    std::lock_guard g(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.message.find(text) != std::string::npos;
    return n;
  }
  // The innermost frame of the throw's stack in the first line that starts with `head` (a panic line), or, when that
  // line has no throw's stack, the line itself, so that a failed expectation shows what was logged.
  std::string ThrowingFrame(std::string_view head) const {
    std::lock_guard g(mu_);
    constexpr std::string_view kThrow = "\nstack of the throw:\n 0# ";
    for (const auto& l : lines_) {
      if (!l.message.starts_with(head)) continue;
      const size_t at = l.message.find(kThrow);
      if (at == std::string::npos) return l.message;
      const size_t from = at + kThrow.size();
      return l.message.substr(from, l.message.find('\n', from) - from);
    }
    return "no line starts with: " + std::string(head);
  }

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

class CapturingLogger final : public log::Logger {
 public:
  CapturingLogger(std::shared_ptr<LineLog> sink, std::string module) : sink_(std::move(sink)), module_(std::move(module)) {}
  log::LoggerPtr Sub(std::string_view module) const override {
    return std::make_shared<CapturingLogger>(sink_, module_ + "/" + std::string(module));
  }
  bool Enabled(log::Level) const override { return true; }
  void Write(log::Level level, std::string message) const override { sink_->Add({module_, level, std::move(message)}); }

 private:
  std::shared_ptr<LineLog> sink_;
  std::string module_;
};

// Events in arrival order, by type name.
class EventLog {
 public:
  void Add(const events::Event& e) {
    std::lock_guard g(mu_);
    events_.push_back(e);
  }
  int Count(std::string_view type) const {
    std::lock_guard g(mu_);
    int n = 0;
    for (const auto& e : events_) n += e.TypeName() == type;
    return n;
  }
  std::vector<std::string> Names() const {
    std::lock_guard g(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.TypeName());
    return out;
  }
  std::vector<events::Event> All() const {
    std::lock_guard g(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<events::Event> events_;
};

// Shrunk waiting periods, so that every path runs in well under a second.
// How long a test waits for a login to finish: returns as soon as it does, but the first login generates and signs a
// full batch of pre-keys, which takes seconds under AddressSanitizer on a busy machine.
inline constexpr auto kLoginBound = 30s;

inline Timings FastTimings() {
  Timings t;
  t.HandshakeAnswer = 3s;  // returns as soon as the answer comes; a loaded machine may take a while
  t.HandlerQueueWait = 1s;
  t.DefaultIQTimeout = 3s;
  t.ResendWait = 3s;
  t.ReconnectStep = 50ms;
  // Keep-alive stays out of the way unless a test asks for it.
  t.KeepAliveIntervalMin = 60s;
  t.KeepAliveIntervalMax = 61s;
  return t;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = base::sqlite::Database::Open(dir_.File("store.db"), base::sqlite::Options{.journal_mode = "WAL",
                                                              .busy_timeout = std::chrono::milliseconds(5000),
                                                              .foreign_keys = true,
                                                              .begin_mode = base::sqlite::BeginMode::kImmediate});
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    auto container = sqlstore::Container::NewWithDB(*db, "sqlite3", nullptr);
    ASSERT_TRUE(container.has_value());
    container_ = *container;
    auto upgraded = container_->Upgrade(ctx_);
    ASSERT_TRUE(upgraded.has_value()) << upgraded.error().Text();
  }
  void TearDown() override {
    if (client_) client_->Disconnect();
    client_.reset();
  }

  // A paired (saved) device, or an unpaired one.
  // stores: the device's session-specific stores in place of the container's own.
  std::shared_ptr<store::Device> Device(bool paired = true,
                                        std::shared_ptr<store::AllSessionSpecificStores> stores = nullptr) {
    auto d = container_->NewDevice();
    if (stores) d->SetAllStores(stores);
    if (paired) {
      auto account = testkit::PlaceholderAccount();
      d->UpdateIdentity([&](store::DeviceIdentity& identity) {
        identity.ID = kPairedJID;
        identity.Account = account;
      });
      EXPECT_TRUE(d->Save(ctx_).has_value());
    }
    return d;
  }

  // With keys_ready the device and the service already hold enough pre-keys, so login uploads none.
  std::shared_ptr<Client> MakeClient(testkit::ScriptedService& service, bool paired = true, bool keys_ready = true,
                                     std::shared_ptr<store::AllSessionSpecificStores> stores = nullptr) {
    auto device = Device(paired, std::move(stores));
    if (keys_ready && paired) {
      service.SetServerPreKeyCount(WantedPreKeyCount);
      EXPECT_TRUE(device->PreKeys->GetOrGenPreKeys(ctx_, MinPreKeyCount).has_value());
      EXPECT_TRUE(device->PreKeys->MarkPreKeysAsUploaded(ctx_, MinPreKeyCount).has_value());
    }
    auto c = Client::NewClient(device, std::make_shared<CapturingLogger>(lines_, "pellix"), endings_);
    SetService(*c, service.Endpoint());
    c->Timing = FastTimings();
    c->AddEventHandler([ev = events_](const events::Event& e) { ev->Add(e); });
    client_ = c;
    return c;
  }

  // Connects and waits until the post-login work has run.
  void ConnectAndLogin(Client& c) {
    auto s = c.Connect();
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    ASSERT_TRUE(c.WaitForConnection(kLoginBound));
  }

  // The address of a paired device made by Device().
  const types::JID kPairedJID{"15550001", 0, 3, 0, std::string(types::DefaultUserServer)};
  base::sqlite::testing::TempDir dir_;
  base::Context ctx_ = base::Context::Background();
  // Where a client let go of inside its own handler ends; declared before every client, so that it goes after.
  base::TaskGroup endings_;
  std::shared_ptr<sqlstore::Container> container_;
  std::shared_ptr<LineLog> lines_ = std::make_shared<LineLog>();
  std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
  std::shared_ptr<Client> client_;
};

}  // namespace pellix::testing
