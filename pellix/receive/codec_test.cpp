// The byte-level parts of receiving: message padding and the decoding of the Messenger/Instagram transport.
#include <gtest/gtest.h>

#include "pellix/receive/padding.h"
#include "pellix/receive/receiver.h"

namespace pellix::receive {
namespace {

// For version 2 the last byte n gives the number of bytes to drop, and the last n bytes must all
// equal n. {'a', 'b', 3, 3, 3} gives {'a', 'b'}, while {'a', 2, 3} fails because its last three
// bytes are not all 3.
TEST(PaddingTest, UnpadFollowsTheCountInTheLastByte) {
  struct Row {
    Bytes in;
    int version;
    std::optional<Bytes> out;  // nullopt: an error with `error`
    std::string error;
  };
  // A last byte of 0 drops nothing, and {1} is all padding and gives an empty result. {5} fails
  // because the count exceeds the length, and empty input has its own error. Version 3 returns the
  // bytes untouched, while version 0 still strips.
  const std::vector<Row> rows = {
      {{'a', 'b', 3, 3, 3}, 2, Bytes{'a', 'b'}, ""},
      {{'a', 2, 3}, 2, std::nullopt, "plaintext doesn't have expected padding"},
      {{'a', 'b', 0}, 2, Bytes{'a', 'b', 0}, ""},
      {{5}, 2, std::nullopt, "plaintext doesn't have expected padding"},
      {{1}, 2, Bytes{}, ""},
      {{}, 2, std::nullopt, "plaintext is empty"},
      {{'a', 9}, 3, Bytes{'a', 9}, ""},
      {{'a', 1}, 0, Bytes{'a'}, ""},
  };
  for (const auto& row : rows) {
    auto got = unpadMessage(row.in, row.version);
    if (row.out) {
      // The streamed text is evaluated when the assertion fails, so error() is not called on a
      // result that holds a value.
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, *row.out);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), row.error);
    }
  }
}

// Runs all byte values through padMessageWith. The low four bits give the count, and 0 becomes 15:
// a draw of 0x23 adds three bytes of 3, a draw of 0x10 adds fifteen bytes of 15.
TEST(PaddingTest, PadAddsOneToFifteenBytesOfTheCount) {
  for (int draw = 0; draw < 256; ++draw) {
    Bytes padded = padMessageWith(Bytes{'x'}, static_cast<uint8_t>(draw));
    const size_t n = (draw & 0x0f) == 0 ? 15 : (draw & 0x0f);
    ASSERT_EQ(padded.size(), 1 + n) << draw;
    EXPECT_EQ(Bytes(padded.begin() + 1, padded.end()), Bytes(n, static_cast<uint8_t>(n))) << draw;
    EXPECT_EQ(unpadMessage(padded, 2).value(), Bytes{'x'});
  }
  // padMessage draws the count itself, so the range is checked: one byte of text plus 1 to 15 of
  // padding makes 2 to 16.
  auto random = padMessage(Bytes{'y'});
  ASSERT_TRUE(random.has_value());
  EXPECT_TRUE(random->size() >= 2 && random->size() <= 16);
  EXPECT_TRUE(isValidPadding(*random));
}

// Serialises a transport holding whatever fill sets; a fill that does nothing gives one without a
// payload.
std::string Transport(const std::function<void(WAMsgTransport::MessageTransport&)>& fill) {
  WAMsgTransport::MessageTransport t;
  fill(t);
  return t.SerializeAsString();
}

// An application payload of version 2 around the given sub-protocol filler.
std::string FB(const std::function<void(WAMsgApplication::MessageApplication&)>& fill) {
  WAMsgApplication::MessageApplication app;
  fill(app);
  // Capturing app by reference works because Transport calls the lambda before FB returns. The
  // application goes in as serialised bytes, which the decoder has to unpack in a second step.
  return Transport([&](WAMsgTransport::MessageTransport& t) {
    auto* sub = t.mutable_payload()->mutable_applicationpayload();
    sub->set_version(2);
    sub->set_payload(app.SerializeAsString());
  });
}

