// The pure pieces of pairing: linking codes and the wrapped keys, the identity HMAC and signatures, the QR text and
// its platform code, the QR code lifetimes. Fixed vectors come from testdata/pairing_vectors.py.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "pellix/pair/device_signature.h"
#include "pellix/pair/link_code.h"
#include "pellix/pair/pairing.h"
#include "pellix/pair/qr_channel.h"
#include "pellix/pair/qr_code.h"

namespace pellix::pair {
namespace {

// Tests the pairing helpers without a client, a connection or a store. Counting-byte inputs from
// Seq, made into fixed-size keys by Key where needed, pin exact outputs; fresh key pairs are used
// where only the agreement of two operations matters. The tests share no state and can run in any
// order.
Bytes Seq(uint8_t start, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i);
  return b;
}

// Takes at most 32 bytes; a shorter input leaves the rest of the key zero.
keys::Key32 Key(ByteView b) {
  keys::Key32 k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

TEST(LinkCodeTest, LinkingBase32Vectors) {
  // Five bytes are 40 bits, read from the top as eight groups of five, so no padding arises.
  // 0123456789 splits into 0, 4, 17, 20, 10, 25, 28, 9, and these positions in the alphabet spell
  // 15JMBSWA.
  const std::pair<std::string, std::string> cases[] = {
      {"0000000000", "11111111"}, {"ffffffffff", "ZZZZZZZZ"}, {"0123456789", "15JMBSWA"}};
  for (const auto& [hex, code] : cases) EXPECT_EQ(linkingBase32(*FromHex(hex)), code) << hex;
  EXPECT_EQ(ShowLinkingCode("15JMBSWA"), "15JM-BSWA");
}

TEST(LinkCodeTest, WrappedKeyVector) {
  // The first 32 bytes, 00 to 1f, are the salt, 20 to 2f are the IV, and the second line is the
  // encrypted key. The salt is the Seq(0, 32) passed to LinkCodeKey below.
  const auto wrapped = *FromHex(
      "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f"
      "ddcd17964a0c7f7d5fccf01d7246d8293cacf53af7f89626fe6e795930463faa");
  EXPECT_EQ(Hex(LinkCodeKey("2ABCDEFG", Seq(0, 32))),
            "5e38645da2c9cb65fa9bbf79b4f6bbcf286cd2deec8fe7586c13756fa6ad7603");
  auto key = UnwrapLinkKey("2ABCDEFG", wrapped);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(Bytes(key->begin(), key->end()), Seq(0x40, 32));
  // Bytes beyond the 80 are ignored; fewer fail.
  Bytes longer = wrapped;
  longer.resize(96, 0xee);
  EXPECT_EQ(*UnwrapLinkKey("2ABCDEFG", longer), *key);
  EXPECT_FALSE(UnwrapLinkKey("2ABCDEFG", ByteView(wrapped).first(79)).has_value());
}

TEST(LinkCodeTest, FreshKeyUnwrapsWithItsCode) {
  auto k = generateCompanionEphemeralKey();
  ASSERT_EQ(k.wrapped.size(), WrappedKeySize);
  ASSERT_EQ(k.code.size(), 8u);
  for (char ch : k.code) EXPECT_NE(LinkingBase32Alphabet.find(ch), std::string_view::npos) << ch;
  // Counter mode has no integrity check: a wrong code would give other bytes and no error. Only
  // the comparison with the real public key shows that the code fits.
  EXPECT_EQ(*UnwrapLinkKey(k.code, k.wrapped), k.key.Pub);
}

TEST(DeviceSignatureTest, IdentityHMACVectors) {
  // Both calls use the same key and data, so the differing results show that the hosted flag
  // enters the HMAC.
  EXPECT_EQ(Hex(DeviceIdentityHMAC(Seq(0, 32), false, ToBytes("details"))),
            "14a4295fb20138927b0307fa6eb6b87c8d8b6a5b21a7bc30fc6c69eadb323adc");
  EXPECT_EQ(Hex(DeviceIdentityHMAC(Seq(0, 32), true, ToBytes("details"))),
            "7d6cc139bb38e2d778b4ad7962e47b7d2bb7d7e96765406157b506349155b5ef");
}

// The account signature covers prefix ‖ details ‖ the device's identity key; the hosted flag picks the prefix.
TEST(DeviceSignatureTest, AccountSignatureDomains) {
  const auto account = keys::NewKeyPair();
  const auto device = keys::NewKeyPair();
  // Signs as the account would: 2 prefix bytes, 7 of details and the 32-byte device key. key_size
  // shortens only the published key and not the signing key, so the 31-byte case fails on the key
  // field alone.
  auto signed_by = [&](std::array<uint8_t, 2> prefix, size_t key_size) {
    WAAdv::ADVSignedDeviceIdentity id;
    id.set_details("details");
    Bytes msg(prefix.begin(), prefix.end());
    for (char c : std::string("details")) msg.push_back(static_cast<uint8_t>(c));
    msg.insert(msg.end(), device.Pub.begin(), device.Pub.end());
    id.set_accountsignature(ToString(keys::SignMessage(account.Priv, msg)));
    id.set_accountsignaturekey(ToString(account.Pub).substr(0, key_size));
    return id;
  };
  // 06 00 belongs to ordinary devices and 06 05 to hosted ones, and swapping them must fail. 06 01
  // is the prefix of the device's own signature, which must not pass for an account signature.
  const struct {
    std::array<uint8_t, 2> prefix;
    size_t key_size;
    bool hosted;
    bool valid;
  } cases[] = {
      {{0x06, 0x00}, 32, false, true}, {{0x06, 0x05}, 32, true, true},   {{0x06, 0x05}, 32, false, false},
      {{0x06, 0x00}, 32, true, false}, {{0x06, 0x00}, 31, false, false}, {{0x06, 0x01}, 32, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verifyAccountSignature(signed_by(c.prefix, c.key_size), device, c.hosted), c.valid)
        << int(c.prefix[1]) << " " << c.key_size << " " << c.hosted;
  }
}

TEST(DeviceSignatureTest, DeviceSignatureCoversIdentityAndAccountKey) {
  const auto account = keys::NewKeyPair();
  const auto device = keys::NewKeyPair();
  WAAdv::ADVSignedDeviceIdentity id;
  id.set_details("details");
  id.set_accountsignaturekey(ToString(account.Pub));
  auto sig = generateDeviceSignature(id, device);
  // The expected message is 2 + 7 + 32 + 32 = 73 bytes, with the account's key last.
  Bytes msg{0x06, 0x01};
  for (char c : std::string("details")) msg.push_back(static_cast<uint8_t>(c));
  msg.insert(msg.end(), device.Pub.begin(), device.Pub.end());
  msg.insert(msg.end(), account.Pub.begin(), account.Pub.end());
  EXPECT_TRUE(keys::VerifySignature(device.Pub, msg, sig));
  // Flips one bit in the account key at the end, which proves that the signature covers that key
  // too.
  msg.back() ^= 1;
  EXPECT_FALSE(keys::VerifySignature(device.Pub, msg, sig));
}

TEST(PasskeyTest, HandoffKeyLastsFiveMinutes) {
  const auto made = std::chrono::system_clock::now();
  const passkeyHandoffKey key{Bytes(32, 1), made};
  EXPECT_TRUE(key.Valid(made));
  // The limit itself is excluded: 299 seconds is still valid, 300 is not. The time is an argument,
  // so the test need not wait.
  EXPECT_TRUE(key.Valid(made + std::chrono::seconds(299)));
  EXPECT_FALSE(key.Valid(made + std::chrono::seconds(300)));
}

TEST(QRCodeTest, TextLayout) {
  // The three inputs cover separate byte ranges, so two fields in the wrong order would change the
  // text.
  const auto noise = Key(Seq(0, 32));
  const auto identity = Key(Seq(0x20, 32));
  const auto adv = Seq(0x40, 32);
  EXPECT_EQ(FormatQRText(ToBytes("2@abc"), noise, identity, adv, "1"),
            "https://wa.me/settings/linked_devices#2@abc,AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=,"
            "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=,QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8=,1");
}

TEST(QRCodeTest, PlatformCodeTable) {
  using P = WACompanionReg::DeviceProps;
  using UA = WAWebProtobufsWa6::ClientPayload_UserAgent;
  // A configured code wins over the rest: CHROME gives "1" by itself but "x" when "x" is
  // configured. An unset platform type with a WEB user agent gives "9", the same as DESKTOP.
  const struct {
    std::optional<int> platform_type;
    int ua_platform;
    std::string configured;
    std::string code;
  } cases[] = {
      {P::CHROME, UA::WEB, "", "1"},        {P::FIREFOX, UA::WEB, "", "3"},      {P::IE, UA::WEB, "", "4"},
      {P::OPERA, UA::WEB, "", "5"},         {P::SAFARI, UA::WEB, "", "6"},       {P::EDGE, UA::WEB, "", "2"},
      {P::ANDROID_PHONE, UA::WEB, "", "e"}, {P::UWP, UA::WEB, "", "8"},          {P::DESKTOP, UA::WEB, "", "9"},
      {std::nullopt, UA::WEB, "", "9"},     {P::UNKNOWN, UA::MACOS, "", "c"},    {P::IPAD, UA::ANDROID, "", "0"},
      {P::CHROME, UA::WEB, "x", "x"},       {std::nullopt, UA::MACOS, "e", "e"},
  };
  for (const auto& c : cases) {
    P props;
    // Left unset for nullopt, which keeps a missing platform type apart from an explicit UNKNOWN.
    if (c.platform_type) props.set_platformtype(static_cast<P::PlatformType>(*c.platform_type));
    WAWebProtobufsWa6::ClientPayload base;
    base.mutable_useragent()->set_platform(static_cast<UA::Platform>(c.ua_platform));
    EXPECT_EQ(QRClientTypeFor(c.configured, props, base), c.code)
        << c.platform_type.value_or(-1) << " " << c.ua_platform << " " << c.configured;
  }
}

// The first code lasts longer exactly when six codes remain, the usual count.
TEST(QRChannelTest, CodeLifetimes) {
  const Timings defaults;
  EXPECT_EQ(defaults.QRFirstCodeTimeout, std::chrono::seconds(60));
  EXPECT_EQ(defaults.QRCodeTimeout, std::chrono::seconds(20));
  auto lifetimes = [&](size_t n) {
    std::vector<long> out;
    // Counts down as the channel uses up its codes, from n remaining to 1.
    for (size_t remaining = n; remaining > 0; --remaining) {
      out.push_back(std::chrono::duration_cast<std::chrono::seconds>(qrCodeTimeout(remaining, defaults)).count());
    }
    return out;
  };
  EXPECT_EQ(lifetimes(6), (std::vector<long>{60, 20, 20, 20, 20, 20}));
  EXPECT_EQ(lifetimes(5), (std::vector<long>{20, 20, 20, 20, 20}));
  // The rule looks at the codes remaining, not at the position: with seven, the first lasts 20 s
  // and the second, with six remaining, gets the 60 s.
  EXPECT_EQ(lifetimes(7), (std::vector<long>{20, 60, 20, 20, 20, 20, 20}));
}

TEST(QRChannelTest, ItemTextNeverShowsTheCode) {
  // The QR text carries the ADV secret, so an item's printed form must leave the code out.
  QRChannelItem item{
      .Event = "code", .Code = "https://wa.me/settings/linked_devices#secret", .Timeout = std::chrono::seconds(20)};
  EXPECT_EQ(item.String(), "{Event:code Error:<nil> Timeout:20000ms}");
}

}  // namespace
}  // namespace pellix::pair
