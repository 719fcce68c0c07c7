/*
 * Builds the nested records of a send. buildMessageApplication wraps the content and draws the
 * franking key; the encoded result is what frankingTag authenticates and what transportPayload
 * embeds. deviceTransport and groupTransport then set that payload, a sender key or both beside
 * fresh padding. The tag covers exact bytes, so the encoding that was tagged must also be the one
 * that is sent.
 */
#include "pellix/send/messenger_transport.h"

#include "pellix/send/padding.h"
#include "pellix/util/hashutil/hashutil.h"
#include "waArmadilloApplication/WAArmadilloApplication.pb.h"
#include "waConsumerApplication/WAConsumerApplication.pb.h"
#include "pellix/proto/waMsgApplication/sub_protocol.h"

namespace pellix::send {

using base::Error;
using base::Fail;
using namespace fbtransport;

namespace {

// The padding lives inside the record here, not after it: 1 to 15 bytes, each holding the count.
std::string freshPadding() {
  // Padding an empty plaintext yields the padding bytes alone, ready for the record's own padding
  // field.
  const Bytes padding = padMessage({});
  return ToString(padding);
}

}  // namespace

base::Result<MessageApplication> buildMessageApplication(const google::protobuf::Message& content,
                                                         Metadata& metadata) {
  MessageApplication app;
  auto* sub = app.mutable_payload()->mutable_subprotocol();
  // The runtime type of the content picks the sub-protocol; a record of another type is refused,
  // with its full name in the error.
  if (const auto* consumer = dynamic_cast<const WAConsumerApplication::ConsumerApplication*>(&content)) {
    if (auto s = WAMsgApplication::Set(*sub, *consumer); !s) {
      return Fail(Error::Wrap("failed to marshal consumer message", s.error()));
    }
  } else if (const auto* armadillo = dynamic_cast<const WAArmadilloApplication::Armadillo*>(&content)) {
    if (auto s = WAMsgApplication::Set(*sub, *armadillo); !s) {
      return Fail(Error::Wrap("failed to marshal armadillo message", s.error()));
    }
  } else {
    return Fail(Error::New("unsupported message type " + content.GetDescriptor()->full_name()));
  }
  sub->set_futureproof(WACommon::PLACEHOLDER);
  metadata.set_frankingversion(0);
  // Written to the caller's metadata before the copy, so the caller can compute the tag with the
  // same key that travels in the record. A key already set there is replaced.
  metadata.set_frankingkey(ToString(RandomBytes(32)));
  *app.mutable_metadata() = metadata;
  return app;
}

Bytes frankingTag(ByteView frankingKey, ByteView encodedApplication) {
  return hashutil::HMACSHA256(frankingKey, encodedApplication);
}

Payload transportPayload(std::string encodedApplication) {
  Payload payload;
  auto* app = payload.mutable_applicationpayload();
  app->set_payload(std::move(encodedApplication));
  app->set_version(FBMessageApplicationVersion);
  payload.set_futureproof(WACommon::PLACEHOLDER);
  return payload;
}

DeviceSentMessage deviceSentMessage(const types::JID& destination) {
  DeviceSentMessage dsm;
  dsm.set_destinationjid(destination.String());
  dsm.set_phash("");
  return dsm;
}

SenderKeyDistributionMessage senderKeyDistribution(std::string groupID, ByteView distribution) {
  SenderKeyDistributionMessage skdm;
  skdm.set_groupid(std::move(groupID));
  skdm.set_axolotlsenderkeydistributionmessage(ToString(distribution));
  return skdm;
}

// Asking for the mutable ancillary part marks it as present even when no sender key is given, so a
// device record has both an integral and an ancillary part either way.
MessageTransport deviceTransport(const Payload* payload, const SenderKeyDistributionMessage* skdm,
                                 const DeviceSentMessage* dsm) {
  MessageTransport t;
  if (payload != nullptr) *t.mutable_payload() = *payload;
  auto* integral = t.mutable_protocol()->mutable_integral();
  integral->set_padding(freshPadding());
  if (dsm != nullptr) *integral->mutable_dsm() = *dsm;
  auto* ancillary = t.mutable_protocol()->mutable_ancillary();
  if (skdm != nullptr) *ancillary->mutable_skdm() = *skdm;
  return t;
}

MessageTransport groupTransport(const Payload& payload, const std::string& id) {
  MessageTransport t;
  *t.mutable_payload() = payload;
  t.mutable_protocol()->mutable_integral()->set_padding(freshPadding());
  auto* backup = t.mutable_protocol()->mutable_ancillary()->mutable_backupdirective();
  // The directive names the message by the same ID that the send uses.
  backup->set_messageid(id);
  backup->set_actiontype(MessageTransport::Protocol::Ancillary::BackupDirective::UPSERT);
  return t;
}

}  // namespace pellix::send
