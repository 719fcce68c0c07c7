/*
 * Pins the bytes and the default of the attestation record and checks that an undeclared account
 * type keeps its number.
 */
#include "waAea/WAWebProtobufsAea.pb.h"

#include <gtest/gtest.h>

#include "pellix/proto/golden_test_util.h"

namespace pellix::proto {
namespace {

using WAWebProtobufsAea::NonE2EEAttestation;
using testing::ExpectGolden;
using testing::ExpectRoundTrip;

TEST(AeaProto, GoldenBytesAndDefaults) {
  NonE2EEAttestation attestation;
  attestation.set_accounttype(NonE2EEAttestation::NON_E2EE);
  ExpectGolden(attestation, "08 02");
  NonE2EEAttestation empty;
  ExpectGolden(empty, "");
  EXPECT_EQ(empty.accounttype(), NonE2EEAttestation::E2EE);
}

TEST(AeaProto, UndeclaredAccountTypeSurvives) {
  NonE2EEAttestation attestation;
  ExpectRoundTrip(attestation, "08 03");
  // The generated getter would give the default for 3, so the number is read with RawEnum;
  // EnumText then has no name for it and prints the digits.
  const int raw = RawEnum(attestation, NonE2EEAttestation::kAccountTypeFieldNumber);
  EXPECT_EQ(raw, 3);
  EXPECT_EQ(EnumText(*NonE2EEAttestation::AccountType_descriptor(), raw), "3");
}

}  // namespace
}  // namespace pellix::proto
