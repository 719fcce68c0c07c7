// The facade's per-device encryption steps against fake peer devices: the "to" node for the wire identity encrypted
// with the encryption identity's session, the session from a bundle or the stored one, an untrusted identity
// forgotten (or not) and the identity forgotten on request.
#include <gtest/gtest.h>

#include "pellix/errors.h"
#include "pellix/facade/dangerous_internal_client.h"
#include "pellix/send/send_test_fixture.h"
#include "testkit/eventually.h"

namespace pellix::testing {
namespace {

using binary::Node;

class FacadeFanOutTest : public SendTest {
 protected:
  // Bob's second device as the server knows it (phone number) and as its session is kept (LID).
  const types::JID kBobPN2{"15550009", 0, 2, 0, std::string(types::DefaultUserServer)};
  const types::JID kBobLID2{"700009", 0, 2, 0, std::string(types::HiddenUserServer)};
  // Its Signal address text.
  static constexpr std::string_view kBobLID2Address = "700009_1:2";

  void Start() {
    StartClient(service, [this](Client& c) {
      c.AddEventHandler([ev = events_](const events::Event& e) { ev->Add(e); });
    });
  }

  // A bundle of a fake device with a fresh one-time key.
  signal::PreKeyBundle BundleFrom(testkit::FakeDevice& device) {
    auto key = device.Store().PreKeys->GenOnePreKey(ctx_);
    EXPECT_TRUE(key.has_value());
    return testkit::BundleOf(device.Store(), device.DeviceJID().Device, *key);
  }

  // The implicit identity changes announced for a device.
  int ImplicitChanges(const types::JID& jid) const {
    int n = 0;
    for (const auto& e : events_->All()) {
      if (const auto* change = e.As<events::IdentityChange>()) n += change->JID == jid && change->Implicit;
    }
    return n;
  }

