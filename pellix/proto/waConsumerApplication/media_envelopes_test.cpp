/*
 * Checks the consumer media envelopes from both sides: what Decode refuses, what it accepts, and
 * that Set followed by Decode returns the same transport for each owner type. Errors are compared
 * with their full text, which names the transport type and both versions. The final test covers
 * enum defaults and oneof behaviour of the generated content types, without the envelope
 * functions.
 */
#include "pellix/proto/waConsumerApplication/media_envelopes.h"

#include <gtest/gtest.h>

#include <string>

#include "pellix/proto/armadilloutil/armadilloutil.h"

namespace WAConsumerApplication {
namespace {

using pellix::proto::armadilloutil::ErrUnsupportedVersion;

// Fills both the integral and the ancillary part, including a path nested three levels down, so a
// round trip covers more than one flat field.
WAMediaTransport::ImageTransport SampleImage() {
  WAMediaTransport::ImageTransport image;
  image.mutable_integral()->mutable_transport()->mutable_integral()->set_directpath("/v/t62/abc");
  image.mutable_ancillary()->set_width(640);
  image.mutable_ancillary()->set_height(480);
  return image;
}

TEST(ConsumerMediaTransportTest, MissingEnvelopeIsVersionZero) {
  WAMediaTransport::ImageTransport out;
  // The cast gives both list elements one pointer type; a bare nullptr would have its own type and
  // the loop's list could not be deduced. Null and the default instance must give the same error.
  for (const ConsumerApplication_ImageMessage* owner :
       {static_cast<const ConsumerApplication_ImageMessage*>(nullptr), &ConsumerApplication_ImageMessage::default_instance()}) {
    auto status = Decode(owner, out);
    ASSERT_FALSE(status.has_value());
    EXPECT_TRUE(status.error().Is(ErrUnsupportedVersion));
    EXPECT_EQ(status.error().Text(),
              "unsupported subprotocol version 0 in WAMediaTransport.ImageTransport (expected 1)");
  }
}

TEST(ConsumerMediaTransportTest, OtherVersionIsRefusedEvenWithValidBytes) {
  ConsumerApplication_ImageMessage owner;
  // The payload parses as an ImageTransport, so the version alone causes the refusal.
  owner.mutable_image()->set_payload(SampleImage().SerializeAsString());
  owner.mutable_image()->set_version(2);
  WAMediaTransport::ImageTransport out;
  auto status = Decode(&owner, out);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Text(), "unsupported subprotocol version 2 in WAMediaTransport.ImageTransport (expected 1)");
  // The valid bytes must not reach the output when the version is refused.
  EXPECT_EQ(out.ByteSizeLong(), 0u);
}

TEST(ConsumerMediaTransportTest, VersionOneWithoutPayloadIsEmpty) {
  ConsumerApplication_AudioMessage owner;
  // Only the version is set. An absent payload reads as zero bytes, which is a valid encoding of
  // an empty message.
  owner.mutable_audio()->set_version(1);
  WAMediaTransport::AudioTransport out;
  ASSERT_TRUE(Decode(&owner, out).has_value());
  EXPECT_EQ(out.ByteSizeLong(), 0u);
  // The integral part is absent as well, so the format comes from the default instance.
  EXPECT_EQ(out.integral().audioformat(), WAMediaTransport::AudioTransport_Integral::UNKNOWN);
}

TEST(ConsumerMediaTransportTest, SetReplacesTheEnvelope) {
  ConsumerApplication_ImageMessage owner;
  // Seeds an envelope with another version and a payload that differs, so anything left over from
  // it would show in the checks below.
  owner.mutable_image()->set_payload("old");
  owner.mutable_image()->set_version(7);
  const auto sent = SampleImage();
  ASSERT_TRUE(Set(owner, sent).has_value());
  EXPECT_EQ(owner.image().version(), 1);
  WAMediaTransport::ImageTransport back;
  ASSERT_TRUE(Decode(&owner, back).has_value());
  // Comparing serialized forms covers all fields of the sample at once.
  EXPECT_EQ(back.SerializeAsString(), sent.SerializeAsString());
}

TEST(ConsumerMediaTransportTest, EveryOwnerRoundTripsItsTransport) {
  // Each block sets one distinctive field, wraps it, and reads it into a fresh transport. A new
  // owner type needs its own block here, since nothing enumerates the overloads.
  WAMediaTransport::VideoTransport video;
  video.mutable_ancillary()->set_seconds(12);
  ConsumerApplication_VideoMessage video_owner;
  ASSERT_TRUE(Set(video_owner, video).has_value());
  WAMediaTransport::VideoTransport video_back;
  ASSERT_TRUE(Decode(&video_owner, video_back).has_value());
  EXPECT_EQ(video_back.ancillary().seconds(), 12u);

  WAMediaTransport::StickerTransport sticker;
  // The marker field differs by type: some sit in the ancillary part, others, as here, in the
  // integral part.
  sticker.mutable_integral()->set_isanimated(true);
  ConsumerApplication_StickerMessage sticker_owner;
  ASSERT_TRUE(Set(sticker_owner, sticker).has_value());
  WAMediaTransport::StickerTransport sticker_back;
  ASSERT_TRUE(Decode(&sticker_owner, sticker_back).has_value());
  EXPECT_TRUE(sticker_back.integral().isanimated());

  WAMediaTransport::DocumentTransport document;
  document.mutable_ancillary()->set_pagecount(3);
  ConsumerApplication_DocumentMessage document_owner;
  ASSERT_TRUE(Set(document_owner, document).has_value());
  WAMediaTransport::DocumentTransport document_back;
  ASSERT_TRUE(Decode(&document_owner, document_back).has_value());
  EXPECT_EQ(document_back.ancillary().pagecount(), 3u);

  WAMediaTransport::ContactTransport contact;
  contact.mutable_integral()->set_vcard("BEGIN:VCARD");
  ConsumerApplication_ContactMessage contact_owner;
  ASSERT_TRUE(Set(contact_owner, contact).has_value());
  WAMediaTransport::ContactTransport contact_back;
  ASSERT_TRUE(Decode(&contact_owner, contact_back).has_value());
  EXPECT_EQ(contact_back.integral().vcard(), "BEGIN:VCARD");

  WAMediaTransport::AudioTransport audio;
  audio.mutable_integral()->set_audioformat(WAMediaTransport::AudioTransport_Integral::OPUS);
  ConsumerApplication_AudioMessage audio_owner;
  ASSERT_TRUE(Set(audio_owner, audio).has_value());
  WAMediaTransport::AudioTransport audio_back;
  ASSERT_TRUE(Decode(&audio_owner, audio_back).has_value());
  EXPECT_EQ(audio_back.integral().audioformat(), WAMediaTransport::AudioTransport_Integral::OPUS);
}

TEST(ConsumerMediaTransportTest, ThumbnailIsAnImageTransportInFieldSix) {
  ConsumerApplication_ExtendedTextMessage owner;
  const auto image = SampleImage();
  ASSERT_TRUE(SetThumbnail(owner, image).has_value());
  // Field 6, length-delimited: the envelope sits where the table puts it.
  const std::string bytes = owner.SerializeAsString();
  ASSERT_FALSE(bytes.empty());
  // The key byte is 6 * 8 + 2 = 50, or 0x32. The cast avoids comparing a possibly signed char with
  // an int.
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x32);

