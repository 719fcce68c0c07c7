#include "pellix/proto/waMsgTransport/payload_decode.h"

#include "pellix/proto/armadilloutil/armadilloutil.h"

namespace WAMsgTransport {
namespace {

const WACommon::SubProtocol* ApplicationPayload(const MessageTransport_Payload* payload) {
  return payload != nullptr && payload->has_applicationpayload() ? &payload->applicationpayload() : nullptr;
}

}  // namespace

base::Status DecodeFB(const MessageTransport_Payload* payload, WAMsgApplication::MessageApplication& out) {
  out.Clear();
  return pellix::proto::armadilloutil::Unmarshal(out, ApplicationPayload(payload), kMessageApplicationVersion);
}

base::Status DecodeIG(const MessageTransport_Payload* payload, InstamadilloTransportPayload::TransportPayload& out) {
  out.Clear();
  return pellix::proto::armadilloutil::Unmarshal(out, ApplicationPayload(payload), kTransportPayloadVersion);
}

}  // namespace WAMsgTransport
