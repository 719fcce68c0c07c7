/*
 * Holds the generated media transport messages to their wire format: packed and unpacked number
 * lists, the field number a media key has in two messages, and the contact oneof. Bytes are
 * compared literally, so a changed field number or packing option shows up here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "waMediaTransport/WAMediaTransport.pb.h"

namespace WAMediaTransport {
namespace {

std::vector<uint32_t> List(const google::protobuf::RepeatedField<uint32_t>& field) {
  return {field.begin(), field.end()};
}

TEST(MediaTransportTest, PackedAndUnpackedRepeatedNumbers) {
  ImageTransport_Ancillary ids;
  for (uint32_t v : {1u, 2u, 3u}) ids.add_memoriesconceptids(v);
  // 0x42 is field 8, length-delimited: one tag and a length of 3 for the whole list. scanLengths
  // below is field 4 as varints, so its tag 0x20 repeats before each number.
  EXPECT_EQ(ids.SerializeAsString(), std::string("\x42\x03\x01\x02\x03", 5));

  ImageTransport_Ancillary scans;
  for (uint32_t v : {1u, 2u, 3u}) scans.add_scanlengths(v);
  EXPECT_EQ(scans.SerializeAsString(), std::string("\x20\x01\x20\x02\x20\x03", 6));

  const std::vector<uint32_t> want = {1, 2, 3};
  ImageTransport_Ancillary read;
  // A parser takes either form for a repeated number, whichever the schema declares.
  // ParseFromString clears the message first, so read can be reused.
  ASSERT_TRUE(read.ParseFromString(std::string("\x22\x03\x01\x02\x03", 5)));  // scanLengths packed
  EXPECT_EQ(List(read.scanlengths()), want);
  ASSERT_TRUE(read.ParseFromString(std::string("\x40\x01\x40\x02\x40\x03", 6)));  // memoriesConceptIDs unpacked
  EXPECT_EQ(List(read.memoriesconceptids()), want);
}

TEST(MediaTransportTest, SameKeyUnderDifferentNumbers) {
  WAMediaTransport_Integral integral;
  integral.set_mediakey("k");
  WAMediaTransport_Ancillary_Thumbnail_DownloadableThumbnail thumbnail;
  thumbnail.set_mediakey("k");
  EXPECT_EQ(integral.SerializeAsString(), std::string("\x12\x01k", 3));   // field 2
  EXPECT_EQ(thumbnail.SerializeAsString(), std::string("\x22\x01k", 3));  // field 4
}

TEST(MediaTransportTest, ContactIsOneOfTextOrDownloadableCard) {
  ContactTransport_Integral integral;
  integral.mutable_downloadablevcard()->mutable_integral()->set_directpath("/card");
  // The getter of an inactive case returns its default, so the active case is checked as well.
  EXPECT_EQ(integral.vcard(), "");
  EXPECT_EQ(integral.contact_case(), ContactTransport_Integral::kDownloadableVcard);
  integral.set_vcard("BEGIN:VCARD");
  EXPECT_EQ(integral.contact_case(), ContactTransport_Integral::kVcard);
  EXPECT_FALSE(integral.has_downloadablevcard());
}

}  // namespace
}  // namespace WAMediaTransport
