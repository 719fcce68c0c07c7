// The start of most client benchmarks: a Pellix store on an SQLite file of its own (WAL, 5 s busy wait, foreign keys,
// transactions that take the write lock at once), upgraded, in a temporary folder that goes with it; and a device in
// it that is stored as a paired account.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/sqlite/database.h"
#include "pellix/store/device.h"
#include "pellix/store/sqlstore/container.h"
#include "pellix/types/jid.h"
#include "pellix/client.h"
#include "testkit/pellix/placeholder_account.h"

namespace bench {

class PellixBenchStore {
 public:
  // The folder is <parent>/<name>-XXXXXX. A store that cannot be opened ends the benchmark program. The parent is
  // on the disk by default; a benchmark that compares against code without a store may put it on a memory-backed
  // file system (/dev/shm), so that the disk's sync latency weighs on neither side.
  explicit PellixBenchStore(const std::string& name, const std::string& parent = "/tmp") {
    std::string pattern = parent + "/" + name + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) Die("mkdtemp", pattern);
    dir_ = pattern;
    auto db = base::sqlite::Database::Open(dir_ + "/store.db",
                                           base::sqlite::Options{.journal_mode = "WAL",
                                                                 .busy_timeout = std::chrono::milliseconds(5000),
                                                                 .foreign_keys = true,
                                                                 .begin_mode = base::sqlite::BeginMode::kImmediate});
    if (!db) Die("opening the store", db.error().Text());
    auto container = pellix::sqlstore::Container::NewWithDB(*db, "sqlite3", nullptr);
    if (!container) Die("opening the container", container.error().Text());
    container_ = *container;
    if (auto up = container_->Upgrade(ctx_); !up) Die("upgrading the store", up.error().Text());
  }
  // Whoever used the store (clients, devices) lets go of it first.
  ~PellixBenchStore() {
    (void)container_->Close();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  PellixBenchStore(const PellixBenchStore&) = delete;
  PellixBenchStore& operator=(const PellixBenchStore&) = delete;

  // A new device saved with its own address, the LID when one is given and the placeholder account. With
  // `uploaded_pre_keys`, a batch of pre-keys is generated and marked as uploaded, so that a login uploads none.
  std::shared_ptr<pellix::store::Device> PairedDevice(const pellix::types::JID& own,
                                                      const pellix::types::JID& lid = {},
                                                      bool uploaded_pre_keys = true) {
    auto device = container_->NewDevice();
    auto account = testkit::PlaceholderAccount();
    device->UpdateIdentity([&](pellix::store::DeviceIdentity& identity) {
      identity.ID = own;
      if (!lid.IsEmpty()) identity.LID = lid;
      identity.Account = account;
    });
    if (auto saved = device->Save(ctx_); !saved) Die("saving the device", saved.error().Text());
    if (uploaded_pre_keys) {
      (void)device->PreKeys->GetOrGenPreKeys(ctx_, pellix::MinPreKeyCount);
      (void)device->PreKeys->MarkPreKeysAsUploaded(ctx_, pellix::MinPreKeyCount);
    }
    return device;
  }

  const std::shared_ptr<pellix::sqlstore::Container>& container() const { return container_; }
  // The temporary folder, for files a benchmark writes beside the store.
  const std::string& dir() const { return dir_; }

 private:
  [[noreturn]] static void Die(const char* what, const std::string& why) {
    std::fprintf(stderr, "%s failed: %s\n", what, why.c_str());
    std::exit(1);
  }

  base::Context ctx_ = base::Context::Background();
  std::string dir_;
  std::shared_ptr<pellix::sqlstore::Container> container_;
};

}  // namespace bench
