// The records of a Messenger-transport send: the application record around the content with its franking key, the
// franking tag, and the transport records that carry it (one per device, or one for a whole group).
#pragma once

#include <google/protobuf/message.h>

#include <cstdint>
#include <string>

#include "base/error.h"
#include "pellix/types/jid.h"
#include "pellix/util/bytes.h"
#include "waMsgApplication/WAMsgApplication.pb.h"
#include "waMsgTransport/WAMsgTransport.pb.h"

namespace pellix::send {

// The "v" of every encrypted part of this transport.
inline constexpr int FBMessageVersion = 3;
// Of the application record inside a transport record.
inline constexpr int32_t FBMessageApplicationVersion = 2;
// Of the two sub-protocols inside an application record.
inline constexpr int32_t FBConsumerMessageVersion = 1;
inline constexpr int32_t FBArmadilloMessageVersion = 1;

namespace fbtransport {
using MessageApplication = WAMsgApplication::MessageApplication;
using Metadata = WAMsgApplication::MessageApplication_Metadata;
using MessageTransport = WAMsgTransport::MessageTransport;
using Payload = WAMsgTransport::MessageTransport_Payload;
using SenderKeyDistributionMessage = WAMsgTransport::MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage;
using DeviceSentMessage = WAMsgTransport::MessageTransport_Protocol_Integral_DeviceSentMessage;
}  // namespace fbtransport

// Puts the encoded content (a consumer-application or an armadillo record; anything else is refused) into a new
// application record. `metadata` (none: a new empty one) gets franking version 0 and a fresh 32-byte franking key
// and is copied in.
base::Result<fbtransport::MessageApplication> buildMessageApplication(const google::protobuf::Message& content,
                                                                      fbtransport::Metadata& metadata);

// HMAC-SHA256 under the franking key over the encoded application record.
Bytes frankingTag(ByteView frankingKey, ByteView encodedApplication);

// The application record as the payload shared by every device.
fbtransport::Payload transportPayload(std::string encodedApplication);

// The copy note the account's own devices get: where the message went, with an empty participant hash.
fbtransport::DeviceSentMessage deviceSentMessage(const types::JID& destination);

// A group's sender key as the record a member's transport record carries.
fbtransport::SenderKeyDistributionMessage senderKeyDistribution(std::string groupID, ByteView distribution);

// One device's record: the shared payload (none for a group member), fresh padding, the copy note for the account's
// own devices and the group's sender key, each when given.
fbtransport::MessageTransport deviceTransport(const fbtransport::Payload* payload,
                                              const fbtransport::SenderKeyDistributionMessage* skdm,
                                              const fbtransport::DeviceSentMessage* dsm);

// The record a group's sender key encrypts once for all members, with the directive to back the message up.
fbtransport::MessageTransport groupTransport(const fbtransport::Payload& payload, const std::string& id);

}  // namespace pellix::send
