/*
 * Keeps text and record pairs under one mutex, matching on the full text and dropping everything
 * older when a batch would overflow a bound.
 */
#include "pellix/store/session_memo.h"

#include <algorithm>

namespace pellix::store {

std::optional<Bytes> SessionMemo::Find(const std::string& address, ByteView json) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(address);
  if (it == entries_.end() || !std::ranges::equal(it->second.json, json)) return std::nullopt;
  return it->second.record;
}

void SessionMemo::Keep(std::vector<Stored> stored) {
  if (stored.size() > kMaxEntries) return;
  size_t bytes = 0;
  for (const auto& s : stored) bytes += s.json.size() + s.record.size();
  if (bytes > kMaxBytes) return;
  std::lock_guard lock(mu_);
  // With 1000 entries kept, a batch of 30 makes 1030, above 1024, so all the old ones go.
  if (entries_.size() + stored.size() > kMaxEntries || bytes_ + bytes > kMaxBytes) {
    entries_.clear();
    bytes_ = 0;
  }
  for (auto& s : stored) {
    Entry entry{std::move(s.json), std::move(s.record)};
    const size_t size = entry.json.size() + entry.record.size();
    auto [it, added] = entries_.try_emplace(std::move(s.address));
    // Replacing an address first takes its old size off, so bytes_ matches what the map holds.
    if (!added) bytes_ -= it->second.json.size() + it->second.record.size();
    it->second = std::move(entry);
    bytes_ += size;
  }
}

}  // namespace pellix::store
