/*
 * Checks the envelope codec from both ends: what packing writes, down to the exact bytes, and what
 * unpacking accepts or refuses. Most cases pack or hand-build an envelope, open it into a target
 * message and then inspect both the returned status and the target. The target's content matters
 * as much as the status, because a refused version must leave it alone while an accepted one must
 * replace it.
 */
#include "pellix/proto/armadilloutil/armadilloutil.h"

#include <gtest/gtest.h>

#include <string>

#include "waConsumerApplication/WAConsumerApplication.pb.h"
#include "waLidMigrationSyncPayload/WAWebProtobufLidMigrationSyncPayload.pb.h"
#include "waMsgApplication/WAMsgApplication.pb.h"

namespace pellix::proto::armadilloutil {
namespace {

using WAConsumerApplication::ConsumerApplication;

// Fills both the payload and the metadata, so a round trip has to carry two separate submessages.
ConsumerApplication SampleConsumer() {
  ConsumerApplication app;
  app.mutable_payload()->mutable_content()->mutable_messagetext()->set_text("hello");
  app.mutable_metadata()->set_specialtextsize(ConsumerApplication::Metadata::LARGE);
  return app;
}

TEST(SubProtocolCodecTest, RoundTripAtTheSameVersion) {
  const ConsumerApplication sent = SampleConsumer();
  auto record = Marshal(&sent, 1);
  ASSERT_TRUE(record.has_value()) << record.error().Text();
  EXPECT_TRUE(record->has_version());
  EXPECT_EQ(record->version(), 1);
  // The envelope has to carry the message's own encoding unchanged, with nothing added around it.
  EXPECT_EQ(record->payload(), sent.SerializeAsString());

  ConsumerApplication received;
  ASSERT_TRUE(Unmarshal(received, &*record, 1).has_value());
  EXPECT_EQ(received.SerializeAsString(), sent.SerializeAsString());
  EXPECT_EQ(received.payload().content().messagetext().text(), "hello");
}

TEST(SubProtocolCodecTest, VersionMismatchWrapsTheSentinelAndDecodesNothing) {
  const ConsumerApplication sent = SampleConsumer();
  auto record = Marshal(&sent, 2);
  ASSERT_TRUE(record.has_value());

  ConsumerApplication target;
  // Gives the target a value that differs from the sent one, so that clearing or decoding it
  // despite the mismatch would show in the comparison below.
  target.mutable_metadata()->set_specialtextsize(ConsumerApplication::Metadata::MEDIUM);
  const std::string before = target.SerializeAsString();
  auto status = Unmarshal(target, &*record, 1);
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().Is(ErrUnsupportedVersion));
  EXPECT_EQ(status.error().Text(),
            "unsupported subprotocol version 2 in WAConsumerApplication.ConsumerApplication (expected 1)");
  EXPECT_EQ(target.SerializeAsString(), before);  // untouched
  EXPECT_EQ(ErrUnsupportedVersion.Text(), "unsupported subprotocol version");
}

TEST(SubProtocolCodecTest, AbsentRecordAndAbsentVersionReadAsZero) {
  ConsumerApplication target;
  auto missing = Unmarshal(target, nullptr, 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrUnsupportedVersion));
  EXPECT_EQ(missing.error().Text(),
            "unsupported subprotocol version 0 in WAConsumerApplication.ConsumerApplication (expected 1)");
  EXPECT_EQ(target.ByteSizeLong(), 0u);

  // The payload is valid and only the version is unset, so the refusal can come from nothing but
  // the version check. The same record is then accepted when 0 is expected.
  WACommon::SubProtocol no_version;
  no_version.set_payload(SampleConsumer().SerializeAsString());
  auto status = Unmarshal(target, &no_version, 1);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Text(), missing.error().Text());
  EXPECT_EQ(target.ByteSizeLong(), 0u);

  // And an absent version is what version 0 expects.
  EXPECT_TRUE(Unmarshal(target, &no_version, 0).has_value());
  EXPECT_EQ(target.payload().content().messagetext().text(), "hello");
}

