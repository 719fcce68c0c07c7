/*
 * Checks the encoding, enum, text and JSON helpers against a schema that is built at run time from
 * text. The fixture loads the schema into its own descriptor pool, and a dynamic message factory
 * then makes messages by type name, so no generated classes are involved. Most expectations are
 * exact bytes or exact error texts, which means that a change of wording in the helpers shows up
 * here as well.
 */
#include "pellix/proto/proto_util.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <memory>

namespace pellix::proto {
namespace {

using google::protobuf::Message;

// A small proto2 schema of its own, so these tests do not hang on any real schema's shape.
constexpr const char* kSchema = R"pb(
  name: "proto_util_test.proto"
  package: "t"
  syntax: "proto2"
  message_type {
    name: "Leaf"
    field { name: "id" number: 1 label: LABEL_REQUIRED type: TYPE_STRING }
  }
  message_type {
    name: "Middle"
    field { name: "leaves" number: 1 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".t.Leaf" }
  }
  message_type {
    name: "Outer"
    field { name: "middle" number: 1 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".t.Middle" }
    field { name: "kind" number: 2 label: LABEL_OPTIONAL type: TYPE_ENUM type_name: ".t.Outer.Kind" }
    field { name: "text" number: 3 label: LABEL_OPTIONAL type: TYPE_STRING }
    enum_type {
      name: "Kind"
      value { name: "FIRST" number: 3 }
      value { name: "SECOND" number: 4 }
    }
  }
)pb";

// SetUp must have built the schema before New, FromText or Kind look up a type, since a lookup in
// an empty pool yields null. Messages made by the factory must be gone before the factory is,
// which holds because the tests keep them in local variables.
class ProtoUtil : public testing::Test {
 protected:
  void SetUp() override {
    google::protobuf::FileDescriptorProto file;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(kSchema, &file));
    ASSERT_NE(pool_.BuildFile(file), nullptr);
  }
  std::unique_ptr<Message> New(const char* type) {
    return std::unique_ptr<Message>(factory_.GetPrototype(pool_.FindMessageTypeByName(type))->New());
  }
  // Text format, required fields allowed to be missing.
  std::unique_ptr<Message> FromText(const char* type, const char* text) {
    auto message = New(type);
    google::protobuf::TextFormat::Parser parser;
    // By default the text parser rejects a message with unset required fields, and the empty leaf
    // in the first test could not be built.
    parser.AllowPartialMessage(true);
    EXPECT_TRUE(parser.ParseFromString(text, message.get())) << text;
    return message;
  }
  const google::protobuf::EnumDescriptor& Kind() { return *pool_.FindEnumTypeByName("t.Outer.Kind"); }

  google::protobuf::DescriptorPool pool_;
  // Declared after pool_, so that it is destroyed first: the factory uses the pool's descriptors.
  google::protobuf::DynamicMessageFactory factory_{&pool_};
};

TEST_F(ProtoUtil, EncodeAndDecodeReportMissingRequiredFieldsTwoLevelsDown) {
  auto outer = FromText("t.Outer", R"pb(middle { leaves { id: "a" } leaves {} })pb");
  auto encoded = Encode(*outer);
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(encoded.error().Text(), "proto: cannot encode t.Outer: required fields not set: middle.leaves[1].id");

  // The same record on the wire: 0A 07 | 0A 03 0A 01 'a' | 0A 00.
  const std::string wire("\x0A\x07\x0A\x03\x0A\x01" "a" "\x0A\x00", 9);
  auto decoded = New("t.Outer");
  auto status = Decode(wire, *decoded);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Text(), "proto: cannot decode t.Outer: required fields not set: middle.leaves[1].id");

  // An empty id still counts as set, so the required-field check passes and the second leaf is
  // written as 0A 02 0A 00. The middle record then takes 5 + 4 = 9 bytes.
  outer = FromText("t.Outer", R"pb(middle { leaves { id: "a" } leaves { id: "" } })pb");
  encoded = Encode(*outer);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().Text();
  // The explicit length keeps the zero byte at the end, and the literal is split before the letter
  // because a hex escape would take in the a as a further digit.
  EXPECT_EQ(*encoded, std::string("\x0A\x09\x0A\x03\x0A\x01" "a" "\x0A\x02\x0A\x00", 11));
}

TEST_F(ProtoUtil, DecodeRejectsMalformedInput) {
  auto outer = New("t.Outer");
  // The first input announces five bytes for field 3 but holds two. The second is a tag with wire
  // type 7, which does not exist (0F is field 1, type 7). The third is a varint that runs on past
  // ten bytes.
  for (std::string_view bad : {std::string_view("\x1A\x05" "ab", 4), std::string_view("\x0F", 1),
                               std::string_view("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01", 11)}) {
    auto status = Decode(bad, *outer);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().Text(), "proto: cannot decode t.Outer: malformed input");
  }
}

