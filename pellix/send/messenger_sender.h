// Sending on the Messenger transport: application records in place of message content, one transport record per
// device with its padding inside, encrypted parts of version 3, and a franking tag on every message. Sends share the
// standard path's send lock, ack wait and device lookups.
#pragma once

#include <google/protobuf/message.h>

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "pellix/binary/node.h"
#include "pellix/core.h"
#include "pellix/delivery/recent_messages.h"
#include "pellix/send/messenger_attrs.h"
#include "pellix/send/messenger_transport.h"
#include "pellix/send/send_types.h"
#include "pellix/send/sender.h"
#include "pellix/signal_state.h"
#include "pellix/types/jid.h"
#include "pellix/util/bytes.h"

namespace pellix::send {

// The "franking" child of a message stanza, holding the franking tag.
binary::Node frankingNode(ByteView frankingTag);

class MessengerSender {
 public:
  MessengerSender(Core& core, Sender& sender, delivery::RecentMessages& recent)
      : core_(core), sender_(sender), recent_(recent) {}

  // `message` is a consumer-application or an armadillo record; `metadata` (may be null) is completed in place. Of
  // the extra, only ID, Peer and Timeout count. The response is filled as far as the send got, also beside an error.
  std::pair<SendResponse, base::Status> SendFBMessage(const base::Context& ctx, types::JID to,
                                                      const google::protobuf::Message& message,
                                                      fbtransport::Metadata* metadata,
                                                      std::span<const SendRequestExtra> extra);

  base::Result<SentStanza> sendDMV3(const base::Context& ctx, const types::JID& to, const types::JID& ownID,
                                    const std::string& id, ByteView messageApp, const messageAttrs& msgAttrs,
                                    ByteView frankingTag, MessageDebugTimings& timings);
  base::Result<SentStanza> sendGroupV3(const base::Context& ctx, const types::JID& to, const types::JID& ownID,
                                       const std::string& id, ByteView messageApp, const messageAttrs& msgAttrs,
                                       ByteView frankingTag, MessageDebugTimings& timings);

  // The "message" node for the devices of `participants` and that device list. The payload is absent for groups,
  // the sender key absent for one-to-one messages.
  base::Result<PreparedStanza> prepareMessageNodeV3(const base::Context& ctx, const types::JID& to,
                                                    const types::JID& ownID, const std::string& id,
                                                    const fbtransport::Payload* payload,
                                                    const fbtransport::SenderKeyDistributionMessage* skdm,
                                                    const messageAttrs& msgAttrs, ByteView frankingTag,
                                                    const std::vector<types::JID>& participants,
                                                    MessageDebugTimings& timings);

  // One "to" node per device that could be encrypted for (the sending device skipped; the account's other devices
  // get `dsm`); a device that fails is logged and left out, unless the send was cancelled.
  base::Result<binary::NodeList> encryptMessageForDevicesV3(const base::Context& ctx,
                                                            const std::vector<types::JID>& allDevices,
                                                            const types::JID& ownID, const std::string& id,
                                                            const fbtransport::Payload* payload,
                                                            const fbtransport::SenderKeyDistributionMessage* skdm,
                                                            const fbtransport::DeviceSentMessage* dsm,
                                                            const binary::AttrMap& encAttrs);
  base::Result<binary::Node> encryptMessageForDeviceAndWrapV3(const base::Context& ctx,
                                                              const fbtransport::Payload* payload,
                                                              const fbtransport::SenderKeyDistributionMessage* skdm,
                                                              const fbtransport::DeviceSentMessage* dsm,
                                                              const types::JID& to, const PreKeyBundle* bundle,
                                                              const binary::AttrMap& encAttrs);
  // The "enc" node for one device, from its stored session or, when given, a session built from its bundle; the
  // extra attributes overwrite the built ones.
  base::Result<binary::Node> encryptMessageForDeviceV3(const base::Context& ctx, const fbtransport::Payload* payload,
                                                       const fbtransport::SenderKeyDistributionMessage* skdm,
                                                       const fbtransport::DeviceSentMessage* dsm,
                                                       const types::JID& to, const PreKeyBundle* bundle,
                                                       const binary::AttrMap& extraAttrs);

 private:
  // encryptMessageForDeviceV3 inside an encryption batch; the devices whose stored identity it cleared are added to
  // `identityChanged`, for the caller to announce once the batch is over.
  base::Result<binary::Node> encryptInBatch(SignalState::EncryptionBatch& batch, const fbtransport::Payload* payload,
                                            const fbtransport::SenderKeyDistributionMessage* skdm,
                                            const fbtransport::DeviceSentMessage* dsm, const types::JID& to,
                                            const PreKeyBundle* bundle, const binary::AttrMap& extraAttrs,
                                            std::vector<types::JID>& identityChanged);
  base::Status runBatch(const base::Context& ctx, const std::vector<signal::Address>& addresses,
                        const std::function<base::Status(SignalState::EncryptionBatch&, std::vector<types::JID>&)>& fn);

  Core& core_;
  Sender& sender_;
  delivery::RecentMessages& recent_;
};

}  // namespace pellix::send
