// The per-batch session cache that a context carries between WithCachedSessions and PutCachedSessions.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "base/context.h"
#include "pellix/util/bytes.h"

namespace pellix::store {

struct SessionCache {
  struct Entry {
    bool Dirty = false;
    bool Found = false;
    Bytes Record;  // the library's serialised record; empty for a fresh one
  };
  std::shared_mutex lock;
  std::unordered_map<std::string, Entry> entries;

  // The cache the context carries, or null.
  static SessionCache* From(const base::Context& ctx);
  static base::Context Attach(const base::Context& ctx, std::shared_ptr<SessionCache> cache);
};

}  // namespace pellix::store