  WAMediaTransport::ImageTransport back;
  ASSERT_TRUE(DecodeThumbnail(&owner, back).has_value());
  EXPECT_EQ(back.ancillary().width(), 640u);
  // A null owner is an error here too, even though the output was filled by the successful read
  // before.
  EXPECT_FALSE(DecodeThumbnail(nullptr, back).has_value());
}

TEST(ConsumerApplicationProtoTest, EnumDefaultsAndContentCases) {
  ConsumerApplication_Metadata metadata;
  EXPECT_EQ(metadata.specialtextsize(), ConsumerApplication_Metadata::SMALL);
  // The first declared size is 1, so an unset field does not read as 0.
  EXPECT_EQ(static_cast<int>(metadata.specialtextsize()), 1);
  EXPECT_EQ(ConsumerApplication_StatusTextMesage().font(), ConsumerApplication_StatusTextMesage::SANS_SERIF);
  EXPECT_EQ(ConsumerApplication_ExtendedTextMessage().previewtype(), ConsumerApplication_ExtendedTextMessage::NONE);

  ConsumerApplication_Content content;
  content.mutable_messagetext()->set_text("first");
  // Selecting the reaction drops the text set just before, because both are members of one oneof.
  content.mutable_reactionmessage()->set_text("👍");
  EXPECT_EQ(content.content_case(), ConsumerApplication_Content::kReactionMessage);
  EXPECT_FALSE(content.has_messagetext());
}

}  // namespace
}  // namespace WAConsumerApplication
