/*
 * Fixes the exact bytes of handshake and client payload messages, and checks that absent, unknown
 * and undeclared values can still be read or written back.
 */
#include "waWa6/WAWebProtobufsWa6.pb.h"

#include <gtest/gtest.h>

#include "pellix/proto/golden_test_util.h"

namespace pellix::proto {
namespace {

using namespace WAWebProtobufsWa6;
using testing::ExpectGolden;
using testing::ExpectRoundTrip;
using testing::Unhex;

TEST(Wa6Proto, GoldenBytes) {
  const std::string key(32, '\x11');
  HandshakeMessage hello;
  hello.mutable_clienthello()->set_ephemeral(key);
  std::string key_hex;
  for (int i = 0; i < 32; ++i) key_hex += " 11";
  // 12 22 opens clientHello with 34 bytes, and 0A 20 opens the key with 32, so the total is 2 + 2
  // + 32 = 36.
  ExpectGolden(hello, "12 22 0A 20" + key_hex);  // 36 bytes

  ClientPayload session;
  session.set_sessionid(-1);
  // Tag 4D is field 9 with a fixed four-byte value, so -1 is four FF bytes and not a ten-byte
  // varint.
  ExpectGolden(session, "4D FF FF FF FF");
  ClientPayload sequence;
  sequence.set_connectionsequenceinfo(1);
  ExpectGolden(sequence, "DD 02 01 00 00 00");
  ClientPayload user;
  user.set_username(1234567890);  // ten digits, five varint bytes
  ExpectGolden(user, "08 D2 85 D8 CC 04");
  ClientPayload registration;
  // An explicit false is still present and gets written: 18 00 is field 3 and 88 02 00 is field
  // 33.
  registration.set_passive(false);
  registration.set_pull(false);
  ExpectGolden(registration, "18 00 88 02 00");
}

TEST(Wa6Proto, EmptyInputReadsAsDefaultsThroughAbsentRecords) {
  HandshakeMessage message;
  ASSERT_TRUE(Decode("", message).has_value());
  EXPECT_FALSE(message.has_clienthello() || message.has_serverhello() || message.has_clientfinish());
  EXPECT_EQ(message.serverhello().ephemeral(), "");
  ClientPayload payload;
  EXPECT_EQ(payload.useragent().platform(), ClientPayload::UserAgent::ANDROID);
}

TEST(Wa6Proto, UnknownFieldsAndUndeclaredEnumNumbersSurvive) {
  HandshakeMessage handshake;
  ExpectRoundTrip(handshake, "0A 01 07");  // field 1 is not declared
  ClientPayload payload;
  ExpectRoundTrip(payload, "10 01 20 02 8A 01 01 41");  // fields 2, 4 and 17

  HandshakeMessage::ClientHello hello;
  ExpectRoundTrip(hello, "48 0A");  // pqMode 10, declared by no value
  // The wire number must stay readable although the enum has no name for it; EnumText then falls
  // back to its digits.
  EXPECT_EQ(RawEnum(hello, HandshakeMessage::ClientHello::kPqModeFieldNumber), 10);
  EXPECT_EQ(EnumText(*HandshakeMessage::HandshakePqMode_descriptor(), 10), "10");
  EXPECT_EQ(EnumText(HandshakeMessage::XXKEM_EPH), "XXKEM_EPH");
}

}  // namespace
}  // namespace pellix::proto