TEST_F(ProtoUtil, UndeclaredEnumValueIsReadKeptAndWrittenBack) {
  const auto& kind = *pool_.FindMessageTypeByName("t.Outer")->FindFieldByName("kind");
  struct Case {
    std::string wire;
    std::optional<std::int32_t> raw;
  };
  // 10 is the tag of field 2 as a varint, and 63 is 99 in hex. In the last case 4 is declared and
  // goes to the field, while 7 goes to the unknown fields, so both are present after decoding and
  // the reader has to choose.
  const Case cases[] = {
      {"", std::nullopt},
      {std::string("\x10\x04", 2), 4},
      {std::string("\x10\x63", 2), 99},                                          // undeclared
      {std::string("\x10\xFE\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01", 11), -2},     // undeclared, negative
      {std::string("\x10\x04\x10\x07", 4), 7},                                   // the last one wins
  };
  for (const auto& c : cases) {
    auto outer = New("t.Outer");
    ASSERT_TRUE(Decode(c.wire, *outer).has_value());
    EXPECT_EQ(FindRawEnum(*outer, kind), c.raw);
    // The enum starts at 3, so a fallback to plain zero would be noticed here.
    EXPECT_EQ(RawEnum(*outer, 2), c.raw.value_or(3)) << "unset reads as the first declared value";
    auto again = Encode(*outer);
    ASSERT_TRUE(again.has_value());
    // A second decode from the re-encoded bytes shows that the number survives a full round trip,
    // not just the first read.
    auto reread = New("t.Outer");
    ASSERT_TRUE(Decode(*again, *reread).has_value());
    EXPECT_EQ(FindRawEnum(*reread, kind), c.raw);
  }
}

TEST_F(ProtoUtil, SetRawEnumWritesDeclaredAndUndeclaredValues) {
  // One message is used throughout, so each call must also remove what the one before left behind:
  // from undeclared 99 to declared 4, then to undeclared -2. A leftover would appear as extra
  // bytes.
  auto outer = New("t.Outer");
  SetRawEnum(*outer, 2, 99);
  EXPECT_EQ(Encode(*outer).value(), std::string("\x10\x63", 2));
  SetRawEnum(*outer, 2, 4);
  EXPECT_EQ(Encode(*outer).value(), std::string("\x10\x04", 2));
  SetRawEnum(*outer, 2, -2);
  EXPECT_EQ(Encode(*outer).value(), std::string("\x10\xFE\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01", 11));
  EXPECT_EQ(RawEnum(*outer, 2), -2);
  EXPECT_THROW(RawEnum(*outer, 3), std::invalid_argument);  // a string field
  EXPECT_THROW(SetRawEnum(*outer, 42, 1), std::invalid_argument);
}

TEST_F(ProtoUtil, EnumTextIsTheNameOrTheDecimalNumber) {
  EXPECT_EQ(EnumText(Kind(), 4), "SECOND");
  // Zero is not declared in this enum, so it is written as a number like any other.
  EXPECT_EQ(EnumText(Kind(), 0), "0");
  EXPECT_EQ(EnumText(Kind(), -7), "-7");
}

TEST_F(ProtoUtil, EnumFromJsonTakesOneNameOrANumber) {
  struct Case {
    std::string_view json;
    std::optional<std::int32_t> value;
    std::string_view error;
  };
  // Blanks around the value are accepted, while a second value after it is not. Names are
  // case-sensitive. 4294967296 is 2 to the 32nd and would become 0 if it were merely cut to 32
  // bits.
  const Case cases[] = {
      {R"("SECOND")", 4, ""},
      {R"( "FIRST" )", 3, ""},
      {"99", 99, ""},
      {"-1", -1, ""},
      {R"("THIRD")", std::nullopt, "proto: invalid value for enum t.Outer.Kind: THIRD"},
      {R"("second")", std::nullopt, "proto: invalid value for enum t.Outer.Kind: second"},
      {"true", std::nullopt, "proto: invalid input for enum t.Outer.Kind: true"},
      {"1.5", std::nullopt, "proto: invalid input for enum t.Outer.Kind: 1.5"},
      {"4294967296", std::nullopt, "proto: invalid input for enum t.Outer.Kind: 4294967296"},
      {R"(["SECOND"])", std::nullopt, R"(proto: invalid input for enum t.Outer.Kind: ["SECOND"])"},
      {R"("FIRST" "SECOND")", std::nullopt, R"(proto: invalid input for enum t.Outer.Kind: "FIRST" "SECOND")"},
      {"", std::nullopt, "proto: invalid input for enum t.Outer.Kind: "},
  };
  for (const auto& c : cases) {
    auto got = EnumFromJson(Kind(), c.json);
    if (c.value) {
      ASSERT_TRUE(got.has_value()) << c.json << ": " << got.error().Text();
      EXPECT_EQ(*got, *c.value) << c.json;
    } else {
      ASSERT_FALSE(got.has_value()) << c.json;
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

TEST_F(ProtoUtil, TextAndJsonForms) {
  auto outer = New("t.Outer");
  // The bytes are field 3 with "hi", field 2 with 4 and field 5 with 7. The text form lists known
  // fields by number, so kind comes before text although it arrived later, and the unknown field
  // follows.
  ASSERT_TRUE(Decode(std::string("\x1A\x02hi\x10\x04\x28\x07", 8), *outer).has_value());  // field 5 is unknown
  EXPECT_EQ(Text(*outer), R"(kind: SECOND text: "hi" 5: 7)");
  auto json = ToJson(*outer);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, R"({"kind":"SECOND","text":"hi"})");
  EXPECT_EQ(ToJson(*New("t.Outer")).value(), "{}");
}

}  // namespace
}  // namespace pellix::proto
