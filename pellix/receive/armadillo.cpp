// Version-3 parts: the Messenger and Instagram application transport, decoded down to its sub-protocol message and
// delivered as an FBMessage event.
#include "pellix/proto/armadilloutil/armadilloutil.h"
#include "pellix/proto/proto_util.h"
#include "pellix/proto/waMsgTransport/payload_decode.h"
#include "pellix/receive/receiver.h"

namespace pellix::receive {

using base::Error;
using base::Fail;
using Application = WAMsgApplication::MessageApplication;

namespace {

// Decodes one sub-protocol envelope as T, accepting version 1, and moves the result into the
// variant that the event holds. An envelope with version 2 comes back as an error.
template <class T>
base::Result<proto::MessageApplicationSub> Open(const WACommon::SubProtocol& sub) {
  T target;
  if (auto s = proto::armadilloutil::Unmarshal(target, &sub, 1); !s) return Fail(s.error());
  return proto::MessageApplicationSub(std::move(target));
}

// Decodes the Messenger layer in two steps: the application message first, then the one
// sub-protocol message inside it. Content that is not a sub-protocol is an error that names its
// kind.
base::Status decodeFBArmadillo(const WAMsgTransport::MessageTransport& transport, events::FBMessage& out) {
  auto app = std::make_shared<Application>();
  if (auto s = WAMsgTransport::DecodeFB(transport.has_payload() ? &transport.payload() : nullptr, *app); !s) {
    return Fail(Error::Wrap("failed to unmarshal application", s.error()));
  }
  // Stored before the payload is looked at, so the application stays in the event when a check
  // below fails. An application without a payload is a success with no Message.
  out.FBApplication = app;
  if (!app->has_payload()) return base::Ok();
  const auto& payload = app->payload();
  switch (payload.content_case()) {
    case Application::Payload::kCoreContent:
      return Fail(Error::New("unsupported core content payload"));
    case Application::Payload::kSignal:
      return Fail(Error::New("unsupported signal payload"));
    case Application::Payload::kApplicationData:
      return Fail(Error::New("unsupported application data payload"));
    case Application::Payload::kSubProtocol:
      break;
    default:
      return Fail(Error::New("unsupported application payload content type: <nil>"));
  }
  const auto& sub = payload.subprotocol();
  // Starts as a failure, so an unset sub-protocol that falls through to the default case ends in
  // this error.
  base::Result<proto::MessageApplicationSub> decoded = Fail(Error::New("unsupported subprotocol type: <nil>"));
  switch (sub.subProtocol_case()) {
    case Application::SubProtocolPayload::kConsumerMessage:
      decoded = Open<WAConsumerApplication::ConsumerApplication>(sub.consumermessage());
      break;
    case Application::SubProtocolPayload::kMultiDevice:
      decoded = Open<WAMultiDevice::MultiDevice>(sub.multidevice());
      break;
    case Application::SubProtocolPayload::kArmadillo:
      decoded = Open<WAArmadilloApplication::Armadillo>(sub.armadillo());
      break;
    case Application::SubProtocolPayload::kPaymentMessage:
      // Payment, business and voip envelopes are wrapped as they are. They do not go through Open,
      // so neither their version nor their payload is checked here.
      decoded = proto::MessageApplicationSub(proto::Unsupported_PaymentApplication{sub.paymentmessage()});
      break;
    case Application::SubProtocolPayload::kBusinessMessage:
      decoded = proto::MessageApplicationSub(proto::Unsupported_BusinessApplication{sub.businessmessage()});
      break;
    case Application::SubProtocolPayload::kVoip:
      decoded = proto::MessageApplicationSub(proto::Unsupported_Voip{sub.voip()});
      break;
    default:
      break;
  }
  // Message is assigned after success alone, so a failed sub-protocol leaves it empty.
  if (!decoded) return Fail(decoded.error());
  out.Message = std::move(*decoded);
  return base::Ok();
}

// Decodes the Instagram layer, where the transport payload directly holds the add, delete or
// supplement message. There is no nested application as in the Messenger layer, so FBApplication
// stays unset.
base::Status decodeIGArmadillo(const WAMsgTransport::MessageTransport& transport, events::FBMessage& out) {
  auto ig = std::make_shared<InstamadilloTransportPayload::TransportPayload>();
  if (auto s = WAMsgTransport::DecodeIG(transport.has_payload() ? &transport.payload() : nullptr, *ig); !s) {
    return Fail(Error::Wrap("failed to unmarshal IG transport", s.error()));
  }
  out.IGTransport = ig;
  switch (ig->transportPayload_case()) {
    case InstamadilloTransportPayload::TransportPayload::kAdd:
      out.Message = proto::MessageApplicationSub(ig->add());
      break;
    case InstamadilloTransportPayload::TransportPayload::kDelete:
      out.Message = proto::MessageApplicationSub(ig->delete_());
      break;
    case InstamadilloTransportPayload::TransportPayload::kSupplement:
      out.Message = proto::MessageApplicationSub(ig->supplement());
      break;
    // A payload with none of the three contents still succeeds: IGTransport is set and Message
    // stays empty.
    default:
      break;
  }
  return base::Ok();
}

}  // namespace

// Transport decoding keeps what it decoded on every path, so the caller can still process the sender key.
base::Status decodeArmadillo(ByteView data, events::FBMessage& out) {
  auto transport = std::make_shared<WAMsgTransport::MessageTransport>();
  if (auto s = proto::Decode(AsText(data), *transport); !s) {
    return Fail(Error::Wrap("failed to unmarshal transport", s.error()));
  }
  // Set as soon as the outer transport parses and before the later layers can fail. A success from
  // this function therefore means that Transport is not null.
  out.Transport = transport;
  if (!transport->has_payload()) return base::Ok();
  // An absent applicationPayload reads as version 0 through the default instance and ends in the
  // unsupported-version error below.
  const int32_t version = transport->payload().applicationpayload().version();
  switch (version) {
    case WAMsgTransport::kMessageApplicationVersion:
      return decodeFBArmadillo(*transport, out);
    case WAMsgTransport::kTransportPayloadVersion:
      return decodeIGArmadillo(*transport, out);
    default:
      // The text adds the number that was found, as in "unsupported subprotocol version 4 in
      // MessageTransport", while the original error is attached as the cause.
      return Fail(Error::WithCause(proto::armadilloutil::ErrUnsupportedVersion.Text() + " " + std::to_string(version) +
                                       " in MessageTransport",
                                   proto::armadilloutil::ErrUnsupportedVersion));
  }
}

// Turns decrypted bytes into an FBMessage event, handling a sender key on the way. The first
// result is what dispatchEvent returned, or false if nothing was dispatched; the second is true
// when decoding failed.
std::pair<bool, bool> Receiver::handleDecryptedArmadillo(const base::Context& ctx, const types::MessageInfo& info,
                                                         ByteView plaintext, int64_t retry_count) {
  events::FBMessage evt;
  if (auto s = decodeArmadillo(plaintext, evt); !s) {
    core_.logger()->Warnf("Failed to decode armadillo message from {}: {}", info.SourceString(), s.error().Text());
    return {false, true};
  }
  evt.Info = info;
  evt.RetryCount = retry_count;
  // Transport is set here because decoding succeeded. Absent protocol or ancillary parts read as
  // defaults, for which has_skdm() is false.
  const auto& ancillary = evt.Transport->protocol().ancillary();
  if (ancillary.has_skdm()) {
    // A sender key belongs to a group chat, so elsewhere it is logged and dropped. This runs
    // before the dispatch, so the key is handled even when there is no event to deliver.
    if (info.IsGroup) {
      handleSenderKeyDistributionMessage(ctx, info.Chat, info.Sender,
                                         ancillary.skdm().axolotlsenderkeydistributionmessage());
    } else {
      core_.logger()->Warnf("Got sender key distribution message in non-group chat from {}", info.Sender.String());
    }
  }
  // An application without a decoded message is still delivered. A transport with no payload, or
  // an Instagram one without content, has neither and ends at {false, false}.
  if (evt.Message || evt.FBApplication) {
    // evt is moved from here, and with it Transport, so ancillary must not be used after this
    // line.
    return {core_.dispatchEvent(events::Event::Make(std::move(evt))), false};
  }
  return {false, false};
}

}  // namespace pellix::receive
