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
  std::lock_guard lock(mu_);
  if (entries_.size() + stored.size() > kMaxEntries) entries_.clear();
  for (auto& s : stored) entries_.insert_or_assign(std::move(s.address), Entry{std::move(s.json), std::move(s.record)});
}

}  // namespace pellix::store
