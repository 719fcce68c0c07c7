// The client's call operations, forwarded to the call feature.
#include "pellix/call/calls.h"
#include "pellix/client.h"

namespace pellix {

base::Status Client::RejectCall(const base::Context& ctx, const types::JID& callFrom, const std::string& callID) {
  return calls_->RejectCall(ctx, callFrom, callID);
}

}  // namespace pellix
