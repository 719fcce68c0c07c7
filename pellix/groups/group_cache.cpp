// The group cache: per group what a group send needs. Entries are immutable once stored; every change builds a new
// entry and swaps it in, so a copy handed to a sender never changes while it reads it.
#include <algorithm>

#include "pellix/groups/groups.h"

namespace pellix::groups {

std::pair<std::vector<store::LIDMapping>, std::vector<store::RedactedPhoneEntry>> Groups::cacheGroupInfo(
    const types::GroupInfo& groupInfo, bool lock) {
  auto entry = std::make_shared<groupMetaCache>();
  entry->AddressingMode = groupInfo.AddressingMode;
  entry->CommunityAnnouncementGroup = groupInfo.IsAnnounce && groupInfo.IsDefaultSubGroup;
  entry->Members.reserve(groupInfo.Participants.size());
  // One slot per participant; the store skips slots that are not a LID/phone-number pair.
  std::vector<store::LIDMapping> mappings(groupInfo.Participants.size());
  std::vector<store::RedactedPhoneEntry> phones;
  for (size_t i = 0; i < groupInfo.Participants.size(); ++i) {
    const auto& p = groupInfo.Participants[i];
    entry->Members.push_back(p.JID);
    if (!p.LID.IsEmpty() && !p.PhoneNumber.IsEmpty()) mappings[i] = {.LID = p.LID, .PN = p.PhoneNumber};
    if (!p.DisplayName.empty() && !p.LID.IsEmpty()) phones.push_back({.JID = p.LID, .RedactedPhone = p.DisplayName});
  }
  std::shared_ptr<const groupMetaCache> frozen = std::move(entry);
  std::unique_lock guard(groupCacheLock, std::defer_lock);
  if (lock) guard.lock();
  groupCache[groupInfo.JID] = std::move(frozen);
  return {std::move(mappings), std::move(phones)};
}

base::Result<groupMetaCache> Groups::getCachedGroupData(const base::Context& ctx, const types::JID& jid) {
  std::lock_guard guard(groupCacheLock);
  if (auto it = groupCache.find(jid); it != groupCache.end()) return *it->second;
  auto fetched = getGroupInfo(ctx, jid, false);
  if (!fetched) return base::Fail(fetched.error());
  if (auto it = groupCache.find(jid); it != groupCache.end()) return *it->second;
  // The fetch cached the group under the id the server gave it, should that differ from the one asked for.
  return *groupCache.at(fetched->JID);
}

void Groups::deleteCachedGroupData(const types::JID& jid) {
  std::lock_guard guard(groupCacheLock);
  groupCache.erase(jid);
}

void Groups::updateGroupParticipantCache(const events::GroupInfo& evt) {
  if (evt.Join.empty() && evt.Leave.empty()) return;
  std::lock_guard guard(groupCacheLock);
  auto it = groupCache.find(evt.JID);
  if (it == groupCache.end()) return;
  auto next = std::make_shared<groupMetaCache>(*it->second);
  auto& members = next->Members;
  for (const auto& jid : evt.Join) {
    if (std::find(members.begin(), members.end(), jid) == members.end()) members.push_back(jid);
  }
  for (const auto& jid : evt.Leave) {
    auto found = std::find(members.begin(), members.end(), jid);
    if (found == members.end()) continue;
    *found = members.back();
    members.pop_back();
  }
  it->second = std::move(next);
}

}  // namespace pellix::groups
