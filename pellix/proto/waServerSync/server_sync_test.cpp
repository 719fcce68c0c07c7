/*
 * Pins what the server sync messages look like on the wire and how they read from JSON: default
 * and explicit operations, a patch compared byte for byte, and the order of snapshot records. The
 * presence checks matter because an absent operation and an explicit SET read as the same value.
 */
#include <gtest/gtest.h>
#include <google/protobuf/util/json_util.h>

#include <cstdint>
#include <initializer_list>
#include <string>

#include "waServerSync/WAWebProtobufsServerSync.pb.h"

namespace {

namespace ss = WAWebProtobufsServerSync;

// Building from iterators keeps zero bytes, where a C string would end at the first.
std::string Bytes(std::initializer_list<std::uint8_t> b) { return std::string(b.begin(), b.end()); }

TEST(ServerSyncProto, MutationWithoutOperationIsSet) {
  ss::SyncdMutation m;
  ASSERT_TRUE(m.ParseFromString(Bytes({0x12, 0x00})));  // record only
  EXPECT_FALSE(m.has_operation());
  // SET is what the getter returns for the missing field; has_operation tells it from a SET that
  // was sent.
  EXPECT_EQ(m.operation(), ss::SyncdMutation::SET);
  EXPECT_TRUE(m.has_record());
}

TEST(ServerSyncProto, OperationNamesAndJsonInBothForms) {
  EXPECT_EQ(ss::SyncdMutation::SyncdOperation_Name(ss::SyncdMutation::SET), "SET");
  EXPECT_EQ(ss::SyncdMutation::SyncdOperation_Name(ss::SyncdMutation::REMOVE), "REMOVE");
  // JSON parsing takes an enum by name or by number, and REMOVE is 1.
  for (const char* json : {R"({"operation":"REMOVE"})", R"({"operation":1})"}) {
    ss::SyncdMutation m;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(json, &m).ok()) << json;
    EXPECT_EQ(m.operation(), ss::SyncdMutation::REMOVE) << json;
  }
}

TEST(ServerSyncProto, PatchAsTheEncoderBuildsItCarriesOnlyItsFourFields) {
  ss::SyncdPatch p;
  auto* mut = p.add_mutations();
  // Set explicitly although it equals the default, so that 08 00 is written. With the 7 bytes of
  // the record field the mutation comes to 9, the 0x09 after its tag.
  mut->set_operation(ss::SyncdMutation::SET);
  mut->mutable_record()->mutable_keyid()->set_id("k");
  p.set_snapshotmac("S");
  p.set_patchmac("P");
  p.mutable_keyid()->set_id("k");
  // mutations(2){op 0, record{keyID{ID "k"}}}, snapshotMAC(4), patchMAC(5), keyID(6)
  const std::string want = Bytes({0x12, 0x09, 0x08, 0x00, 0x12, 0x05, 0x1A, 0x03, 0x0A, 0x01, 'k',
                                  0x22, 0x01, 'S', 0x2A, 0x01, 'P', 0x32, 0x03, 0x0A, 0x01, 'k'});
  EXPECT_EQ(p.SerializeAsString(), want);

  ss::SyncdPatch back;
  ASSERT_TRUE(back.ParseFromString(want));
  EXPECT_FALSE(back.has_version());
  EXPECT_FALSE(back.has_exitcode());
  EXPECT_FALSE(back.has_deviceindex());
  EXPECT_FALSE(back.has_clientdebugdata());
  ASSERT_EQ(back.mutations_size(), 1);
  EXPECT_TRUE(back.mutations(0).has_operation());
  EXPECT_EQ(back.mutations(0).record().keyid().id(), "k");
  EXPECT_EQ(back.patchmac(), "P");
}

TEST(ServerSyncProto, SnapshotKeepsRecordOrder) {
  ss::SyncdSnapshot s;
  s.mutable_version()->set_version(7);
  // Repeated fields keep their insertion order through encoding and parsing.
  for (const char* idx : {"a", "b", "c"}) s.add_records()->mutable_index()->set_blob(idx);
  ss::SyncdSnapshot back;
  ASSERT_TRUE(back.ParseFromString(s.SerializeAsString()));
  ASSERT_EQ(back.records_size(), 3);
  EXPECT_EQ(back.records(0).index().blob(), "a");
  EXPECT_EQ(back.records(2).index().blob(), "c");
  EXPECT_EQ(back.version().version(), 7u);
}

}  // namespace
