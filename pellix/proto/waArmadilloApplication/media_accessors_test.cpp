/*
 * Stores media-transport messages in raven and gallery records through the accessors, looks at the
 * resulting envelopes, and reads them back. Refusals are checked by kind, ErrUnsupportedVersion,
 * and by exact text, so rewording that message breaks these tests. The last two tests leave the
 * accessors aside and pin enum defaults and wire bytes of the generated Armadillo types.
 */
#include "pellix/proto/waArmadilloApplication/media_accessors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pellix/proto/armadilloutil/armadilloutil.h"

namespace WAArmadilloApplication {
namespace {

using pellix::proto::armadilloutil::ErrUnsupportedVersion;
using Raven = Armadillo_Content_RavenMessage;
using Gallery = Armadillo_Content_ImageGalleryMessage;

// The width serves as a marker: giving each image its own value lets a test tell which one came
// back and in what order.
WAMediaTransport::ImageTransport Image(uint32_t width) {
  WAMediaTransport::ImageTransport image;
  image.mutable_ancillary()->set_width(width);
  return image;
}

TEST(ArmadilloMediaTest, RavenHoldsOneMedium) {
  Raven raven;
  ASSERT_TRUE(SetImageMessage(raven, Image(10)).has_value());
  EXPECT_EQ(raven.mediaContent_case(), Raven::kImageMessage);
  EXPECT_EQ(raven.imagemessage().version(), 1);

  // Filled here but stored only after the failed read below, so the raven still holds just the
  // image at that point.
  WAMediaTransport::VideoTransport video;
  video.mutable_ancillary()->set_seconds(3);
  WAMediaTransport::VideoTransport wrong;
  // With the image as the active oneof member, the video envelope reads as its default, whose
  // version is 0; hence "version 0" in the error rather than 1.
  auto status = DecodeVideoMessage(&raven, wrong);
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().Is(ErrUnsupportedVersion));
  EXPECT_EQ(status.error().Text(), "unsupported subprotocol version 0 in WAMediaTransport.VideoTransport (expected 1)");
  EXPECT_EQ(wrong.ByteSizeLong(), 0u);

  WAMediaTransport::ImageTransport image;
  ASSERT_TRUE(DecodeImageMessage(&raven, image).has_value());
  EXPECT_EQ(image.ancillary().width(), 10u);

  ASSERT_TRUE(SetVideoMessage(raven, video).has_value());
  EXPECT_EQ(raven.mediaContent_case(), Raven::kVideoMessage);
  EXPECT_FALSE(raven.has_imagemessage());
  WAMediaTransport::VideoTransport back;
  ASSERT_TRUE(DecodeVideoMessage(&raven, back).has_value());
  EXPECT_EQ(back.ancillary().seconds(), 3u);
  // A null raven takes the same version 0 path and gives an error, not a crash.
  EXPECT_FALSE(DecodeImageMessage(nullptr, image).has_value());
}

TEST(ArmadilloMediaTest, GalleryDecodesInOrder) {
  // Null and empty galleries both succeed with an empty list, unlike a missing raven medium, which
  // is an error.
  EXPECT_EQ(Decode(nullptr).value().size(), 0u);
  EXPECT_EQ(Decode(&Gallery::default_instance()).value().size(), 0u);

  Gallery gallery;
  const std::vector<WAMediaTransport::ImageTransport> images = {Image(1), Image(2), Image(3)};
  ASSERT_TRUE(Set(gallery, images).has_value());
  ASSERT_EQ(gallery.images_size(), 3);
  auto back = Decode(&gallery);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 3u);
  // Widths 1, 2, 3 must sit at indexes 0, 1, 2, which proves order as well as content.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ((*back)[i].ancillary().width(), i + 1);
}

TEST(ArmadilloMediaTest, GalleryFailsOnAnyBadRecord) {
  Gallery gallery;
  const std::vector<WAMediaTransport::ImageTransport> images = {Image(1), Image(2)};
  ASSERT_TRUE(Set(gallery, images).has_value());
  // Index 1 is the second record; the first stays valid, yet the result carries an error and no
  // partial list.
  gallery.mutable_images(1)->set_version(2);
  auto back = Decode(&gallery);
  ASSERT_FALSE(back.has_value());
  EXPECT_TRUE(back.error().Is(ErrUnsupportedVersion));
  EXPECT_EQ(back.error().Text(), "unsupported subprotocol version 2 in WAMediaTransport.ImageTransport (expected 1)");
}

TEST(ArmadilloMediaTest, EmptySetClearsTheGallery) {
  Gallery gallery;
  const std::vector<WAMediaTransport::ImageTransport> one = {Image(1)};
  ASSERT_TRUE(Set(gallery, one).has_value());
  // The braces become an empty span, so replacing with nothing removes the image stored just
  // before.
  ASSERT_TRUE(Set(gallery, {}).has_value());
  EXPECT_EQ(gallery.images_size(), 0);
  // An empty repeated field has no wire form, so the cleared gallery encodes to zero bytes.
  EXPECT_EQ(gallery.SerializeAsString(), "");
}

TEST(ArmadilloProtoTest, EnumDefaultsFollowTheFirstDeclaredValue) {
  EXPECT_EQ(Armadillo_Signal_EncryptedBackupsSecrets_Epoch().status(),
            Armadillo_Signal_EncryptedBackupsSecrets_Epoch::ES_OPEN);
  EXPECT_EQ(Armadillo_Content_ScreenshotAction().screenshottype(), Armadillo_Content_ScreenshotAction::SCREENSHOT_IMAGE);
  EXPECT_EQ(Armadillo_Content_CommonSticker().stickertype(), Armadillo_Content_CommonSticker::SMALL_LIKE);
  EXPECT_EQ(Raven().ephemeraltype(), Raven::VIEW_ONCE);
}

TEST(ArmadilloProtoTest, SyncActionMembersFromFieldOneHundredOne) {
  Armadillo_ApplicationData_MetadataSyncAction action;
  // Touching the mutable accessor is enough to select the oneof member, even with an empty body.
  action.mutable_chataction();
  action.set_actiontimestamp(5);
  // actionTimestamp: tag 08; chatAction: field 101, length-delimited, tag AA 06, empty body.
  const std::string bytes("\x08\x05\xaa\x06\x00", 5);
  // The timestamp is set second but written first, since fields go out by number. The key of field
  // 101 is 101 * 8 + 2 = 810, which as a varint is AA 06.
  EXPECT_EQ(action.SerializeAsString(), bytes);
  Armadillo_ApplicationData_MetadataSyncAction read;
  ASSERT_TRUE(read.ParseFromString(bytes));
  EXPECT_EQ(read.actionType_case(), Armadillo_ApplicationData_MetadataSyncAction::kChatAction);
  EXPECT_EQ(read.actiontimestamp(), 5);
}

}  // namespace
}  // namespace WAArmadilloApplication
