// The Client's Messenger-transport send, forwarding to the send feature.
#include "pellix/client.h"
#include "pellix/send/messenger_sender.h"

namespace pellix {

// Passes its arguments on and returns the sender's response and status as they come. The metadata
// pointer is handed over without a null check, and extra is this call's own copy.
std::pair<SendResponse, base::Status> Client::SendFBMessage(const base::Context& ctx, const types::JID& to,
                                                            const google::protobuf::Message& message,
                                                            WAMsgApplication::MessageApplication_Metadata* metadata,
                                                            std::vector<SendRequestExtra> extra) {
  return messengerSender_->SendFBMessage(ctx, to, message, metadata, extra);
}

}  // namespace pellix
