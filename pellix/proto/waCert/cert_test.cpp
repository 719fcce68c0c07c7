/*
 * Decodes certificate records from raw bytes, covering an empty chain and details whose fields are
 * reordered, missing or undeclared.
 */
#include "waCert/WACert.pb.h"

#include <gtest/gtest.h>

#include "pellix/proto/golden_test_util.h"

namespace pellix::proto {
namespace {

using testing::Unhex;

TEST(CertProto, EmptyChainReadsEmptyCertificates) {
  WACert::CertChain chain;
  ASSERT_TRUE(Decode("", chain).has_value());
  EXPECT_FALSE(chain.has_leaf());
  EXPECT_FALSE(chain.has_intermediate());
  // Reading through an absent certificate gives the default instance, so no presence check is
  // needed first.
  EXPECT_EQ(chain.leaf().details(), "");
  EXPECT_EQ(chain.intermediate().signature(), "");
}

TEST(CertProto, DetailsInAnyOrderWithUnknownFieldsDecode) {
  // key (3) first, then serial (1), an undeclared field 9, and no issuerSerial or notAfter.
  WACert::CertChain::NoiseCertificate::Details details;
  ASSERT_TRUE(Decode(Unhex("1A 02 AB CD 08 07 48 01"), details).has_value());
  EXPECT_EQ(details.serial(), 7u);
  EXPECT_EQ(details.key(), Unhex("AB CD"));
  EXPECT_EQ(details.issuerserial(), 0u);
  EXPECT_EQ(details.notafter(), 0u);
  // 48 01 is field 9 as a varint; it is kept as an unknown field instead of failing the decode.
  EXPECT_EQ(details.unknown_fields().field_count(), 1);
}

}  // namespace
}  // namespace pellix::proto
