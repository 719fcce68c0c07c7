/*
 * Keeps the live channels in an immutable map behind an atomic pointer: readers load a snapshot,
 * and writers swap in a new map under the mutex. Removal has two stages: the id moves from the map
 * to the leaving set in one locked step, then the instance disconnects unlocked and a guard clears
 * the id. Register waits on that set before it looks in the map.
 */
#include "gateway/internal/channel/services/pool/pool.h"

#include <mutex>
#include <vector>

namespace tolm::gateway::channel::pool {

ChannelPoolImpl::ChannelPoolImpl(std::shared_ptr<gateway::ChannelFactory> factory, base::log::Logger logger)
    : factory_(std::move(factory)), log_(std::move(logger)) {}

std::shared_ptr<ChannelPoolImpl> NewChannelPool(std::shared_ptr<gateway::ChannelFactory> factory,
                                                base::log::Logger logger) {
  return std::make_shared<ChannelPoolImpl>(std::move(factory), std::move(logger));
}

namespace {

// Ends a leave however the Disconnects went.
template <class Left>
struct leaveGuard {
  Left left;
  ~leaveGuard() { left(); }
};
template <class Left>
leaveGuard(Left) -> leaveGuard<Left>;

}  // namespace

template <class Edit>
void ChannelPoolImpl::publish(Edit edit) {
  // Readers may still hold the current map, so the edit goes to a copy. Two writers copying at
  // once would lose one edit, hence the mutex.
  auto next = std::make_shared<channelMap>(*channels_.load());
  edit(*next);
  channels_.store(std::move(next));
}

void ChannelPoolImpl::left(const std::vector<base::Uuid>& ids) {
  {
    std::lock_guard lock(mu_);
    for (const auto& id : ids) leaving_.erase(id);
  }
  // Waiters for different ids share this condition variable, so all are woken and each checks its
  // own id.
  leftCv_.notify_all();
}

int ChannelPoolImpl::Count() const { return static_cast<int>(channels_.load()->size()); }

std::pair<std::shared_ptr<gateway::Channel>, bool> ChannelPoolImpl::Get(const base::Uuid& channelID) const {
  // Holding the snapshot keeps the iterator valid even if a writer publishes another map
  // meanwhile.
  const auto channels = channels_.load();
  auto it = channels->find(channelID);
  if (it == channels->end()) return {nullptr, false};
  return {it->second, true};
}

base::Result<std::shared_ptr<gateway::Channel>> ChannelPoolImpl::Register(const base::Context&,
                                                                          const base::Uuid& channelID,
                                                                          const gateway::ChannelConfig& config) {
  std::unique_lock lock(mu_);
  // The wait releases the mutex, so the map is loaded only afterwards: of two callers waiting for
  // one id, the second finds the instance the first created.
  leftCv_.wait(lock, [&] { return !leaving_.contains(channelID); });
  const auto channels = channels_.load();
  if (auto it = channels->find(channelID); it != channels->end()) return it->second;
  auto created = factory_->Create(channelID, config);
  // Nothing has been published yet, so a later call for this id tries the factory again.
  if (!created) return base::Fail(created.error());
  publish([&](channelMap& m) { m.emplace(channelID, *created); });
  log_.Info("channel registered in pool", {{"channelId", channelID.String()}});
  return *created;
}

void ChannelPoolImpl::Remove(const base::Uuid& channelID) {
  // An instance may remove itself from its own task: this reference keeps it alive until its Disconnect returns.
  std::shared_ptr<gateway::Channel> held;
  {
    std::lock_guard lock(mu_);
    const auto channels = channels_.load();
    auto it = channels->find(channelID);
    if (it == channels->end()) return;
    held = it->second;
    publish([&](channelMap& m) { m.erase(channelID); });
    // Done under the same lock as the erase; otherwise a Register in between would find the id in
    // neither place and create a second instance.
    leaving_.insert(channelID);
  }
  // Declared after the locked block because left() takes the mutex itself.
  leaveGuard done{[&] { left({channelID}); }};
  (void)held->Disconnect();
  log_.Info("channel removed from pool", {{"channelId", channelID.String()}});
}

void ChannelPoolImpl::DisconnectAll() {
  std::shared_ptr<const channelMap> held;
  std::vector<base::Uuid> ids;
  {
    std::lock_guard lock(mu_);
    held = channels_.load();
    // Swapping in an empty map takes every instance out at once; held keeps the old map, and so
    // its channels, alive for the loop below.
    channels_.store(std::make_shared<const channelMap>());
    for (const auto& [id, ch] : *held) {
      ids.push_back(id);
      leaving_.insert(id);
    }
  }
  // One guard covers all the ids, so a Register of any of them waits until the whole loop has
  // ended.
  leaveGuard done{[&] { left(ids); }};
  for (const auto& [id, ch] : *held) {
    (void)gateway::DisconnectForGatewayStop(*ch);
    log_.Info("disconnected channel", {{"channelId", id.String()}});
  }
}

}  // namespace tolm::gateway::channel::pool