TEST(ArmadilloTest, TheTransportDecodesToItsSubProtocolMessage) {
  // What a successful row must leave in the event. Rows with an error do not use it, since the
  // loop moves on before the switch.
  enum class Want { kNothing, kConsumer, kPayment, kAdd, kIGEmpty };
  struct Row {
    std::string name;
    std::string bytes;
    std::string error;  // empty: success
    Want want;
  };
  InstamadilloTransportPayload::TransportPayload ig_add;
  ig_add.mutable_add();
  // The garbage row is a varint that does not end, so the transport itself cannot be parsed.
  // Version 4 fails at the choice of decoder, and consumer v2 one layer further in, at the version
  // of its own envelope.
  const std::vector<Row> rows = {
      {"no payload", Transport([](auto&) {}), "", Want::kNothing},
      {"garbage", std::string("\xff\xff\xff", 3), "failed to unmarshal transport", Want::kNothing},
      {"version 4",
       Transport([](auto& t) { t.mutable_payload()->mutable_applicationpayload()->set_version(4); }),
       "unsupported subprotocol version 4 in MessageTransport", Want::kNothing},
      {"consumer v1", FB([](auto& a) {
         a.mutable_payload()->mutable_subprotocol()->mutable_consumermessage()->set_version(1);
       }),
       "", Want::kConsumer},
      {"consumer v2", FB([](auto& a) {
         a.mutable_payload()->mutable_subprotocol()->mutable_consumermessage()->set_version(2);
       }),
       "unsupported subprotocol version 2", Want::kNothing},
      {"payment", FB([](auto& a) {
         a.mutable_payload()->mutable_subprotocol()->mutable_paymentmessage()->set_payload("opaque");
       }),
       "", Want::kPayment},
      {"core content", FB([](auto& a) { a.mutable_payload()->mutable_corecontent(); }),
       "unsupported core content payload", Want::kNothing},
      {"instagram add", Transport([&](auto& t) {
         auto* sub = t.mutable_payload()->mutable_applicationpayload();
         sub->set_version(3);
         sub->set_payload(ig_add.SerializeAsString());
       }),
       "", Want::kAdd},
      {"instagram empty", Transport([](auto& t) { t.mutable_payload()->mutable_applicationpayload()->set_version(3); }),
       "", Want::kIGEmpty},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    events::FBMessage evt;
    auto s = decodeArmadillo(AsBytes(row.bytes), evt);
    if (!row.error.empty()) {
      ASSERT_FALSE(s.has_value());
      // A substring is enough, because the wrapping layers may put their own text around the
      // cause.
      EXPECT_NE(s.error().Text().find(row.error), std::string::npos) << s.error().Text();
      // Once the transport has parsed, it must stay in the event although a later layer failed. In
      // the garbage row there is none to keep.
      if (row.name != "garbage") {
        EXPECT_TRUE(evt.Transport != nullptr);
      }
      continue;
    }
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    ASSERT_TRUE(evt.Transport != nullptr);
    switch (row.want) {
      case Want::kNothing:
        EXPECT_FALSE(evt.Message.has_value());
        EXPECT_EQ(evt.FBApplication, nullptr);
        break;
      case Want::kConsumer:
        ASSERT_TRUE(evt.Message.has_value());
        EXPECT_TRUE(std::holds_alternative<WAConsumerApplication::ConsumerApplication>(*evt.Message));
        break;
      case Want::kPayment:
        ASSERT_TRUE(evt.Message.has_value());
        ASSERT_TRUE(std::holds_alternative<proto::Unsupported_PaymentApplication>(*evt.Message));
        // The payload is plain text and comes back unchanged, which shows that the envelope was
        // carried along without decoding.
        EXPECT_EQ(std::get<proto::Unsupported_PaymentApplication>(*evt.Message).envelope.payload(), "opaque");
        break;
      case Want::kAdd:
        ASSERT_TRUE(evt.Message.has_value());
        EXPECT_TRUE(std::holds_alternative<InstamadilloAddMessage::AddMessagePayload>(*evt.Message));
        EXPECT_NE(evt.IGTransport, nullptr);
        break;
      // Unlike kNothing, the Instagram layer was decoded here, so IGTransport is set although it
      // held no message.
      case Want::kIGEmpty:
        EXPECT_FALSE(evt.Message.has_value());
        EXPECT_NE(evt.IGTransport, nullptr);
        break;
    }
  }
}

}  // namespace
}  // namespace pellix::receive
