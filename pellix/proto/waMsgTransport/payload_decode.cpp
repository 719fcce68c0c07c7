/*
 * Opens the one applicationPayload field as either of two message types. Both functions go through
 * UnmarshalField and differ in the target type and the version they demand, 2 or 3, so at most one
 * accepts a given envelope.
 */
#include "pellix/proto/waMsgTransport/payload_decode.h"

#include "pellix/proto/armadilloutil/armadilloutil.h"

namespace WAMsgTransport {
namespace {

namespace au = pellix::proto::armadilloutil;
using Payload = MessageTransport_Payload;

}  // namespace

base::Status DecodeFB(const Payload* payload, WAMsgApplication::MessageApplication& out) {
  return au::UnmarshalField(payload, &Payload::has_applicationpayload, &Payload::applicationpayload, out,
                            kMessageApplicationVersion);
}

base::Status DecodeIG(const Payload* payload, InstamadilloTransportPayload::TransportPayload& out) {
  return au::UnmarshalField(payload, &Payload::has_applicationpayload, &Payload::applicationpayload, out,
                            kTransportPayloadVersion);
}

}  // namespace WAMsgTransport
