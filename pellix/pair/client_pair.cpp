// The pairing operations of the client, forwarded to its pairing feature.
#include "pellix/client.h"
#include "pellix/pair/pairing.h"

namespace pellix {

base::Result<base::Chan<pair::QRChannelItem>> Client::GetQRChannel(const base::Context& ctx) {
  if (IsConnected()) return base::Fail(ErrQRAlreadyConnected);
  if (Store->GetID().has_value()) return base::Fail(ErrQRStoreContainsID);
  // The removal runs on a client task (see qrChannel), so the client is alive whenever it runs.
  auto ch = pair_->newQRChannel(ctx, [this](uint32_t id) { RemoveEventHandler(id); });
  ch->SetHandlerID(AddEventHandlerWithSuccessStatus([ch](const events::Event& evt) {
    ch->handleEvent(evt);
    return true;
  }));
  return ch->Output();
}

base::Result<std::string> Client::PairPhone(const base::Context& ctx, const std::string& phone,
                                            bool showPushNotification, const pair::PairClientType& clientType,
                                            const std::string& clientDisplayName) {
  return pair_->PairPhone(ctx, phone, showPushNotification, clientType, clientDisplayName);
}

base::Status Client::SendPasskeyResponse(const base::Context& ctx, const types::WebAuthnResponse& response) {
  return pair_->SendPasskeyResponse(ctx, response);
}

base::Status Client::SendPasskeyConfirmation(const base::Context& ctx) { return pair_->SendPasskeyConfirmation(ctx); }

}  // namespace pellix
