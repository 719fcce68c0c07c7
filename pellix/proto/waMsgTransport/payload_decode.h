// Opening the application payload of a MessageTransport: a message application for Messenger accounts, an
// Instagram transport payload for Instagram accounts, told apart by the envelope's version.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "instamadilloTransportPayload/InstamadilloTransportPayload.pb.h"
#include "waMsgApplication/WAMsgApplication.pb.h"
#include "waMsgTransport/WAMsgTransport.pb.h"

namespace WAMsgTransport {

inline constexpr int32_t kMessageApplicationVersion = 2;
inline constexpr int32_t kTransportPayloadVersion = 3;

// Both take a null `payload` as one without applicationPayload. `out` is reset first: after a version mismatch it
// is empty, after undecodable bytes it holds what was read before the failure. futureProof is not looked at.
base::Status DecodeFB(const MessageTransport_Payload* payload, WAMsgApplication::MessageApplication& out);
base::Status DecodeIG(const MessageTransport_Payload* payload, InstamadilloTransportPayload::TransportPayload& out);

}  // namespace WAMsgTransport