TEST(SubProtocolCodecTest, ExpectedVersionWithoutPayloadIsAnEmptyMessage) {
  WACommon::SubProtocol record;
  record.set_version(1);
  // Starts from a filled target: an empty result proves that old content is removed even when
  // there is no payload to decode.
  ConsumerApplication target = SampleConsumer();
  ASSERT_TRUE(Unmarshal(target, &record, 1).has_value());
  EXPECT_EQ(target.ByteSizeLong(), 0u);  // cleared first
}

TEST(SubProtocolCodecTest, MalformedBytesGiveTheDecoderErrorUnwrapped) {
  WACommon::SubProtocol record;
  record.set_version(1);
  // 0x0a announces field 1 as length-delimited and 0x05 promises five bytes, but only one follows.
  record.set_payload(std::string("\x0a\x05\x01", 3));  // a length running past the end
  ConsumerApplication target;
  auto status = Unmarshal(target, &record, 1);
  ASSERT_FALSE(status.has_value());
  EXPECT_FALSE(status.error().Is(ErrUnsupportedVersion));
  // No cause means that the decoder's error came through as it was, without a wrapper from the
  // envelope code.
  EXPECT_EQ(status.error().Cause(), nullptr);
}

TEST(SubProtocolCodecTest, RequiredFieldsAreCheckedBothWays) {
  WAWebProtobufLidMigrationSyncPayload::LIDMigrationMapping partial;
  partial.set_pn(1);  // assignedLid missing
  auto record = Marshal(&partial, 1);
  EXPECT_FALSE(record.has_value());

  WACommon::SubProtocol by_hand;
  by_hand.set_version(1);
  // The partial serializer skips the check for required fields, which makes it possible to build a
  // payload that Marshal refuses. This way the decoding side is tested on its own.
  by_hand.set_payload(partial.SerializePartialAsString());
  WAWebProtobufLidMigrationSyncPayload::LIDMigrationMapping target;
  auto status = Unmarshal(target, &by_hand, 1);
  ASSERT_FALSE(status.has_value());
  EXPECT_FALSE(status.error().Is(ErrUnsupportedVersion));
}

// Pins the encoded bytes. In 0a 00 10 01, 0a 00 is field 1 with length zero, the present but empty
// payload, and 10 01 is field 2 as the varint 1, the version. A null message drops the first pair,
// leaving 10 03 for version 3.
TEST(SubProtocolCodecTest, WireFormOfTheEnvelope) {
  struct Case {
    const char* name;
    const google::protobuf::Message* message;
    int32_t version;
    std::string bytes;
  };
  const ConsumerApplication empty;
  // The strings are given explicit lengths because they contain zero bytes, at which a plain C
  // string would end.
  const Case cases[] = {
      {"version 0 is still written", &empty, 0, std::string("\x0a\x00\x10\x00", 4)},
      {"empty message, present empty payload", &empty, 1, std::string("\x0a\x00\x10\x01", 4)},
      {"absent message, no payload", nullptr, 3, std::string("\x10\x03", 2)},
  };
  for (const Case& c : cases) {
    auto record = Marshal(c.message, c.version);
    ASSERT_TRUE(record.has_value()) << c.name;
    EXPECT_EQ(record->SerializeAsString(), c.bytes) << c.name;
    WACommon::SubProtocol parsed;
    ASSERT_TRUE(parsed.ParseFromString(c.bytes)) << c.name;
    // Parsing back shows that an empty payload and an absent one stay distinguishable after
    // transport.
    EXPECT_EQ(parsed.has_payload(), c.message != nullptr) << c.name;
    EXPECT_EQ(parsed.version(), c.version) << c.name;
  }
}

}  // namespace
}  // namespace pellix::proto::armadilloutil
