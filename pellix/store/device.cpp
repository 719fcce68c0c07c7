#include "pellix/store/device.h"

#include "pellix/store/errors.h"
#include "pellix/store/noop.h"

namespace pellix::store {

base::Status Device::Save(const base::Context& ctx) {
  if (Deleted) return base::Fail(ErrDeviceDeleted);
  return Container->PutDevice(ctx, *this);
}

base::Status Device::Delete(const base::Context& ctx) {
  if (Deleted) return base::Ok();
  if (auto s = Container->DeleteDevice(ctx, *this); !s) return s;
  ID.reset();
  LID = JID{};
  Deleted = true;
  SetAllStores(std::make_shared<NoopStore>(ErrDeviceDeleted));
  return base::Ok();
}

void Device::SetAllStores(const std::shared_ptr<AllSessionSpecificStores>& stores) {
  Identities = stores;
  Sessions = stores;
  PreKeys = stores;
  SenderKeys = stores;
  AppStateKeys = stores;
  AppState = stores;
  Contacts = stores;
  ChatSettings = stores;
  MsgSecrets = stores;
  PrivacyTokens = stores;
  NCTSalt = stores;
  EventBuffer = stores;
}

base::Result<JID> Device::GetAltJID(const base::Context& ctx, const JID& jid) const {
  if (jid.Server == types::DefaultUserServer) return LIDs->GetLIDForPN(ctx, jid);
  if (jid.Server == types::HiddenUserServer) return LIDs->GetPNForLID(ctx, jid);
  return JID{};
}

}  // namespace pellix::store
