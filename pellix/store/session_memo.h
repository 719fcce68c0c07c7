// The JSON text last written for recently stored sessions, beside the record it was written from.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "pellix/util/bytes.h"

namespace pellix::store {

// A send reads back the sessions that the previous send to the same devices wrote. When the stored text is exactly
// the one kept here, the record it was written from is taken instead of converting the text again; any other text
// (another writer, a migration, a deletion and a new session) is converted as usual, so what is kept can never
// stand for a session the store does not hold.
class SessionMemo {
 public:
  // Enough for the devices of a send to a large group; a batch of more sessions, or of more bytes, than this keeps
  // nothing. Sessions with many old states are large, hence the bound on bytes as well.
  static constexpr size_t kMaxEntries = 1024;
  static constexpr size_t kMaxBytes = 4 * 1024 * 1024;

  struct Stored {
    std::string address;
    Bytes json;    // the text now in the store
    Bytes record;  // what it was written from
  };

  // The record written as `json` for the address, when that is what is kept for it.
  std::optional<Bytes> Find(const std::string& address, ByteView json) const;
  // Called once the texts are stored. The entries kept before go when these would not fit beside them.
  void Keep(std::vector<Stored> stored);

 private:
  struct Entry {
    Bytes json;
    Bytes record;
  };
  mutable std::mutex mu_;  // guards entries_ and bytes_
  std::unordered_map<std::string, Entry> entries_;
  size_t bytes_ = 0;  // of the texts and records in entries_
};

}  // namespace pellix::store
