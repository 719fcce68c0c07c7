/*
 * Pins the wire format of the device identity records and checks that decoding and encoding keep
 * what was received. Expected bytes are given as hex text, and the shared encode, decode and raw
 * enum helpers do the conversions.
 */
#include "waAdv/WAAdv.pb.h"

#include <gtest/gtest.h>

#include "pellix/proto/golden_test_util.h"

namespace pellix::proto {
namespace {

using testing::ExpectGolden;
using testing::Hex;
using testing::Unhex;

TEST(AdvProto, ValidIndexesArePackedAndUnpackedInputIsAccepted) {
  WAAdv::ADVKeyIndexList list;
  for (unsigned v : {1u, 2u, 300u}) list.add_validindexes(v);
  // 22 is field 4 with a length, followed by four bytes for three numbers, as 300 takes two (AC
  // 02). The unpacked input below uses tag 20 for each element instead.
  ExpectGolden(list, "22 04 01 02 AC 02");

  WAAdv::ADVKeyIndexList unpacked;
  ASSERT_TRUE(Decode(Unhex("20 01 20 02 20 AC 02"), unpacked).has_value());
  EXPECT_EQ(std::vector<unsigned>(unpacked.validindexes().begin(), unpacked.validindexes().end()),
            (std::vector<unsigned>{1, 2, 300}));
}

TEST(AdvProto, UndeclaredAccountTypeReadsAsE2eeAndIsKept) {
  WAAdv::ADVSignedDeviceIdentityHMAC hmac;
  ASSERT_TRUE(Decode(Unhex("0A 01 00 18 05"), hmac).has_value());
  EXPECT_EQ(hmac.accounttype(), WAAdv::E2EE);
  // The generated getter falls back to the default for the unlisted 5, while RawEnum finds it in
  // the unknown fields.
  EXPECT_EQ(RawEnum(hmac, WAAdv::ADVSignedDeviceIdentityHMAC::kAccountTypeFieldNumber), 5);
  EXPECT_EQ(Hex(Encode(hmac).value()), "0A 01 00 18 05");
}

TEST(AdvProto, ReencodingKeepsDetailsBytesAsReceived) {
  // details bytes that a re-encoding of their decoded form would change: fields out of order.
  const std::string details = Unhex("18 03 08 01");
  // The details are held as opaque bytes, so they pass through both rounds without being parsed.
  WAAdv::ADVSignedDeviceIdentity identity;
  identity.set_details(details);
  identity.set_accountsignaturekey(std::string(32, 'k'));
  WAAdv::ADVSignedDeviceIdentity decoded;
  ASSERT_TRUE(Decode(Encode(identity).value(), decoded).has_value());
  decoded.set_devicesignature(std::string(64, 's'));
  WAAdv::ADVSignedDeviceIdentity sent = decoded;
  sent.clear_accountsignaturekey();
  WAAdv::ADVSignedDeviceIdentity again;
  ASSERT_TRUE(Decode(Encode(sent).value(), again).has_value());
  EXPECT_EQ(again.details(), details);
  EXPECT_FALSE(again.has_accountsignaturekey());
  EXPECT_EQ(decoded.accountsignaturekey(), std::string(32, 'k'));  // the copy was cleared, not the record
}

}  // namespace
}  // namespace pellix::proto
