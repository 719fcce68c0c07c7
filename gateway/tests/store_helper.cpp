// A small program for the store's process tests.
//   store_helper migrate <database path>
//       runs the migrations; prints "ok" or "error <text>"; exit status 0 or 1.
//   store_helper lock <lock path>
//       waits for a line on standard input, then takes the data-directory lock and prints "won", "locked <pid>"
//       or "error <text>"; holds it until standard input closes, then releases it.
//   store_helper outbox <database path>
//       waits for a line on standard input, then runs an outbox dispatcher on the lane "gateway" whose handler of
//       "proc.event" prints "handled <owner>" for each event (the test gives every row its own owner); stops when standard input closes.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "base/log/capture_sink.h"
#include "gateway/core/db/sqlite/lock.h"
#include "gateway/core/db/sqlite/migrations.h"
#include "gateway/core/services/mediator/sqlite_wal_polling_strategy.h"
#include "gateway/core/services/outbox/sqlite_outbox_dispatcher.h"

namespace sqlite = tolm::gateway::core::sqlite;

namespace {

void Say(const std::string& line) {
  std::cout << line << std::endl;  // flushed: the test reads it through a pipe
}

int Migrate(const std::string& path) {
  sqlite::MigrationOptions opts;
  opts.logger = base::log::Logger(std::make_shared<base::log::CaptureSink>());
  auto st = sqlite::ApplyMigrations({}, path, opts);
  Say(st ? "ok" : "error " + st.error().Text());
  return st ? 0 : 1;
}

int Lock(const std::string& path) {
  std::string go;
  std::getline(std::cin, go);
  auto release = sqlite::acquireDataDirLock(path);
  if (release) {
    Say("won");
  } else if (const auto* locked = release.error().As<sqlite::DataDirLockedError>()) {
    Say("locked " + std::to_string(locked->HeldByPID));
  } else {
    Say("error " + release.error().Text());
  }
  std::string rest;
  while (std::getline(std::cin, rest)) {
  }
  if (release) (*release)();
  return 0;
}

class PrintingHandler final : public tolm::gateway::core::mediator::DomainEventHandler {
 public:
  std::string EventName() const override { return "proc.event"; }
  tolm::gateway::core::mediator::HandlerCommit Commit() const override {
    return tolm::gateway::core::mediator::HandlerCommit::kWithRow;
  }
  base::Status Handle(const base::Context&, const tolm::gateway::core::DomainEventI& event) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // gives the other process its turns
    Say("handled " + event.GetOwnerID());
    return base::Ok();
  }
};

int Outbox(const std::string& path) {
  namespace core = tolm::gateway::core;
  auto db = base::sqlite::Database::Open(path, sqlite::ConnectionSettings(std::chrono::milliseconds(5000)));
  if (!db) {
    Say("error " + db.error().Text());
    return 1;
  }
  base::log::Logger quiet(std::make_shared<base::log::CaptureSink>());
  auto m = core::mediator::NewChannelMediator(quiet);
  m->Register(std::make_shared<PrintingHandler>());
  auto wake = core::mediator::NewSqliteWalPollingStrategy(core::mediator::kMinPollInterval,
                                                          core::mediator::kMaxPollInterval);
  auto d = core::outbox::NewSqliteOutboxDispatcher(*db, m, "gateway", wake, {.log = quiet});
  std::string line;
  std::getline(std::cin, line);
  Say("started");
  d->Start({});
  while (std::getline(std::cin, line)) {
  }
  d->Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "migrate") return Migrate(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "lock") return Lock(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "outbox") return Outbox(argv[2]);
  std::fprintf(stderr, "usage: store_helper migrate|lock|outbox <path>\n");
  return 2;
}
