/*
 * Exercises Set and Decode on the sub-protocol oneof, then the presence rules that the generated
 * messages bring to it. The round trips start from a typed message, wrap it in a holder and open
 * it again. The refusals cover a case that is not set, a wrong version and a null holder.
 */
#include "pellix/proto/waMsgApplication/sub_protocol.h"

#include <gtest/gtest.h>

#include <string>

#include "pellix/proto/armadilloutil/armadilloutil.h"

namespace WAMsgApplication {
namespace {

using pellix::proto::armadilloutil::ErrUnsupportedVersion;
using Holder = MessageApplication_SubProtocolPayload;

TEST(SubProtocolPayloadTest, SetThenDecodeConsumerMessage) {
  WAConsumerApplication::ConsumerApplication sent;
  sent.mutable_payload()->mutable_content()->mutable_messagetext()->set_text("hi");

  Holder holder;
  holder.mutable_armadillo()->set_version(1);  // another case, replaced by Set
  ASSERT_TRUE(Set(holder, sent).has_value());
  EXPECT_EQ(holder.subProtocol_case(), Holder::kConsumerMessage);
  EXPECT_EQ(holder.consumermessage().version(), 1);

  WAConsumerApplication::ConsumerApplication received;
  ASSERT_TRUE(Decode(&holder, received).has_value());
  EXPECT_EQ(received.SerializeAsString(), sent.SerializeAsString());

  // The other decodable cases are absent envelopes now.
  WAArmadilloApplication::Armadillo armadillo;
  // The holder has a consumer message, so has_armadillo is false and the version compared with 1
  // is 0, not the consumer envelope's own 1.
  auto status = Decode(&holder, armadillo);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Text(),
            "unsupported subprotocol version 0 in WAArmadilloApplication.Armadillo (expected 1)");
}

TEST(SubProtocolPayloadTest, ArmadilloAndMultiDeviceRoundTrip) {
  WAArmadilloApplication::Armadillo armadillo;
  armadillo.mutable_payload()->mutable_content()->mutable_networkverificationmessage()->set_codetext("1234");
  Holder holder;
  ASSERT_TRUE(Set(holder, armadillo).has_value());
  WAArmadilloApplication::Armadillo got;
  ASSERT_TRUE(Decode(&holder, got).has_value());
  EXPECT_EQ(got.payload().content().networkverificationmessage().codetext(), "1234");

  WAMultiDevice::MultiDevice md;
  md.mutable_payload()->mutable_applicationdata()->mutable_appstatesynckeyrequest()->add_keyids()->set_keyid("k");
  // Reuses the holder that still carries the Armadillo envelope, so this Set also has to switch
  // the case.
  ASSERT_TRUE(Set(holder, md).has_value());
  EXPECT_EQ(holder.subProtocol_case(), Holder::kMultiDevice);
  WAMultiDevice::MultiDevice md_got;
  ASSERT_TRUE(Decode(&holder, md_got).has_value());
  EXPECT_EQ(md_got.SerializeAsString(), md.SerializeAsString());
}

TEST(SubProtocolPayloadTest, MultiDeviceOfVersionTwoIsRefused) {
  Holder holder;
  // No payload is set: the version alone is enough for the refusal.
  holder.mutable_multidevice()->set_version(2);
  WAMultiDevice::MultiDevice out;
  auto status = Decode(&holder, out);
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().Is(ErrUnsupportedVersion));
  EXPECT_EQ(status.error().Text(), "unsupported subprotocol version 2 in WAMultiDevice.MultiDevice (expected 1)");
  EXPECT_FALSE(Decode(nullptr, out).has_value());
}

TEST(SubProtocolPayloadTest, OneofCasesAndPresenceOnTheWire) {
  MessageApplication_Payload payload;
  payload.mutable_subprotocol()->set_futureproof(WACommon::PLACEHOLDER);
  payload.mutable_corecontent();  // replaces subProtocol
  EXPECT_EQ(payload.content_case(), MessageApplication_Payload::kCoreContent);
  // 0x0a is field 1 and its length is 0: an empty coreContent is still written, and nothing of the
  // replaced subProtocol remains.
  EXPECT_EQ(payload.SerializeAsString(), std::string("\x0a\x00", 2));

  Holder future_proof_only;
  future_proof_only.set_futureproof(WACommon::PLACEHOLDER);
  // PLACEHOLDER is 0, yet the field has explicit presence, so setting it writes the tag 0x08 and
  // the zero.
  EXPECT_EQ(future_proof_only.SerializeAsString(), std::string("\x08\x00", 2));
  Holder read;
  ASSERT_TRUE(read.ParseFromString(std::string("\x08\x00", 2)));
  // futureProof lies outside the oneof, so a holder can carry it with no case set.
  EXPECT_EQ(read.subProtocol_case(), Holder::SUBPROTOCOL_NOT_SET);
  EXPECT_FALSE(read.has_consumermessage() || read.has_businessmessage() || read.has_paymentmessage() ||
               read.has_multidevice() || read.has_voip() || read.has_armadillo());

  MessageApplication_Metadata metadata;
  // Setting a oneof member selects it even when the value is empty; the wire keeps that as field 3
  // with length 0.
  metadata.set_ephemeralsharedsecret("");
  EXPECT_EQ(metadata.ephemeral_case(), MessageApplication_Metadata::kEphemeralSharedSecret);
  EXPECT_EQ(metadata.SerializeAsString(), std::string("\x1a\x00", 2));
}

}  // namespace
}  // namespace WAMsgApplication
