// The key cache of the codec and the search for keys a server answer needs.
#include <fmt/format.h>

#include <set>

#include "pellix/appstate/errors.h"
#include "pellix/appstate/processor.h"

namespace pellix::appstate {
namespace {

// Unpadded base64 text of the id, the form in which both the key cache and the seen set compare
// ids.
std::string CacheKey(ByteView id) {
  std::string b64 = Base64Encode(id);
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return b64;
}


}  // namespace

Processor::Processor(store::Device& device, log::LoggerPtr log)
    : Store(device), Log(log ? std::move(log) : log::Noop()) {}

base::Result<ExpandedAppStateKeys> Processor::getAppStateKey(const base::Context& ctx, ByteView key_id) {
  // Held through the store lookup too, so a second caller for the same id waits and then finds the
  // cached entry.
  std::lock_guard lock(keyCacheLock);
  std::string cache_key = CacheKey(key_id);
  if (auto it = keyCache.find(cache_key); it != keyCache.end()) return it->second;
  auto key = Store.AppStateKeys->GetAppStateSyncKey(ctx, Bytes(key_id.begin(), key_id.end()));
  if (!key) return base::Fail(key.error());
  // Neither a miss nor a store error is cached, so a key stored later is found by the next call.
  if (!key->has_value()) return base::Fail(ErrKeyNotFound);
  auto expanded = expandAppStateKeys((*key)->Data);
  keyCache.emplace(cache_key, expanded);
  return expanded;
}

std::vector<Bytes> Processor::GetMissingKeyIDs(const base::Context& ctx, const PatchList& pl) {
  std::vector<Bytes> missing;
  std::set<std::string> seen;
  auto visit = [&](const WAWebProtobufsServerSync::KeyId& key_id, bool present) {
    if (!present) return;
    Bytes id = ToBytes(key_id.id());
    // Marked as seen before the lookup, so a repeated id costs one store query even when that
    // query fails.
    if (!seen.insert(CacheKey(id)).second) return;
    auto key = Store.AppStateKeys->GetAppStateSyncKey(ctx, id);
    // A failed lookup does not prove the key absent, so the id is logged and not reported as
    // missing.
    if (!key) {
      Log->Warnf("Error fetching key {} while checking if it's missing: {}", UpperHex(id), key.error().Text());
      return;
    }
    if (!key->has_value()) missing.push_back(std::move(id));
  };
  if (pl.Snapshot) {
    visit(pl.Snapshot->keyid(), pl.Snapshot->has_keyid());
    for (const auto& record : pl.Snapshot->records()) visit(record.keyid(), record.has_keyid());
  }
  for (const auto& patch : pl.Patches) visit(patch.keyid(), patch.has_keyid());
  return missing;
}

}  // namespace pellix::appstate
