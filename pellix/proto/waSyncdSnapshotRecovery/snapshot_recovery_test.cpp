/*
 * Checks that a recovered snapshot tolerates absent optional parts but is rejected as a whole when
 * one nested record is incomplete.
 */
#include <gtest/gtest.h>

#include <string>

#include "pellix/proto/proto_util.h"
#include "waSyncdSnapshotRecovery/WAWebProtobufsSyncdSnapshotRecovery.pb.h"

namespace {

namespace sr = WAWebProtobufsSyncdSnapshotRecovery;

TEST(SnapshotRecoveryProto, AbsentPartsReadEmpty) {
  sr::SyncdSnapshotRecovery s;
  s.add_mutationrecords()->set_mac("m");
  sr::SyncdSnapshotRecovery back;
  ASSERT_TRUE(back.ParseFromString(s.SerializeAsString()));
  EXPECT_FALSE(back.has_version());
  // The version message is absent, so this reads the default instance; has_version() is what tells
  // it apart from a real version 0.
  EXPECT_EQ(back.version().version(), 0u);
  ASSERT_EQ(back.mutationrecords_size(), 1);
  EXPECT_FALSE(back.mutationrecords(0).has_value());
  EXPECT_EQ(back.mutationrecords(0).value().index(), "");
}

// A required field missing deep inside one record fails the whole snapshot.
TEST(SnapshotRecoveryProto, MissingRequiredFieldInAnyRecordFailsTheSnapshot) {
  sr::SyncdSnapshotRecovery s;
  s.set_collectionname("regular");
  s.add_mutationrecords()->mutable_value()->set_index("[]");
  // Record 0 is complete and record 1 sets accepted without paymentNotice. The partial
  // serialisation below lets this reach Decode, whose error must name index 1.
  s.add_mutationrecords()->mutable_value()->mutable_value()->mutable_paymenttosaction()->set_accepted(true);
  sr::SyncdSnapshotRecovery back;
  const auto decoded = pellix::proto::Decode(s.SerializePartialAsString(), back);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_TRUE(decoded.error().Text().ends_with("mutationRecords[1].value.value.paymentTosAction.paymentNotice"))
      << decoded.error().Text();
}

}  // namespace
