// A small program for the store's process tests.
//   store_helper migrate <database path>
//       runs the migrations; prints "ok" or "error <text>"; exit status 0 or 1.
//   store_helper lock <lock path>
//       waits for a line on standard input, then takes the data-directory lock and prints "won", "locked <pid>"
//       or "error <text>"; holds it until standard input closes, then releases it.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "base/log/capture_sink.h"
#include "gateway/core/db/sqlite/lock.h"
#include "gateway/core/db/sqlite/migrations.h"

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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "migrate") return Migrate(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "lock") return Lock(argv[2]);
  std::fprintf(stderr, "usage: store_helper migrate|lock <path>\n");
  return 2;
}
