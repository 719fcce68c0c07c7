/*
 * Checks the oneof inside a transformer argument and the order and defaults of the surrounding
 * password message. Bytes are parsed directly, with no helper for errors.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>

#include "waUserPassword/WAWebProtobufsUserPassword.pb.h"

namespace {

namespace up = WAWebProtobufsUserPassword;
using Value = up::UserPassword::TransformerArg::Value;

std::string Bytes(std::initializer_list<std::uint8_t> b) { return std::string(b.begin(), b.end()); }

TEST(UserPasswordProto, OneofKeepsTheMemberThatComesLast) {
  Value blob_then_number;
  // Tag 0A is field 1, the blob "a", and tag 10 is field 2, the number 5. The later number drops
  // the blob, so only 10 05 is written back.
  ASSERT_TRUE(blob_then_number.ParseFromString(Bytes({0x0A, 0x01, 'a', 0x10, 0x05})));
  EXPECT_EQ(blob_then_number.value_case(), Value::kAsUnsignedInteger);
  EXPECT_EQ(blob_then_number.asunsignedinteger(), 5u);
  EXPECT_EQ(blob_then_number.asblob(), "");
  EXPECT_EQ(blob_then_number.SerializeAsString(), Bytes({0x10, 0x05}));

  Value number_then_blob;
  ASSERT_TRUE(number_then_blob.ParseFromString(Bytes({0x10, 0x05, 0x0A, 0x01, 'a'})));
  EXPECT_EQ(number_then_blob.value_case(), Value::kAsBlob);
  EXPECT_EQ(number_then_blob.asunsignedinteger(), 0u);
  EXPECT_EQ(number_then_blob.asblob(), "a");
}

TEST(UserPasswordProto, ArgumentsKeepWireOrderAndEnumsDefault) {
  up::UserPassword p;
  for (const char* k : {"salt", "iterations", "length"}) p.add_transformerarg()->set_key(k);
  up::UserPassword back;
  ASSERT_TRUE(back.ParseFromString(p.SerializeAsString()));
  // The arguments are a repeated field, so their order on the wire is kept; a map would not
  // promise that.
  ASSERT_EQ(back.transformerarg_size(), 3);
  EXPECT_EQ(back.transformerarg(0).key(), "salt");
  EXPECT_EQ(back.transformerarg(1).key(), "iterations");
  EXPECT_EQ(back.transformerarg(2).key(), "length");
  EXPECT_EQ(back.encoding(), up::UserPassword::UTF8);
  EXPECT_EQ(back.transformer(), up::UserPassword::NONE);
}

}  // namespace
