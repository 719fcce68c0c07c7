/*
 * Pins the protobuf wire format of the Instagram records with literal bytes. The first test builds
 * records, compares their encoding with the expected bytes and parses those bytes back. The others
 * start from bytes and check what the parser makes of them: which oneof case is set, whether a
 * field counts as present, and what happens to unknown numbers and repeated fields. One test goes
 * through WAMsgTransport::DecodeIG, from the application payload to the transport payload inside
 * it. A tag byte in the examples is the field number times 8 plus the wire type.
 */
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "instamadilloAddMessage/InstamadilloAddMessage.pb.h"
#include "instamadilloCoreTypeAdminMessage/InstamadilloCoreTypeAdminMessage.pb.h"
#include "instamadilloCoreTypeLink/InstamadilloCoreTypeLink.pb.h"
#include "instamadilloCoreTypeMedia/InstamadilloCoreTypeMedia.pb.h"
#include "instamadilloCoreTypeText/InstamadilloCoreTypeText.pb.h"
#include "instamadilloSupplementMessage/InstamadilloSupplementMessage.pb.h"
#include "instamadilloTransportPayload/InstamadilloTransportPayload.pb.h"
#include "instamadilloXmaContentRef/InstamadilloXmaContentRef.pb.h"
#include "pellix/proto/waMsgTransport/payload_decode.h"

