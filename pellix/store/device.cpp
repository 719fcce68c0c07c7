/*
 * Implements the device's construction, its identity snapshots and its life cycle of binding,
 * saving and deleting. All per-device store handles point at one GuardedStores, so a single Bind
 * or MarkDeleted changes what every one of them answers.
 */
#include "pellix/store/device.h"

#include "pellix/store/errors.h"

namespace pellix::store {

Device::Device(std::shared_ptr<DeviceContainer> container, std::shared_ptr<LIDStore> lids, log::LoggerPtr log)
    : Device(std::make_shared<GuardedStores>(), std::move(container), std::move(lids), std::move(log)) {}

// Members are initialised in declaration order, so the twelve handles copy guard before stores_
// takes it by move.
Device::Device(std::shared_ptr<GuardedStores> guard, std::shared_ptr<DeviceContainer> container,
               std::shared_ptr<LIDStore> lids, log::LoggerPtr log)
    : Log(log ? std::move(log) : log::Noop()),
      Identities(guard),
      Sessions(guard),
      PreKeys(guard),
      SenderKeys(guard),
      AppStateKeys(guard),
      AppState(guard),
      Contacts(guard),
      ChatSettings(guard),
      MsgSecrets(guard),
      PrivacyTokens(guard),
      NCTSalt(guard),
      EventBuffer(guard),
      LIDs(std::move(lids)),
      Container(std::move(container)),
      stores_(std::move(guard)),
      identity_(std::make_shared<const DeviceIdentity>()) {}

std::shared_ptr<const DeviceIdentity> Device::Identity() const {
  std::lock_guard lock(identityLock);
  return identity_;
}

// The lock spans copy, change and swap, so concurrent changes cannot overwrite each other. If
// change throws, the old snapshot stays published.
void Device::UpdateIdentity(const std::function<void(DeviceIdentity&)>& change) {
  std::lock_guard lock(identityLock);
  auto next = std::make_shared<DeviceIdentity>(*identity_);
  change(*next);
  identity_ = std::move(next);
}

base::Status Device::Save(const base::Context& ctx) {
  if (Deleted) return base::Fail(ErrDeviceDeleted);
  return Container->PutDevice(ctx, *this);
}

base::Status Device::Delete(const base::Context& ctx) {
  if (Deleted) return base::Ok();
  // The container goes first: if it fails, neither the identity nor the flags have been touched
  // and the caller can try again.
  if (auto s = Container->DeleteDevice(ctx, *this); !s) return s;
  UpdateIdentity([](DeviceIdentity& identity) {
    identity.ID.reset();
    identity.LID = JID{};
  });
  Deleted = true;
  stores_->MarkDeleted();
  return base::Ok();
}

void Device::SetAllStores(const std::shared_ptr<AllSessionSpecificStores>& stores) {
  if (stores_->Bind(stores)) Initialized = true;
}

base::Result<JID> Device::GetAltJID(const base::Context& ctx, const JID& jid) const {
  if (jid.Server == types::DefaultUserServer) return LIDs->GetLIDForPN(ctx, jid);
  if (jid.Server == types::HiddenUserServer) return LIDs->GetPNForLID(ctx, jid);
  return JID{};
}

}  // namespace pellix::store