  bool HasSession(const types::JID& jid) {
    auto has = client_->Store->ContainsSession(ctx_, store::SignalAddressOf(jid));
    EXPECT_TRUE(has.has_value());
    return has.value_or(false);
  }
};

TEST_F(FacadeFanOutTest, WrapsForTheWireIdentityWithTheEncryptionIdentitysSession) {
  Start();
  auto d = client_->DangerousInternals();
  auto bob2 = service.Device(kBobLID2);
  ASSERT_NE(bob2, nullptr);
  const binary::AttrMap attrs{{"mediatype", std::string("image")}};
  const auto bundle = BundleFrom(*bob2);
  const send::Sender::ExistingSessions saysNone{{std::string(kBobLID2Address), false}};
  const send::Sender::ExistingSessions saysStored{{std::string(kBobLID2Address), true}};

  struct Case {
    std::string name;
    const signal::PreKeyBundle* bundle;
    const send::Sender::ExistingSessions* existing;
    std::string error;  // empty: success, a "pkmsg" (the peer has not answered yet) that Bob's device opens
  };
  const std::string noSession =
      "can't encrypt message for device: no signal session established with " + std::string(kBobLID2Address);
  const std::vector<Case> cases = {
      {"neither session nor bundle", nullptr, nullptr, noSession},
      {"bundle starts the session", &bundle, nullptr, ""},
      {"stored session", nullptr, nullptr, ""},
      {"the map's word counts over the store's", nullptr, &saysNone, noSession},
      {"the map says stored", nullptr, &saysStored, ""},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string text = "part " + std::to_string(++n);
    auto got = d.EncryptMessageForDeviceAndWrap(ctx_, AsBytes(text), kBobPN2, kBobLID2, tc.bundle, attrs, tc.existing);
    if (!tc.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Is(ErrNoSession));
      EXPECT_EQ(got.error().Text(), tc.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    const auto& [to, includeIdentity] = *got;
    EXPECT_EQ(to.Tag, "to");
    EXPECT_EQ(to.AttrGetter().OptionalJID("jid"), kBobPN2);
    ASSERT_EQ(to.GetChildren().size(), 1u);
    const Node& enc = to.GetChildren().front();
    EXPECT_EQ(enc.Tag, "enc");
    EXPECT_EQ(enc.AttrGetter().OptionalString("v"), "2");
    EXPECT_EQ(enc.AttrGetter().OptionalString("type"), "pkmsg");
    EXPECT_EQ(enc.AttrGetter().OptionalString("mediatype"), "image");
    EXPECT_TRUE(includeIdentity);
    auto plain = bob2->Decrypt(kOwn, enc);
    ASSERT_TRUE(plain.has_value()) << plain.error().Text();
    EXPECT_EQ(ToString(*plain), text);
  }
  // Nothing was stored under the phone number: the session is the LID's.
  EXPECT_TRUE(HasSession(kBobLID2));
  EXPECT_FALSE(HasSession(kBobPN2));
  EXPECT_EQ(ImplicitChanges(kBobLID2), 0);

  // The single-device step is the same without the wrapping.
  auto enc = d.EncryptMessageForDevice(ctx_, AsBytes("bare"), kBobLID2, nullptr, attrs, nullptr);
  ASSERT_TRUE(enc.has_value()) << enc.error().Text();
  EXPECT_EQ(enc->first.Tag, "enc");
  auto plain = bob2->Decrypt(kOwn, enc->first);
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  EXPECT_EQ(ToString(*plain), "bare");
}

TEST_F(FacadeFanOutTest, UntrustedIdentityIsForgottenOnlyWhenIdentitiesAreTrustedAutomatically) {
  Start();
  auto d = client_->DangerousInternals();
  auto bob2 = service.Device(kBobLID2);
  ASSERT_NE(bob2, nullptr);
  const auto first = BundleFrom(*bob2);
  ASSERT_TRUE(d.EncryptMessageForDeviceAndWrap(ctx_, AsBytes("one"), kBobPN2, kBobLID2, &first, {}, nullptr));

  // The same device reinstalled: a new identity key.
  auto reinstalled = testkit::FakeDevice::New(kBobLID2);
  ASSERT_TRUE(reinstalled.has_value()) << reinstalled.error().Text();
  const auto second = BundleFrom(**reinstalled);

  client_->AutoTrustIdentity = false;
  auto refused = d.EncryptMessageForDeviceAndWrap(ctx_, AsBytes("two"), kBobPN2, kBobLID2, &second, {}, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Text().starts_with("failed to process prekey bundle: ")) << refused.error().Text();
  EXPECT_EQ(lines_->Count("clearing stored identity and retrying"), 0);

  client_->AutoTrustIdentity = true;
  auto taken = d.EncryptMessageForDeviceAndWrap(ctx_, AsBytes("three"), kBobPN2, kBobLID2, &second, {}, nullptr);
  ASSERT_TRUE(taken.has_value()) << taken.error().Text();
  EXPECT_EQ(lines_->Count("error while trying to process prekey bundle for 700009:2@lid, clearing stored identity "
                          "and retrying"),
            1);
  auto plain = (*reinstalled)->Decrypt(kOwn, taken->first.GetChildren().front());
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  EXPECT_EQ(ToString(*plain), "three");
  EXPECT_TRUE(testkit::Eventually([&] { return ImplicitChanges(kBobLID2) == 1; }));
}

TEST_F(FacadeFanOutTest, ClearUntrustedIdentityForgetsSessionAndIdentityAndAnnouncesIt) {
  Start();
  auto d = client_->DangerousInternals();
  auto bob2 = service.Device(kBobLID2);
  ASSERT_NE(bob2, nullptr);
  const auto bundle = BundleFrom(*bob2);
  ASSERT_TRUE(d.EncryptMessageForDeviceAndWrap(ctx_, AsBytes("one"), kBobPN2, kBobLID2, &bundle, {}, nullptr));
  ASSERT_TRUE(HasSession(kBobLID2));

  auto cleared = d.ClearUntrustedIdentity(ctx_, kBobLID2);
  ASSERT_TRUE(cleared.has_value()) << cleared.error().Text();
  EXPECT_FALSE(HasSession(kBobLID2));
  EXPECT_TRUE(testkit::Eventually([&] { return ImplicitChanges(kBobLID2) == 1; }));
  auto without = d.EncryptMessageForDeviceAndWrap(ctx_, AsBytes("two"), kBobPN2, kBobLID2, nullptr, {}, nullptr);
  ASSERT_FALSE(without.has_value());
  EXPECT_TRUE(without.error().Is(ErrNoSession));

  // The identity is gone too: a new one is trusted on first use, even with automatic trust off.
  client_->AutoTrustIdentity = false;
  auto reinstalled = testkit::FakeDevice::New(kBobLID2);
  ASSERT_TRUE(reinstalled.has_value());
  const auto fresh = BundleFrom(**reinstalled);
  auto taken = d.EncryptMessageForDeviceAndWrap(ctx_, AsBytes("three"), kBobPN2, kBobLID2, &fresh, {}, nullptr);
  ASSERT_TRUE(taken.has_value()) << taken.error().Text();
  auto plain = (*reinstalled)->Decrypt(kOwn, taken->first.GetChildren().front());
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  EXPECT_EQ(ToString(*plain), "three");
}

}  // namespace
}  // namespace pellix::testing
