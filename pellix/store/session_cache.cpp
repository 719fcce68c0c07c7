/*
 * Loads the sessions of a batch in one read and writes the changed ones back in one write.
 * WithCachedSessions fills a cache and returns a context that carries it; work done with that
 * context changes entries, and PutCachedSessions stores those marked dirty. The device's memo
 * spans batches and saves converting text that has not changed.
 */
#include "pellix/store/session_cache.h"

#include <fmt/format.h>

#include "pellix/store/device.h"
#include "pellix/store/signal_serializer.h"

namespace pellix::store {
namespace {
const base::ContextKey<std::shared_ptr<SessionCache>> kSessionCacheKey;
}  // namespace

// The pointer is borrowed from the shared_ptr in the context, so it must not outlive that context.
SessionCache* SessionCache::From(const base::Context& ctx) {
  const auto* cache = ctx.Value(kSessionCacheKey);
  return cache != nullptr ? cache->get() : nullptr;
}

base::Context SessionCache::Attach(const base::Context& ctx, std::shared_ptr<SessionCache> cache) {
  return ctx.WithValue(kSessionCacheKey, std::move(cache));
}

base::Result<CachedSessions> Device::WithCachedSessions(const base::Context& ctx,
                                                        const std::vector<std::string>& addresses) {
  // No cache is attached here, so unless the context already carried one, PutCachedSessions finds
  // nothing to do.
  if (addresses.empty()) return CachedSessions{{}, ctx};
  auto stored = Sessions->GetManySessions(ctx, addresses);
  if (!stored) return base::Fail(base::Error::Wrap("failed to prefetch sessions", stored.error()));
  auto cache = std::make_shared<SessionCache>();
  CachedSessions result{{}, ctx};
  for (auto& [address, bytes] : *stored) {
    SessionCache::Entry entry;
    // Empty bytes still get an entry, with Found false, so the cache records that the session is
    // missing.
    if (!bytes.empty()) {
      if (auto kept = sessionMemo_.Find(address, bytes)) {
        entry.Record = std::move(*kept);
      } else {
        auto record = SignalProtobufSerializer.SessionFromJSON(bytes);
        if (!record) {
          Log->Errorf("Failed to deserialize session address={}", address);
          // An unreadable session is left out of both the result and the cache, and the rest of
          // the batch goes on.
          continue;
        }
        entry.Record = std::move(*record);
      }
      entry.Found = true;
    }
    result.Found[address] = entry.Found;
    cache->entries[address] = std::move(entry);
  }
  result.Ctx = SessionCache::Attach(ctx, std::move(cache));
  return result;
}

base::Status Device::PutCachedSessions(const base::Context& ctx) {
  SessionCache* cache = SessionCache::From(ctx);
  if (cache == nullptr) return base::Ok();
  SessionMap dirty;
  {
    std::shared_lock read(cache->lock);
    for (const auto& [address, entry] : cache->entries) {
      if (!entry.Dirty) continue;
      auto json = SignalProtobufSerializer.SessionToJSON(entry.Record);
      if (!json) return base::Fail(base::Error::Wrap("failed to store cached sessions", json.error()));
      dirty.emplace(address, std::move(*json));
    }
  }
  if (!dirty.empty()) {
    if (auto put = Sessions->PutManySessions(ctx, dirty); !put) {
      // Returning before the clear keeps the entries dirty, so the call can be repeated.
      return base::Fail(base::Error::Wrap("failed to store cached sessions", put.error()));
    }
  }
  std::unique_lock write(cache->lock);
  std::vector<SessionMemo::Stored> stored;
  stored.reserve(dirty.size());
  for (auto& [address, json] : dirty) {
    stored.push_back({address, std::move(json), std::move(cache->entries[address].Record)});
  }
  // After this, a second call with the same context has nothing to write.
  cache->entries.clear();
  sessionMemo_.Keep(std::move(stored));
  return base::Ok();
}

}  // namespace pellix::store
