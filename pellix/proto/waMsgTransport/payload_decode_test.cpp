/*
 * Drives DecodeFB and DecodeIG over envelopes with matching, foreign, absent and malformed
 * content, then checks field numbers and presence in the transport messages. SampleApplication
 * supplies a filled message and TransportAround wraps a message at a version the test chooses, so
 * that one envelope can be offered to both decoders.
 */
#include "pellix/proto/waMsgTransport/payload_decode.h"

#include <gtest/gtest.h>

#include <string>

#include "pellix/proto/armadilloutil/armadilloutil.h"

namespace WAMsgTransport {
namespace {

using pellix::proto::armadilloutil::ErrUnsupportedVersion;

// The consumer payload is the plain text "inner" rather than an encoded message: DecodeFB opens
// only the outer envelope, so the nested one is carried as it is.
WAMsgApplication::MessageApplication SampleApplication() {
  WAMsgApplication::MessageApplication app;
  app.mutable_metadata()->set_frankingkey(std::string(32, '\x07'));
  app.mutable_metadata()->set_frankingversion(0);
  auto* sub = app.mutable_payload()->mutable_subprotocol();
  sub->set_futureproof(WACommon::PLACEHOLDER);
  sub->mutable_consumermessage()->set_payload("inner");
  sub->mutable_consumermessage()->set_version(1);
  return app;
}

// The version is not derived from the type of inner, so the caller has to pass the one its decoder
// expects: 2 for a message application, 3 for an Instagram payload.
MessageTransport TransportAround(const google::protobuf::Message& inner, int32_t version) {
  MessageTransport transport;
  auto* payload = transport.mutable_payload();
  payload->mutable_applicationpayload()->set_payload(inner.SerializeAsString());
  payload->mutable_applicationpayload()->set_version(version);
  payload->set_futureproof(WACommon::PLACEHOLDER);
  return transport;
}

TEST(MessageTransportDecodeTest, MessengerPayloadOpensAsMessageApplicationOnly) {
  const auto sent = SampleApplication();
  const MessageTransport transport = TransportAround(sent, 2);

  WAMsgApplication::MessageApplication app;
  ASSERT_TRUE(DecodeFB(&transport.payload(), app).has_value());
  EXPECT_EQ(app.SerializeAsString(), sent.SerializeAsString());

  InstamadilloTransportPayload::TransportPayload ig;
  // The refusal rests on version 2 against 3, not on whether the bytes would parse as the other
  // type.
  auto status = DecodeIG(&transport.payload(), ig);
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().Is(ErrUnsupportedVersion));
  EXPECT_EQ(status.error().Text(),
            "unsupported subprotocol version 2 in InstamadilloTransportPayload.TransportPayload (expected 3)");
}

TEST(MessageTransportDecodeTest, InstagramPayloadOpensAtVersionThree) {
  InstamadilloTransportPayload::TransportPayload sent;
  sent.mutable_delete_()->set_messageotid("abc");
  const MessageTransport transport = TransportAround(sent, 3);

  InstamadilloTransportPayload::TransportPayload ig;
  ASSERT_TRUE(DecodeIG(&transport.payload(), ig).has_value());
  EXPECT_EQ(ig.delete_().messageotid(), "abc");

  WAMsgApplication::MessageApplication app;
  auto status = DecodeFB(&transport.payload(), app);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Text(),
            "unsupported subprotocol version 3 in WAMsgApplication.MessageApplication (expected 2)");
}

TEST(MessageTransportDecodeTest, AbsentPayloadIsVersionZeroAndLeavesAnEmptyMessage) {
  // Starts out filled so that the size check below proves the reset; an empty message would pass
  // without one.
  WAMsgApplication::MessageApplication app = SampleApplication();  // reset by the call
  auto status = DecodeFB(nullptr, app);
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().Is(ErrUnsupportedVersion));
  EXPECT_EQ(status.error().Text(),
            "unsupported subprotocol version 0 in WAMsgApplication.MessageApplication (expected 2)");
  EXPECT_EQ(app.ByteSizeLong(), 0u);

  MessageTransport_Payload no_application;  // futureProof alone
  no_application.set_futureproof(WACommon::NO_PLACEHOLDER);
  // A payload without applicationPayload ends like the null one: version 0 against 2.
  EXPECT_FALSE(DecodeFB(&no_application, app).has_value());
}

TEST(MessageTransportDecodeTest, VersionTwoWithEmptyPayloadIsAnEmptyApplication) {
  MessageTransport_Payload payload;
  // Unlike the absent envelope above, this one is present with the right version, and zero bytes
  // are a valid encoding of a message with no fields set.
  payload.mutable_applicationpayload()->set_version(2);
  WAMsgApplication::MessageApplication app;
  ASSERT_TRUE(DecodeFB(&payload, app).has_value());
  EXPECT_EQ(app.ByteSizeLong(), 0u);
}

TEST(MessageTransportDecodeTest, MalformedApplicationBytesFailUnwrapped) {
  MessageTransport_Payload payload;
  // The right version gets the call past the version check, so the failure comes from the bytes:
  // each 0xff sets the continuation bit, leaving the first tag unfinished.
  payload.mutable_applicationpayload()->set_version(2);
  payload.mutable_applicationpayload()->set_payload(std::string("\xff\xff\xff", 3));
  WAMsgApplication::MessageApplication app;
  auto status = DecodeFB(&payload, app);
  ASSERT_FALSE(status.has_value());
  // Callers can thus tell broken bytes from a version they do not handle.
  EXPECT_FALSE(status.error().Is(ErrUnsupportedVersion));
}

TEST(MessageTransportWireTest, FieldNumbersOnTheWire) {
  DeviceListMetadata metadata;
  metadata.set_recipienttimestamp(5);
  // A tag is the field number * 8 plus the wire type: 9 * 8 + 0 = 0x48 here, and 3 * 8 + 0 = 0x18
  // for futureProof below.
  EXPECT_EQ(metadata.SerializeAsString(), std::string("\x48\x05", 2));  // field 9, varint

  MessageTransport_Payload future_proof_only;
  future_proof_only.set_futureproof(WACommon::PLACEHOLDER);
  EXPECT_EQ(future_proof_only.SerializeAsString(), std::string("\x18\x00", 2));  // field 3, present although 0

  MessageTransport_Payload decoded;
  ASSERT_TRUE(decoded.ParseFromString(std::string("\x18\x00", 2)));
  EXPECT_TRUE(decoded.has_futureproof());
  EXPECT_EQ(decoded.futureproof(), WACommon::PLACEHOLDER);
  EXPECT_FALSE(decoded.has_applicationpayload());

  DeviceListMetadata read;
  ASSERT_TRUE(read.ParseFromString(std::string("\x48\x05", 2)));
  EXPECT_FALSE(read.has_sendertimestamp());
  EXPECT_EQ(read.recipienttimestamp(), 5u);
}

}  // namespace
}  // namespace WAMsgTransport
