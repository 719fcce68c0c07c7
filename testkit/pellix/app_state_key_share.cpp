/*
 * Wraps the service's current key share in a protocol message, has the phone encrypt its
 * serialized bytes for one device, and injects the resulting node into the scripted service.
 * Encryption failures are passed on; a failed injection gets an error of its own.
 */
#include "testkit/pellix/app_state_key_share.h"

namespace testkit {

WAWebProtobufsE2E::Message AppStateKeyShareMessage(const AppStateService& app_state) {
  WAWebProtobufsE2E::Message m;
  auto* pm = m.mutable_protocolmessage();
  pm->set_type(WAWebProtobufsE2E::ProtocolMessage::APP_STATE_SYNC_KEY_SHARE);
  *pm->mutable_appstatesynckeyshare() = app_state.KeyShare();
  return m;
}

base::Status ShareAppStateKeys(ScriptedService& service, FakeDevice& phone, const pellix::types::JID& device,
                               const AppStateService& app_state, const std::string& id) {
  const std::string bytes = AppStateKeyShareMessage(app_state).SerializeAsString();
  auto node = phone.Message(device, pellix::AsBytes(bytes), id);
  if (!node) return base::Fail(node.error());
  // Messages between the account's own devices travel as peer messages.
  node->Attrs["category"] = std::string("peer");
  if (!service.Inject(*node)) return base::Fail(base::Error::New("the service could not deliver the key share"));
  return base::Ok();
}

}  // namespace testkit
