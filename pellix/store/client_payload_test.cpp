/*
 * Checks the handshake payload down to its encoded bytes, for a paired device that logs in and an
 * unpaired one that registers. Expected bytes are written as hex, which also pins fields that are
 * present with a default value. The remaining tests cover the isolation of payloads from the
 * templates, odd addresses and template updates. The templates are shared by the whole process, so
 * a test that changes them has to put them back.
 */
#include "pellix/store/client_payload.h"

#include <gtest/gtest.h>

#include "pellix/store/device.h"
#include "pellix/util/bytes.h"

namespace pellix::store {
namespace {

// Hand-encoded from the field table: the user agent every payload carries.
constexpr std::string_view kUserAgent =
    "2a38"                    // userAgent, 56 bytes
    "080e"                    // platform WEB
    "120b" "0802" "10b817" "18c9da82f403"  // appVersion 2.3000.1048620361
    "1a03303030" "2203303030"              // mcc, mnc
    "2a03302e31"              // osVersion
    "3200"                    // manufacturer, present and empty
    "3a074465736b746f70"      // device "Desktop"
    "4203302e31"              // osBuildNumber
    "5000"                    // releaseChannel RELEASE, present
    "5a02656e" "62025553";    // locale

// Serialises and hex-encodes the message; a failed serialisation marks the test failed but lets it
// go on.
std::string Encode(const google::protobuf::Message& m) {
  std::string out;
  EXPECT_TRUE(m.SerializeToString(&out));
  return Hex(AsBytes(out));
}

TEST(VersionTest, TextAndBuildHash) {
  EXPECT_EQ(GetWAVersion().String(), "2.3000.1048620361");
  // MD5("2.3000.1048620361"), computed once with an independent tool.
  EXPECT_EQ(Hex(GetWAVersionHash()), "7baa90fcbbb27a25b35f1671eebadcbf");
}

// Setting the ID alone is enough to send GetClientPayload down its login branch; no container or
// stores are bound.
std::unique_ptr<Device> PairedDevice(std::string user, uint16_t device) {
  auto d = std::make_unique<Device>();
  d->UpdateIdentity([&](DeviceIdentity& identity) {
    identity.ID = types::JID{std::move(user), 0, device, 0, std::string(types::DefaultUserServer)};
  });
  return d;
}

// The numbers are varints, low seven bits first: user 12345 is b9 60, because 0x39 + 0x60 * 128 =
// 12345. Device 7 appears as 900107, a two-byte tag followed by the value.
TEST(ClientPayloadTest, LoginPayloadBytes) {
  const std::string want = std::string("08b960" "1801") + std::string(kUserAgent) +
                           "32022000"  // webInfo with webSubPlatform WEB_BROWSER, present
                           "6001" "6801" "900107" "c00101" "880201" "c80201";
  EXPECT_EQ(Encode(PairedDevice("12345", 7)->GetClientPayload()), want);
}

// Each key part gets its own fill byte, so a swap between fields would show. In the properties,
// 2a20 opens the 32-byte history sync record; its 188050 is the quota, 0x50 * 128 = 10240, and
// 98013c is the 60-day thumbnail limit.
TEST(ClientPayloadTest, RegistrationPayload) {
  Device d;
  d.RegistrationID = 1;
  d.IdentityKey.Pub.fill(0x11);
  d.SignedPreKey.KeyID = 300;
  d.SignedPreKey.Pub.fill(0x22);
  d.SignedPreKey.Signature.emplace().fill(0x33);
  auto p = d.GetClientPayload();
  ASSERT_TRUE(p.has_devicepairingdata());
  const auto& reg = p.devicepairingdata();
  EXPECT_EQ(Hex(AsBytes(reg.eregid())), "00000001");
  EXPECT_EQ(Hex(AsBytes(reg.ekeytype())), "05");
  EXPECT_EQ(reg.eident(), std::string(32, '\x11'));
  EXPECT_EQ(Hex(AsBytes(reg.eskeyid())), "00012c");
  EXPECT_EQ(reg.eskeyval(), std::string(32, '\x22'));
  EXPECT_EQ(reg.eskeysig(), std::string(64, '\x33'));
  EXPECT_EQ(reg.buildhash(), std::string(GetWAVersionHash().begin(), GetWAVersionHash().end()));
  EXPECT_EQ(Hex(AsBytes(reg.deviceprops())),
            "0a0670656c6c6978"     // os "pellix"
            "1206" "0800" "1001" "1800"  // version 0.1.0, all present
            "1800" "2000"          // platformType UNKNOWN, requireFullSync false, both present
            "2a20" "188050" "2001" "3001" "3801" "4001" "4801" "5001" "5801" "6001" "7001" "7801" "98013c"
            "a80101" "b00101");
  EXPECT_TRUE(p.has_passive() && !p.passive());
  EXPECT_TRUE(p.has_pull() && !p.pull());
  EXPECT_FALSE(p.has_username());
  EXPECT_FALSE(p.has_lc());

  // A small id keeps its leading zeros, as the width is fixed at three bytes.
  d.SignedPreKey.KeyID = 1;
  EXPECT_EQ(Hex(AsBytes(d.GetClientPayload().devicepairingdata().eskeyid())), "000001");
}

// Edits one payload, then builds another: if payloads shared the template's storage, "Changed"
// would appear in the second. The last check shows that building a login payload leaves no
// username behind in the template.
TEST(ClientPayloadTest, PayloadsAreIndependentCopies) {
  auto first = PairedDevice("1", 1)->GetClientPayload();
  first.mutable_useragent()->set_device("Changed");
  auto second = PairedDevice("1", 1)->GetClientPayload();
  EXPECT_EQ(second.useragent().device(), "Desktop");
  EXPECT_EQ(BaseClientPayload().useragent().device(), "Desktop");
  EXPECT_FALSE(BaseClientPayload().has_username());
}

// A user that is not a number becomes username 0 without an error, whereas an ID that is set but
// empty throws instead of being treated as unpaired.
TEST(ClientPayloadTest, NonNumericUserAndEmptyAddress) {
  EXPECT_EQ(PairedDevice("abc", 2)->GetClientPayload().username(), 0u);
  Device d;
  d.UpdateIdentity([](DeviceIdentity& identity) { identity.ID = types::JID{}; });
  EXPECT_THROW(d.GetClientPayload(), std::logic_error);
}

TEST(ClientPayloadTest, TemplatesCanBeChangedBeforeConnecting) {
  UpdateDeviceProps([](WACompanionReg::DeviceProps& p) { p.set_os("Tolm"); });
  // The device has no ID, so its payload takes the registration branch, the one that carries the
  // device properties.
  Device d;
  WACompanionReg::DeviceProps sent;
  ASSERT_TRUE(sent.ParseFromString(d.GetClientPayload().devicepairingdata().deviceprops()));
  EXPECT_EQ(sent.os(), "Tolm");
  // Puts the default name back, because RegistrationPayload expects "pellix" in the same process.
  UpdateDeviceProps([](WACompanionReg::DeviceProps& p) { p.set_os("pellix"); });
}

}  // namespace
}  // namespace pellix::store
