/*
 * Checks that a certificate carries its details as opaque bytes that need a Decode call of their
 * own.
 */
#include "waVnameCert/WAWebProtobufsVnameCert.pb.h"

#include <gtest/gtest.h>

#include "pellix/proto/golden_test_util.h"

namespace pellix::proto {
namespace {

using WAWebProtobufsVnameCert::VerifiedNameCertificate;
using testing::Unhex;

TEST(VnameCertProto, CertificateAndDetailsDecodeInTwoSteps) {
  // details { serial 1, verifiedName "Shop" }, signature "s".
  VerifiedNameCertificate cert;
  // 0A 08 wraps the eight bytes of details: 08 01 is the serial, and 22 04 is followed by the four
  // letters.
  ASSERT_TRUE(Decode(Unhex("0A 08 08 01 22 04 53 68 6F 70 12 01 73"), cert).has_value());
  VerifiedNameCertificate::Details details;
  ASSERT_TRUE(Decode(cert.details(), details).has_value());
  EXPECT_EQ(details.verifiedname(), "Shop");
  EXPECT_EQ(details.serial(), 1u);
}

TEST(VnameCertProto, AbsentDetailsDecodeEmptyAndBrokenDetailsFail) {
  VerifiedNameCertificate cert;
  ASSERT_TRUE(Decode(Unhex("12 01 73"), cert).has_value());
  VerifiedNameCertificate::Details details;
  ASSERT_TRUE(Decode(cert.details(), details).has_value());
  EXPECT_EQ(details.verifiedname(), "");
  EXPECT_EQ(details.localizednames_size(), 0);

  // The outer decode succeeds because details is just two bytes to it; the bad length shows up in
  // the second step.
  ASSERT_TRUE(Decode(Unhex("0A 02 22 05"), cert).has_value());  // details claims 5 bytes, holds none
  EXPECT_FALSE(Decode(cert.details(), details).has_value());
}

}  // namespace
}  // namespace pellix::proto
