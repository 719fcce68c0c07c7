// Test helpers: byte-exact checks of schema records in both directions (record -> bytes, bytes -> record).
#pragma once

#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <string_view>

#include "pellix/proto/proto_util.h"

namespace pellix::proto::testing {

// "0A 03 61" -> bytes; spaces are ignored.
inline std::string Unhex(std::string_view hex) {
  std::string out;
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    const int nibble = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10;
    if (high < 0) {
      high = nibble;
    } else {
      out.push_back(static_cast<char>(high << 4 | nibble));
      high = -1;
    }
  }
  return out;
}

// Bytes -> "0A 03 61".
inline std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// `built` encodes to exactly `hex`, and `hex` decodes to a record equal to `built`.
inline void ExpectGolden(const google::protobuf::Message& built, std::string_view hex) {
  auto encoded = Encode(built);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().Text();
  EXPECT_EQ(Hex(*encoded), Hex(Unhex(hex))) << Text(built);
  std::unique_ptr<google::protobuf::Message> decoded(built.New());
  auto status = Decode(Unhex(hex), *decoded);
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*decoded, built))
      << "decoded " << Text(*decoded) << "\nbuilt   " << Text(built);
}

// Decoding `hex` and encoding the result again gives the same bytes (unknown fields and numbers survive).
inline void ExpectRoundTrip(google::protobuf::Message& scratch, std::string_view hex) {
  auto status = Decode(Unhex(hex), scratch);
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  auto encoded = Encode(scratch);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().Text();
  EXPECT_EQ(Hex(*encoded), Hex(Unhex(hex)));
}

}  // namespace pellix::proto::testing