namespace {

using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;
using InstamadilloTransportPayload::TransportPayload;

// Takes numbers so that zero bytes are kept, which a plain string literal would end at. Each value
// has to fit one byte, as the cast drops higher bits.
std::string Bytes(std::initializer_list<unsigned> bytes) {
  std::string out;
  for (unsigned b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

TEST(InstagramWireTest, ExamplesEncodeAndDecodeExactly) {
  // `make` builds a fresh record on each call and hands it over as a Message, so one table can
  // hold different record types.
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Message>()> make;
    std::string bytes;
  };
  // In the first case 0x12 is field 2 with a length, here 5. Inside it 0x0A is field 1 with length
  // 3, followed by the letters "abc".
  const Case cases[] = {
      {"delete abc",
       [] {
         auto p = std::make_unique<TransportPayload>();
         p->mutable_delete_()->set_messageotid("abc");
         return p;
       },
       Bytes({0x12, 0x05, 0x0A, 0x03, 0x61, 0x62, 0x63})},
      {"the same as application payload of version 3",
       [] {
         // Wraps the seven bytes of the case above: 0x0A 0x07 is the payload and its length, 0x10
         // 0x03 is field 2 with the value 3.
         auto r = std::make_unique<WACommon::SubProtocol>();
         r->set_payload(Bytes({0x12, 0x05, 0x0A, 0x03, 0x61, 0x62, 0x63}));
         r->set_version(3);
         return r;
       },
       Bytes({0x0A, 0x07, 0x12, 0x05, 0x0A, 0x03, 0x61, 0x62, 0x63, 0x10, 0x03})},
      {"add a like",
       [] {
         // Calling mutable_like is enough to make the empty message present. It encodes as 0x12
         // 0x00, and each enclosing message adds a tag and a length, first 2 and then 4.
         auto p = std::make_unique<TransportPayload>();
         p->mutable_add()->mutable_content()->mutable_like();
         return p;
       },
       Bytes({0x0A, 0x04, 0x0A, 0x02, 0x12, 0x00})},
      {"scanLengths 1 and 300, packed",
       [] {
         // Both numbers share one tag, 0x22, and a length of 3. 300 needs two bytes with the low
         // seven bits first: 0xAC gives 44, 0x02 gives 2 * 128, together 300.
         auto p = std::make_unique<InstamadilloCoreTypeMedia::StaticPhoto>();
         p->add_scanlengths(1);
         p->add_scanlengths(300);
         return p;
       },
       Bytes({0x22, 0x03, 0x01, 0xAC, 0x02})},
      {"waveforms 0.5 and 1.0, packed",
       [] {
         // Floats take four bytes each, lowest byte first, hence the length 8: 0.5 is 0x3F000000
         // and 1.0 is 0x3F800000.
         auto p = std::make_unique<InstamadilloCoreTypeMedia::Voice>();
         p->add_waveforms(0.5f);
         p->add_waveforms(1.0f);
         return p;
       },
       Bytes({0x1A, 0x08, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x80, 0x3F})},
  };
  for (const Case& c : cases) {
    const auto want = c.make();
    EXPECT_EQ(want->SerializeAsString(), c.bytes) << c.name;
    // New makes an empty record of the same concrete type, which the parse and the comparison
    // below rely on.
    std::unique_ptr<Message> got(want->New());
    ASSERT_TRUE(got->ParseFromString(c.bytes)) << c.name;
    EXPECT_TRUE(MessageDifferencer::Equals(*got, *want)) << c.name;
  }
}

TEST(InstagramPayloadTest, DecodeIGOpensTheDeleteExample) {
  // Uses the version 3 envelope from the table above. Its payload is the encoded delete record, so
  // the result has to be the delete case with the id "abc".
  WAMsgTransport::MessageTransport_Payload payload;
  ASSERT_TRUE(payload.mutable_applicationpayload()->ParseFromString(
      Bytes({0x0A, 0x07, 0x12, 0x05, 0x0A, 0x03, 0x61, 0x62, 0x63, 0x10, 0x03})));
  TransportPayload ig;
  ASSERT_TRUE(WAMsgTransport::DecodeIG(&payload, ig).has_value());
  EXPECT_EQ(ig.transportPayload_case(), TransportPayload::kDelete);
  EXPECT_EQ(ig.delete_().messageotid(), "abc");
}

TEST(InstagramPayloadTest, CasesAndPresence) {
  TransportPayload none;
  // 0x28 is field 5 as a varint. A false that was sent still counts as present, unlike the other
  // flag, which never arrived; and as openEb lies outside the oneof, no case is set.
  ASSERT_TRUE(none.ParseFromString(Bytes({0x28, 0x00})));  // openEb sent as false
  EXPECT_EQ(none.transportPayload_case(), TransportPayload::TRANSPORTPAYLOAD_NOT_SET);
  EXPECT_FALSE(none.openeb());
  EXPECT_TRUE(none.has_openeb());
  EXPECT_FALSE(none.has_ise2eeattributed());

  TransportPayload both;  // add, then delete: the last one read wins
  // Two empty messages, field 1 and then field 2. Both belong to the same oneof, so reading the
  // second clears the first.
  ASSERT_TRUE(both.ParseFromString(Bytes({0x0A, 0x00, 0x12, 0x00})));
  EXPECT_EQ(both.transportPayload_case(), TransportPayload::kDelete);
  EXPECT_FALSE(both.has_add());

  InstamadilloAddMessage::AddMessagePayload no_content;
  // No bytes at all is a valid record. content() then returns the default instance, whose oneof
  // has no case set.
  ASSERT_TRUE(no_content.ParseFromString(""));
  EXPECT_EQ(no_content.content().addMessageContent_case(),
            InstamadilloAddMessage::AddMessageContent::ADDMESSAGECONTENT_NOT_SET);

  InstamadilloCoreTypeMedia::RavenContent raven;  // staticPhoto, then video
  ASSERT_TRUE(raven.ParseFromString(Bytes({0x0A, 0x00, 0x12, 0x00})));
  EXPECT_EQ(raven.ravenContent_case(), InstamadilloCoreTypeMedia::RavenContent::kVideo);

  InstamadilloSupplementMessage::SupplementMessageContent original;
  // 0x2A 0x02 opens field 5, and 0x0A 0x00 inside it is field 1 with length 0. The inner field is
  // therefore present although its value is empty.
  ASSERT_TRUE(original.ParseFromString(Bytes({0x2A, 0x02, 0x0A, 0x00})));
  EXPECT_TRUE(original.originaltransportpayload().has_originaltransportpayload());
  EXPECT_EQ(original.originaltransportpayload().originaltransportpayload(), "");
}

// Proto2 enums are closed: an unlisted number leaves the field unset and survives in the unknown fields.
TEST(InstagramPayloadTest, UnlistedEnumNumbersAreKeptAsUnknownFields) {
  struct Case {
    const Message* prototype;
    int field;
    std::string bytes;
  };
  // Each entry is one tag byte and a number its enum does not list: 0x38 is field 7 as a varint,
  // with the value 9.
  const Case cases[] = {
      {&TransportPayload::default_instance(), 7, Bytes({0x38, 0x09})},
      {&InstamadilloAddMessage::Placeholder::default_instance(), 1, Bytes({0x08, 0x05})},
      {&InstamadilloSupplementMessage::MediaInterventions::default_instance(), 2, Bytes({0x10, 0x03})},
      {&InstamadilloCoreTypeText::FormattedText::default_instance(), 3, Bytes({0x18, 0x06})},
      {&InstamadilloCoreTypeMedia::Raven::default_instance(), 1, Bytes({0x08, 0x04})},
      {&InstamadilloCoreTypeMedia::StaticPhoto::default_instance(), 6, Bytes({0x30, 0x04})},
      {&InstamadilloCoreTypeAdminMessage::DeviceAdminMessage::default_instance(), 1, Bytes({0x08, 0x04})},
      {&InstamadilloXmaContentRef::XmaContentRef::default_instance(), 2, Bytes({0x10, 0x0D})},
      {&InstamadilloXmaContentRef::XmaContentRef::default_instance(), 1, Bytes({0x08, 0x05})},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Message> m(c.prototype->New());
    const std::string name = m->GetDescriptor()->full_name();
    ASSERT_TRUE(m->ParseFromString(c.bytes)) << name;
    const auto* field = m->GetDescriptor()->FindFieldByNumber(c.field);
    EXPECT_FALSE(m->GetReflection()->HasField(*m, field)) << name;
    // An unset enum field reads as its default, which is 0 for every field in the table, so only
    // HasField tells that nothing was set.
    EXPECT_EQ(m->GetReflection()->GetEnumValue(*m, field), 0) << name;
    EXPECT_EQ(m->SerializeAsString(), c.bytes) << name;
  }
}

TEST(InstagramPayloadTest, UnknownFieldsAreWrittenBack) {
  // The two-byte tag 0xF8 0x06 is 120 + 6 * 128 = 888, which is 111 * 8 with wire type 0. Unknown
  // fields are written after the known ones, so the input has them last to come back byte for
  // byte.
  const std::string bytes = Bytes({0x12, 0x00, 0xF8, 0x06, 0x01});  // delete, then field 111
  TransportPayload p;
  ASSERT_TRUE(p.ParseFromString(bytes));
  EXPECT_EQ(p.SerializeAsString(), bytes);
}

TEST(InstagramPayloadTest, RepeatedScalarsAcceptBothFormsAndAppendInOrder) {
  InstamadilloCoreTypeMedia::StaticPhoto photo;
  // unpacked 5, packed 6 7, unpacked 8
  ASSERT_TRUE(photo.ParseFromString(Bytes({0x20, 0x05, 0x22, 0x02, 0x06, 0x07, 0x20, 0x08})));
  EXPECT_EQ(std::vector<int32_t>(photo.scanlengths().begin(), photo.scanlengths().end()),
            (std::vector<int32_t>{5, 6, 7, 8}));
  // The list is written back as one packed run under a single tag, so the encoding differs from
  // the mixed input.
  EXPECT_EQ(photo.SerializeAsString(), Bytes({0x22, 0x04, 0x05, 0x06, 0x07, 0x08}));

  // 0x1D is field 3 with wire type 5, a single four-byte value: the unpacked form of the list that
  // is written under 0x1A.
  InstamadilloCoreTypeMedia::Voice voice;
  ASSERT_TRUE(voice.ParseFromString(Bytes({0x1D, 0x00, 0x00, 0x00, 0x3F, 0x1D, 0x00, 0x00, 0x80, 0x3F})));
  EXPECT_EQ(std::vector<float>(voice.waveforms().begin(), voice.waveforms().end()), (std::vector<float>{0.5f, 1.0f}));
}

TEST(InstagramPayloadTest, TextFieldsKeepBytesAndListsKeepOrder) {
  InstamadilloCoreTypeMedia::CommonMediaTransport transport;
  ASSERT_TRUE(transport.ParseFromString(Bytes({0x12, 0x02, 0xFF, 0xFE})));  // fileSHA256, not UTF-8
  EXPECT_EQ(transport.filesha256(), Bytes({0xFF, 0xFE}));

  InstamadilloCoreTypeText::Text text;  // command 1, emoji 2, command 3, emoji 4
  // 0x2A is field 5 and 0x32 is field 6; the 0x08 inside each is the offset. The entries arrive
  // interleaved, and each list keeps its own order.
  ASSERT_TRUE(text.ParseFromString(
      Bytes({0x2A, 0x02, 0x08, 0x01, 0x32, 0x02, 0x08, 0x02, 0x2A, 0x02, 0x08, 0x03, 0x32, 0x02, 0x08, 0x04})));
  ASSERT_EQ(text.commands_size(), 2);
  ASSERT_EQ(text.animatedemojicharacterranges_size(), 2);
  EXPECT_EQ(text.commands(0).offset(), 1);
  EXPECT_EQ(text.commands(1).offset(), 3);
  EXPECT_EQ(text.animatedemojicharacterranges(0).offset(), 2);
  EXPECT_EQ(text.animatedemojicharacterranges(1).offset(), 4);

  InstamadilloCoreTypeLink::LinkContext link;
  // The middle entry has length 0 and has to stay in the list as an empty string.
  ASSERT_TRUE(link.ParseFromString(Bytes({0x32, 0x02, 'D', 'E', 0x32, 0x00, 0x32, 0x02, 'B', 'R'})));
  EXPECT_EQ(std::vector<std::string>(link.linkmusicpreviewcountriesallowed().begin(),
                                     link.linkmusicpreviewcountriesallowed().end()),
            (std::vector<std::string>{"DE", "", "BR"}));
}

}  // namespace
