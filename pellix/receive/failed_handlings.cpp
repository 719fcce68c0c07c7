/*
 * Keeps one in-memory tally per message, from its first Add until Forget.
 */
#include "pellix/receive/failed_handlings.h"

namespace pellix::receive {

std::string FailedHandlings::Key(const types::MessageInfo& info) {
  return info.Chat.String() + " " + info.Sender.String() + " " + info.ID;
}

int64_t FailedHandlings::Add(const types::MessageInfo& info) {
  std::lock_guard lock(mu_);
  // A missing key starts at 0, so the first refusal returns 1.
  return ++tries_[Key(info)];
}

void FailedHandlings::Forget(const types::MessageInfo& info) {
  std::lock_guard lock(mu_);
  // With no tallies, building the key is spared.
  if (tries_.empty()) return;
  tries_.erase(Key(info));
}

}  // namespace pellix::receive
